// The one boundary between the extension's C++ code and Python: a C++
// exception that left a module function would end the interpreter, so every
// binding turns whatever it caught into a Python error here.
#pragma once

#include <new>
#include <stdexcept>

#include "extension/python_api.h"

namespace extension_py {

// Call only inside a catch handler: maps the exception being handled to
// RuntimeError naming `function` and returns null. Allocation failures
// (std::length_error included: a size beyond what any container can hold)
// read "Out of memory in <function>.".
inline PyObject* raise_current_exception(const char* function) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_Format(PyExc_RuntimeError, "Out of memory in %s.", function);
  } catch (const std::length_error&) {
    PyErr_Format(PyExc_RuntimeError, "Out of memory in %s.", function);
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_RuntimeError, "Internal error in %s: %s", function, error.what());
  } catch (...) {
    PyErr_Format(PyExc_RuntimeError, "Internal error in %s.", function);
  }
  return nullptr;
}

}  // namespace extension_py
