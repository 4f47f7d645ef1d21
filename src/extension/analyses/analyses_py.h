// Binding helpers shared by the analyses' Python functions.
#pragma once

#include <initializer_list>
#include <memory>

#include "extension/exception_guard.h"
#include "extension/python_api.h"

namespace analyses_py {

struct ReleaseArray {
  void operator()(PyArrayObject* array) const { Py_DECREF(array); }
};

// A converted argument array, released on every path out of the binding.
using OwnedArray = std::unique_ptr<PyArrayObject, ReleaseArray>;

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

// A tuple of `items`, new references that it takes over. When one is null
// (its creation failed) or the tuple cannot be made, all are released and
// null is returned with the pending exception.
inline PyObject* steal_into_tuple(std::initializer_list<PyObject*> items) {
  bool complete = true;
  for (PyObject* item : items) complete = complete && item != nullptr;
  PyObject* tuple = complete ? PyTuple_New(static_cast<Py_ssize_t>(items.size())) : nullptr;
  if (tuple == nullptr) {
    for (PyObject* item : items) Py_XDECREF(item);
    return nullptr;
  }
  Py_ssize_t k = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple, k++, item);
  return tuple;
}

}  // namespace analyses_py
