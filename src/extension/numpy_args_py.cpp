/*
 * Turns Python arguments into numpy arrays of a known type, depth and layout, checks their
 * extents, and allocates result arrays. A binding converts first, since the extent checks read
 * dimensions by index and need a non-null array with enough of them. Failures travel as a null Ref
 * or false with a Python exception pending, except inside Conversions, which holds the failure
 * back until ok() is called.
 */
#include "extension/numpy_args_py.h"

#include <climits>

namespace extras::py {

const char kExpectComplex128[] = "Expected a complex128 numpy array.";
const char kExpectFloat64[] = "Expected a float64 numpy array.";
const char kExpectBool[] = "Expected a bool numpy array.";

// A null descriptor leaves the dtype open. The CheckFromAny variant is needed because it acts on
// NPY_ARRAY_NOTSWAPPED, which plain PyArray_FromAny does not.
Ref as_native_array(PyObject* object, int min_depth, int max_depth, int requirements) {
  return Ref(PyArray_CheckFromAny(object, nullptr, min_depth, max_depth, requirements | NPY_ARRAY_NOTSWAPPED, nullptr));
}

Ref as_array_of(PyObject* object, int type_num, int min_depth, int max_depth, int requirements) {
  // PyArray_FromAny steals the descriptor reference, even on failure, so it is not released here.
  // An input that already meets the type and requirements comes back as the same array, so its
  // data may be shared with the caller.
  return Ref(PyArray_FromAny(object, PyArray_DescrFromType(type_num), min_depth, max_depth, requirements, nullptr));
}

namespace {

// numpy's own conversion error is replaced by the fixed text.
Ref convert(PyObject* obj, int type, int ndim, const char* message) {
  Ref array = as_array_of(obj, type, ndim, ndim, NPY_ARRAY_CARRAY);
  if (!array) PyErr_SetString(PyExc_TypeError, message);
  return array;
}

}  // namespace

Ref as_complex128_array(PyObject* obj, int ndim) { return convert(obj, NPY_COMPLEX128, ndim, kExpectComplex128); }

Ref as_float64_vector(PyObject* obj) { return convert(obj, NPY_FLOAT64, 1, kExpectFloat64); }

Ref as_bool_vector(PyObject* obj) { return convert(obj, NPY_BOOL, 1, kExpectBool); }

// Passes the result through, null or not. The message is kept as a pointer, so it must outlive the
// object, as the constant texts above do.
Ref Conversions::note(Ref converted, const char* message) {
  if (!converted) {
    // Clearing lets the next conversion start with no exception pending.
    PyErr_Clear();  // the text is fixed; it is raised again by ok()
    failure_ = message;
  }
  return converted;
}

// Must be called before any converted array is used, because a failed conversion leaves only a
// null Ref and no exception until then.
bool Conversions::ok() const {
  if (failure_ == nullptr) return true;
  PyErr_SetString(PyExc_TypeError, failure_);
  return false;
}

bool read_count(const Ref& a, int axis, const char* name, int* count) {
  const npy_intp n = extent(a, axis);
  // An extent of 2147483647 still passes; 2147483648 is refused before the cast could change its
  // value. On refusal count is left untouched.
  if (n > INT_MAX) {
    PyErr_Format(PyExc_ValueError, "Array '%s' has an extent of %zd; at most %d is supported.", name,
                 static_cast<Py_ssize_t>(n), INT_MAX);
    return false;
  }
  *count = static_cast<int>(n);
  return true;
}

bool check_shape2(const Ref& a, int d0, int d1, const char* name) {
  if (extent(a, 0) == d0 && extent(a, 1) == d1) return true;
  PyErr_Format(PyExc_ValueError, "Array '%s' has shape (%zd, %zd); expected (%d, %d).", name,
               static_cast<Py_ssize_t>(extent(a, 0)), static_cast<Py_ssize_t>(extent(a, 1)), d0, d1);
  return false;
}

bool check_shape3(const Ref& a, int d0, int d1, int d2, const char* name) {
  if (extent(a, 0) == d0 && extent(a, 1) == d1 && extent(a, 2) == d2) return true;
  PyErr_Format(PyExc_ValueError, "Array '%s' has shape (%zd, %zd, %zd); expected (%d, %d, %d).", name,
               static_cast<Py_ssize_t>(extent(a, 0)), static_cast<Py_ssize_t>(extent(a, 1)),
               static_cast<Py_ssize_t>(extent(a, 2)), d0, d1, d2);
  return false;
}

bool check_shape4(const Ref& a, int d0, int d1, int d2, int d3, const char* name) {
  if (extent(a, 0) == d0 && extent(a, 1) == d1 && extent(a, 2) == d2 && extent(a, 3) == d3) return true;
  PyErr_Format(PyExc_ValueError, "Array '%s' has shape (%zd, %zd, %zd, %zd); expected (%d, %d, %d, %d).", name,
               static_cast<Py_ssize_t>(extent(a, 0)), static_cast<Py_ssize_t>(extent(a, 1)),
               static_cast<Py_ssize_t>(extent(a, 2)), static_cast<Py_ssize_t>(extent(a, 3)), d0, d1, d2, d3);
  return false;
}

// Looks at axis 0 only, so it settles the full shape just for 1-D arrays.
bool check_length(const Ref& a, int n, const char* name) {
  if (extent(a, 0) == n) return true;
  PyErr_Format(PyExc_ValueError, "Array '%s' has length %zd; expected %d.", name,
               static_cast<Py_ssize_t>(extent(a, 0)), n);
  return false;
}

Ref empty_array(std::initializer_list<npy_intp> shape, int type) {
  // The shape must have at most NPY_MAXDIMS entries, as the loop below does not check.
  npy_intp dims[NPY_MAXDIMS];
  int nd = 0;
  for (const npy_intp d : shape) dims[nd++] = d;
  return Ref(PyArray_SimpleNew(nd, dims, type));
}

Ref empty_complex128_array3(npy_intp d0, npy_intp d1, npy_intp d2) { return empty_array({d0, d1, d2}, NPY_COMPLEX128); }

Ref new_complex128_array(const std::complex<double>* buffer, std::initializer_list<npy_intp> shape) {
  Ref array = empty_array(shape, NPY_COMPLEX128);
  if (!array) return array;
  std::size_t count = 1;
  // The product is the element count: {2, 3, 4} gives 24 and an empty shape gives 1. The buffer
  // must hold that many values in C order.
  for (const npy_intp d : shape) count *= static_cast<std::size_t>(d);
  // With a zero extent, such as {2, 0, 4}, the copy is skipped, so the buffer may then be null.
  if (count != 0) std::memcpy(PyArray_DATA(array.array()), buffer, count * sizeof(std::complex<double>));
  return array;
}

}  // namespace extras::py
