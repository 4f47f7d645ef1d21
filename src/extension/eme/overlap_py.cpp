// _eme_compute_overlap, _eme_compute_flux and _eme_compute_interface_field_metric.
#include <climits>

#include "extension/eme/eme_args_py.h"
#include "extension/eme/overlap.h"
#include "extension/methods.h"

namespace extras::eme {

using py::Ref;

const char kComputeOverlapDoc[] =
    "_eme_compute_overlap(E1u, E1v, H2v, H2u, dS_uv, dS_vu)\n"
    "---\n"
    "Overlap integral between two mode sets.\n"
    "O[f, i, j] = 0.5*sum(dS_uv*E1u[f, i]*H2v[f, j]) - 0.5*sum(dS_vu*E1v[f, i]*H2u[f, j])\n"
    "over the P points, nothing conjugated. Fields are (nf, modes, P), weights (P,).\n"
    "Returns O, (nf, nm1, nm2).\n";

const char kComputeFluxDoc[] =
    "_eme_compute_flux(Eu, Ev, Hv, Hu, dS_uv, dS_vu)\n"
    "---\n"
    "Complex Poynting flux per mode.\n"
    "The overlap of each mode with itself, (nf, nm), for fields (nf, nm, P) and\n"
    "weights (P,).\n";

const char kComputeInterfaceFieldMetricDoc[] =
    "_eme_compute_interface_field_metric(left_Eu, left_Ev, left_Hu, left_Hv, right_Eu, right_Ev, right_Hu, "
    "right_Hv, dS_EuHv, dS_EvHu)\n"
    "---\n"
    "Native-Yee tangential electric and magnetic Gram matrices for two EME modal\n"
    "bases, in the trace order left forward, left backward, right forward, right\n"
    "backward. Left fields are (nf, nL, P), right fields (nf, nR, P), weights (P,).\n"
    "Returns (electric_metric, magnetic_metric), each Hermitian (nf, K, K), K = 2*(nL + nR).\n";

namespace {

// Converts fields (3-D complex) and weights (1-D float64) in argument
// order, all before any is tested.
bool convert_all(PyObject* const* objects, int fields, int weights, Ref* out) {
  // The weights follow the fields in both arrays: with 4 fields and 2 weights they sit at 4 and 5.
  // out needs fields + weights slots, and its entries may be used only after a true return.
  py::Conversions conv;
  for (int k = 0; k < fields; ++k) out[k] = conv.complex128(objects[k], 3);
  for (int k = 0; k < weights; ++k) out[fields + k] = conv.float64(objects[fields + k]);
  return conv.ok();
}

// Stops at the first axis that fails, leaving the later outputs as the caller set them. Callers
// return null at once on false.
bool read_counts(const Ref& a, const char* name, int* nf, int* modes, int* P) {
  return py::read_count(a, 0, name, nf) && py::read_count(a, 1, name, modes) && py::read_count(a, 2, name, P);
}

// Two mode sets: fields [0, 2) share the shape of field 0, fields [2, 4)
// have their own mode count; then the two weights of length P.
PyObject* pairwise(PyObject* args, PyObject* kwargs, const char* format, const char* const* keywords,
                   bool overlap) {
  // The "O" format stores borrowed references, so these pointers are never released here.
  PyObject* objects[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &objects[0], &objects[1],
                                   &objects[2], &objects[3], &objects[4], &objects[5])) {
    return nullptr;
  }
  Ref a[6];
  if (!convert_all(objects, 4, 2, a)) return nullptr;
  int nf = 0, nm1 = 0, P = 0, nm2 = 0;
  // Field 0 fixes nf, nm1 and P, and the other arrays are measured against them.
  if (!read_counts(a[0], keywords[0], &nf, &nm1, &P)) return nullptr;
  if (overlap) {
    if (!py::read_count(a[2], 1, keywords[2], &nm2)) return nullptr;
  } else {
    // Flux pairs each mode with itself, so the H fields must have the E fields' mode count. E of
    // shape (2, 3, 50) with H of (2, 4, 50) gives a (2, 3, 4) overlap but is rejected for flux.
    nm2 = nm1;
  }
  // The kernels index raw pointers without bounds checks, so every shape has to be settled before
  // they run. The same index picks the array and its keyword, which lets an error name the
  // argument.
  if (!py::check_shape3(a[1], nf, nm1, P, keywords[1]) || !py::check_shape3(a[2], nf, nm2, P, keywords[2]) ||
      !py::check_shape3(a[3], nf, nm2, P, keywords[3]) || !py::check_length(a[4], P, keywords[4]) ||
      !py::check_length(a[5], P, keywords[5])) {
    return nullptr;
  }
  const auto field = [&a](int k) { return py::data_of<const cd>(a[k]); };
  const auto weight = [&a](int k) { return py::data_of<const double>(a[k]); };
  if (overlap) {
    // The new array need not be cleared, since compute_overlap zero-fills it before accumulating,
    // even for P = 0.
    Ref result = py::empty_complex128_array3(nf, nm1, nm2);
    if (!result) return nullptr;
    compute_overlap(field(0), field(1), nf, nm1, P, field(2), field(3), nm2, weight(4), weight(5),
                    py::data_of<cd>(result));
    return result.release();
  }
  // compute_flux assigns every element rather than adding to it, so this array needs no clearing
  // either.
  Ref result = py::empty_array({nf, nm1}, NPY_COMPLEX128);
  if (!result) return nullptr;
  compute_flux(field(0), field(1), field(2), field(3), weight(4), weight(5), nf, nm1, P, py::data_of<cd>(result));
  return result.release();
}

}  // namespace

// The keyword order puts H2v before H2u, and pairwise passes the arrays on by position. Reordering
// the list would swap the fields without any shape error.
PyObject* compute_overlap_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"E1u", "E1v", "H2v", "H2u", "dS_uv", "dS_vu", nullptr};
  return py::guarded("_eme_compute_overlap", [&] { return pairwise(args, kwargs, "OOOOOO:_eme_compute_overlap", keywords, true); });
}

PyObject* compute_flux_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"Eu", "Ev", "Hv", "Hu", "dS_uv", "dS_vu", nullptr};
  return py::guarded("_eme_compute_flux", [&] { return pairwise(args, kwargs, "OOOOOO:_eme_compute_flux", keywords, false); });
}

// Here Hu comes before Hv, the reverse of the two functions above. Indices 0 to 3 are the left
// fields, 4 to 7 the right ones, and 8 and 9 the weights.
PyObject* compute_interface_field_metric_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* const keywords[] = {"left_Eu",  "left_Ev",  "left_Hu",  "left_Hv", "right_Eu", "right_Ev",
                                         "right_Hu", "right_Hv", "dS_EuHv", "dS_EvHu", nullptr};
  // The explicit return type is required because the body returns both nullptr and PyObject*, from
  // which no single type can be deduced.
  return py::guarded("_eme_compute_interface_field_metric", [&]() -> PyObject* {
    PyObject* o[10] = {};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOO:_eme_compute_interface_field_metric",
                                     const_cast<char**>(keywords), &o[0], &o[1], &o[2], &o[3], &o[4], &o[5], &o[6],
                                     &o[7], &o[8], &o[9])) {
      return nullptr;
    }
    Ref a[10];
    if (!convert_all(o, 8, 2, a)) return nullptr;
    int nf = 0, nL = 0, P = 0, nR = 0;
    // nL comes from left_Eu and nR from right_Eu. Only the mode count of right_Eu is read here;
    // the loop below checks its nf and P.
    if (!read_counts(a[0], keywords[0], &nf, &nL, &P) || !py::read_count(a[4], 1, keywords[4], &nR)) return nullptr;
    for (int k = 1; k < 8; ++k) {
      if (!py::check_shape3(a[k], nf, k < 4 ? nL : nR, P, keywords[k])) return nullptr;
    }
    if (!py::check_length(a[8], P, keywords[8]) || !py::check_length(a[9], P, keywords[9])) return nullptr;
    // K = 2 * (nL + nR) is an int. A sum of 1073741823 gives 2147483646, which fits, while one
    // more would overflow. Widening to long long keeps the sum itself from overflowing.
    if (static_cast<long long>(nL) + nR > INT_MAX / 2) {
      PyErr_SetString(PyExc_ValueError, "Too many modes for an interface metric.");
      return nullptr;
    }
    const auto f = [&a](int k) { return py::data_of<const cd>(a[k]); };
    const InterfaceMetric metric =
        compute_interface_field_metric(f(0), f(1), f(2), f(3), f(4), f(5), f(6), f(7), py::data_of<const double>(a[8]),
                                       py::data_of<const double>(a[9]), nf, nL, nR, P);
    // The metric owns its own vectors, so dropping these references before the result arrays are
    // allocated can lower peak memory. Pointers obtained through f must not be used past this
    // point.
    for (Ref& array : a) array = Ref();  // the inputs are no longer needed
    Ref electric = py::new_complex128_array3(metric.electric.data(), nf, metric.K, metric.K);
    if (!electric) return nullptr;
    Ref magnetic = py::new_complex128_array3(metric.magnetic.data(), nf, metric.K, metric.K);
    if (!magnetic) return nullptr;
    // PyTuple_Pack takes its own references, so the two Refs still release theirs on return. If
    // packing fails, its null goes straight back to the caller.
    return PyTuple_Pack(2, electric.get(), magnetic.get());
  });
}

}  // namespace extras::eme
