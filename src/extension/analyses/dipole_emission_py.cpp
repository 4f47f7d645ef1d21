// _dipole_emission_monitor_reduce: validates the monitor samples and
// parameters, then runs the kernel instance of the input and output precision.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "extension/analyses/dipole_emission.h"
#include "extension/exception_guard.h"
#include "extension/methods.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"

namespace {

// Fixes the middle dimension of the samples, the second dimension of per-axis weights, and the
// axis dimension of both outputs.
constexpr int kDipoleAxes = 3;

namespace py = extras::py;
using py::Ref;

// The pointer is borrowed and valid only while the array's Ref lives. The array must already be
// float64, since the type is not checked here.
const double* doubles(const Ref& array) { return py::data_of<const double>(array); }

// Walks the data as one flat run, so it serves 0-d scalars (size 1) and 1-D arrays alike. NaN and
// infinity fail the first test, zero and negatives the second. An empty array passes, so callers
// check the length themselves.
bool check_positive_finite(const Ref& array, const char* name) {
  const double* values = doubles(array);
  for (npy_intp i = 0, n = PyArray_SIZE(array.array()); i < n; ++i) {
    if (!std::isfinite(values[i]) || values[i] <= 0.0) {
      PyErr_Format(PyExc_ValueError, "'%s' must contain only positive finite values.", name);
      return false;
    }
  }
  return true;
}

// Goes through a 0-d array, so Python floats, NumPy scalars and 0-d arrays are all accepted, while
// a one-element list such as [0.5] becomes 1-D and is rejected. The caller reads the number from
// the first element.
Ref as_positive_scalar(PyObject* object, const char* name) {
  Ref array = py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (!array) return array;
  if (PyArray_NDIM(array.array()) != 0) {
    PyErr_Format(PyExc_ValueError, "'%s' must be a scalar.", name);
    return Ref();
  }
  if (!check_positive_finite(array, name)) return Ref();
  return array;
}

// The samples as a complex64 or complex128 array of shape (index, 3, f).
Ref convert_e_fields(PyObject* object) {
  // No target type is requested, so complex64 input stays complex64 and later selects the
  // single-precision kernel, and real input is refused below instead of being widened to complex.
  Ref e_ref = py::as_native_array(object, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (!e_ref) return e_ref;
  PyArrayObject* e = e_ref.array();
  const char* error = nullptr;
  // The order of the tests matters: the number of dimensions is settled before any PyArray_DIM
  // call, which would otherwise read past the shape of a smaller array. Only the first problem
  // found is reported.
  if (PyArray_TYPE(e) != NPY_COMPLEX64 && PyArray_TYPE(e) != NPY_COMPLEX128) {
    error = "'e_fields' must be a complex64 or complex128 array.";
  } else if (PyArray_NDIM(e) != 3) {
    error = "'e_fields' must have shape (index, dipole_axis, f).";
  } else if (PyArray_DIM(e, 0) == 0 || PyArray_DIM(e, 2) == 0) {
    error = "'e_fields' index and f dimensions must be non-empty.";
  } else if (PyArray_DIM(e, 1) != kDipoleAxes) {
    error = "'e_fields' must have three dipole_axis entries.";
  }
  if (error != nullptr) {
    PyErr_SetString(PyExc_ValueError, error);
    return Ref();
  }
  return e_ref;
}

// nf is the last dimension of the samples. The length has to match exactly, because the kernel
// receives a bare pointer and takes nf as the count. Every branch except the last success leaves
// an exception set and falls through to the empty Ref.
Ref convert_frequencies(PyObject* object, npy_intp nf) {
  Ref f = py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (!f) return f;
  if (PyArray_NDIM(f.array()) != 1) {
    PyErr_Format(PyExc_ValueError, "'%s' must be a %d-D float64 array.", "frequencies", 1);
  } else if (PyArray_DIM(f.array(), 0) != nf) {
    PyErr_Format(PyExc_ValueError, "'%s' must have length %ld.", "frequencies", static_cast<long>(nf));
  } else if (check_positive_finite(f, "frequencies")) {
    return f;
  }
  return Ref();
}

// The rank decides the layout, which per_axis passes on to the kernel. With index = 3, shape (3,)
// means one weight per point and shape (3, 3) one weight per point and axis, so the two cannot be
// confused. With index = 5, shape (3,) is refused.
Ref convert_weights(PyObject* object, npy_intp index, bool* per_axis) {
  Ref w = py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (!w) return w;
  const int nd = PyArray_NDIM(w.array());
  *per_axis = nd == 2 && py::extent(w, 0) == index && py::extent(w, 1) == kDipoleAxes;
  if (!*per_axis && !(nd == 1 && py::extent(w, 0) == index)) {
    PyErr_SetString(PyExc_ValueError, "'position_weights' must have shape (index,) or (index, dipole_axis).");
    return Ref();
  }
  const double* values = doubles(w);
  for (npy_intp i = 0, n = PyArray_SIZE(w.array()); i < n; ++i) {
    // Unlike frequencies and the scalars, a weight may be zero. NaN and infinity are rejected
    // because they would spread into the weighted sum.
    if (!std::isfinite(values[i]) || values[i] < 0.0) {
      PyErr_Format(PyExc_ValueError, "'%s' must contain only nonnegative finite values.", "position_weights");
      return Ref();
    }
  }
  return w;
}

// Copies the indexes into out, which is what the kernel reads; the caller uses the returned Ref
// only to tell success from failure. Order and duplicates are kept, so [2, 2] asks for two rows
// for point 2, and an empty list is valid.
Ref convert_stored_indexes(PyObject* object, npy_intp index, std::vector<std::int64_t>* out) {
  Ref s = py::as_array_of(object, NPY_INT64, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (!s) return s;
  if (PyArray_NDIM(s.array()) != 1) {
    PyErr_SetString(PyExc_ValueError, "'store_position_indexes' must be a 1-D integer array.");
    return Ref();
  }
  const auto* values = py::data_of<const std::int64_t>(s);
  out->assign(values, values + py::extent(s, 0));
  for (std::int64_t p : *out) {
    // Indexes do not wrap as in Python: with index = 4, the entries 0 to 3 are accepted, and both
    // -1 and 4 raise ValueError.
    if (p < 0 || p >= index) {
      PyErr_SetString(PyExc_ValueError, "'store_position_indexes' entries must be valid point indexes.");
      return Ref();
    }
  }
  return s;
}

// Casts the raw array data to In and Out without checking, so the caller must pick the instance
// that matches the dtypes of e, total and stored.
template <class In, class Out>
void run_kernel(PyArrayObject* e, PyArrayObject* total, PyArrayObject* stored, const double* frequencies,
                double cos_theta, double n_bg, double source_amplitude, const double* weights, bool per_axis,
                const std::vector<std::int64_t>& indexes) {
  // The argument order follows the kernel's declaration: index, axes, then nf. With no stored
  // indexes the data pointer may be null, and the count passed with it is zero.
  extras::reduce_dipole_emission<In, Out>(
      static_cast<const std::complex<In>*>(PyArray_DATA(e)), static_cast<Out*>(PyArray_DATA(total)),
      static_cast<Out*>(PyArray_DATA(stored)), PyArray_DIM(e, 0), kDipoleAxes, PyArray_DIM(e, 2), frequencies,
      cos_theta, n_bg, source_amplitude, weights, per_axis, indexes.data(),
      static_cast<std::int64_t>(indexes.size()));
}

}  // namespace

namespace extras {

// The samples are converted first because their shape supplies index and nf, against which the
// other arguments are checked. All validation ends before the outputs are allocated, and an early
// return releases the arrays through their Refs.
PyObject* py_dipole_emission_monitor_reduce(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"e_fields",         "frequencies",          "cos_theta",
                                   "n_bg",             "position_weights",     "store_position_indexes",
                                   "use_double_precision", "source_amplitude", nullptr};
  PyObject *e_obj = nullptr, *f_obj = nullptr, *cos_obj = nullptr, *n_obj = nullptr, *w_obj = nullptr,
           *s_obj = nullptr;
  // An int rather than a bool, because the "p" format code writes through an int pointer.
  int use_double = 0;
  // NaN marks an argument that was not given. It fails the finiteness test below, so leaving
  // source_amplitude out raises ValueError.
  double source_amplitude = std::numeric_limits<double>::quiet_NaN();
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|pd:_dipole_emission_monitor_reduce",
                                   const_cast<char**>(keywords), &e_obj, &f_obj, &cos_obj, &n_obj, &w_obj, &s_obj,
                                   &use_double, &source_amplitude)) {
    return nullptr;
  }
  return py::guarded("_dipole_emission_monitor_reduce", [&]() -> PyObject* {
    const Ref e_fields = convert_e_fields(e_obj);
    if (!e_fields) return nullptr;
    const npy_intp index = py::extent(e_fields, 0), nf = py::extent(e_fields, 2);
    const Ref frequencies = convert_frequencies(f_obj, nf);
    if (!frequencies) return nullptr;
    const Ref cos_theta_array = as_positive_scalar(cos_obj, "cos_theta");
    if (!cos_theta_array) return nullptr;
    const Ref n_bg_array = as_positive_scalar(n_obj, "n_bg");
    if (!n_bg_array) return nullptr;
    if (!std::isfinite(source_amplitude) || source_amplitude <= 0.0) {
      PyErr_SetString(PyExc_ValueError, "'source_amplitude' must be positive and finite.");
      return nullptr;
    }
    bool per_axis = false;
    const Ref weights = convert_weights(w_obj, index, &per_axis);
    if (!weights) return nullptr;
    std::vector<std::int64_t> indexes;
    const Ref stored_indexes = convert_stored_indexes(s_obj, index, &indexes);
    if (!stored_indexes) return nullptr;

    // Output precision is chosen by the caller alone: complex64 samples can yield float64 results,
    // and complex128 samples yield float32 unless double precision is requested.
    const int out_type = use_double ? NPY_DOUBLE : NPY_FLOAT;
    Ref total = py::empty_array({kDipoleAxes, nf}, out_type);
    if (!total) return nullptr;
    // With no stored indexes the first dimension is zero, and the caller still receives a
    // three-dimensional array.
    Ref stored = py::empty_array({static_cast<npy_intp>(indexes.size()), kDipoleAxes, nf}, out_type);
    if (!stored) return nullptr;

    PyArrayObject* e = e_fields.array();
    const double* f = doubles(frequencies);
    const double cos_theta = *doubles(cos_theta_array), n_bg = *doubles(n_bg_array);
    const double* w = doubles(weights);
    // convert_e_fields let only two types through, so anything that is not complex64 here is
    // complex128. Each branch below must pair this input type with the out_type used to allocate
    // both outputs, because run_kernel casts blindly.
    const bool single_in = PyArray_TYPE(e) == NPY_COMPLEX64;
    if (single_in && !use_double) {
      run_kernel<float, float>(e, total.array(), stored.array(), f, cos_theta, n_bg, source_amplitude, w, per_axis,
                               indexes);
    } else if (single_in) {
      run_kernel<float, double>(e, total.array(), stored.array(), f, cos_theta, n_bg, source_amplitude, w, per_axis,
                                indexes);
    } else if (!use_double) {
      run_kernel<double, float>(e, total.array(), stored.array(), f, cos_theta, n_bg, source_amplitude, w, per_axis,
                                indexes);
    } else {
      run_kernel<double, double>(e, total.array(), stored.array(), f, cos_theta, n_bg, source_amplitude, w,
                                 per_axis, indexes);
    }
    // Both references are given up to the tuple, so the Refs no longer release the arrays when the
    // function returns.
    return py::steal_into_tuple({total.release(), stored.release()});
  });
}

// A const object at namespace scope is private to its source file by default; extern gives the
// text a name that other files can link to.
extern const char kDipoleEmissionMonitorReduceDoc[] =
    "_dipole_emission_monitor_reduce(e_fields, frequencies, cos_theta, n_bg, position_weights, "
    "store_position_indexes, use_double_precision=False, source_amplitude=None)\n"
    "---\n"
    "\n"
    "Reduce point-cloud electric-field samples from one dipole-emission monitor.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "e_fields : ndarray complex64 or complex128, shape (index, dipole_axis, f)\n"
    "    Electric-field amplitudes sampled by the monitor.\n"
    "frequencies : ndarray float64, shape (f,)\n"
    "    Frequency samples in Hz.\n"
    "cos_theta : float\n"
    "    Projection-angle cosine. Value must be positive.\n"
    "n_bg : float\n"
    "    Real nondispersive refractive index on the TFSF injection side.\n"
    "position_weights : ndarray float64, shape (index,) or (index, dipole_axis)\n"
    "    Nonnegative weights used for the stored spatial sum.\n"
    "store_position_indexes : ndarray intp, shape (stored_index,)\n"
    "    Position indexes whose individual intensity should also be returned.\n"
    "source_amplitude : float\n"
    "    Reciprocal TFSF source-time amplitude. Its squared field scaling is divided out in the\n"
    "    per-dipole-moment reciprocity normalization.\n"
    "use_double_precision : bool = False\n"
    "    If ``True``, return float64 arrays. Otherwise return float32 arrays.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of ndarray\n"
    "    ``(radiation_intensity, radiation_intensity_at_positions)`` with shapes\n"
    "    ``(dipole_axis, f)`` and ``(stored_index, dipole_axis, f)``.\n";

}  // namespace extras
