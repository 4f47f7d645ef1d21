// The Python type BroadbandPulse and its unpickling function. An instance
// stores only its components' parameters; every method rebuilds the pulse.
#include <cstdint>
#include <new>
#include <vector>

#include "extension/analyses/pulses.h"
#include "extension/exception_guard.h"
#include "extension/methods.h"
#include "extension/numpy_args_py.h"
#include "extension/py_ref.h"

namespace {

namespace py = extras::py;
using py::Ref;

// Mirrors the GaussianPulse fields in the order its constructor takes them. The same order is the
// layout of the pickled 6-tuple, so a change here must also reach store_pulse_params,
// rebuild_broadband_pulse, pulse_reduce and read_pulse_params.
struct PulseParams {
  double center_frequency;
  double frequency_width;
  double amplitude;
  double phase;
  double offset;
  std::uint32_t dc_free;
};

// The object header has to come first, because as_pulse casts a PyObject pointer straight to this
// struct. Python's allocator runs no C++ constructors, so new_pulse_object builds the vector and
// pulse_dealloc destroys it.
struct BroadbandPulseObject {
  PyObject_HEAD
  std::vector<PulseParams> params;  // constructed in place after allocation
};

BroadbandPulseObject* as_pulse(PyObject* self) { return reinterpret_cast<BroadbandPulseObject*>(self); }

// Runs after the factory has aligned the components, so the stored amplitudes, phases and offsets
// are final.
std::vector<PulseParams> store_pulse_params(const extras::BroadbandPulse& pulse) {
  std::vector<PulseParams> params;
  params.reserve(pulse.components().size());
  for (const extras::GaussianPulse& c : pulse.components()) {
    params.push_back({c.center_frequency, c.frequency_width, c.amplitude, c.phase, c.offset, c.dc_free});
  }
  return params;
}

// Passes the stored values straight to the component constructors, with no root finding and no
// second call of align_components, which would rescale amplitudes that are already final. The
// result is independent of the Python object.
extras::BroadbandPulse rebuild_broadband_pulse(PyObject* self) {
  std::vector<extras::GaussianPulse> components;
  components.reserve(as_pulse(self)->params.size());
  for (const PulseParams& p : as_pulse(self)->params) {
    components.emplace_back(p.center_frequency, p.frequency_width, p.amplitude, p.phase, p.offset, p.dc_free);
  }
  return extras::BroadbandPulse(std::move(components));
}

// A new instance of `type` holding `params`; null with an exception set.
PyObject* new_pulse_object(PyTypeObject* type, std::vector<PulseParams> params) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  // tp_alloc hands back zeroed memory in which no vector exists yet, hence placement new instead
  // of assignment. Moving a vector cannot throw, so no object is left with its storage half built.
  new (&as_pulse(self)->params) std::vector<PulseParams>(std::move(params));
  return self;
}

// The vector must be destroyed while its memory still exists, since tp_free gives back the raw
// block without running destructors.
void pulse_dealloc(PyObject* self) {
  as_pulse(self)->params.~vector();
  Py_TYPE(self)->tp_free(self);
}

// The whole design happens in tp_new, so an instance is usable as soon as it exists. Unpickling
// does not come through here: it calls py_reconstruct_broadband_pulse with the stored parameters.
PyObject* pulse_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"fmin", "fmax", "minRelAmp", "amp", "phase", "offset", nullptr};
  double fmin = 0.0, fmax = 0.0, min_rel_amp = 0.3, amp = 1.0, phase = 0.0, offset = 5.0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "dd|dddd", const_cast<char**>(keywords), &fmin, &fmax,
                                   &min_rel_amp, &amp, &phase, &offset)) {
    return nullptr;
  }
  // Both limits are excluded, so 0.05 and 0.5 fail while the default 0.3 passes. The negated form
  // also rejects NaN, for which both comparisons are false.
  if (!(min_rel_amp > 0.05 && min_rel_amp < 0.5)) {
    PyErr_SetString(PyExc_ValueError, "minRelAmp must be in the range (0.05, 0.5).");
    return nullptr;
  }
  return py::guarded("BroadbandPulse", [&]() -> PyObject* {
    const extras::BroadbandPulse pulse = extras::make_broadband_pulse(fmin, fmax, min_rel_amp, amp, phase, offset);
    // A Python subclass gets an instance of itself; __reduce__ keeps its
    // type and its state.
    return new_pulse_object(type, store_pulse_params(pulse));
  });
}

// 1-D numpy array -> C-contiguous float64 array, or null with an exception
// set.
Ref array_as_doubles(const Ref& array) {
  // Zero-dimensional arrays are rejected here too; a plain number never gets this far, because
  // evaluate handles it as a scalar.
  if (PyArray_NDIM(array.array()) != 1) {
    PyErr_SetString(PyExc_ValueError, "Input array must be 1-dimensional");
    return Ref();
  }
  Ref doubles = py::as_array_of(array.get(), NPY_DOUBLE, 0, 0, NPY_ARRAY_IN_ARRAY);
  if (!doubles) {
    // Whatever error the conversion raised is replaced, so callers see one TypeError for every
    // failed cast.
    PyErr_Clear();
    PyErr_SetString(PyExc_TypeError, "Cannot convert array to double");
  }
  return doubles;
}

enum class Domain { kTime, kFrequency };

// The pulse at every value of a 1-D float64 array, as a new complex128 array.
PyObject* evaluate_array(const extras::BroadbandPulse& pulse, Domain domain, const Ref& at) {
  // Relies on array_as_doubles having delivered contiguous float64 data, which the kernels read
  // through a bare pointer. An empty input gives an empty result.
  const npy_intp n = PyArray_SIZE(at.array());
  Ref result = py::empty_array({n}, NPY_COMPLEX128);
  if (!result) return nullptr;
  const double* in = py::data_of<const double>(at);
  auto* out = py::data_of<std::complex<double>>(result);
  if (domain == Domain::kTime) {
    pulse.amp_time(in, static_cast<std::size_t>(n), out);
  } else {
    pulse.amp_freq(in, static_cast<std::size_t>(n), out);
  }
  return result.release();
}

// Shared body of amp_time and amp_freq. Anything that is not an ndarray, a NumPy scalar included,
// is read as one number and gives a Python complex; an ndarray must be 1-D and gives an array of
// the same length.
PyObject* evaluate(PyObject* self, PyObject* args, Domain domain) {
  PyObject* object = nullptr;
  if (!PyArg_ParseTuple(args, "O", &object)) return nullptr;
  return py::guarded(domain == Domain::kTime ? "amp_time" : "amp_freq", [&]() -> PyObject* {
    const extras::BroadbandPulse pulse = rebuild_broadband_pulse(self);
    if (!PyArray_Check(object)) {
      const double at = PyFloat_AsDouble(object);
      // -1.0 is also a legitimate time or frequency, so only a pending exception marks a failure.
      if (at == -1.0 && PyErr_Occurred()) return nullptr;
      const std::complex<double> value = domain == Domain::kTime ? pulse.amp_time(at) : pulse.amp_freq(at);
      return PyComplex_FromDoubles(value.real(), value.imag());
    }
    // The argument tuple only lends the object, so an extra reference is taken for Ref to own.
    Ref array(Py_NewRef(object));
    // A strided view such as x[::2] is first made contiguous; an array that already is contiguous
    // goes on unchanged.
    if (!PyArray_IS_C_CONTIGUOUS(array.array())) {
      array = py::as_native_array(object, 1, 1, NPY_ARRAY_CARRAY);
      if (!array) return nullptr;
    }
    // Turns away strings and object arrays before any cast is tried. Complex types count as
    // numbers in this test, so they are left to the conversion to double.
    if (!PyTypeNum_ISNUMBER(PyArray_TYPE(array.array()))) {
      PyErr_SetString(PyExc_TypeError, "Input array must contain numeric data");
      return nullptr;
    }
    Ref at = array_as_doubles(array);
    array.reset();
    if (!at) return nullptr;
    return evaluate_array(pulse, domain, at);
  });
}

PyObject* pulse_amp_time(PyObject* self, PyObject* args) { return evaluate(self, args, Domain::kTime); }

PyObject* pulse_amp_freq(PyObject* self, PyObject* args) { return evaluate(self, args, Domain::kFrequency); }

// The width goes to each component: with dc_free zero it means that many frequency widths on
// either side of the centre, otherwise a cut-off level of exp(-width * width / 2), about 3.4e-4
// for the default 4.
PyObject* pulse_frequency_range(PyObject* self, PyObject* args) {
  double width = 4.0;
  if (!PyArg_ParseTuple(args, "|d", &width)) return nullptr;
  return py::guarded("frequency_range", [&]() -> PyObject* {
    const std::pair<double, double> range = rebuild_broadband_pulse(self).frequency_range(width);
    return Py_BuildValue("(dd)", range.first, range.second);
  });
}

PyObject* pulse_end_time(PyObject* self, PyObject* args) {
  double width = 0.0;
  if (!PyArg_ParseTuple(args, "d", &width)) return nullptr;
  return py::guarded("end_time", [&]() -> PyObject* {
    return PyFloat_FromDouble(rebuild_broadband_pulse(self).end_time(width));
  });
}

// Returns (function, arguments) for the exact type and (function, arguments, state) for a
// subclass, where the arguments also carry the type. Until the list is handed to a tuple, every
// early return has to release it.
PyObject* pulse_reduce(PyObject* self, PyObject* /*unused*/) {
  const std::vector<PulseParams>& params = as_pulse(self)->params;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(params.size()));
  if (list == nullptr) return nullptr;
  for (std::size_t k = 0; k < params.size(); ++k) {
    const PulseParams& p = params[k];
    PyObject* item = Py_BuildValue("(dddddI)", p.center_frequency, p.frequency_width, p.amplitude, p.phase,
                                   p.offset, static_cast<unsigned int>(p.dc_free));
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the item's reference, so releasing the list on a later failure also
    // frees the tuples already stored.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(k), item);
  }
  // Pickle records a function by module and name, so the function is looked up under the name that
  // unpickling will import.
  PyObject* module = PyImport_ImportModule("quelvox_extras.extension");
  PyObject* reconstruct = module != nullptr ? PyObject_GetAttrString(module, "_reconstruct_broadband_pulse") : nullptr;
  Py_XDECREF(module);
  if (reconstruct == nullptr) {
    Py_DECREF(list);
    return nullptr;
  }
  // Compares for identity, not for subtype, so that a subclass falls through to the longer form
  // below.
  if (Py_TYPE(self) == extras::broadband_pulse_type()) {
    return py::steal_into_tuple({reconstruct, py::steal_into_tuple({list})});
  }
  // An instance of a Python subclass is rebuilt as that type, with the
  // attributes that it carries (its __dict__ and slots).
  PyObject* state = PyObject_CallMethod(self, "__getstate__", nullptr);
  if (state == nullptr) {
    Py_DECREF(reconstruct);
    Py_DECREF(list);
    return nullptr;
  }
  return py::steal_into_tuple(
      {reconstruct, py::steal_into_tuple({list, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(self)))}),
       state});
}

// Item `index` of `sequence` as a double (false with an exception set).
bool item_as_double(PyObject* sequence, Py_ssize_t index, double* out) {
  PyObject* item = PySequence_GetItem(sequence, index);
  if (item == nullptr) return false;
  *out = PyFloat_AsDouble(item);
  Py_DECREF(item);
  // -1.0 can be a real parameter, such as a phase, so it counts as an error only with an exception
  // pending.
  return !(*out == -1.0 && PyErr_Occurred());
}

bool item_as_uint32(PyObject* sequence, Py_ssize_t index, std::uint32_t* out) {
  PyObject* item = PySequence_GetItem(sequence, index);
  // Accepts integers and objects with __index__, but not floats: 1.0 raises TypeError instead of
  // being truncated.
  PyObject* integer = item != nullptr ? PyNumber_Index(item) : nullptr;
  Py_XDECREF(item);
  if (integer == nullptr) return false;
  const unsigned long value = PyLong_AsUnsignedLong(integer);
  Py_DECREF(integer);
  if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
  // Matters where unsigned long has 64 bits: 4294967296 converts without error above but does not
  // fit in 32 bits. Negative numbers have already failed in the conversion.
  if (value > 0xFFFFFFFFul) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    return false;
  }
  *out = static_cast<std::uint32_t>(value);
  return true;
}

// Any sequence of length six will do, a list as well as a tuple. Reading stops at the first bad
// item with that item's exception pending, and p may then be partly filled, so the caller drops
// it.
bool read_pulse_params(PyObject* item, PulseParams* p) {
  if (!PySequence_Check(item)) {
    PyErr_SetString(PyExc_ValueError, "Each pulse must be a 6-tuple");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(item);
  if (size < 0) return false;
  if (size != 6) {
    PyErr_SetString(PyExc_ValueError, "Each pulse must be a 6-tuple");
    return false;
  }
  return item_as_double(item, 0, &p->center_frequency) && item_as_double(item, 1, &p->frequency_width) &&
         item_as_double(item, 2, &p->amplitude) && item_as_double(item, 3, &p->phase) &&
         item_as_double(item, 4, &p->offset) && item_as_uint32(item, 5, &p->dc_free);
}

PyMethodDef kPulseMethods[] = {
    {"amp_time", pulse_amp_time, METH_VARARGS, "Calculate amplitude at given time"},
    {"amp_freq", pulse_amp_freq, METH_VARARGS, "Calculate amplitude at given frequency"},
    {"frequency_range", pulse_frequency_range, METH_VARARGS, "Get frequency range"},
    {"end_time", pulse_end_time, METH_VARARGS, "Get end time"},
    {"__reduce__", pulse_reduce, METH_NOARGS, "Support pickling via __reduce__"},
    {nullptr, nullptr, 0, nullptr},
};

// Slots left at zero, tp_alloc and tp_free among them, are filled in by PyType_Ready, which
// therefore has to run before new_pulse_object first uses the type.
PyTypeObject make_pulse_type() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
  type.tp_name = "quelvox_extras.BroadbandPulse";
  type.tp_basicsize = sizeof(BroadbandPulseObject);
  type.tp_dealloc = pulse_dealloc;
  type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
  type.tp_doc = "BroadbandPulse objects";
  type.tp_methods = kPulseMethods;
  type.tp_new = pulse_new;
  return type;
}

PyTypeObject pulse_type = make_pulse_type();

}  // namespace

namespace extras {

PyTypeObject* broadband_pulse_type() { return &pulse_type; }

// The optional second argument is the type to rebuild: the pickled state
// of a subclass instance names it.
PyObject* py_reconstruct_broadband_pulse(PyObject* /*self*/, PyObject* args) {
  PyObject* state = nullptr;
  PyObject* type = reinterpret_cast<PyObject*>(&pulse_type);
  if (!PyArg_ParseTuple(args, "O|O", &state, &type)) return nullptr;
  // An unrelated type could have instances too small for the vector that new_pulse_object
  // constructs in them. PyType_Check comes first because the subtype test casts the object to a
  // type.
  if (!PyType_Check(type) || !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(type), &pulse_type)) {
    PyErr_SetString(PyExc_TypeError, "Expected a BroadbandPulse type");
    return nullptr;
  }
  if (!PySequence_Check(state)) {
    PyErr_SetString(PyExc_TypeError, "Expected a sequence of GaussianPulse tuples");
    return nullptr;
  }
  const Py_ssize_t count = PySequence_Size(state);
  if (count < 0) return nullptr;
  return py::guarded("_reconstruct_broadband_pulse", [&]() -> PyObject* {
    // Storage grows with the items read, never with the claimed length:
    // a huge sequence fails at its first bad item, not in the allocator.
    std::vector<PulseParams> params;
    // The count was taken once; if the sequence shrinks meanwhile, fetching the missing item fails
    // and ends the loop.
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* item = PySequence_GetItem(state, k);
      if (item == nullptr) return nullptr;
      PulseParams p{};
      const bool ok = read_pulse_params(item, &p);
      // p holds plain copies, so the item can go before the result is examined, which covers both
      // outcomes.
      Py_DECREF(item);
      if (!ok) return nullptr;
      params.push_back(p);
    }
    return new_pulse_object(reinterpret_cast<PyTypeObject*>(type), std::move(params));
  });
}

extern const char kReconstructBroadbandPulseDoc[] = "Reconstruct a BroadbandPulse from pickled state.";

}  // namespace extras
