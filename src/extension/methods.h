// Declarations of the Python functions (and their docstrings) that the
// subsystems register in the module's method table.
#pragma once

#include "python_api.h"

// Small analyses (analyses/).
PyObject* py_relax_courant(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kRelaxCourantDoc[];
PyObject* py_dipole_emission_monitor_reduce(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kDipoleEmissionMonitorReduceDoc[];
PyObject* py_compute_terminal_transforms(PyObject* self, PyObject* args, PyObject* kwargs);
extern const char kComputeTerminalTransformsDoc[];
PyObject* py_reconstruct_broadband_pulse(PyObject* self, PyObject* args);
extern const char kReconstructBroadbandPulseDoc[];
PyTypeObject* broadband_pulse_type();
