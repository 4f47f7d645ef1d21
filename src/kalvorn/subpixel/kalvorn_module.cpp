// quelvox_extras._kalvorn: imported only inside the child process that the
// package starts for one coefficient job. Its one function runs the whole
// job with the interpreter lock held.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstring>

#include "kalvorn/scene/internal_error.h"
#include "kalvorn/subpixel/driver.h"

namespace {

PyObject* gencoeffs(PyObject* /*self*/, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"json_file", "hdf5_file", "frequency_file", "file_out", "subpixel_scheme",
                                   nullptr};
  PyObject* paths[4] = {nullptr, nullptr, nullptr, nullptr};
  int subpixel_scheme = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOi:gencoeffs", const_cast<char**>(keywords), &paths[0],
                                   &paths[1], &paths[2], &paths[3], &subpixel_scheme)) {
    return nullptr;
  }
  // File-system encoding, as the C library sees paths; a path with an
  // embedded NUL would otherwise be cut short silently. Each path is checked
  // and encoded before the next, so the first failing argument decides.
  PyObject* encoded[4] = {nullptr, nullptr, nullptr, nullptr};
  const char* argv[6] = {"gencoeffs", nullptr, nullptr, nullptr, nullptr, nullptr};
  PyObject* result = nullptr;
  for (int k = 0; k < 4; ++k) {
    if (!PyUnicode_Check(paths[k])) {
      PyErr_Format(PyExc_TypeError, "Argument '%s' must be a string.", keywords[k]);
      goto done;
    }
    encoded[k] = PyUnicode_EncodeFSDefault(paths[k]);
    if (encoded[k] == nullptr) goto done;
    char* text = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(encoded[k], &text, &size) < 0) goto done;
    if (std::strlen(text) != static_cast<std::size_t>(size)) {
      PyErr_Format(PyExc_ValueError, "Argument '%s' contains an embedded null character.", keywords[k]);
      goto done;
    }
    argv[k + 1] = text;
  }
  {
    char scheme[16];
    std::snprintf(scheme, sizeof scheme, "%d", subpixel_scheme);
    argv[5] = scheme;
    int status = 1;
    try {
      status = kalvorn::gencoeffs_main(argv);
    } catch (...) {
      kalvorn::internal_error();
    }
    if (status != 0) {
      PyErr_SetString(PyExc_RuntimeError, "Error generating permittivity distribution.");
    } else {
      result = Py_NewRef(Py_None);
    }
  }
done:
  for (PyObject* object : encoded) Py_XDECREF(object);
  return result;
}

PyMethodDef kMethods[] = {
    {"_gencoeffs", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(gencoeffs)),
     METH_VARARGS | METH_KEYWORDS, "Run local subpixel gencoeffs."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "quelvox_extras._kalvorn",
    "Subprocess-only feature extension for Quelvox extras.",
    -1,
    kMethods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__kalvorn(void) { return PyModule_Create(&kModule); }
