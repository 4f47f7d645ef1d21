// _dipole_emission_monitor_reduce: validates the monitor samples and
// parameters, then runs the kernel instance of the input and output precision.
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "extension/analyses/analyses_py.h"
#include "extension/analyses/dipole_emission.h"
#include "extension/methods.h"

namespace {

constexpr int kDipoleAxes = 3;

using analyses_py::OwnedArray;

const double* doubles(PyArrayObject* array) { return static_cast<const double*>(PyArray_DATA(array)); }

bool check_positive_finite(PyArrayObject* array, const char* name) {
  const double* values = doubles(array);
  for (npy_intp i = 0, n = PyArray_SIZE(array); i < n; ++i) {
    if (!std::isfinite(values[i]) || values[i] <= 0.0) {
      PyErr_Format(PyExc_ValueError, "'%s' must contain only positive finite values.", name);
      return false;
    }
  }
  return true;
}

PyArrayObject* as_positive_scalar(PyObject* object, const char* name) {
  PyArrayObject* array = analyses_py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (array == nullptr) return nullptr;
  if (PyArray_NDIM(array) != 0) {
    Py_DECREF(array);
    PyErr_Format(PyExc_ValueError, "'%s' must be a scalar.", name);
    return nullptr;
  }
  if (!check_positive_finite(array, name)) {
    Py_DECREF(array);
    return nullptr;
  }
  return array;
}

// The samples as a complex64 or complex128 array of shape (index, 3, f).
PyArrayObject* convert_e_fields(PyObject* object) {
  PyArrayObject* e = analyses_py::as_native_array(object, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (e == nullptr) return nullptr;
  const char* error = nullptr;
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
    Py_DECREF(e);
    PyErr_SetString(PyExc_ValueError, error);
    return nullptr;
  }
  return e;
}

PyArrayObject* convert_frequencies(PyObject* object, npy_intp nf) {
  PyArrayObject* f = analyses_py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (f == nullptr) return nullptr;
  if (PyArray_NDIM(f) != 1) {
    PyErr_Format(PyExc_ValueError, "'%s' must be a %d-D float64 array.", "frequencies", 1);
  } else if (PyArray_DIM(f, 0) != nf) {
    PyErr_Format(PyExc_ValueError, "'%s' must have length %ld.", "frequencies", static_cast<long>(nf));
  } else if (check_positive_finite(f, "frequencies")) {
    return f;
  }
  Py_DECREF(f);
  return nullptr;
}

PyArrayObject* convert_weights(PyObject* object, npy_intp index, bool* per_axis) {
  PyArrayObject* w = analyses_py::as_array_of(object, NPY_DOUBLE, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (w == nullptr) return nullptr;
  const int nd = PyArray_NDIM(w);
  *per_axis = nd == 2 && PyArray_DIM(w, 0) == index && PyArray_DIM(w, 1) == kDipoleAxes;
  if (!*per_axis && !(nd == 1 && PyArray_DIM(w, 0) == index)) {
    Py_DECREF(w);
    PyErr_SetString(PyExc_ValueError, "'position_weights' must have shape (index,) or (index, dipole_axis).");
    return nullptr;
  }
  const double* values = doubles(w);
  for (npy_intp i = 0, n = PyArray_SIZE(w); i < n; ++i) {
    if (!std::isfinite(values[i]) || values[i] < 0.0) {
      Py_DECREF(w);
      PyErr_Format(PyExc_ValueError, "'%s' must contain only nonnegative finite values.", "position_weights");
      return nullptr;
    }
  }
  return w;
}

PyArrayObject* convert_stored_indexes(PyObject* object, npy_intp index, std::vector<std::int64_t>* out) {
  PyArrayObject* s = analyses_py::as_array_of(object, NPY_INT64, 0, 0, NPY_ARRAY_CARRAY_RO);
  if (s == nullptr) return nullptr;
  if (PyArray_NDIM(s) != 1) {
    Py_DECREF(s);
    PyErr_SetString(PyExc_ValueError, "'store_position_indexes' must be a 1-D integer array.");
    return nullptr;
  }
  const auto* values = static_cast<const std::int64_t*>(PyArray_DATA(s));
  out->assign(values, values + PyArray_DIM(s, 0));
  for (std::int64_t p : *out) {
    if (p < 0 || p >= index) {
      Py_DECREF(s);
      PyErr_SetString(PyExc_ValueError, "'store_position_indexes' entries must be valid point indexes.");
      return nullptr;
    }
  }
  return s;
}

template <class In, class Out>
void run_kernel(PyArrayObject* e, PyArrayObject* total, PyArrayObject* stored, const double* frequencies,
                double cos_theta, double n_bg, double source_amplitude, const double* weights, bool per_axis,
                const std::vector<std::int64_t>& indexes) {
  extras::reduce_dipole_emission<In, Out>(
      static_cast<const std::complex<In>*>(PyArray_DATA(e)), static_cast<Out*>(PyArray_DATA(total)),
      static_cast<Out*>(PyArray_DATA(stored)), PyArray_DIM(e, 0), kDipoleAxes, PyArray_DIM(e, 2), frequencies,
      cos_theta, n_bg, source_amplitude, weights, per_axis, indexes.data(),
      static_cast<std::int64_t>(indexes.size()));
}

}  // namespace

PyObject* py_dipole_emission_monitor_reduce(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"e_fields",         "frequencies",          "cos_theta",
                                   "n_bg",             "position_weights",     "store_position_indexes",
                                   "use_double_precision", "source_amplitude", nullptr};
  PyObject *e_obj = nullptr, *f_obj = nullptr, *cos_obj = nullptr, *n_obj = nullptr, *w_obj = nullptr,
           *s_obj = nullptr;
  int use_double = 0;
  double source_amplitude = std::numeric_limits<double>::quiet_NaN();
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO|pd:_dipole_emission_monitor_reduce",
                                   const_cast<char**>(keywords), &e_obj, &f_obj, &cos_obj, &n_obj, &w_obj, &s_obj,
                                   &use_double, &source_amplitude)) {
    return nullptr;
  }
  try {
    const OwnedArray e_fields(convert_e_fields(e_obj));
    if (!e_fields) return nullptr;
    const npy_intp index = PyArray_DIM(e_fields.get(), 0), nf = PyArray_DIM(e_fields.get(), 2);
    const OwnedArray frequencies(convert_frequencies(f_obj, nf));
    if (!frequencies) return nullptr;
    const OwnedArray cos_theta_array(as_positive_scalar(cos_obj, "cos_theta"));
    if (!cos_theta_array) return nullptr;
    const OwnedArray n_bg_array(as_positive_scalar(n_obj, "n_bg"));
    if (!n_bg_array) return nullptr;
    if (!std::isfinite(source_amplitude) || source_amplitude <= 0.0) {
      PyErr_SetString(PyExc_ValueError, "'source_amplitude' must be positive and finite.");
      return nullptr;
    }
    bool per_axis = false;
    const OwnedArray weights(convert_weights(w_obj, index, &per_axis));
    if (!weights) return nullptr;
    std::vector<std::int64_t> indexes;
    const OwnedArray stored_indexes(convert_stored_indexes(s_obj, index, &indexes));
    if (!stored_indexes) return nullptr;

    const int out_type = use_double ? NPY_DOUBLE : NPY_FLOAT;
    npy_intp total_shape[2] = {kDipoleAxes, nf};
    npy_intp stored_shape[3] = {static_cast<npy_intp>(indexes.size()), kDipoleAxes, nf};
    PyObject* total = PyArray_SimpleNew(2, total_shape, out_type);
    if (total == nullptr) return nullptr;
    PyObject* stored = PyArray_SimpleNew(3, stored_shape, out_type);
    if (stored == nullptr) {
      Py_DECREF(total);
      return nullptr;
    }

    auto* total_array = reinterpret_cast<PyArrayObject*>(total);
    auto* stored_array = reinterpret_cast<PyArrayObject*>(stored);
    PyArrayObject* e = e_fields.get();
    const double* f = doubles(frequencies.get());
    const double cos_theta = *doubles(cos_theta_array.get()), n_bg = *doubles(n_bg_array.get());
    const double* w = doubles(weights.get());
    const bool single_in = PyArray_TYPE(e) == NPY_COMPLEX64;
    try {
      if (single_in && !use_double) {
        run_kernel<float, float>(e, total_array, stored_array, f, cos_theta, n_bg, source_amplitude, w,
                                 per_axis, indexes);
      } else if (single_in) {
        run_kernel<float, double>(e, total_array, stored_array, f, cos_theta, n_bg, source_amplitude, w,
                                  per_axis, indexes);
      } else if (!use_double) {
        run_kernel<double, float>(e, total_array, stored_array, f, cos_theta, n_bg, source_amplitude, w,
                                  per_axis, indexes);
      } else {
        run_kernel<double, double>(e, total_array, stored_array, f, cos_theta, n_bg, source_amplitude,
                                   w, per_axis, indexes);
      }
    } catch (...) {
      Py_DECREF(total);
      Py_DECREF(stored);
      throw;
    }
    return analyses_py::steal_into_tuple({total, stored});
  } catch (...) {
    return extension_py::raise_current_exception("_dipole_emission_monitor_reduce");
  }
}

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
