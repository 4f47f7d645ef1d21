// _relax_courant: parses the three boundary lists and the boundary flags.
#include <array>
#include <new>

#include "extension/analyses/relax_courant.h"
#include "extension/exception_guard.h"
#include "extension/methods.h"

namespace {

// Fills `out` with the items converted to double. False means a Python exception is set, and `out`
// may then be partly filled, so it must not be used.
bool sequence_to_double_vector(PyObject* object, const char* name, std::vector<double>* out) {
  char message[64];
  PyOS_snprintf(message, sizeof message, "%s must be a sequence", name);
  // The items are borrowed from `fast`, so its reference is held until the loop ends and dropped
  // on each way out.
  PyObject* fast = PySequence_Fast(object, message);
  if (fast == nullptr) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
  out->resize(static_cast<std::size_t>(n));
  PyObject** items = PySequence_Fast_ITEMS(fast);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double value = PyFloat_AsDouble(items[i]);
    // -1.0 is also a valid coordinate, so it counts as an error only when an exception is pending.
    if (value == -1.0 && PyErr_Occurred()) {
      Py_DECREF(fast);
      return false;
    }
    (*out)[static_cast<std::size_t>(i)] = value;
  }
  Py_DECREF(fast);
  // Two boundaries enclose one cell, the least an axis can have. The check follows the copy, so a
  // lone non-numeric item reports its conversion error instead.
  if (n < 2) {
    PyErr_Format(PyExc_ValueError, "%s must contain at least 2 boundaries.", name);
    return false;
  }
  return true;
}

bool parse_relax_courant_args(PyObject* args, PyObject* kwargs, std::array<extras::AxisBoundaries, 3>* boundaries,
                              std::array<bool, 3>* simple_bc) {
  static const char* keywords[] = {"coord_boundaries_x", "coord_boundaries_y", "coord_boundaries_z", "simple_bc",
                                   nullptr};
  // Format "O" yields borrowed references, so none of these four is released here.
  PyObject* axes[3] = {nullptr, nullptr, nullptr};
  PyObject* flags = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO:_relax_courant", const_cast<char**>(keywords), &axes[0],
                                   &axes[1], &axes[2], &flags)) {
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    // keywords[k] names axis k in error messages, so the first three keywords must stay in x, y, z
    // order.
    if (!sequence_to_double_vector(axes[k], keywords[k], &(*boundaries)[k])) return false;
  }
  PyObject* fast = PySequence_Fast(flags, "simple_bc must be a sequence");
  if (fast == nullptr) return false;
  if (PySequence_Fast_GET_SIZE(fast) != 3) {
    Py_DECREF(fast);
    PyErr_SetString(PyExc_ValueError, "simple_bc must have exactly 3 elements.");
    return false;
  }
  for (int k = 0; k < 3; ++k) {
    // Takes any object with a truth value, such as 0 or 1; a negative result means that evaluating
    // it raised.
    const int truth = PyObject_IsTrue(PySequence_Fast_GET_ITEM(fast, k));
    if (truth < 0) {
      Py_DECREF(fast);
      return false;
    }
    (*simple_bc)[k] = truth != 0;
  }
  Py_DECREF(fast);
  return true;
}

}  // namespace

namespace extras {

PyObject* py_relax_courant(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return extras::py::guarded("_relax_courant", [&]() -> PyObject* {
    std::array<extras::AxisBoundaries, 3> boundaries;
    std::array<bool, 3> simple_bc{};
    if (!parse_relax_courant_args(args, kwargs, &boundaries, &simple_bc)) return nullptr;
    // The result is exactly 1.0 when no flagged axis reaches an efficiency above 1.
    return PyFloat_FromDouble(extras::relax_courant(boundaries, simple_bc));
  });
}

// A const at namespace scope has internal linkage by default; extern lets other sources refer to
// the text.
extern const char kRelaxCourantDoc[] =
    "_relax_courant(coord_boundaries_x, coord_boundaries_y, coord_boundaries_z, simple_bc)\n"
    "---\n"
    "\n"
    "Compute the relaxed-Courant time-step scaling factor.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "coord_boundaries_x, coord_boundaries_y, coord_boundaries_z : list of float\n"
    "    All cell boundaries of each axis (length N+1).\n"
    "simple_bc : sequence of 3 bool\n"
    "    Per-axis flag marking simple boundary conditions.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "float\n"
    "    Factor by which the time step can be increased.\n";

}  // namespace extras
