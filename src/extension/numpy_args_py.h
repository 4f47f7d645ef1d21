// numpy conversions shared by every binding of the extension, one per
// argument kind, with the shared messages; shape checks with the shared
// message forms; result arrays.
#pragma once

#include <complex>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "extension/py_ref.h"
#include "extension/python_api.h"

namespace extras::py {

// Any array-like in native byte order, keeping its dtype kind: a
// byte-swapped buffer would otherwise be read as garbage by kernels that take
// the raw element type. Null with numpy's error.
Ref as_native_array(PyObject* object, int min_depth, int max_depth, int requirements);
// Any array-like as `type_num` under numpy's safe casting; null with numpy's
// error.
Ref as_array_of(PyObject* object, int type_num, int min_depth, int max_depth, int requirements);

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

// Shape checks; each raises ValueError in the shared form and returns false
// on a mismatch.
bool check_shape2(const Ref& a, int d0, int d1, const char* name);
bool check_shape3(const Ref& a, int d0, int d1, int d2, const char* name);
bool check_shape4(const Ref& a, int d0, int d1, int d2, int d3, const char* name);
bool check_length(const Ref& a, int n, const char* name);

// A new uninitialised array of the given numpy type and shape.
Ref empty_array(std::initializer_list<npy_intp> shape, int type);
// A new uninitialised complex128 array of shape (d0, d1, d2).
Ref empty_complex128_array3(npy_intp d0, npy_intp d1, npy_intp d2);
// A new complex128 array of the given shape, copied from the buffer.
Ref new_complex128_array(const std::complex<double>* buffer, std::initializer_list<npy_intp> shape);
inline Ref new_complex128_array3(const std::complex<double>* buffer, npy_intp d0, npy_intp d1, npy_intp d2) {
  return new_complex128_array(buffer, {d0, d1, d2});
}
// A new 1-D array of the given numpy type (of T's size), copied from `values`.
template <class T>
Ref new_vector_array(const std::vector<T>& values, int type) {
  Ref array = empty_array({static_cast<npy_intp>(values.size())}, type);
  if (array && !values.empty()) std::memcpy(data_of<T>(array), values.data(), values.size() * sizeof(T));
  return array;
}

}  // namespace extras::py
