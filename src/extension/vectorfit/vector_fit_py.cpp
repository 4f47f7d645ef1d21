// _vector_fit: argument handling, starting poles and the choice between one
// fit from given poles and the sweep over pole counts.
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "extension/exception_guard.h"
#include "extension/methods.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"
#include "extension/vectorfit/pole_sweep.h"
#include "extension/vectorfit/vector_fit.h"

namespace vf = extras::vectorfit;
namespace py = extras::py;

namespace {

using py::Ref;
using vf::Complex;
using vf::Rows;

// `object` (any number of dimensions) as a C-contiguous, aligned array of
// `type_num`, held in `array`; false with numpy's own error on failure.
bool convert(PyObject* object, int type_num, Ref& array) {
  // Zero for both depth limits leaves the number of dimensions open, so a scalar arrives as a 0-D
  // array and each parser has to check the dimensions itself. The read-only flag set asks for
  // contiguity and alignment but not writability, so a read-only input array is accepted.
  array = py::as_array_of(object, type_num, 0, 0, NPY_ARRAY_CARRAY_RO);
  return static_cast<bool>(array);
}

// Returns false so that a parser can set the exception and leave in one statement, `return
// fail(...)`. In this code a false result means that a Python exception is set.
bool fail(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return false;
}

// Complex arrays are checked here too, viewed as twice as many doubles; std::complex guarantees
// that layout, real part first. An empty range counts as finite.
bool all_finite(const double* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// The values are copied into `out`, so the caller can drop the numpy array afterwards. The length
// found here becomes the `n_freqs` that parse_response_data checks against, so this has to run
// first.
bool parse_frequencies(PyObject* object, Ref& array, std::vector<double>& out) {
  if (!convert(object, NPY_FLOAT64, array)) return false;
  if (PyArray_NDIM(array.array()) != 1) return fail(PyExc_ValueError, "'frequencies' must be a 1-D array.");
  const auto* values = static_cast<const double*>(PyArray_DATA(array.array()));
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(array.array(), 0));
  if (!all_finite(values, n)) return fail(PyExc_ValueError, "'frequencies' must contain only finite values.");
  out.assign(values, values + n);
  return true;
}

// Turns 2-D or 3-D data into one row per matrix element. With 50 frequencies, shape (2, 3, 50)
// gives 6 rows, and data[1, 2, :] becomes row 1 * 3 + 2 = 5. The last dimension is the frequency
// axis in both forms and must equal `n_freqs`.
bool parse_response_data(PyObject* object, npy_intp n_freqs, Ref& array, Rows& rows) {
  if (!convert(object, NPY_COMPLEX128, array)) return false;
  const int ndim = PyArray_NDIM(array.array());
  const npy_intp* shape = PyArray_DIMS(array.array());
  npy_intp n_elements = 0;
  if (ndim == 2) {
    if (shape[1] != n_freqs) {
      return fail(PyExc_ValueError, "'data' second dimension must match length of 'frequencies'.");
    }
    n_elements = shape[0];
  } else if (ndim == 3) {
    if (shape[2] != n_freqs) return fail(PyExc_ValueError, "'data' last dimension must match length of 'frequencies'.");
    n_elements = shape[0] * shape[1];
  } else {
    return fail(PyExc_ValueError, "'data' must be 2-D (n_elements, n_freqs) or 3-D (n_outputs, n_inputs, n_freqs).");
  }
  if (n_elements == 0) return fail(PyExc_ValueError, "'data' must contain at least one element.");
  const auto* values = static_cast<const Complex*>(PyArray_DATA(array.array()));
  // The factor 2 counts the real and imaginary parts separately: 6 elements at 50 frequencies are
  // 300 complex samples and 600 doubles.
  if (!all_finite(reinterpret_cast<const double*>(values), 2 * static_cast<std::size_t>(n_elements * n_freqs))) {
    return fail(PyExc_ValueError, "'data' must contain only finite values.");
  }
  // C order: for 3-D data, row o * n_in + i holds data[o, i, :].
  rows.resize(static_cast<std::size_t>(n_elements));
  // Row e is the slice from e * n_freqs up to (e + 1) * n_freqs. This plain pointer arithmetic
  // holds because convert() asked for a C-contiguous array; a strided view would give wrong
  // samples.
  for (npy_intp e = 0; e < n_elements; ++e) rows[e].assign(values + e * n_freqs, values + (e + 1) * n_freqs);
  return true;
}

// Given poles enter the left half-plane: the sign bit of every real part is set.
bool parse_initial_poles(PyObject* object, Ref& array, std::vector<Complex>& poles) {
  if (!convert(object, NPY_COMPLEX128, array)) return false;
  if (PyArray_NDIM(array.array()) != 1) return fail(PyExc_ValueError, "'initial_poles' must be a 1-D array.");
  const auto* values = static_cast<const Complex*>(PyArray_DATA(array.array()));
  const std::size_t n = static_cast<std::size_t>(PyArray_DIM(array.array(), 0));
  if (!all_finite(reinterpret_cast<const double*>(values), 2 * n)) {
    return fail(PyExc_ValueError, "'initial_poles' must contain only finite values.");
  }
  poles.resize(n);
  // The real part is mirrored, not clamped: 3+4i becomes -3+4i, and -3+4i stays as it is. A real
  // part of 0 becomes -0.0, which still carries the sign bit. This happens whatever the `stable`
  // option says, since that option is not consulted here.
  for (std::size_t k = 0; k < n; ++k) poles[k] = Complex(-std::abs(values[k].real()), values[k].imag());
  return true;
}

// Builds the Python tuple (poles, residues, frequency_scaling, rms_error). Each residue row must
// hold K + 1 entries, where K is the number of poles in the result, because the copy below takes
// that many from each row without looking at its size.
PyObject* build_result(const vf::VectorFitResult& fit) {
  const npy_intp K = static_cast<npy_intp>(fit.poles.size());
  const npy_intp n_elements = static_cast<npy_intp>(fit.residues.size());
  Ref poles = py::new_vector_array(fit.poles, NPY_COMPLEX128);
  if (!poles) return nullptr;
  Ref residues = py::empty_array({n_elements, K + 1}, NPY_COMPLEX128);
  if (!residues) return nullptr;
  auto* out = py::data_of<Complex>(residues);
  for (npy_intp e = 0; e < n_elements; ++e) {
    // The rows are separate buffers while the numpy array is one block, so each row is copied to
    // its own offset. With K = 4, row 2 starts at entry 2 * 5 = 10.
    std::memcpy(out + e * (K + 1), fit.residues[e].data(), (K + 1) * sizeof(Complex));
  }
  PyObject* scaling = PyFloat_FromDouble(fit.frequency_scaling);
  // The second float is created only when the first succeeded, so that no further object is made
  // while a Python exception is already pending.
  PyObject* rms = scaling != nullptr ? PyFloat_FromDouble(fit.rms_error) : nullptr;
  return py::steal_into_tuple({poles.release(), residues.release(), scaling, rms});
}

// A fit from given poles, or the sweep; false with a Python exception set.
bool run_fit(const std::vector<double>& frequencies, const Rows& rows, std::vector<Complex>& poles,
             const vf::SweepOptions& options, vf::VectorFitResult& result) {
  // An empty list selects the sweep. That covers an omitted or None `initial_poles` and also an
  // array of length zero, since parse_initial_poles leaves the list empty for it.
  if (poles.empty()) {
    if (vf::sweep_pole_counts(frequencies, rows, options, result)) return true;
    return fail(PyExc_RuntimeError, "Vector fitting failed to produce a result.");
  }
  // The limit depends on the model options and the number of samples, so it can only be computed
  // once the frequencies are parsed. The min_poles, max_poles and loss_factor options play no part
  // on this path.
  const std::int64_t admissible = vf::max_admissible_poles(
      options.real, options.feedthrough, static_cast<std::int64_t>(frequencies.size()));
  // Pairing only lengthens the list, so a list already too long for the
  // samples is refused before the (quadratic) pairing.
  if (static_cast<std::int64_t>(poles.size()) <= admissible) {
    // The real-coefficient model works on conjugate pairs, so a complex pole given without its
    // partner needs completing first. This replaces the caller's list, which is why `poles` is not
    // const.
    if (options.real) poles = vf::complete_conjugate_pairs(poles);
    vf::run_vector_fit(options.real, options.feedthrough, options.stable, result, frequencies, rows, poles,
                       options.rms_error_tolerance, options.max_iterations, options.max_stale_iterations);
    // A non-finite error is no model, as in the sweep.
    if (std::isfinite(result.rms_error) && result.rms_error >= 0.0) return true;
  }
  // Reached both when the list is too long for the samples, in which case no fit was started, and
  // when the fit reported a negative or non-finite error.
  return fail(PyExc_RuntimeError, "Vector fitting failed.");
}

}  // namespace

namespace extras::vectorfit {

// Entry point called from Python. Scalar options are checked first, so a bad pole range or
// iteration count is reported before any array is converted or copied.
PyObject* py_vector_fit(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  // The order must match both the format string and the list of output pointers in the call below.
  // The null entry ends the list.
  static const char* keywords[] = {"frequencies",    "data",           "initial_poles",
                                   "min_poles",      "max_poles",      "loss_factor",
                                   "rms_error_tolerance", "max_iterations", "max_stale_iterations",
                                   "real",           "feedthrough",    "stable",
                                   nullptr};
  PyObject* frequencies_obj = nullptr;
  PyObject* data_obj = nullptr;
  PyObject* poles_obj = Py_None;
  // These must stay plain int: the `i` and `p` format codes write a C int through the pointer.
  // They are converted to the option types further down.
  int min_poles = 1, max_poles = 10, max_iterations = 100, max_stale_iterations = 3;
  double loss_factor = 1e-3, rms_error_tolerance = 1e-4;
  int real = 0, feedthrough = 0, stable = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|Oiiddiippp:_vector_fit", const_cast<char**>(keywords),
                                   &frequencies_obj, &data_obj, &poles_obj, &min_poles, &max_poles, &loss_factor,
                                   &rms_error_tolerance, &max_iterations, &max_stale_iterations, &real,
                                   &feedthrough, &stable)) {
    return nullptr;
  }
  // The pole range is checked even when `initial_poles` is given and the sweep will not run. Equal
  // limits are accepted.
  if (min_poles < 1 || max_poles < 1) {
    PyErr_SetString(PyExc_ValueError, "'min_poles' and 'max_poles' must be positive.");
    return nullptr;
  }
  if (max_poles < min_poles) {
    PyErr_SetString(PyExc_ValueError, "'max_poles' must be >= 'min_poles'.");
    return nullptr;
  }
  if (max_iterations <= 0 || max_stale_iterations <= 0) {
    PyErr_SetString(PyExc_ValueError, "'max_iterations' and 'max_stale_iterations' must be positive.");
    return nullptr;
  }

  vf::SweepOptions options;
  options.min_poles = min_poles;
  options.max_poles = max_poles;
  options.loss_factor = loss_factor;
  options.rms_error_tolerance = rms_error_tolerance;
  options.max_iterations = max_iterations;
  options.max_stale_iterations = max_stale_iterations;
  options.real = real != 0;
  options.feedthrough = feedthrough != 0;
  options.stable = stable != 0;

  // Growing the vectors can throw, and a C++ exception must not travel into the interpreter's C
  // code, so everything that allocates runs inside the guard.
  return py::guarded("_vector_fit", [&]() -> PyObject* {
    std::vector<double> frequencies;
    Rows rows;
    std::vector<Complex> poles;
    {
      Ref frequencies_array, data_array, poles_array;
      if (!parse_frequencies(frequencies_obj, frequencies_array, frequencies)) return nullptr;
      if (!parse_response_data(data_obj, static_cast<npy_intp>(frequencies.size()), data_array, rows)) {
        return nullptr;
      }
      // For None, `poles` stays empty, which run_fit takes as the request for the sweep.
      if (poles_obj != Py_None && !parse_initial_poles(poles_obj, poles_array, poles)) return nullptr;
    }  // the converted arrays are released here, before any fitting

    vf::VectorFitResult result;
    if (!run_fit(frequencies, rows, poles, options, result)) return nullptr;
    return build_result(result);
  });
}

// A const object at namespace scope has internal linkage by default; `extern` makes this text
// visible to other source files.
extern const char kVectorFitDoc[] =
    "_vector_fit(frequencies, data, *, initial_poles=None, min_poles=1, max_poles=10,\n"
    "    loss_factor=1e-3, rms_error_tolerance=1e-4, max_iterations=100,\n"
    "    max_stale_iterations=3, real=False, feedthrough=False, stable=True)\n"
    "---\n"
    "\n"
    "Perform vector fitting on array-valued frequency-domain data.\n"
    "\n"
    "When ``initial_poles`` is provided the fit uses those poles directly.\n"
    "Otherwise the fitter sweeps pole counts from ``min_poles`` to ``max_poles``,\n"
    "keeping the best result (lowest RMS error <= ``rms_error_tolerance``).\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "frequencies : array_like, 1-D float64 (n_freqs,)\n"
    "    Frequency sample points.\n"
    "data : array_like, complex128, 2-D (n_elements, n_freqs) or 3-D (n_out, n_in, n_freqs)\n"
    "    Complex-valued frequency response.  A 3-D array is flattened to\n"
    "    ``(n_out * n_in, n_freqs)`` internally.\n"
    "initial_poles : array_like, 1-D complex128, optional\n"
    "    Initial pole values.  Overrides the min/max pole sweep.\n"
    "min_poles : int\n"
    "    Minimum pole count for the sweep (default 1).\n"
    "max_poles : int\n"
    "    Maximum pole count for the sweep (default 10).\n"
    "loss_factor : float\n"
    "    Imaginary-to-real ratio for auto-generated complex poles.\n"
    "rms_error_tolerance : float\n"
    "    Target RMS fitting error.\n"
    "max_iterations : int\n"
    "    Maximum iterations for the vector-fitting loop.\n"
    "max_stale_iterations : int\n"
    "    Maximum consecutive iterations without improvement.\n"
    "real : bool\n"
    "    Constrain the model to real-valued coefficients.\n"
    "feedthrough : bool\n"
    "    Include a constant (feed-through) term.\n"
    "stable : bool\n"
    "    Force poles into the left half-plane.\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple of (poles, residues, frequency_scaling, rms_error)\n"
    "    poles : ndarray complex128, shape (K,)\n"
    "    residues : ndarray complex128, shape (n_elements, K+1) -- last column is constant term\n"
    "    frequency_scaling : float\n"
    "    rms_error : float\n";

}  // namespace extras::vectorfit
