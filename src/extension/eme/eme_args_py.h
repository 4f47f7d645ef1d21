// numpy argument helpers shared by the _eme_ functions: conversions with the
// engine's fixed messages, shape checks, result arrays, and the guard that
// keeps C++ exceptions inside the module.
#pragma once

#include "extension/python_api.h"

#include <initializer_list>
#include <new>
#include <stdexcept>
#include <utility>

#include "extension/eme/smatrix.h"

namespace extras::eme::py {

// An owned reference, released when it goes out of scope.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* p) : p_(p) {}
  ~Ref() { Py_XDECREF(p_); }
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  PyObject* get() const { return p_; }
  PyArrayObject* array() const { return reinterpret_cast<PyArrayObject*>(p_); }
  explicit operator bool() const { return p_ != nullptr; }
  PyObject* release() { return std::exchange(p_, nullptr); }

 private:
  PyObject* p_ = nullptr;
};

// Any array-like as a C-contiguous, aligned, writeable complex128 array of
// exactly ndim dimensions (numpy's safe casting for arrays); null with
// TypeError "Expected a complex128 numpy array." otherwise.
Ref as_complex128_array(PyObject* obj, int ndim);
// The same for a 1-D float64 array: TypeError "Expected a float64 numpy array.".
Ref as_float64_vector(PyObject* obj);
// The same for a 1-D bool array: TypeError "Expected a bool numpy array.".
Ref as_bool_vector(PyObject* obj);

extern const char kExpectComplex128[];  // "Expected a complex128 numpy array."
extern const char kExpectFloat64[];     // "Expected a float64 numpy array."
extern const char kExpectBool[];        // "Expected a bool numpy array."

// Makes every conversion of a call before any result is tested; ok()
// raises the TypeError of the last conversion that failed.
class Conversions {
 public:
  Ref complex128(PyObject* obj, int ndim) { return note(as_complex128_array(obj, ndim), kExpectComplex128); }
  Ref float64(PyObject* obj) { return note(as_float64_vector(obj), kExpectFloat64); }
  bool ok() const;

 private:
  Ref note(Ref converted, const char* message);
  const char* failure_ = nullptr;
};

inline npy_intp extent(const Ref& a, int axis) { return PyArray_DIM(a.array(), axis); }
template <class T>
T* data_of(const Ref& a) {
  return static_cast<T*>(PyArray_DATA(a.array()));
}

// Reads an extent as a count; ValueError naming the array if it does not
// fit in 32 bits.
bool read_count(const Ref& a, int axis, const char* name, int* count);

// Shape checks; each raises ValueError in the engine's form and returns
// false on a mismatch.
bool check_shape2(const Ref& a, int d0, int d1, const char* name);
bool check_shape3(const Ref& a, int d0, int d1, int d2, const char* name);
bool check_shape4(const Ref& a, int d0, int d1, int d2, int d3, const char* name);
bool check_length(const Ref& a, int n, const char* name);

// A new complex128 array of shape (d0, d1, d2), copied from the buffer.
Ref new_complex128_array3(const cd* buffer, npy_intp d0, npy_intp d1, npy_intp d2);
// A new uninitialised complex128 array of shape (d0, d1, d2).
Ref empty_complex128_array3(npy_intp d0, npy_intp d1, npy_intp d2);
// A new uninitialised array of the given numpy type and shape.
Ref empty_array(std::initializer_list<npy_intp> shape, int type);
// The record as the tuple (S11, S12, S21, S22).
Ref smatrix_to_tuple(const SMatrix& s);
// The four converted arrays of an S-matrix, whose shapes have been checked;
// they stay alive (and so does the view of them) as long as this does.
struct SMatrixArrays {
  Ref S11, S12, S21, S22;
  BlockView view() const;
};

// Runs a binding body; C++ exceptions become RuntimeError.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_SetString(PyExc_RuntimeError, "Not enough memory for the EME computation.");
  } catch (const std::length_error&) {
    PyErr_SetString(PyExc_RuntimeError, "Not enough memory for the EME computation.");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "Unexpected failure in the EME engine.");
  }
  return nullptr;
}

}  // namespace extras::eme::py
