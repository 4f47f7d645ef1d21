// Binding helpers shared by the analyses' Python functions.
#pragma once

#include "extension/python_api.h"

namespace analyses_py {

// Converts to an array that keeps the caller's dtype kind but is in native
// byte order: a byte-swapped buffer would otherwise be read as garbage by
// kernels that take the raw element type. Returns a new reference or null
// with numpy's error.
inline PyArrayObject* as_native_array(PyObject* object, int min_depth, int max_depth, int requirements) {
  return reinterpret_cast<PyArrayObject*>(
      PyArray_CheckFromAny(object, nullptr, min_depth, max_depth, requirements | NPY_ARRAY_NOTSWAPPED, nullptr));
}

// Converts to `type_num` in native byte order under numpy's safe casting.
inline PyArrayObject* as_array_of(PyObject* object, int type_num, int min_depth, int max_depth, int requirements) {
  return reinterpret_cast<PyArrayObject*>(
      PyArray_FromAny(object, PyArray_DescrFromType(type_num), min_depth, max_depth, requirements, nullptr));
}

inline PyObject* raise_out_of_memory(const char* function) {
  PyErr_Format(PyExc_RuntimeError, "Out of memory in %s.", function);
  return nullptr;
}

}  // namespace analyses_py
