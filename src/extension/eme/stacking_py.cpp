// _eme_stack_full and _eme_stack_full_with_coefficients.
#include <cstdio>
#include <string>
#include <vector>

#include "extension/eme/eme_args_py.h"
#include "extension/eme/stacking.h"
#include "extension/methods.h"

namespace extras::eme {

using py::Ref;

// Binds whole-device stacking to Python, with or without the amplitudes inside the cells. Both
// functions parse the same four arguments, let parse_device build a Device of owned arrays plus
// views into them, and pass the views to the stacking engine. Sizes are checked before any
// composition, so bad input ends as a Python error without numeric work. A NaN found by the engine
// becomes a RuntimeWarning, raised before the result is built, and the Device must live until the
// engine returns.
const char kStackFullDoc[] =
    "_eme_stack_full(cell_sms, iface_sms, port1_flux, port2_flux)\n"
    "---\n"
    "Interleave cell and interface S-matrices, apply port normalization,\n"
    "and compose the whole device: port 1, cell 0, interface 0, cell 1, ..., the last\n"
    "cell, port 2. cell_sms and iface_sms are lists of (S11, S12, S21, S22) tuples, one\n"
    "interface fewer than cells; a port flux of None leaves that port unnormalized.\n"
    "Returns the device (S11, S12, S21, S22).\n";

const char kStackFullWithCoefficientsDoc[] =
    "_eme_stack_full_with_coefficients(cell_sms, iface_sms, port1_flux, port2_flux)\n"
    "---\n"
    "Same inputs as _eme_stack_full. Returns\n"
    "(final_smatrix, cell_coefficients): the device S-matrix and, per cell, the tuple\n"
    "(A1, B1, A2, B2) of modal amplitudes inside the cell for unit excitation of each\n"
    "port-1 (A1, B1) or port-2 (A2, B2) mode; A travels towards port 2 at the cell's\n"
    "left plane, B towards port 1 at its right plane. Every cell must be square.\n";

namespace {

const char kEntryMessage[] = "Each S-matrix entry must be a tuple of 4 numpy arrays.";

// Appends the converted arrays of a list of S-matrix tuples; they are read in
// place, not copied. Entries of both lists are labelled "cell_sms[i]".
bool parse_smatrix_list(PyObject* list, std::vector<py::SMatrixArrays>& records) {
  records.reserve(records.size() + static_cast<std::size_t>(PyList_GET_SIZE(list)));
  // The conversions may run Python code, so the list is re-read each time
  // and the entry held by a reference of our own.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // PyList_GetItem checks the index and sets an error when it is out of range, unlike the macro
    // form.
    PyObject* borrowed = PyList_GetItem(list, i);
    if (borrowed == nullptr) return false;
    Py_INCREF(borrowed);
    const Ref entry(borrowed);
    if (!PyTuple_Check(entry.get()) || PyTuple_GET_SIZE(entry.get()) != 4) {
      PyErr_SetString(PyExc_TypeError, kEntryMessage);
      return false;
    }
    py::Conversions conv;
    Ref blocks[4];
    // The items are borrowed from the tuple. A tuple keeps its items for its whole life, so
    // holding entry is enough to keep them valid while the conversions run.
    for (int k = 0; k < 4; ++k) blocks[k] = conv.complex128(PyTuple_GET_ITEM(entry.get(), k), 3);
    if (!conv.ok()) return false;
    // S11 gives nf and nm1, S22 gives nm2, and the shape table tests all four blocks against them.
    // S11 of (5, 2, 2) with S22 of (5, 3, 3) requires S12 of (5, 2, 3) and S21 of (5, 3, 2).
    // Agreement between entries is left to check_device.
    int nf = 0, nm1 = 0, nm2 = 0;
    // The longest label has 9 characters before the index, at most 19 digits and 5 after it, so 33
    // plus the terminator fits.
    char label[64];
    std::snprintf(label, sizeof label, "cell_sms[%zd].%s", static_cast<Py_ssize_t>(i), "S11");
    if (!py::read_count(blocks[0], 0, label, &nf) || !py::read_count(blocks[0], 1, label, &nm1)) return false;
    std::snprintf(label, sizeof label, "cell_sms[%zd].%s", static_cast<Py_ssize_t>(i), "S22");
    if (!py::read_count(blocks[3], 1, label, &nm2)) return false;
    static const char* const names[4] = {"S11", "S12", "S21", "S22"};
    const int shapes[4][2] = {{nm1, nm1}, {nm1, nm2}, {nm2, nm1}, {nm2, nm2}};
    for (int k = 0; k < 4; ++k) {
      std::snprintf(label, sizeof label, "cell_sms[%zd].%s", static_cast<Py_ssize_t>(i), names[k]);
      if (!py::check_shape3(blocks[k], nf, shapes[k][0], shapes[k][1], label)) return false;
    }
    // Ownership of the four arrays moves into the record, which keeps the buffers alive after the
    // loop's own references are gone.
    records.push_back(
        py::SMatrixArrays{std::move(blocks[0]), std::move(blocks[1]), std::move(blocks[2]), std::move(blocks[3])});
  }
  return true;
}

// Everything both functions check before stacking.
struct Device {
  std::vector<py::SMatrixArrays> cell_arrays, interface_arrays;
  // These point into the buffers held by the array vectors above, in the same order, and own
  // nothing.
  std::vector<BlockView> cells, interfaces;
  Ref port1_flux, port2_flux;

  // Null means that the caller passed None, which the engine takes as no normalization for that
  // port.
  const cd* flux1() const { return port1_flux ? py::data_of<const cd>(port1_flux) : nullptr; }
  const cd* flux2() const { return port2_flux ? py::data_of<const cd>(port2_flux) : nullptr; }
};

bool parse_device(PyObject* cell_sms, PyObject* iface_sms, PyObject* port1, PyObject* port2, bool square_cells,
                  Device* device) {
  if (!PyList_Check(cell_sms) || !PyList_Check(iface_sms)) {
    PyErr_SetString(PyExc_TypeError, "cell_sms and iface_sms must be lists.");
    return false;
  }
  // The interface list is converted only after the whole cell list has succeeded, so an error in
  // the cells is the one reported.
  if (!parse_smatrix_list(cell_sms, device->cell_arrays) ||
      !parse_smatrix_list(iface_sms, device->interface_arrays)) {
    return false;
  }
  for (const py::SMatrixArrays& a : device->cell_arrays) device->cells.push_back(a.view());
  for (const py::SMatrixArrays& a : device->interface_arrays) device->interfaces.push_back(a.view());
  // Sizes must chain before anything is composed.
  const std::string problem = check_device(device->cells, device->interfaces, square_cells);
  // Reporting the problem here gives a ValueError. The engine repeats the check but throws
  // std::invalid_argument, which py::guarded would turn into a RuntimeError reading "Internal
  // error in ...".
  if (!problem.empty()) {
    PyErr_SetString(PyExc_ValueError, problem.c_str());
    return false;
  }
  // front() and back() need at least one cell, which check_device has just established.
  const int nf = device->cells.front().nf;
  const int n1 = device->cells.front().nm1, n2 = device->cells.back().nm2;
  if (port1 != Py_None) {
    // Port 1 has the side-1 modes of the first cell and port 2 the side-2 modes of the last, so
    // the two fluxes may differ in width.
    device->port1_flux = py::as_complex128_array(port1, 2);
    if (!device->port1_flux || !py::check_shape2(device->port1_flux, nf, n1, "port1_flux")) return false;
  }
  if (port2 != Py_None) {
    device->port2_flux = py::as_complex128_array(port2, 2);
    if (!device->port2_flux || !py::check_shape2(device->port2_flux, nf, n2, "port2_flux")) return false;
  }
  return true;
}

// Returns false only if a warning filter turned the warning into an exception. The Python error is
// then set and the caller must return null instead of a result.
bool warn_if_nan(bool nan) {
  return !nan || PyErr_WarnEx(PyExc_RuntimeWarning, "NaN detected during EME S-matrix stacking.", 1) == 0;
}

bool parse_stack_arguments(PyObject* args, PyObject* kwargs, const char* format, PyObject** objects) {
  static const char* keywords[] = {"cell_sms", "iface_sms", "port1_flux", "port2_flux", nullptr};
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &objects[0], &objects[1],
                                     &objects[2], &objects[3]) != 0;
}

}  // namespace

PyObject* stack_full(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  PyObject* objects[4] = {};
  if (!parse_stack_arguments(args, kwargs, "OOOO:_eme_stack_full", objects)) return nullptr;
  return py::guarded("_eme_stack_full", [&]() -> PyObject* {
    Device device;
    // Passing false accepts cells whose two sides have different mode counts; only the coefficient
    // variant needs them equal.
    if (!parse_device(objects[0], objects[1], objects[2], objects[3], false, &device)) return nullptr;
    // Overload resolution picks the engine function of the same name, since the arguments are
    // vectors and flux pointers, not Python objects.
    const StackResult result = stack_full(device.cells, device.interfaces, device.flux1(), device.flux2());
    if (!warn_if_nan(result.nan)) return nullptr;
    return py::smatrix_to_tuple(result.smatrix).release();
  });
}

PyObject* stack_full_with_coefficients(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  PyObject* objects[4] = {};
  if (!parse_stack_arguments(args, kwargs, "OOOO:_eme_stack_full_with_coefficients", objects)) return nullptr;
  return py::guarded("_eme_stack_full_with_coefficients", [&]() -> PyObject* {
    Device device;
    // Square cells are required because A is taken at the left plane and B at the right, yet both
    // use the one count nm_cell.
    if (!parse_device(objects[0], objects[1], objects[2], objects[3], true, &device)) return nullptr;
    const std::vector<BlockView>& cells = device.cells;
    const int nf = cells.front().nf, n1 = cells.front().nm1, n2 = cells.back().nm2;

    // The amplitudes are written straight into the result arrays.
    std::vector<Ref> arrays;
    std::vector<CellCoefficients> coefficients;
    // Flat storage with four arrays per cell: those of cell k sit at 4k to 4k + 3, in the order
    // A1, B1, A2, B2.
    arrays.reserve(4 * cells.size());
    coefficients.reserve(cells.size());
    for (const BlockView& cell : cells) {
      CellCoefficients c;
      c.nf = nf;
      c.nm_cell = cell.nm1;
      c.nm_port1 = n1;
      c.nm_port2 = n2;
      // The target order has to match the tuple order used when the results are packed. The first
      // two take port 1's mode count as last axis, the others port 2's: a 3-mode cell with n1 = 2
      // and n2 = 4 gets two (nf, 3, 2) and two (nf, 3, 4) arrays.
      cd** targets[4] = {&c.amplitudes.a1, &c.amplitudes.b1, &c.amplitudes.a2, &c.amplitudes.b2};
      for (int k = 0; k < 4; ++k) {
        Ref array = py::empty_complex128_array3(nf, cell.nm1, k < 2 ? n1 : n2);
        if (!array) return nullptr;
        *targets[k] = py::data_of<cd>(array);
        // Moving the Ref transfers only the reference. The data pointer stored in c belongs to the
        // array object, so it stays valid.
        arrays.push_back(std::move(array));
      }
      coefficients.push_back(c);
    }
    // The amplitudes arrive through the pointers in coefficients; the returned value carries only
    // the device S-matrix and the NaN flag.
    const StackResult result =
        stack_full_with_coefficients(cells, device.interfaces, device.flux1(), device.flux2(), coefficients);
    if (!warn_if_nan(result.nan)) return nullptr;

    Ref final_smatrix = py::smatrix_to_tuple(result.smatrix);
    if (!final_smatrix) return nullptr;
    // The new list has empty slots, filled one by one below. It is not visible to Python code
    // until complete, and an early return frees it together with the entries already stored.
    Ref list(PyList_New(static_cast<Py_ssize_t>(cells.size())));
    if (!list) return nullptr;
    for (std::size_t k = 0; k < cells.size(); ++k) {
      PyObject* entry = PyTuple_Pack(4, arrays[4 * k].get(), arrays[4 * k + 1].get(), arrays[4 * k + 2].get(),
                                     arrays[4 * k + 3].get());
      if (entry == nullptr) return nullptr;
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), entry);  // steals entry
    }
    // The tuple takes its own references to both objects, so the two Refs release theirs normally.
    return PyTuple_Pack(2, final_smatrix.get(), list.get());
  });
}

}  // namespace extras::eme
