// The one place that includes Python.h and numpy's C API for the extension
// module's binding files. module.cpp defines QUELVOX_EXTENSION_MODULE_MAIN
// (it owns the C-API table and imports it); every other binding file only
// sees the shared table.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define NPY_TARGET_VERSION NPY_1_23_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL quelvox_extras_extension_ARRAY_API
#ifndef QUELVOX_EXTENSION_MODULE_MAIN
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
