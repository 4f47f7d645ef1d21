// _compute_terminal_transforms: picks the impedance definition from which
// modal arrays are given, validates the shapes and runs the kernel.
#include <new>

#include "extension/analyses/terminal_transforms.h"
#include "extension/exception_guard.h"
#include "extension/methods.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"

namespace {

using extras::py::Ref;

// Returns an owning reference to an array of the wanted type and rank, or an empty Ref with a
// TypeError set. Callers need only test the Ref and return null.
Ref require_array(PyObject* object, const char* name, int type_num, int nd, const char* kind) {
  if (!PyArray_Check(object)) {
    PyErr_Format(PyExc_TypeError, "'%s' must be a numpy array", name);
    return Ref();
  }
  // CARRAY requests contiguous, aligned data in C order, which the kernel needs because it gets
  // bare pointers and no strides.
  Ref array = extras::py::as_array_of(object, type_num, nd, nd, NPY_ARRAY_CARRAY);
  if (!array) {
    // Replaces whatever error the conversion left with one that names the argument and the
    // expected kind. `array` is empty here, so the shared return below also reports the failure.
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "'%s' must be a %s array", name, kind);
  }
  return array;
}

Ref require_complex128_array3(PyObject* object, const char* name) {
  return require_array(object, name, NPY_COMPLEX128, 3, "3D complex128");
}

Ref require_float64_array2(PyObject* object, const char* name) {
  return require_array(object, name, NPY_DOUBLE, 2, "2D float64");
}

// An argument given as None stays an empty Ref and becomes a null pointer, which the kernel
// accepts for a buffer its mode does not use.
const std::complex<double>* complex_data(const Ref& array) {
  return array ? extras::py::data_of<const std::complex<double>>(array) : nullptr;
}

// `values` must hold d0 * d1 * d2 elements in C order. The caller receives the reference and has
// to test it for null.
PyObject* new_complex_array(npy_intp d0, npy_intp d1, npy_intp d2, const std::vector<std::complex<double>>& values) {
  return extras::py::new_complex128_array3(values.data(), d0, d1, d2).release();
}

}  // namespace

namespace extras {

PyObject* py_compute_terminal_transforms(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"v_list", "i_list", "power_matrix", "q_voltage", "q_current", nullptr};
  PyObject *v_obj = nullptr, *i_obj = nullptr, *p_obj = nullptr, *qv_obj = nullptr, *qc_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO:_compute_terminal_transforms", const_cast<char**>(keywords),
                                   &v_obj, &i_obj, &p_obj, &qv_obj, &qc_obj)) {
    return nullptr;
  }
  // Each comparison counts as 0 or 1, so v_list and i_list both None give 2 and are rejected. At
  // least one of those two is therefore present below, which the shape lookup depends on.
  if ((v_obj == Py_None) + (i_obj == Py_None) + (p_obj == Py_None) > 1) {
    PyErr_SetString(PyExc_ValueError,
                    "At most one of v_list, i_list, power_matrix can be None. Got multiple missing arrays.");
    return nullptr;
  }
  // With at most one None the order of these tests does not matter. A missing power_matrix and a
  // full set of three both end up as VI.
  const int mode = v_obj == Py_None   ? extras::kTerminalPI
                   : i_obj == Py_None ? extras::kTerminalPV
                                      : extras::kTerminalVI;
  return extras::py::guarded("_compute_terminal_transforms", [&]() -> PyObject* {
    Ref v, i, p;
    // None skips the conversion and leaves the Ref empty; otherwise the assignment happens inside
    // the condition and an empty result ends the call with the error already set.
    if (v_obj != Py_None && !(v = require_complex128_array3(v_obj, "v_list"))) return nullptr;
    if (i_obj != Py_None && !(i = require_complex128_array3(i_obj, "i_list"))) return nullptr;
    if (p_obj != Py_None && !(p = require_complex128_array3(p_obj, "power_matrix"))) return nullptr;
    // Both q matrices are needed in every mode: None is not an array and fails with a TypeError.
    const Ref qv = require_float64_array2(qv_obj, "q_voltage");
    if (!qv) return nullptr;
    const Ref qc = require_float64_array2(qc_obj, "q_current");
    if (!qc) return nullptr;

    // The first array present sets the sizes that the others are checked against. `shape` points
    // into that array, which its Ref keeps alive.
    const npy_intp* shape = PyArray_DIMS(v ? v.array() : i.array());
    const npy_intp nf = shape[0], nt = shape[1], nm = shape[2];
    if (v && i && !PyArray_SAMESHAPE(v.array(), i.array())) {
      PyErr_SetString(PyExc_ValueError, "v_list and i_list must have the same shape");
      return nullptr;
    }
    // A power_matrix is checked even in VI mode. With voltages of shape (5, 2, 3) it must be (5,
    // 3, 3), and each q matrix (2, 2).
    if (p &&
        (PyArray_DIM(p.array(), 0) != nf || PyArray_DIM(p.array(), 1) != nm || PyArray_DIM(p.array(), 2) != nm)) {
      PyErr_SetString(PyExc_ValueError, "power_matrix shape must be (num_freqs, num_modes, num_modes)");
      return nullptr;
    }
    for (PyArrayObject* q : {qv.array(), qc.array()}) {
      if (PyArray_DIM(q, 0) != nt || PyArray_DIM(q, 1) != nt) {
        PyErr_SetString(PyExc_ValueError, "q_voltage and q_current must have shape (num_terminals, num_terminals)");
        return nullptr;
      }
    }

    // The kernel sees raw pointers without lengths, so the shape checks above must come first, and
    // the Refs must outlive this call.
    const extras::TerminalTransformResult r = extras::compute_terminal_transforms(
        complex_data(v), complex_data(i), complex_data(p), extras::py::data_of<const double>(qv),
        extras::py::data_of<const double>(qc), nf,
        nt, nm, mode);
    // The kernel reports failure through a flag and a text, which become a Python exception only
    // here.
    if (r.failed) {
      PyErr_Format(PyExc_RuntimeError, "Error computing terminal transforms: %s", r.error.c_str());
      return nullptr;
    }
    // Once one array fails, the later ones are not attempted, so no further allocation runs with
    // an exception pending. The tuple helper then receives null in the remaining places, for
    // example {voltage, null, null}.
    PyObject* voltage = new_complex_array(nf, nt, nm, r.voltage_transform);
    PyObject* current = voltage != nullptr ? new_complex_array(nf, nt, nm, r.current_transform) : nullptr;
    PyObject* z0 = current != nullptr ? new_complex_array(nf, nt, nt, r.z0) : nullptr;
    return extras::py::steal_into_tuple({voltage, current, z0});
  });
}

extern const char kComputeTerminalTransformsDoc[] =
    "_compute_terminal_transforms(v_list, i_list, power_matrix, q_voltage, q_current)\n"
    "---\n"
    "\n"
    "Compute voltage transform, current transform, and characteristic impedance Z0 for a terminal.\n"
    "\n"
    "The impedance definition is inferred from which arrays are provided vs None:\n"
    "- All three supplied or only power_matrix is None -> VI (voltage + current)\n"
    "- v_list is None -> PI (power + current)\n"
    "- i_list is None -> PV (power + voltage)\n"
    "At most one of v_list, i_list, power_matrix may be None.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "v_list : ndarray, complex128, shape (num_freqs, num_terminals, num_modes) or None\n"
    "    Voltage array from path integrals. None for PI mode.\n"
    "i_list : ndarray, complex128, shape (num_freqs, num_terminals, num_modes) or None\n"
    "    Current array from path integrals. None for PV mode.\n"
    "power_matrix : ndarray, complex128, shape (num_freqs, num_modes, num_modes) or None\n"
    "    Modal power matrix. None (or unused) for VI mode.\n"
    "q_voltage : ndarray, float64, shape (num_terminals, num_terminals)\n"
    "    Differential pair transformation matrix for voltage.\n"
    "q_current : ndarray, float64, shape (num_terminals, num_terminals)\n"
    "    Differential pair transformation matrix for current.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of 3 ndarrays:\n"
    "    voltage_transform : complex128, shape (num_freqs, num_terminals, num_modes)\n"
    "    current_transform : complex128, shape (num_freqs, num_terminals, num_modes)\n"
    "    z0 : complex128, shape (num_freqs, num_terminals, num_terminals)\n";

}  // namespace extras
