// _eme_compute_interface_smatrix: least squares through numpy.linalg.lstsq,
// optionally re-solved column by column with scipy's SLSQP under a power
// constraint, whose callbacks are bound to a capsule that owns their data.
#include <climits>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "extension/eme/eme_args_py.h"
#include "extension/eme/interface_solve.h"
#include "extension/methods.h"

namespace extras::eme {

using py::Ref;

const char kComputeInterfaceSmatrixDoc[] =
    "_eme_compute_interface_smatrix(freqs, nm1, nm2, O11, O12, O21, O22, flux1, flux2, cell_index, constraint, "
    "interface_left_forward, interface_left_backward, interface_right_forward, interface_right_backward, "
    "trial_mask1=None, trial_mask2=None)\n"
    "---\n"
    "Interface S-matrix computation.\n"
    "Solves the weighted mode-matching equations of each incidence side by least\n"
    "squares (numpy.linalg.lstsq); with a constraint (\"passive\" for no power gain,\n"
    "any other text for power conservation) each column is re-solved with scipy's\n"
    "SLSQP. Only the modes that the trial masks keep take part. Returns (S11, S12,\n"
    "S21, S22) over the kept modes.\n";

namespace {

// PyCapsule_GetPointer compares this name with the one given to PyCapsule_New, so creation,
// callbacks and destructor must share this constant.
const char kCapsuleName[] = "slsqp_ctx";

// The capsule owns its context, so a callback kept alive after the solve
// (say by a traceback) still reads valid data.
void delete_context(PyObject* capsule) {
  delete static_cast<SlsqpContext*>(PyCapsule_GetPointer(capsule, kCapsuleName));
}

// The context and x (2n float64 values) of a callback call, or null.
const SlsqpContext* callback_arguments(PyObject* capsule, PyObject* x_obj, Ref* x) {
  // A capsule under another name gives null with the exception set, which the callbacks pass on as
  // their own null result.
  const auto* ctx = static_cast<const SlsqpContext*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (ctx == nullptr) return nullptr;
  *x = py::as_array_of(x_obj, NPY_FLOAT64, 1, 1, NPY_ARRAY_CARRAY);
  if (!*x) return nullptr;
  // The functions that evaluate x get a bare pointer and read 2n doubles from it, so a wrong
  // length has to be stopped here.
  if (!py::check_length(*x, ctx->two_n, "x")) return nullptr;
  return ctx;
}

// scipy calls this at each point it evaluates, including those for finite differences, because
// minimize is given no gradient for the objective.
PyObject* slsqp_obj(PyObject* capsule, PyObject* x_obj) {
  return py::guarded("_obj", [&]() -> PyObject* {
    Ref x;
    const SlsqpContext* ctx = callback_arguments(capsule, x_obj, &x);
    return ctx != nullptr ? PyFloat_FromDouble(slsqp_objective(*ctx, py::data_of<const double>(x))) : nullptr;
  });
}

// For type "ineq" scipy accepts points where this value is not negative, for "eq" points where it
// is zero, so its sign carries meaning.
PyObject* slsqp_cons(PyObject* capsule, PyObject* x_obj) {
  return py::guarded("_cons", [&]() -> PyObject* {
    Ref x;
    const SlsqpContext* ctx = callback_arguments(capsule, x_obj, &x);
    return ctx != nullptr ? PyFloat_FromDouble(slsqp_constraint(*ctx, py::data_of<const double>(x))) : nullptr;
  });
}

PyObject* slsqp_jac(PyObject* capsule, PyObject* x_obj) {
  return py::guarded("_jac", [&]() -> PyObject* {
    Ref x;
    const SlsqpContext* ctx = callback_arguments(capsule, x_obj, &x);
    if (ctx == nullptr) return nullptr;
    // Holds one derivative for each of the 2n real unknowns, in the order of x.
    Ref jac = py::empty_array({ctx->two_n}, NPY_FLOAT64);
    if (!jac) return nullptr;
    slsqp_constraint_jacobian(*ctx, py::data_of<const double>(x), py::data_of<double>(jac));
    return jac.release();
  });
}

// PyCFunction_New keeps a pointer to the definition and not a copy, so these three need static
// storage to outlive the callbacks made from them.
PyMethodDef kObjDef = {"_obj", slsqp_obj, METH_O, nullptr};
PyMethodDef kConsDef = {"_cons", slsqp_cons, METH_O, nullptr};
PyMethodDef kJacDef = {"_jac", slsqp_jac, METH_O, nullptr};

// None or an omitted mask keeps every mode; otherwise the ascending
// positions of the true entries of a bool array of length n.
bool parse_trial_mask(PyObject* obj, int n, const char* name, std::vector<int>* kept) {
  kept->clear();
  if (obj == nullptr || obj == Py_None) {
    for (int i = 0; i < n; ++i) kept->push_back(i);
    return true;
  }
  const Ref mask = py::as_bool_vector(obj);
  if (!mask || !py::check_length(mask, n, name)) return false;
  const npy_bool* values = py::data_of<const npy_bool>(mask);
  // Values {1, 0, 1} give kept = {0, 2}: position k in the compact arrays of the solve stands for
  // full mode kept[k]. An all-false mask gives an empty list, a side without modes.
  for (int i = 0; i < n; ++i) {
    if (values[i]) kept->push_back(i);
  }
  return true;
}

// Attribute lookups whose failure is not an error of the call.
Ref optional_attribute(PyObject* obj, const char* name) {
  // A null obj gives an empty Ref, so lookups can be chained without a test in between. The
  // exception is cleared because the call carries on with further Python calls.
  Ref value(obj != nullptr ? PyObject_GetAttrString(obj, name) : nullptr);
  if (!value) PyErr_Clear();
  return value;
}

// Looked up once per call and reused for each frequency and column. An empty warning means there
// is no logger to report to.
struct Imports {
  Ref lstsq, minimize, warning;
};

bool import_solvers(bool constrained, Imports* imports) {
  const Ref linalg(PyImport_ImportModule("numpy.linalg"));
  if (!linalg) return false;
  imports->lstsq = Ref(PyObject_GetAttrString(linalg.get(), "lstsq"));
  if (!imports->lstsq) return false;
  // Without a constraint scipy is not imported, so plain least squares does not depend on it.
  if (!constrained) return true;
  const Ref optimize(PyImport_ImportModule("scipy.optimize"));
  if (!optimize) return false;
  imports->minimize = Ref(PyObject_GetAttrString(optimize.get(), "minimize"));
  if (!imports->minimize) return false;
  // The host's logger is best-effort: without it failures go unreported.
  Ref log_module(PyImport_ImportModule("quelvox.log"));
  if (!log_module) PyErr_Clear();
  const Ref log = optional_attribute(log_module.get(), "log");
  imports->warning = optional_attribute(log.get(), "warning");
  return true;
}

// lstsq(A_w, B_w, rcond=None)[0] as a complex (n, n_inc) array.
Ref least_squares(PyObject* lstsq, const WeightedSystem& system) {
  const Ref a = py::new_complex128_array(system.A_w->data(), {system.rows, system.n});
  if (!a) return Ref();
  const Ref b = py::new_complex128_array(system.B_w.data(), {system.rows, system.n_inc});
  if (!b) return Ref();
  const Ref args(PyTuple_Pack(2, a.get(), b.get()));
  if (!args) return Ref();
  // With rcond=None numpy cuts off singular values at a level set by machine precision and the
  // matrix size, so a rank-deficient system still gets a minimum-norm solution.
  const Ref kwargs(Py_BuildValue("{s:O}", "rcond", Py_None));
  if (!kwargs) return Ref();
  const Ref result(PyObject_Call(lstsq, args.get(), kwargs.get()));
  if (!result) return Ref();
  const Ref item(PySequence_GetItem(result.get(), 0));
  Ref solution = item ? py::as_complex128_array(item.get(), 2) : Ref();
  // Later code indexes the data as n rows of n_inc values, so the shape must match exactly. This
  // RuntimeError also replaces an exception left by the item access or the conversion.
  if (!solution || py::extent(solution, 0) != system.n || py::extent(solution, 1) != system.n_inc) {
    PyErr_Format(PyExc_RuntimeError, "lstsq did not return a complex solution of shape (%d, %d).", system.n,
                 system.n_inc);
    return Ref();
  }
  return solution;
}

// The defaults describe an unconstrained call; type is used only once constrained is set, and
// cell_index only in the warning text.
struct ConstraintSettings {
  bool constrained = false;
  const char* type = "eq";  // "ineq" for "passive"
  int cell_index = 0;
};

// minimize(_obj, x0, method="SLSQP", constraints=[...], options={...}) with
// the three callbacks bound to a capsule that takes over `ctx`; null with
// the exception set when any step fails.
Ref run_slsqp(const Imports& imports, const char* type, std::unique_ptr<SlsqpContext> ctx, const Ref& x0) {
  // If this fails the destructor does not run and ctx still frees the context; after success ctx
  // must let go at once, or the context would be deleted twice.
  Ref capsule(PyCapsule_New(ctx.get(), kCapsuleName, delete_context));
  if (!capsule) return Ref();
  ctx.release();  // owned by the capsule now
  // Each method object takes its own reference to the capsule as its self, which arrives as the
  // first argument of the callback.
  const Ref obj(PyCFunction_New(&kObjDef, capsule.get()));
  if (!obj) return Ref();
  const Ref cons(PyCFunction_New(&kConsDef, capsule.get()));
  if (!cons) return Ref();
  const Ref jac(PyCFunction_New(&kJacDef, capsule.get()));
  if (!jac) return Ref();
  capsule.reset();  // the three methods hold it

  const Ref args(Py_BuildValue("(OO)", obj.get(), x0.get()));
  if (!args) return Ref();
  // The format builds nested dicts and a list with one constraint; jac belongs to that constraint
  // and not to the objective. The objective is scaled by the norm of b, so ftol does not depend on
  // the size of the weighted system.
  const Ref kwargs(Py_BuildValue("{s:s,s:[{s:s,s:O,s:O}],s:{s:d,s:O,s:i}}", "method", "SLSQP", "constraints", "type",
                                 type, "fun", cons.get(), "jac", jac.get(), "options", "ftol", 1e-6, "disp", Py_False,
                                 "maxiter", 1000));
  if (!kwargs) return Ref();
  return Ref(PyObject_Call(imports.minimize.get(), args.get(), kwargs.get()));
}

// Tells constrain_column whether to warn, which it does for failed only.
enum class Solution { stored, unreadable, failed };

// Stores a successful solution of 2n values as column a; an unreadable one
// leaves the least-squares values (silently), as does a failure.
Solution store_solution(const Ref& result, int n, int a, const SideBlocks& dst) {
  bool success = false;
  const Ref flag = optional_attribute(result.get(), "success");
  if (flag) {
    // A truth test also accepts a numpy bool. An error in the test itself (-1) is cleared and
    // counts as no success.
    const int truth = PyObject_IsTrue(flag.get());
    if (truth < 0) PyErr_Clear();
    success = truth == 1;
  }
  if (!success) return Solution::failed;
  const Ref x_obj = optional_attribute(result.get(), "x");
  const Ref x = x_obj ? py::as_float64_vector(x_obj.get()) : Ref();
  if (!x) {
    // The lookup or conversion may have left an exception, which must not stay pending when the
    // call later returns a result.
    PyErr_Clear();
    return Solution::unreadable;
  }
  // A solution of the wrong length counts as a failed solve.
  if (py::extent(x, 0) != 2 * n) return Solution::failed;
  store_column(py::data_of<const double>(x), n, a, dst);
  return Solution::stored;
}

// Through the host's logger, when there is one; its failure is not the call's.
void warn_unconstrained(const Imports& imports, int cell_index, int a) {
  if (!imports.warning) return;
  // "N" hands over the reference to the new string, so nothing has to release it here. If the
  // string cannot be built, the call fails and that exception is cleared as well.
  const Ref done(PyObject_CallFunction(imports.warning.get(), "N",
                                       PyUnicode_FromFormat("Failed to impose EME constraint at cell index %d and "
                                                            "mode index %d. Using unconstrained calculation here.",
                                                            cell_index, a)));
  if (!done) PyErr_Clear();
}

// Re-solves column a under the power constraint; false when the call must
// fail (the exception is set).
bool constrain_column(const Imports& imports, const ConstraintSettings& settings, const WeightedSystem& system,
                      const IncidenceSide& side, const PowerWeights& weights, const cd* flux_inc, const cd* X, int a,
                      const SideBlocks& dst) {
  const int n = system.n;
  // Null comes back when the column's right-hand side or the flux weights are all zero, since the
  // objective or the constraint would then divide by zero.
  std::unique_ptr<SlsqpContext> ctx = constrained_column(system, side, weights, flux_inc[a], a);
  if (!ctx) return true;  // keeps its least-squares values
  Ref x0 = py::empty_array({2 * n}, NPY_FLOAT64);
  if (!x0) return false;
  // The start is this column's least-squares solution, taken from X and laid out as n real parts
  // followed by n imaginary parts, as the callbacks read it.
  column_start(X, n, side.n_inc, a, py::data_of<double>(x0));
  const Ref result = run_slsqp(imports, settings.type, std::move(ctx), x0);
  // An exception out of minimize, including one raised by a callback, ends the whole call, while a
  // solve that merely reports no success leads to the warning below.
  if (!result) return false;
  if (store_solution(result, n, a, dst) == Solution::failed) warn_unconstrained(imports, settings.cell_index, a);
  return true;
}

// Both sides of one frequency into the record; false when the call fails.
bool solve_frequency(const Imports& imports, const ConstraintSettings& settings, const InterfaceFrequency& in,
                     const std::vector<int>& idx1, const std::vector<int>& idx2, const cd* flux1, const cd* flux2,
                     int f, SMatrix& s) {
  const int k1 = static_cast<int>(idx1.size()), k2 = static_cast<int>(idx2.size());
  std::vector<cd> kept1(static_cast<std::size_t>(k1)), kept2(static_cast<std::size_t>(k2));
  // Gathered in the order of the kept modes, so that entry i belongs to unknown i: idx1 = {0, 2}
  // gives kept1 = {flux1[0], flux1[2]}.
  for (int i = 0; i < k1; ++i) kept1[i] = flux1[idx1[i]];
  for (int i = 0; i < k2; ++i) kept2[i] = flux2[idx2[i]];
  // Flag 0 has the incident modes on side 1 and fills S11 and S21; flag 1 has them on side 2 and
  // fills S22 and S12, with the roles of idx1 and idx2 swapped.
  for (int flag = 0; flag < 2; ++flag) {
    IncidenceSide side;
    side.flag = flag;
    side.n_inc = flag == 0 ? k1 : k2;
    side.n_other = flag == 0 ? k2 : k1;
    side.inc_kept = flag == 0 ? &idx1 : &idx2;
    side.other_kept = flag == 0 ? &idx2 : &idx1;
    // Without incident modes this side's blocks have no columns, so there is nothing to solve.
    if (side.n_inc == 0) continue;
    const WeightedSystem system = weighted_system(in, side);
    const Ref solution = least_squares(imports.lstsq.get(), system);
    if (!solution) return false;
    // X points into solution, which must stay in scope until the last column is done.
    const cd* X = py::data_of<const cd>(solution);
    const SideBlocks dst{flag == 0 ? &s.S21 : &s.S12, flag == 0 ? &s.S11 : &s.S22, side.n_other, side.n_inc, f};
    // Stored before the constrained solves, so that a column whose solve is skipped or fails
    // already holds its fallback values.
    store_unknowns(X, dst);
    if (!settings.constrained) continue;
    const std::vector<cd>& inc_flux = flag == 0 ? kept1 : kept2;
    // The other side's fluxes go first and the incident ones second, matching the order of the
    // unknowns. One set of weights serves all columns of the side.
    const PowerWeights weights = power_weights(flag == 0 ? kept2 : kept1, inc_flux);
    for (int a = 0; a < side.n_inc; ++a) {
      if (!constrain_column(imports, settings, system, side, weights, inc_flux.data(), X, a, dst)) return false;
    }
  }
  return true;
}

// O11, O12, O21, O22 (3-D) and flux1, flux2 (2-D), converted and checked.
struct Overlaps {
  Ref a[6];
  int nf = 0;
};

bool parse_overlaps(PyObject* const* o, int nm1, int nm2, Overlaps* out) {
  Ref* a = out->a;
  py::Conversions conv;
  for (int k = 0; k < 4; ++k) a[k] = conv.complex128(o[k], 3);
  a[4] = conv.complex128(o[4], 2);
  a[5] = conv.complex128(o[5], 2);
  // No array is read until all six conversions have been requested and this test has passed.
  if (!conv.ok()) return false;
  int& nf = out->nf;
  // The first axis of O11 sets the number of frequencies, and the other arrays must agree with it.
  // The solve works with plain pointer offsets, so these shape checks are what keeps it inside the
  // arrays.
  if (!py::read_count(a[0], 0, "O11", &nf)) return false;
  return py::check_shape3(a[0], nf, nm1, nm1, "O11") && py::check_shape3(a[1], nf, nm1, nm2, "O12") &&
         py::check_shape3(a[2], nf, nm2, nm1, "O21") && py::check_shape3(a[3], nf, nm2, nm2, "O22") &&
         py::check_shape2(a[4], nf, nm1, "flux1") && py::check_shape2(a[5], nf, nm2, "flux2");
}

// The four column blocks of the weight, (nf, R, nm1) twice and (nf, R, nm2)
// twice with R = 2 (nm1 + nm2); names are their keywords.
bool parse_weights(PyObject* const* weights, const char* const* names, int nf, int nm1, int nm2, Ref (&w)[4],
                   int* R_out) {
  npy_intp rows[4] = {};
  for (int k = 0; k < 4; ++k) {
    const char* name = names[k];
    if (weights[k] == Py_None) {
      PyErr_Format(PyExc_ValueError, "Array '%s' is required.", name);
      return false;
    }
    w[k] = py::as_complex128_array(weights[k], 3);
    if (!w[k]) return false;
    const int modes = k < 2 ? nm1 : nm2;
    if (py::extent(w[k], 0) != nf || py::extent(w[k], 2) != modes) {
      PyErr_Format(PyExc_ValueError, "Array '%s' has shape (%zd, %zd, %zd); expected (%d, weight_rows, %d).", name,
                   static_cast<Py_ssize_t>(py::extent(w[k], 0)), static_cast<Py_ssize_t>(py::extent(w[k], 1)),
                   static_cast<Py_ssize_t>(py::extent(w[k], 2)), nf, modes);
      return false;
    }
    rows[k] = py::extent(w[k], 1);
  }
  // Tested before the comparison with R, so arrays that disagree among themselves get their own
  // message.
  if (rows[1] != rows[0] || rows[2] != rows[0] || rows[3] != rows[0]) {
    PyErr_SetString(PyExc_ValueError, "All interface weight arrays must have the same number of rows.");
    return false;
  }
  // Widened before the addition, since the result may not fit an int. For nm1 = 3 and nm2 = 2, R
  // is 10, and the four blocks side by side have 3 + 3 + 2 + 2 = 10 columns, which makes the
  // weight square.
  const long long R = 2LL * (static_cast<long long>(nm1) + nm2);
  if (rows[0] != R) {
    PyErr_Format(PyExc_ValueError,
                 "Interface weight arrays have %zd rows; expected the square overlap-equation weight with %lld rows.",
                 static_cast<Py_ssize_t>(rows[0]), R);
    return false;
  }
  // The solve keeps R in an int. The 2n real unknowns of a column never outnumber R, as n counts
  // kept modes only, so this test covers them too.
  if (R > INT_MAX) {
    PyErr_SetString(PyExc_ValueError, "Too many modes for an interface solve.");
    return false;
  }
  *R_out = static_cast<int>(R);
  return true;
}

// None, or a text: "passive" for no power gain, any other for conservation.
bool parse_constraint(PyObject* constraint, int cell_index, ConstraintSettings* settings) {
  settings->cell_index = cell_index;
  if (constraint == Py_None) return true;
  const char* text = PyUnicode_AsUTF8(constraint);
  // Anything but a str gives null here with the exception set. The comparison below is exact, so
  // "Passive" would select "eq".
  if (text == nullptr) return false;
  settings->constrained = true;
  settings->type = std::strcmp(text, "passive") == 0 ? "ineq" : "eq";
  return true;
}

// The overlaps and weights of frequency f.
InterfaceFrequency frequency_slice(const Overlaps& overlaps, const Ref (&w)[4], int nm1, int nm2, int R, int f) {
  // The result borrows its pointers from overlaps and w, which must outlive it. Each offset skips
  // f whole blocks: with nm1 = 3, O11 of frequency 2 starts at element 18.
  const Ref* a = overlaps.a;
  InterfaceFrequency in;
  in.nm1 = nm1;
  in.nm2 = nm2;
  in.O11 = py::data_of<const cd>(a[0]) + block_size(f, nm1, nm1);
  in.O12 = py::data_of<const cd>(a[1]) + block_size(f, nm1, nm2);
  in.O21 = py::data_of<const cd>(a[2]) + block_size(f, nm2, nm1);
  in.O22 = py::data_of<const cd>(a[3]) + block_size(f, nm2, nm2);
  in.left_forward = py::data_of<const cd>(w[0]) + block_size(f, R, nm1);
  in.left_backward = py::data_of<const cd>(w[1]) + block_size(f, R, nm1);
  in.right_forward = py::data_of<const cd>(w[2]) + block_size(f, R, nm2);
  in.right_backward = py::data_of<const cd>(w[3]) + block_size(f, R, nm2);
  return in;
}

}  // namespace

// Arguments are converted and checked first, then the solvers are imported, then the frequencies
// are solved in turn into one record, which becomes Python arrays at the end. A failure in any
// step drops the record and returns null.
PyObject* compute_interface_smatrix_py(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"freqs",
                                   "nm1",
                                   "nm2",
                                   "O11",
                                   "O12",
                                   "O21",
                                   "O22",
                                   "flux1",
                                   "flux2",
                                   "cell_index",
                                   "constraint",
                                   "interface_left_forward",
                                   "interface_left_backward",
                                   "interface_right_forward",
                                   "interface_right_backward",
                                   "trial_mask1",
                                   "trial_mask2",
                                   nullptr};
  // The array o holds O11, O12, O21, O22, flux1 and flux2 in the order parse_overlaps expects.
  // Omitted masks stay null, which parse_trial_mask treats like None.
  PyObject *freqs = nullptr, *o[6] = {}, *constraint = nullptr, *weights[4] = {}, *mask1 = nullptr, *mask2 = nullptr;
  int nm1 = 0, nm2 = 0, cell_index = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OiiOOOOOOiOOOOO|OO:_eme_compute_interface_smatrix",
                                   const_cast<char**>(keywords), &freqs, &nm1, &nm2, &o[0], &o[1], &o[2], &o[3], &o[4],
                                   &o[5], &cell_index, &constraint, &weights[0], &weights[1], &weights[2],
                                   &weights[3], &mask1, &mask2)) {
    return nullptr;
  }
  // The vectors and the record allocate and may throw, and a C++ exception must not unwind into
  // the interpreter's C frames, hence the guard around the body.
  return py::guarded("_eme_compute_interface_smatrix", [&]() -> PyObject* {
    Overlaps overlaps;
    if (!parse_overlaps(o, nm1, nm2, &overlaps)) return nullptr;
    Ref w[4];
    int R = 0;
    // Entry 11 of the keyword table is "interface_left_forward", so the error messages take their
    // names from there. A keyword inserted before it requires a new offset.
    if (!parse_weights(weights, keywords + 11, overlaps.nf, nm1, nm2, w, &R)) return nullptr;
    std::vector<int> idx1, idx2;
    if (!parse_trial_mask(mask1, nm1, "trial_mask1", &idx1) || !parse_trial_mask(mask2, nm2, "trial_mask2", &idx2)) {
      return nullptr;
    }
    ConstraintSettings settings;
    if (!parse_constraint(constraint, cell_index, &settings)) return nullptr;
    Imports imports;
    if (!import_solvers(settings.constrained, &imports)) return nullptr;

    const int nf = overlaps.nf;
    // Sized by the kept modes and not by nm1 and nm2: a mask that keeps two of three modes gives a
    // 2 by 2 S11 per frequency.
    SMatrix s(nf, static_cast<int>(idx1.size()), static_cast<int>(idx2.size()));
    for (int f = 0; f < nf; ++f) {
      const InterfaceFrequency in = frequency_slice(overlaps, w, nm1, nm2, R, f);
      // A flux row spans all nm1 modes, as solve_frequency picks out the kept ones.
      const cd* flux1 = py::data_of<const cd>(overlaps.a[4]) + static_cast<std::size_t>(f) * nm1;
      const cd* flux2 = py::data_of<const cd>(overlaps.a[5]) + static_cast<std::size_t>(f) * nm2;
      if (!solve_frequency(imports, settings, in, idx1, idx2, flux1, flux2, f, s)) return nullptr;
    }
    return py::smatrix_to_tuple(s).release();
  });
}

}  // namespace extras::eme
