// Start-up of quelvox_extras.extension and the functions the module itself
// owns (_features, _gencoeffs). Every other function only registers here.
#define QUELVOX_EXTENSION_MODULE_MAIN
#include "python_api.h"

#include <cstring>

#include "methods.h"

namespace {

// PyInit_extension publishes this text as the module's __version__ attribute.
const char kVersion[] = "2.13.0.dev0";

// features() walks the whole array, so a name added here is reported without any other edit.
// Nothing in this file checks these names against the method table.
const char* const kFeatureNames[] = {
    "local_subpixel", "BroadbandPulse",  "terminal_transformation_matrix",
    "local_eme",      "relax_courant",   "dipole_emission",
};

// Serves in two ways: as the prefix before a colon and the import error's text, or alone when that
// text cannot be obtained.
const char kGencoeffsHelperError[] = "Local subpixel gencoeffs subprocess helper could not be loaded";

// Builds a new set on each call, so a caller that changes the result does not affect later calls.
// On any failure the partly filled set is dropped and null is returned with Python's exception
// pending.
PyObject* features(PyObject* /*self*/, PyObject* /*args*/, PyObject* /*kwargs*/) {
  PyObject* set = PySet_New(nullptr);
  if (set == nullptr) return nullptr;
  for (const char* name : kFeatureNames) {
    PyObject* item = PyUnicode_FromString(name);
    if (item == nullptr) {
      Py_DECREF(set);
      return nullptr;
    }
    // PySet_Add takes its own reference instead of stealing this one, so the item is released
    // straight afterwards, before rc is tested, which covers success and failure alike.
    const int rc = PySet_Add(set, item);
    Py_DECREF(item);
    if (rc < 0) {
      Py_DECREF(set);
      return nullptr;
    }
  }
  return set;
}

// Hands the job (four path strings and the scheme) to the package's
// subprocess module. Import failures become RuntimeError carrying the import
// error's text (not chained).
PyObject* forward_gencoeffs(PyObject* const paths[4], int subpixel_scheme) {
  PyObject* helper = PyImport_ImportModule("quelvox_extras._gencoeffs");
  if (helper != nullptr) {
    PyObject* result = PyObject_CallMethod(helper, "run_gencoeffs", "OOOOi", paths[0], paths[1], paths[2],
                                           paths[3], subpixel_scheme);
    Py_DECREF(helper);
    // An exception raised while run_gencoeffs is looked up or runs goes to the caller unchanged;
    // only a failed import reaches the rewriting below.
    if (result == nullptr) return nullptr;
    // The helper's return value is discarded: success is reported as None.
    Py_DECREF(result);
    Py_RETURN_NONE;
  }

#if PY_VERSION_HEX >= 0x030C0000
  // Taking the exception out also clears the error indicator, so the str() call below runs with
  // nothing pending. The reference is owned here and released at the end.
  PyObject* value = PyErr_GetRaisedException();  // already normalised
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching hands over up to three owned references and clears the indicator. The value may not
  // yet be an exception instance, hence the normalisation; only the value is kept for its text.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
#endif
  PyObject* text = value != nullptr ? PyObject_Str(value) : nullptr;
  // The UTF-8 buffer belongs to the text object, so that object must stay alive until PyErr_Format
  // has copied the characters. The result is null if str() failed or the text holds lone
  // surrogates, which UTF-8 cannot encode.
  const char* utf8 = text != nullptr ? PyUnicode_AsUTF8(text) : nullptr;
  if (utf8 != nullptr) {
    PyErr_Format(PyExc_RuntimeError, "%s: %s", kGencoeffsHelperError, utf8);
  } else {
    PyErr_Clear();  // a failing str() must not replace the message below
    PyErr_SetString(PyExc_RuntimeError, kGencoeffsHelperError);
  }
  Py_XDECREF(value);
  Py_XDECREF(text);
  return nullptr;
}

// Parses the arguments, turns each path into a checked plain str in texts, then passes all four to
// forward_gencoeffs. No job starts unless every path has passed. All exits after parsing go
// through done, which releases whatever texts holds.
PyObject* gencoeffs(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  // The first four names stand in the same order as paths, so keywords[k] names paths[k] in the
  // error messages. The null entry ends the list for the parser.
  static const char* keywords[] = {"json_file", "hdf5_file", "frequency_file", "file_out", "subpixel_scheme",
                                   nullptr};
  PyObject* paths[4] = {nullptr, nullptr, nullptr, nullptr};
  int subpixel_scheme = 0;
  // The O format stores borrowed references, so paths is never released here. The i format raises
  // for a value that is not an integer or does not fit a C int.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOi:gencoeffs", const_cast<char**>(keywords), &paths[0],
                                   &paths[1], &paths[2], &paths[3], &subpixel_scheme)) {
    return nullptr;
  }
  // Each path is converted as the job will see it, in the file-system
  // encoding (surrogate-escaped names included), and handed on as a plain
  // str of that text; an embedded NUL would cut the path short. The first
  // failing argument decides.
  PyObject* texts[4] = {nullptr, nullptr, nullptr, nullptr};
  // Stays null until the job has been forwarded, so every jump to done returns null with the
  // exception already set.
  PyObject* result = nullptr;
  for (int k = 0; k < 4; ++k) {
    if (!PyUnicode_Check(paths[k])) {
      PyErr_Format(PyExc_TypeError, "Argument '%s' must be a string.", keywords[k]);
      goto done;
    }
    PyObject* encoded = PyUnicode_EncodeFSDefault(paths[k]);
    if (encoded == nullptr) goto done;
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    // Because a size pointer is passed, Python accepts embedded NULs here and leaves the test to
    // the code below. For the bytes of a, NUL, b the size is 3 but strlen gives 1, so ValueError
    // is raised.
    if (PyBytes_AsStringAndSize(encoded, &bytes, &size) == 0) {
      if (std::strlen(bytes) != static_cast<std::size_t>(size)) {
        PyErr_Format(PyExc_ValueError, "Argument '%s' contains an embedded null character.", keywords[k]);
      } else {
        texts[k] = PyUnicode_DecodeFSDefaultAndSize(bytes, size);
      }
    }
    // The bytes pointer refers into this object, so it can be released only after decoding has
    // made its own copy.
    Py_DECREF(encoded);
    // One test covers a failed extraction, an embedded NUL and a failed decoding, since each
    // leaves the entry null with an exception pending.
    if (texts[k] == nullptr) goto done;
  }
  result = forward_gencoeffs(texts, subpixel_scheme);
done:
  // Entries the loop did not reach are still null, which Py_XDECREF accepts.
  for (PyObject* text : texts) Py_XDECREF(text);
  return result;
}

const char kGencoeffsDoc[] =
    "_gencoeffs(json_file, hdf5_file, frequency_file, file_out, subpixel_scheme)\n"
    "---\n"
    "\n"
    "Generate permittivity distribution, including subpixel averaging.\n";

const char kFeaturesDoc[] =
    "_features()\n"
    "---\n"
    "\n"
    "Get a list of supported features.\n";

// Expands to two initialisers, the function pointer and its flags, so a table entry adds only the
// name and the doc string. The step through void (*)(void) lets a three-argument function be
// stored as a PyCFunction; METH_KEYWORDS makes Python call it with all three.
#define QUELVOX_VK(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_VARARGS | METH_KEYWORDS

// Order is part of the module's interface.
PyMethodDef kMethods[] = {
    {"_gencoeffs", QUELVOX_VK(gencoeffs), kGencoeffsDoc},

    {"_features", QUELVOX_VK(features), kFeaturesDoc},

    {"_relax_courant", QUELVOX_VK(extras::py_relax_courant), extras::kRelaxCourantDoc},

    {"_dipole_emission_monitor_reduce", QUELVOX_VK(extras::py_dipole_emission_monitor_reduce), extras::kDipoleEmissionMonitorReduceDoc},

    {"_reconstruct_broadband_pulse", extras::py_reconstruct_broadband_pulse, METH_VARARGS, extras::kReconstructBroadbandPulseDoc},

    {"_build_tensorial_matrix", QUELVOX_VK(extras::modesolver::py_build_tensorial_matrix), extras::modesolver::kBuildTensorialMatrixDoc},

    {"_build_colocation_matrices", QUELVOX_VK(extras::modesolver::py_build_colocation_matrices), extras::modesolver::kBuildColocationMatricesDoc},

    {"_compute_terminal_transforms", QUELVOX_VK(extras::py_compute_terminal_transforms), extras::kComputeTerminalTransformsDoc},

    {"_vector_fit", QUELVOX_VK(extras::vectorfit::py_vector_fit), extras::vectorfit::kVectorFitDoc},

    {"_eme_compute_cell_smatrix", QUELVOX_VK(extras::eme::compute_cell_smatrix), extras::eme::kComputeCellSmatrixDoc},

    {"_eme_compute_interface_smatrix", QUELVOX_VK(extras::eme::compute_interface_smatrix_py),
     extras::eme::kComputeInterfaceSmatrixDoc},

    {"_eme_compute_interface_field_metric", QUELVOX_VK(extras::eme::compute_interface_field_metric_py),
     extras::eme::kComputeInterfaceFieldMetricDoc},

    {"_eme_stack_smatrices", QUELVOX_VK(extras::eme::stack_smatrices), extras::eme::kStackSmatricesDoc},

    {"_eme_compute_normalization", QUELVOX_VK(extras::eme::compute_normalization), extras::eme::kComputeNormalizationDoc},

    {"_eme_stack_coefficients", QUELVOX_VK(extras::eme::stack_coefficients), extras::eme::kStackCoefficientsDoc},

    {"_eme_filter_modes", QUELVOX_VK(extras::eme::filter_modes_py), extras::eme::kFilterModesDoc},

    {"_eme_compute_filter_mask", QUELVOX_VK(extras::eme::compute_filter_mask_py), extras::eme::kComputeFilterMaskDoc},

    {"_eme_compute_overlap", QUELVOX_VK(extras::eme::compute_overlap_py), extras::eme::kComputeOverlapDoc},

    {"_eme_compute_flux", QUELVOX_VK(extras::eme::compute_flux_py), extras::eme::kComputeFluxDoc},

    {"_eme_stack_full", QUELVOX_VK(extras::eme::stack_full), extras::eme::kStackFullDoc},

    {"_eme_stack_full_with_coefficients", QUELVOX_VK(extras::eme::stack_full_with_coefficients),
     extras::eme::kStackFullWithCoefficientsDoc},

    {"_eme_smatrix_in_basis", QUELVOX_VK(extras::eme::smatrix_in_basis_py), extras::eme::kSmatrixInBasisDoc},

    {nullptr, nullptr, 0, nullptr},
};

#undef QUELVOX_VK

// The size of -1 tells Python that the module keeps its state in globals and does not support
// being set up separately per sub-interpreter.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quelvox_extras.extension",
    "Extras plugin for Quelvox.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_extension(void) {
  // Fills the numpy function table shared with the other binding files, so it must come before any
  // numpy call. On failure the macro itself returns null from this function.
  import_array();

  PyObject* module = PyModule_Create(&kModule);
  if (module == nullptr) return nullptr;

  if (PyModule_AddStringConstant(module, "__version__", kVersion) < 0) {
    Py_DECREF(module);
    return nullptr;
  }

  PyTypeObject* pulse_type = extras::broadband_pulse_type();
  // Completes the static type, including its inherited slots, before Python code can reach it
  // through the module.
  if (PyType_Ready(pulse_type) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  // Holds the type across the call. PyModule_AddObjectRef does not steal a reference, so this one
  // is dropped below whether or not adding succeeded.
  Py_INCREF(pulse_type);
  const int added = PyModule_AddObjectRef(module, "BroadbandPulse", reinterpret_cast<PyObject*>(pulse_type));
  Py_DECREF(pulse_type);  // the module holds its own reference once added
  if (added < 0) {
    Py_DECREF(module);
    return nullptr;
  }

  return module;
}
