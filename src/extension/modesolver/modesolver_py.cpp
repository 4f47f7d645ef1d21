// Python face of the mode-solver assembly: _build_tensorial_matrix and
// _build_colocation_matrices.
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "extension/exception_guard.h"
#include "extension/methods.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"
#include "extension/modesolver/colocation.h"
#include "extension/modesolver/tensorial.h"

namespace ms = extras::modesolver;
namespace py = extras::py;

namespace {

using py::Ref;

// 1-D or 3-D C-contiguous array of the given dtype under numpy's safe casting,
// or null with numpy's error cleared (each caller raises its own).
Ref convert(PyObject* object, int type, int dims) {
  Ref array = py::as_array_of(object, type, dims, dims, NPY_ARRAY_IN_ARRAY);
  if (!array) PyErr_Clear();
  return array;
}

// Nx, Ny >= 0 and per_point * Nx * Ny within the int32 range of the indexes.
bool check_grid_counts(int Nx, int Ny, int per_point) {
  // The sign test has to come first: two negative counts have a positive product, which the size
  // test below would judge as if it were a real grid.
  if (Nx < 0 || Ny < 0) {
    PyErr_Format(PyExc_ValueError, "Nx and Ny must be non-negative, got Nx=%d, Ny=%d.", Nx, Ny);
    return false;
  }
  if (static_cast<int64_t>(per_point) * Nx * Ny > INT32_MAX) {
    PyErr_Format(PyExc_ValueError, "Grid of %d x %d points is too large: %d*Nx*Ny must not exceed %d.", Nx, Ny,
                 per_point, INT32_MAX);
    return false;
  }
  return true;
}

// Converts one (indptr, indices, data) tuple of an N x N matrix; the arrays go
// into `held`, which the call keeps alive until the kernel has run.
bool parse_csr_tuple(PyObject* object, int32_t N, const char* name, Ref (&held)[3], ms::CsrView& view) {
  // PyTuple_GET_SIZE and PyTuple_GET_ITEM do not check the type, so the tuple test guards them. A
  // list of three arrays is refused here.
  if (!PyTuple_Check(object) || PyTuple_GET_SIZE(object) != 3) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a tuple of (indptr, indices, data).", name);
    return false;
  }
  const int types[3] = {NPY_INT32, NPY_INT32, NPY_COMPLEX128};
  bool converted = true;
  for (int k = 0; k < 3; ++k) {
    // An int64 index array does not cast safely to int32, so it ends in the TypeError below even
    // when its values would fit. The loop goes on after a failure; `converted` remembers it.
    held[k] = convert(PyTuple_GET_ITEM(object, k), types[k], 1);
    converted = converted && held[k];
  }
  if (!converted) {
    for (Ref& array : held) array.reset();
    PyErr_Format(PyExc_TypeError, "Failed to convert %s arrays to required types.", name);
    return false;
  }
  const npy_intp pointers = PyArray_DIM(held[0].array(), 0);
  const npy_intp indices = PyArray_DIM(held[1].array(), 0);
  const npy_intp values = PyArray_DIM(held[2].array(), 0);
  // This length test must precede check_csr_limits, which reads indptr[0] to indptr[N] without
  // knowing how long the array is. A matrix with N = 6 needs exactly 7 pointers.
  if (pointers != static_cast<npy_intp>(N) + 1) {
    PyErr_Format(PyExc_ValueError, "%s indptr has wrong size %zd, expected %d.", name, pointers, N + 1);
  } else {
    // The view borrows the buffers of `held` and owns nothing, so it is readable only as long as
    // those three references live.
    view.indptr = static_cast<const int32_t*>(PyArray_DATA(held[0].array()));
    view.indices = static_cast<const int32_t*>(PyArray_DATA(held[1].array()));
    view.data = static_cast<const ms::Complex*>(PyArray_DATA(held[2].array()));
    // This is the length of data, which may exceed indptr[N]; surplus values at the end are
    // accepted.
    view.count = values;
    // Only `none` returns from inside the switch and keeps the arrays. The other cases set their
    // exception and fall through to the shared release below. For N = 2, indptr {0, 2, 3} with 3
    // indices but 2 values yields indptr_beyond_arrays, reported as ending at 3, beyond 3 indices
    // or 2 data values.
    switch (ms::check_csr_limits(view.indptr, N, view.indices, indices, values)) {
      case ms::CsrFault::none: return true;
      case ms::CsrFault::indptr_not_monotone:
        PyErr_Format(PyExc_ValueError, "%s indptr must be non-decreasing from a value >= 0.", name);
        break;
      case ms::CsrFault::indptr_beyond_arrays:
        PyErr_Format(PyExc_ValueError, "%s indptr ends at %d, beyond its %zd indices or %zd data values.", name,
                     view.indptr[N], indices, values);
        break;
      case ms::CsrFault::column_out_of_range:
        PyErr_Format(PyExc_ValueError, "%s indices must lie in 0..%d.", name, N - 1);
        break;
    }
  }
  // After this release `view` may still point into the freed arrays, so a caller that gets false
  // must not read it.
  for (Ref& array : held) array.reset();
  return false;
}

// The operator's CSR arrays as new numpy arrays: (indptr, indices, data) go
// into items[0..2]. The index and value arrays are allocated at an upper
// bound of their size and trimmed afterwards; their pages beyond the entries
// written are never touched.
class NumpyStorage : public ms::CsrStorage {
 public:
  // Holds a reference to the caller's array of items, which must therefore outlive this object.
  // Slots 3 to 7 are never touched here.
  explicit NumpyStorage(Ref (&items)[8]) : items_(items) {}

  bool allocate(size_t rows, size_t capacity, ms::CsrBuffers& buffers) override {
    // The pointer array has its final length at once, one more than the rows; the other two get
    // the full capacity and are cut in shrink.
    npy_intp lengths[3] = {static_cast<npy_intp>(rows) + 1, static_cast<npy_intp>(capacity),
                           static_cast<npy_intp>(capacity)};
    const int types[3] = {NPY_INT32, NPY_INT32, NPY_COMPLEX128};
    for (int k = 0; k < 3; ++k) {
      items_[k].reset(PyArray_SimpleNew(1, &lengths[k], types[k]));
      // numpy's exception stays set on this path. The kernel turns the false into a status, and
      // tensorial_matrix_call clears the exception before raising its own.
      if (!items_[k]) return false;
    }
    // These raw pointers hold only until shrink, since resizing may move the index and value
    // buffers.
    buffers = {static_cast<int32_t*>(PyArray_DATA(items_[0].array())),
               static_cast<int32_t*>(PyArray_DATA(items_[1].array())),
               static_cast<ms::Complex*>(PyArray_DATA(items_[2].array()))};
    return true;
  }

  bool shrink(size_t stored) override {
    npy_intp length = static_cast<npy_intp>(stored);
    PyArray_Dims shape = {&length, 1};
    // Starts at 1 because indptr already has its exact length. With room for 10 entries and 7
    // stored, indices and data both end up with length 7.
    for (int k = 1; k < 3; ++k) {
      // The array object stays the same, so the reference in items_ remains valid. The zero turns
      // off numpy's reference-count check, and the None returned on success is a new reference
      // that has to be dropped.
      PyObject* none = PyArray_Resize(items_[k].array(), &shape, 0, NPY_CORDER);
      if (none == nullptr) return false;
      Py_DECREF(none);
    }
    return true;
  }

 private:
  Ref (&items_)[8];
};

// (indptr int32, indices int32, data float64) of a colocation matrix; its
// weights are real, so data holds the real parts.
PyObject* csr_to_tuple(const ms::CsrArrays& csr) {
  Ref indptr = py::new_vector_array(csr.indptr, NPY_INT32);
  if (!indptr) return nullptr;
  Ref indices = py::new_vector_array(csr.indices, NPY_INT32);
  if (!indices) return nullptr;
  npy_intp length = static_cast<npy_intp>(csr.data.size());
  Ref data(PyArray_SimpleNew(1, &length, NPY_FLOAT64));
  if (!data) return nullptr;
  auto* real = static_cast<double*>(PyArray_DATA(data.array()));
  for (npy_intp k = 0; k < length; ++k) real[k] = csr.data[k].real();
  // The tuple is created last, once its three members exist, so no half-filled tuple has to be
  // undone. PyTuple_SET_ITEM takes over a reference, hence the release() calls; on an earlier
  // return the Refs free what was made.
  PyObject* tuple = PyTuple_New(3);
  if (tuple == nullptr) return nullptr;
  PyTuple_SET_ITEM(tuple, 0, indptr.release());
  PyTuple_SET_ITEM(tuple, 1, indices.release());
  PyTuple_SET_ITEM(tuple, 2, data.release());
  return tuple;
}

// Fills `items` with the four colocation tuples, releasing each matrix once
// it is converted (only one is ever held twice); false with an exception set.
bool colocation_tuples(ms::ColocationMatrices& colocation, Ref (&items)[4]) {
  // This order is the order of the returned tuples, and both docstrings promise it to Python
  // callers.
  ms::CsrArrays* matrices[4] = {&colocation.cxf, &colocation.cxb, &colocation.cyf, &colocation.cyb};
  for (int k = 0; k < 4; ++k) {
    items[k].reset(csr_to_tuple(*matrices[k]));
    if (!items[k]) return false;
    *matrices[k] = ms::CsrArrays();
  }
  return true;
}

// Converts a tensor argument: ndarray, complex128, shape (3, 3, N).
bool parse_tensor(PyObject* object, int32_t N, const char* name, Ref& out) {
  // Tested before converting, so a nested list is refused whatever the conversion would make of
  // it. The spacing and CSR arguments have no such test.
  if (!PyArray_Check(object)) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a numpy array.", name);
    return false;
  }
  out = convert(object, NPY_COMPLEX128, 3);
  if (!out) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a 3D complex128 array.", name);
    return false;
  }
  const npy_intp* shape = PyArray_DIMS(out.array());
  // The kernel finds component (a, b) at offset (3a + b) * N in one flat block, which relies on
  // this exact shape and on C order. With N = 6 the zz component occupies values 48 to 53 of 54.
  if (shape[0] != 3 || shape[1] != 3 || shape[2] != N) {
    PyErr_Format(PyExc_ValueError, "Argument '%s' must have shape (3, 3, %d), got (%zd, %zd, %zd).", name, N,
                 shape[0], shape[1], shape[2]);
    out.reset();
    return false;
  }
  return true;
}

// Converts an optional spacing argument of `count` values; None leaves `out` empty.
bool parse_spacing(PyObject* object, int count, const char* name, Ref& out) {
  // An empty `out` is a valid result here: spacing_data turns it into a null pointer, and the
  // kernel uses identity colocation when either spacing is null.
  if (object == Py_None) return true;
  out = convert(object, NPY_FLOAT64, 1);
  if (!out) {
    PyErr_Format(PyExc_TypeError, "Argument '%s' must be a 1D float64 array or None.", name);
    return false;
  }
  const npy_intp length = PyArray_DIM(out.array(), 0);
  if (length != count) {
    PyErr_Format(PyExc_ValueError, "Argument '%s' must have %d elements, got %zd.", name, count, length);
    out.reset();
    return false;
  }
  return true;
}

// Borrowed pointer to the spacings, or null for an empty Ref. The Ref must stay alive as long as
// the pointer is used.
const double* spacing_data(const Ref& array) {
  return array ? static_cast<const double*>(PyArray_DATA(array.array())) : nullptr;
}

// Validates and converts every argument before any assembly, runs the kernel, then gathers the
// eight results in `items`. Each early return leaves a Python exception set, and the Refs release
// whatever was converted or allocated up to that point.
PyObject* tensorial_matrix_call(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"eps",   "mu",    "dxf", "dxb", "dyf",      "dyb",      "dls_x",
                                   "dls_y", "Nx",    "Ny",  "pmc_xmin", "pmc_ymin", "backward", nullptr};
  PyObject *eps_arg, *mu_arg, *derivative_args[4], *dls_x_arg, *dls_y_arg;
  int Nx = 0, Ny = 0, pmc_xmin = 0, pmc_ymin = 0, backward = 0;
  // The `p` format stores a truth value in an int, which is why the flags are ints until the
  // kernel call. The objects parsed here are borrowed references.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOiippp:_build_tensorial_matrix",
                                   const_cast<char**>(keywords), &eps_arg, &mu_arg, &derivative_args[0],
                                   &derivative_args[1], &derivative_args[2], &derivative_args[3], &dls_x_arg,
                                   &dls_y_arg, &Nx, &Ny, &pmc_xmin, &pmc_ymin, &backward)) {
    return nullptr;
  }
  // Four per point, because the operator has 4N unknowns and numbers its rows and columns in
  // int32. The check stands before Nx * Ny is computed in int.
  if (!check_grid_counts(Nx, Ny, 4)) return nullptr;
  const int32_t N = Nx * Ny;

  Ref eps, mu;
  if (!parse_tensor(eps_arg, N, "eps", eps) || !parse_tensor(mu_arg, N, "mu", mu)) return nullptr;
  Ref keep_alive[4][3];
  ms::CsrView derivatives[4];
  // Same order as `keywords` and as the kernel's derivative parameters; the names serve only the
  // error messages.
  const char* names[4] = {"dxf", "dxb", "dyf", "dyb"};
  for (int k = 0; k < 4; ++k) {
    if (!parse_csr_tuple(derivative_args[k], N, names[k], keep_alive[k], derivatives[k])) return nullptr;
  }
  Ref dls_x, dls_y;
  if (!parse_spacing(dls_x_arg, Nx, "dls_x", dls_x) || !parse_spacing(dls_y_arg, Ny, "dls_y", dls_y)) {
    return nullptr;
  }

  // The operator is written straight into the arrays returned.
  Ref items[8];
  NumpyStorage storage(items);
  ms::TensorialMatrices result;
  // Because a storage is passed, the operator goes into items[0..2], while `result` brings back
  // the keep flags and the colocation matrices.
  const int status = ms::build_tensorial_matrix(
      static_cast<const ms::Complex*>(PyArray_DATA(eps.array())),
      static_cast<const ms::Complex*>(PyArray_DATA(mu.array())), N, Nx, Ny, derivatives[0], derivatives[1],
      derivatives[2], derivatives[3], spacing_data(dls_x), spacing_data(dls_y), pmc_xmin != 0, pmc_ymin != 0,
      backward != 0, result, &storage);
  // The kernel is done with the inputs, so converted copies can be freed before the remaining
  // result arrays are allocated. From here on the derivative views dangle and must not be read.
  eps.reset();
  mu.reset();
  dls_x.reset();
  dls_y.reset();
  for (auto& held : keep_alive) {
    for (Ref& array : held) array.reset();
  }
  // Lack of memory and too many entries end in the same RuntimeError. Arrays already allocated in
  // `items` are freed on return and never reach Python.
  if (status != 0) {
    PyErr_Clear();  // a failed allocation of the result is reported like any other
    PyErr_SetString(PyExc_RuntimeError, "Error building tensorial mode matrix.");
    return nullptr;
  }
  // Without a PEC wall no unknown is removed and None is returned. With Nx = 3, Ny = 2 and PEC
  // only at x-min, N is 6 and there are 24 flags, false at 6, 7 (Ey) and 12, 13 (Hx), so the
  // operator has 20 rows.
  if (result.keep.empty()) {
    Py_INCREF(Py_None);
    items[3].reset(Py_None);
  } else {
    npy_intp length = static_cast<npy_intp>(result.keep.size());
    items[3].reset(PyArray_SimpleNew(1, &length, NPY_BOOL));
    if (!items[3]) return nullptr;
    auto* flags = static_cast<npy_bool*>(PyArray_DATA(items[3].array()));
    // The flags are a std::vector<bool>, which packs its bits and has no bool buffer to copy from,
    // so they are written one by one.
    for (npy_intp k = 0; k < length; ++k) flags[k] = result.keep[k] ? NPY_TRUE : NPY_FALSE;
  }
  Ref colocation[4];
  if (!colocation_tuples(result.colocation, colocation)) return nullptr;
  // Ownership moves from one Ref to the other, which fills the last empty slots, 4 to 7.
  for (int k = 0; k < 4; ++k) items[4 + k].reset(colocation[k].release());
  return py::tuple_of(items);
}

// Builds the four colocation matrices alone, without an operator. Both spacings are required here,
// whereas tensorial_matrix_call accepts None for them.
PyObject* colocation_matrices_call(PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"Nx", "Ny", "dls_x", "dls_y", "pmc_xmin", "pmc_ymin", nullptr};
  int Nx = 0, Ny = 0, pmc_xmin = 0, pmc_ymin = 0;
  PyObject *dls_x_arg, *dls_y_arg;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiOOpp", const_cast<char**>(keywords), &Nx, &Ny, &dls_x_arg,
                                   &dls_y_arg, &pmc_xmin, &pmc_ymin)) {
    return nullptr;
  }
  // Two per point, because a colocation row holds at most two entries and the builders reserve 2N.
  if (!check_grid_counts(Nx, Ny, 2)) return nullptr;
  Ref dls_x = dls_x_arg == Py_None ? Ref() : convert(dls_x_arg, NPY_FLOAT64, 1);
  Ref dls_y = dls_y_arg == Py_None ? Ref() : convert(dls_y_arg, NPY_FLOAT64, 1);
  // None and a failed conversion both arrive as an empty Ref and share this message.
  if (!dls_x || !dls_y) {
    PyErr_SetString(PyExc_TypeError, "dls_x and dls_y must be float64 arrays");
    return nullptr;
  }
  const npy_intp length_x = PyArray_DIM(dls_x.array(), 0);
  const npy_intp length_y = PyArray_DIM(dls_y.array(), 0);
  // The builder reads one spacing for each point of an axis and knows no array length, so a
  // shorter array would be read past its end.
  if (length_x != Nx) {
    PyErr_Format(PyExc_ValueError, "dls_x must have length Nx=%d, got %zd", Nx, length_x);
    return nullptr;
  }
  if (length_y != Ny) {
    PyErr_Format(PyExc_ValueError, "dls_y must have length Ny=%d, got %zd", Ny, length_y);
    return nullptr;
  }
  ms::ColocationMatrices result;
  const int status = ms::build_colocation_matrices(Nx, Ny, spacing_data(dls_x), spacing_data(dls_y),
                                                   pmc_xmin != 0, pmc_ymin != 0, result);
  dls_x.reset();
  dls_y.reset();
  if (status != 0) {
    PyErr_SetString(PyExc_RuntimeError, "Failed to build colocation matrices");
    return nullptr;
  }
  Ref items[4];
  if (!colocation_tuples(result, items)) return nullptr;
  return py::tuple_of(items);
}

}  // namespace

namespace extras::modesolver {

// The message passed last repeats the one tensorial_matrix_call raises for a failed status; keep
// the two texts in step.
PyObject* py_build_tensorial_matrix(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return py::guarded("_build_tensorial_matrix", [&] { return tensorial_matrix_call(args, kwargs); },
                     "Error building tensorial mode matrix.");
}

// As above, the last text matches the RuntimeError of colocation_matrices_call.
PyObject* py_build_colocation_matrices(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return py::guarded("_build_colocation_matrices", [&] { return colocation_matrices_call(args, kwargs); },
                     "Failed to build colocation matrices");
}

// The signature follows the `keywords` table of tensorial_matrix_call and the return list follows
// items[0..7], so a change to either belongs here too.
const char kBuildTensorialMatrixDoc[] =
    "_build_tensorial_matrix(eps, mu, dxf, dxb, dyf, dyb, dls_x, dls_y, Nx, Ny, pmc_xmin, pmc_ymin, backward)\n"
    "---\n"
    "\n"
    "Build the 4N\u00d74N sparse matrix for tensorial (fully anisotropic) mode solving.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "eps : numpy.ndarray\n"
    "    Permittivity tensor, shape (3, 3, N), complex128\n"
    "mu : numpy.ndarray\n"
    "    Permeability tensor, shape (3, 3, N), complex128\n"
    "dxf : tuple\n"
    "    Forward/backward x/y derivative matrices as (indptr, indices, data) tuples\n"
    "dxb : tuple\n"
    "    Forward/backward x/y derivative matrices as (indptr, indices, data) tuples\n"
    "dyf : tuple\n"
    "    Forward/backward x/y derivative matrices as (indptr, indices, data) tuples\n"
    "dyb : tuple\n"
    "    Forward/backward x/y derivative matrices as (indptr, indices, data) tuples\n"
    "dls_x : numpy.ndarray or None\n"
    "    Grid spacings in x direction, shape (Nx,), float64. None for identity colocation.\n"
    "dls_y : numpy.ndarray or None\n"
    "    Grid spacings in y direction, shape (Ny,), float64. None for identity colocation.\n"
    "Nx : int\n"
    "    Number of grid points in x direction\n"
    "Ny : int\n"
    "    Number of grid points in y direction\n"
    "pmc_xmin : bool\n"
    "    True if PMC boundary at x-min, False for PEC\n"
    "pmc_ymin : bool\n"
    "    True if PMC boundary at y-min, False for PEC\n"
    "backward : bool\n"
    "    True for backward propagation direction\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (indptr, indices, data, keep, cxf, cxb, cyf, cyb) where the first three are\n"
    "    CSR matrix components, keep is a boolean array for DOF elimination (None if\n"
    "    no elimination needed), and cxf/cxb/cyf/cyb are colocation matrix CSR tuples\n"
    "    (indptr, indices, data) reused for z-component field computation.\n";

// Must agree with the `keywords` table of colocation_matrices_call and with the matrix order in
// colocation_tuples.
const char kBuildColocationMatricesDoc[] =
    "_build_colocation_matrices(Nx, Ny, dls_x, dls_y, pmc_xmin, pmc_ymin)\n"
    "---\n"
    "\n"
    "Build the colocation matrices used for Ez/Hz field computation.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "Nx : int\n"
    "    Number of grid points in x direction\n"
    "Ny : int\n"
    "    Number of grid points in y direction\n"
    "dls_x : numpy.ndarray\n"
    "    Grid spacings in x direction, shape (Nx,), float64\n"
    "dls_y : numpy.ndarray\n"
    "    Grid spacings in y direction, shape (Ny,), float64\n"
    "pmc_xmin : bool\n"
    "    True if PMC boundary at x-min, False for PEC\n"
    "pmc_ymin : bool\n"
    "    True if PMC boundary at y-min, False for PEC\n"
    "\n"
    "Returns\n"
    "-------\n"
    "tuple\n"
    "    (cxf, cxb, cyf, cyb) where each is a tuple of (indptr, indices, data) CSR components\n";

}  // namespace extras::modesolver
