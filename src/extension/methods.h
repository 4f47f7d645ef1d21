// Declarations of the Python functions (and their docstrings) that the
// subsystems register in the module's method table; each lives in its
// subsystem's namespace (the small analyses in extras itself).
#pragma once

#include "python_api.h"

// Small analyses (analyses/).
namespace extras {
// Declares the entry points and docstrings that connect each subsystem's binding code to the
// module's method table. An entry point receives the module object and the call's arguments and
// returns a new reference, or null with a Python error set. The namespaces here have to match
// those of the definitions, because a definition placed elsewhere would be a different symbol and
// fail to link.
PyObject* py_relax_courant(PyObject* self, PyObject* args, PyObject* kwargs);
// A const array at namespace scope has internal linkage by default. The defining source needs to
// see this extern declaration first, or the method table could not link to the text. The bound is
// left open, so sizeof does not work from here.
extern const char kRelaxCourantDoc[];
PyObject* py_dipole_emission_monitor_reduce(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kDipoleEmissionMonitorReduceDoc[];
PyObject* py_compute_terminal_transforms(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kComputeTerminalTransformsDoc[];
// Takes no kwargs, so its table entry must use METH_VARARGS alone; the three-parameter functions
// also need METH_KEYWORDS.
PyObject* py_reconstruct_broadband_pulse(PyObject* self, PyObject* args);
extern const char kReconstructBroadbandPulseDoc[];
// Returns a type object and takes no call arguments, so it cannot be a method table entry.
PyTypeObject* broadband_pulse_type();
}  // namespace extras

// EME S-matrix engine (eme/).
namespace extras::eme {
PyObject* compute_cell_smatrix(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stack_smatrices(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compute_normalization(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stack_coefficients(PyObject* self, PyObject* args, PyObject* kwargs);
// Shares its name and namespace with the engine function in stacking.h. The two are overloads told
// apart by their parameter types, so taking the address needs a target type that selects one.
PyObject* stack_full(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* stack_full_with_coefficients(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kComputeCellSmatrixDoc[];
extern const char kStackSmatricesDoc[];
extern const char kComputeNormalizationDoc[];
extern const char kStackCoefficientsDoc[];
extern const char kStackFullDoc[];
extern const char kStackFullWithCoefficientsDoc[];
PyObject* compute_overlap_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compute_flux_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compute_interface_field_metric_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* filter_modes_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* compute_filter_mask_py(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* smatrix_in_basis_py(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kComputeOverlapDoc[];
extern const char kComputeFluxDoc[];
extern const char kComputeInterfaceFieldMetricDoc[];
extern const char kFilterModesDoc[];
extern const char kComputeFilterMaskDoc[];
extern const char kSmatrixInBasisDoc[];
PyObject* compute_interface_smatrix_py(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kComputeInterfaceSmatrixDoc[];
}  // namespace extras::eme

// Mode-solver matrix assembly (modesolver/modesolver_py.cpp).
namespace extras::modesolver {
PyObject* py_build_tensorial_matrix(PyObject* self, PyObject* args, PyObject* kwargs);
PyObject* py_build_colocation_matrices(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kBuildTensorialMatrixDoc[];
extern const char kBuildColocationMatricesDoc[];
}  // namespace extras::modesolver

// Vector fitting (vectorfit/vector_fit_py.cpp).
namespace extras::vectorfit {
PyObject* py_vector_fit(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kVectorFitDoc[];
}  // namespace extras::vectorfit
