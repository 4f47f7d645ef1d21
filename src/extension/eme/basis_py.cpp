// _eme_filter_modes, _eme_compute_filter_mask and _eme_smatrix_in_basis.
#include <cstdint>

#include "extension/eme/basis.h"
#include "extension/eme/eme_args_py.h"
#include "extension/methods.h"

namespace extras::eme {

using py::Ref;

const char kFilterModesDoc[] =
    "_eme_filter_modes(n_complex, tolerance)\n"
    "---\n"
    "Returns boolean keep-mask (nm,) for modes. Drops NaN and increasing modes.\n"
    "n_complex is (nf, nm); a mode is increasing when Im n < -tolerance at some\n"
    "frequency. A negative or NaN tolerance keeps increasing modes.\n";

const char kComputeFilterMaskDoc[] =
    "_eme_compute_filter_mask(n_modes, num_trial, neff, increasing_mode_tol, filter_mask=None)\n"
    "---\n"
    "Composite mode keep-mask. Applies the positional trial cap before filters and\n"
    "then drops the modes that filter_mask (at least n_modes long) rejects and those\n"
    "with Im neff < -increasing_mode_tol at some frequency. Returns bool (n_modes,).\n";

const char kSmatrixInBasisDoc[] =
    "_eme_smatrix_in_basis(S11, S12, S21, S22, O1, O2)\n"
    "---\n"
    "Express an EME S-matrix in optional replacement port bases.\n"
    "The blocks are (nf, nsw, rows, columns); O1 (nf, nm1_new, nm1) and O2\n"
    "(nf, nm2_new, nm2) give the new port modes as rows, or None to keep a port.\n"
    "Port modes whose reflection is NaN are dropped per sweep index. Returns the\n"
    "four blocks in the new bases.\n";

PyObject* filter_modes_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"n_complex", "tolerance", nullptr};
  PyObject* n_obj = nullptr;
  double tolerance = 0.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Od:_eme_filter_modes", const_cast<char**>(keywords), &n_obj,
                                   &tolerance)) {
    return nullptr;
  }
  return py::guarded("_eme_filter_modes", [&]() -> PyObject* {
    Ref n = py::as_complex128_array(n_obj, 2);
    if (!n) return nullptr;
    int nf = 0, nm = 0;
    // The kernel has no bounds checks, so both counts come from the array itself, which keeps its
    // index f * nm + m inside the data.
    if (!py::read_count(n, 0, "n_complex", &nf) || !py::read_count(n, 1, "n_complex", &nm)) return nullptr;
    Ref keep = py::empty_array({nm}, NPY_BOOL);
    if (!keep) return nullptr;
    filter_modes(py::data_of<const cd>(n), nf, nm, tolerance, py::data_of<bool>(keep));
    return keep.release();
  });
}

PyObject* compute_filter_mask_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"n_modes", "num_trial", "neff", "increasing_mode_tol", "filter_mask", nullptr};
  int n_modes = 0;
  PyObject *trial_obj = nullptr, *neff_obj = nullptr, *mask_obj = Py_None;
  double tolerance = 0.0;
  // Only filter_mask may be omitted, hence its Py_None default; num_trial and neff must be passed,
  // though None is accepted for both.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iOOd|O:_eme_compute_filter_mask", const_cast<char**>(keywords),
                                   &n_modes, &trial_obj, &neff_obj, &tolerance, &mask_obj)) {
    return nullptr;
  }
  return py::guarded("_eme_compute_filter_mask", [&]() -> PyObject* {
    if (n_modes < 0) {
      PyErr_SetString(PyExc_ValueError, "'n_modes' must be non-negative.");
      return nullptr;
    }
    long num_trial = -1;
    const bool has_trial = trial_obj != Py_None;
    if (has_trial) {
      num_trial = PyLong_AsLong(trial_obj);
      // PyLong_AsLong returns -1 both for the integer -1 and on failure, and only a pending
      // exception tells them apart. A caller's -1 thus passes and means no cap, whereas 0 drops
      // every mode.
      if (num_trial == -1 && PyErr_Occurred()) return nullptr;
    }
    Ref neff;
    if (neff_obj != Py_None) {
      neff = py::as_complex128_array(neff_obj, 2);
      if (!neff) return nullptr;
      // The kernel steps through neff by n_modes values per frequency, so the width must match
      // exactly. With n_modes = 5, a (4, 6) array would have its second row read from element 5
      // instead of 6.
      if (py::extent(neff, 1) != n_modes) {
        PyErr_Format(PyExc_ValueError, "'neff' has %zd mode columns; expected %d.",
                     static_cast<Py_ssize_t>(py::extent(neff, 1)), n_modes);
        return nullptr;
      }
    }
    Ref mask;
    if (mask_obj != Py_None) {
      // FORCECAST lets integer or float masks through, any non-zero value becoming True, and
      // CARRAY gives contiguous data that the kernel can index directly.
      mask = py::as_array_of(mask_obj, NPY_BOOL, 1, 1, NPY_ARRAY_CARRAY | NPY_ARRAY_FORCECAST);
      if (!mask) {
        PyErr_SetString(PyExc_TypeError, "'filter_mask' must be a 1D bool array.");
        return nullptr;
      }
      // Unlike neff, the mask may be longer than needed, since the kernel reads just its first
      // n_modes bytes.
      if (py::extent(mask, 0) < n_modes) {
        PyErr_Format(PyExc_ValueError, "'filter_mask' has length %zd; expected at least %d.",
                     static_cast<Py_ssize_t>(py::extent(mask, 0)), n_modes);
        return nullptr;
      }
    }
    Ref keep = py::empty_array({n_modes}, NPY_BOOL);
    if (!keep) return nullptr;
    // Absent arrays travel as null pointers, which the kernel tests before reading. NPY_BOOL
    // elements are one byte wide, so the mask can be read as uint8_t.
    compute_filter_mask(n_modes, has_trial, num_trial, neff ? py::data_of<const cd>(neff) : nullptr,
                        neff ? static_cast<long long>(py::extent(neff, 0)) : 0, tolerance,
                        mask ? py::data_of<const std::uint8_t>(mask) : nullptr, py::data_of<bool>(keep));
    return keep.release();
  });
}

namespace {

// A replacement basis: None, or (nf, new modes, nm) with the given name.
bool parse_basis(PyObject* obj, int nf, int nm, const char* name, const char* message, Ref* basis, int* new_modes) {
  *new_modes = nm;
  // None leaves *basis empty and the mode count at nm; the caller turns the empty Ref into a null
  // pointer.
  if (obj == Py_None) return true;
  *basis = py::as_complex128_array(obj, 3);
  if (!*basis) return false;
  if (py::extent(*basis, 0) != nf || py::extent(*basis, 2) != nm) {
    // message is a printf-style format: its three %zd take the actual extents and its two %d take
    // nf and nm, so each caller's text must keep that order. The middle extent is reported but not
    // constrained.
    PyErr_Format(PyExc_ValueError, message, static_cast<Py_ssize_t>(py::extent(*basis, 0)),
                 static_cast<Py_ssize_t>(py::extent(*basis, 1)), static_cast<Py_ssize_t>(py::extent(*basis, 2)), nf,
                 nm);
    return false;
  }
  return py::read_count(*basis, 1, name, new_modes);
}

}  // namespace

PyObject* smatrix_in_basis_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"S11", "S12", "S21", "S22", "O1", "O2", nullptr};
  PyObject* o[6] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOO:_eme_smatrix_in_basis", const_cast<char**>(keywords), &o[0],
                                   &o[1], &o[2], &o[3], &o[4], &o[5])) {
    return nullptr;
  }
  return py::guarded("_eme_smatrix_in_basis", [&]() -> PyObject* {
    py::Conversions conv;
    Ref s[4];
    for (int k = 0; k < 4; ++k) s[k] = conv.complex128(o[k], 4);
    if (!conv.ok()) return nullptr;
    int nf = 0, nsw = 0, nm1 = 0, nm2 = 0;
    // S11 sets nf, nsw and nm1, and S22 sets nm2; the shape checks that follow hold all four
    // blocks to these. For S11 (10, 1, 4, 4) and S22 (10, 1, 3, 3), S12 has to be (10, 1, 4, 3).
    if (!py::read_count(s[0], 0, "S11", &nf) || !py::read_count(s[0], 1, "S11", &nsw) ||
        !py::read_count(s[0], 2, "S11", &nm1) || !py::read_count(s[3], 2, "S22", &nm2)) {
      return nullptr;
    }
    if (!py::check_shape4(s[0], nf, nsw, nm1, nm1, "S11") || !py::check_shape4(s[1], nf, nsw, nm1, nm2, "S12") ||
        !py::check_shape4(s[2], nf, nsw, nm2, nm1, "S21") || !py::check_shape4(s[3], nf, nsw, nm2, nm2, "S22")) {
      return nullptr;
    }
    Ref b1, b2;
    int m1 = nm1, m2 = nm2;
    if (!parse_basis(o[4], nf, nm1, "O1", "Array 'O1' has shape (%zd, %zd, %zd); expected (%d, nm1_new, %d).", &b1,
                     &m1) ||
        !parse_basis(o[5], nf, nm2, "O2", "Array 'O2' has shape (%zd, %zd, %zd); expected (%d, nm2_new, %d).", &b2,
                     &m2)) {
      return nullptr;
    }
    // Each allocation is checked before the next, so no further array is requested after a
    // failure. With 4 and 3 old modes and an O1 of 2 new ones, the shapes end in 2x2, 2x3, 3x2 and
    // 3x3.
    Ref out[4] = {py::empty_array({nf, nsw, m1, m1}, NPY_COMPLEX128), Ref(), Ref(), Ref()};
    if (!out[0]) return nullptr;
    out[1] = py::empty_array({nf, nsw, m1, m2}, NPY_COMPLEX128);
    if (!out[1]) return nullptr;
    out[2] = py::empty_array({nf, nsw, m2, m1}, NPY_COMPLEX128);
    if (!out[2]) return nullptr;
    out[3] = py::empty_array({nf, nsw, m2, m2}, NPY_COMPLEX128);
    if (!out[3]) return nullptr;
    const auto in = [&s](int k) { return py::data_of<const cd>(s[k]); };
    // The null pointer, not m1 == nm1, tells the kernel that a port is kept, since a new basis may
    // have as many modes as the old one.
    smatrix_in_basis(nf, nsw, nm1, nm2, in(0), in(1), in(2), in(3), b1 ? py::data_of<const cd>(b1) : nullptr, m1,
                     b2 ? py::data_of<const cd>(b2) : nullptr, m2, py::data_of<cd>(out[0]), py::data_of<cd>(out[1]),
                     py::data_of<cd>(out[2]), py::data_of<cd>(out[3]));
    // PyTuple_Pack takes its own references, so those held by out can be dropped on return while
    // the tuple keeps the arrays alive. On failure it returns null with the exception set.
    return PyTuple_Pack(4, out[0].get(), out[1].get(), out[2].get(), out[3].get());
  });
}

}  // namespace extras::eme
