// _eme_compute_cell_smatrix, _eme_stack_smatrices, _eme_compute_normalization
// and _eme_stack_coefficients.
#include "extension/eme/eme_args_py.h"
#include "extension/methods.h"

namespace extras::eme {

using py::Ref;

// Binds four S-matrix operations to Python: arguments are parsed, converted to typed arrays and
// checked for shape, then raw pointers into those arrays go to the numeric routines and the
// results return as tuples of arrays. The two composing functions share parse_two_elements, which
// fixes the mode counts at both outer sides and at the junction. Numeric work runs inside
// py::guarded, so a C++ exception becomes a Python RuntimeError. Nothing is kept between calls,
// but the converted arrays must outlive the views taken from them.
const char kComputeCellSmatrixDoc[] =
    "_eme_compute_cell_smatrix(n_complex, length, freqs)\n"
    "---\n"
    "Homogeneous propagation S-matrix for a single EME cell.\n"
    "n_complex (nf, nm) holds the complex effective indices, length is in micrometres\n"
    "and freqs (nf,) in hertz. Returns (S11, S12, S21, S22), each (nf, nm, nm): zero\n"
    "reflections and diagonal transmissions exp(i*2*pi*f*n*length/c).\n";

const char kStackSmatricesDoc[] =
    "_eme_stack_smatrices(A11, A12, A21, A22, B11, B12, B21, B22)\n"
    "---\n"
    "Compose two S-matrices in series.\n"
    "A (side 1 towards port 1) is followed by B; the blocks are (nf, rows, columns).\n"
    "Returns the Redheffer star product (C11, C12, C21, C22) of the outer sides.\n";

const char kComputeNormalizationDoc[] =
    "_eme_compute_normalization(nf, nm, port, complex_flux)\n"
    "---\n"
    "Port normalization identity S-matrix.\n"
    "Without a flux the record is an identity through. With complex_flux (nf, nm), the\n"
    "transmissions scale by d = sqrt(|Re flux|) (1 where d is 0): port 1 has S12 = d,\n"
    "S21 = 1/d, any other port the reverse. Returns (S11, S12, S21, S22), (nf, nm, nm).\n";

const char kStackCoefficientsDoc[] =
    "_eme_stack_coefficients(A11, A12, A21, A22, B11, B12, B21, B22)\n"
    "---\n"
    "Partial compose returning intermediate coefficients (A1, B1, A2, B2).\n"
    "A1, B1 (nf, nb, na): rightward and leftward amplitudes at the junction for unit\n"
    "incidence at A's side 1; A2, B2 (nf, nb, nc): the same for unit incidence at B's\n"
    "side 2.\n";

namespace {

// The eight blocks of a two-element composition, converted and checked.
struct TwoElements {
  // Holds the references behind the views, so a TwoElements has to stay in scope until the
  // composition has finished.
  py::SMatrixArrays A, B;
};

// The order is shared by the objects, blocks and shapes arrays in parse_two_elements: index 3 is
// A22 and index 7 is B22 in all of them. The trailing null ends the list for the argument parser.
const char* const kTwoElementKeywords[] = {"A11", "A12", "A21", "A22", "B11", "B12", "B21", "B22", nullptr};

// Parses (format names the function), converts and checks the eight blocks.
bool parse_two_elements(PyObject* args, PyObject* kwargs, const char* format, TwoElements* out) {
  // These are borrowed references, kept alive by the caller's args and kwargs; nothing here
  // releases them.
  PyObject* objects[8] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(kTwoElementKeywords), &objects[0],
                                   &objects[1], &objects[2], &objects[3], &objects[4], &objects[5], &objects[6],
                                   &objects[7])) {
    return false;
  }
  const char* const* names = kTwoElementKeywords;
  py::Conversions conv;
  Ref blocks[8];
  for (int k = 0; k < 8; ++k) blocks[k] = conv.complex128(objects[k], 3);
  // One test after the loop covers all eight conversions, and it has to come before any block's
  // shape is read.
  if (!conv.ok()) return false;
  int nf = 0, na = 0, nb = 0, nc = 0;
  // Only A11, A22 and B22 supply sizes; the other blocks are then held to them. na and nc are the
  // outer mode counts and nb is the count at the junction.
  if (!py::read_count(blocks[0], 0, "A11", &nf) || !py::read_count(blocks[0], 1, "A11", &na) ||
      !py::read_count(blocks[3], 1, "A22", &nb) || !py::read_count(blocks[7], 1, "B22", &nc)) {
    return false;
  }
  // B11 is checked against nb, which came from A22, so this table also enforces that A's side 2
  // matches B's side 1. With na = 2, nb = 3 and nc = 1, A12 must be 2 by 3, B12 3 by 1 and B21 1
  // by 3.
  const int shapes[8][2] = {{na, na}, {na, nb}, {nb, na}, {nb, nb}, {nb, nb}, {nb, nc}, {nc, nb}, {nc, nc}};
  for (int k = 0; k < 8; ++k) {
    if (!py::check_shape3(blocks[k], nf, shapes[k][0], shapes[k][1], names[k])) return false;
  }
  out->A = py::SMatrixArrays{std::move(blocks[0]), std::move(blocks[1]), std::move(blocks[2]), std::move(blocks[3])};
  out->B = py::SMatrixArrays{std::move(blocks[4]), std::move(blocks[5]), std::move(blocks[6]), std::move(blocks[7])};
  return true;
}

}  // namespace

PyObject* compute_cell_smatrix(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"n_complex", "length", "freqs", nullptr};
  PyObject *n_obj = nullptr, *freqs_obj = nullptr;
  double length = 0.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OdO:_eme_compute_cell_smatrix", const_cast<char**>(keywords),
                                   &n_obj, &length, &freqs_obj)) {
    return nullptr;
  }
  return py::guarded("_eme_compute_cell_smatrix", [&]() -> PyObject* {
    py::Conversions conv;
    Ref n_complex = conv.complex128(n_obj, 2);
    Ref freqs = conv.float64(freqs_obj);
    if (!conv.ok()) return nullptr;
    int nf = 0, nm = 0;
    // The frequency count comes from freqs and the mode count from n_complex; the shape check that
    // follows then forces the first axis of n_complex to agree with freqs.
    if (!py::read_count(freqs, 0, "freqs", &nf) || !py::read_count(n_complex, 1, "n_complex", &nm)) return nullptr;
    if (!py::check_shape2(n_complex, nf, nm, "n_complex")) return nullptr;
    const SMatrix s = cell_smatrix(nf, nm, py::data_of<const cd>(n_complex), length, py::data_of<const double>(freqs));
    return py::smatrix_to_tuple(s).release();
  });
}

PyObject* stack_smatrices(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return py::guarded("_eme_stack_smatrices", [&]() -> PyObject* {
    TwoElements e;
    if (!parse_two_elements(args, kwargs, "OOOOOOOO:_eme_stack_smatrices", &e)) return nullptr;
    // The view points into arrays owned by e. Its nf serves for both elements because parsing
    // checked all eight blocks against the same count.
    const BlockView a = e.A.view();
    SMatrix c;
    DenseWorkspace ws;
    compose_into(a, e.B.view(), a.nf, c, ws);
    return py::smatrix_to_tuple(c).release();
  });
}

PyObject* compute_normalization(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"nf", "nm", "port", "complex_flux", nullptr};
  int nf = 0, nm = 0, port = 0;
  PyObject* flux_obj = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "iiiO:_eme_compute_normalization", const_cast<char**>(keywords),
                                   &nf, &nm, &port, &flux_obj)) {
    return nullptr;
  }
  // Negative counts are refused before they can be used as array sizes, while zero is let through.
  // If both are negative, the message names 'nf'.
  if (nf < 0 || nm < 0) {
    PyErr_SetString(PyExc_ValueError, nf < 0 ? "'nf' must be non-negative." : "'nm' must be non-negative.");
    return nullptr;
  }
  return py::guarded("_eme_compute_normalization", [&]() -> PyObject* {
    Ref flux;
    // None leaves flux empty, which becomes the null pointer that selects the identity record
    // below. The argument itself is still required.
    if (flux_obj != Py_None) {
      flux = py::as_complex128_array(flux_obj, 2);
      if (!flux || !py::check_shape2(flux, nf, nm, "complex_flux")) return nullptr;
    }
    const SMatrix s = port_normalization(nf, nm, port, flux ? py::data_of<const cd>(flux) : nullptr);
    return py::smatrix_to_tuple(s).release();
  });
}

PyObject* stack_coefficients(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  return py::guarded("_eme_stack_coefficients", [&]() -> PyObject* {
    TwoElements e;
    if (!parse_two_elements(args, kwargs, "OOOOOOOO:_eme_stack_coefficients", &e)) return nullptr;
    const BlockView a = e.A.view(), b = e.B.view();
    // For na = 2, nb = 3 and nc = 1, the port-1 side pair is (nf, 3, 2) and the other pair (nf, 3,
    // 1): rows are junction modes, columns are incident modes.
    const int nf = a.nf, na = a.nm1, nb = a.nm2, nc = b.nm2;
    // The result arrays are allocated first so the amplitudes can be written straight into them.
    // Each is owned by a Ref, so a failed later allocation releases the earlier ones on return.
    Ref a1 = py::empty_complex128_array3(nf, nb, na);
    if (!a1) return nullptr;
    Ref b1 = py::empty_complex128_array3(nf, nb, na);
    if (!b1) return nullptr;
    Ref a2 = py::empty_complex128_array3(nf, nb, nc);
    if (!a2) return nullptr;
    Ref b2 = py::empty_complex128_array3(nf, nb, nc);
    if (!b2) return nullptr;
    DenseWorkspace ws;
    compose_coefficients_into(a, b, nf,
                              JunctionOutputs{py::data_of<cd>(a1), py::data_of<cd>(b1), py::data_of<cd>(a2),
                                              py::data_of<cd>(b2)},
                              ws);
    // PyTuple_Pack takes its own references, so the four Refs still drop theirs at scope exit.
    // Using release() here would leak the arrays.
    return PyTuple_Pack(4, a1.get(), b1.get(), a2.get(), b2.get());
  });
}

}  // namespace extras::eme
