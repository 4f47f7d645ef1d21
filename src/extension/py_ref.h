// The one owned-reference type of the extension's bindings: a reference
// taken is released on every path out of a function, and handed on only
// by release().
#pragma once

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "extension/python_api.h"

namespace extras::py {

// Owns one reference, or none.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* object) : object_(object) {}
  explicit Ref(PyArrayObject* array) : object_(reinterpret_cast<PyObject*>(array)) {}
  ~Ref() { Py_XDECREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) reset(std::exchange(other.object_, nullptr));
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  PyObject* get() const { return object_; }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(object_); }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject* release() { return std::exchange(object_, nullptr); }
  // Takes `object` (a new reference or null) in place of the one held.
  void reset(PyObject* object = nullptr) {
    PyObject* old = std::exchange(object_, object);
    Py_XDECREF(old);
  }

 private:
  PyObject* object_ = nullptr;
};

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

// A tuple that takes over the references held by `items` (all non-null);
// null with the pending exception, the items still held, if it cannot be made.
template <std::size_t kCount>
PyObject* tuple_of(Ref (&items)[kCount]) {
  PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(kCount));
  if (tuple == nullptr) return nullptr;
  for (std::size_t k = 0; k < kCount; ++k) PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(k), items[k].release());
  return tuple;
}

}  // namespace extras::py
