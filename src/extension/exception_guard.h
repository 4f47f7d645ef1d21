// The one boundary between the extension's C++ code and Python: a C++
// exception that left a module function would end the interpreter, so every
// binding runs its body through guarded(), which turns whatever it caught
// into a Python error.
#pragma once

#include <new>
#include <stdexcept>

#include "extension/python_api.h"

namespace extras::py {

// Call only inside a catch handler: maps the exception being handled to
// RuntimeError and returns null. With a `fixed_text`, that text is the
// message of every failure (functions whose failure has one documented
// text). Otherwise allocation failures (std::length_error included: a size
// beyond what any container can hold) read "Out of memory in <function>.",
// anything else "Internal error in <function>: <what>".
inline PyObject* raise_current_exception(const char* function, const char* fixed_text = nullptr) noexcept {
  if (fixed_text != nullptr) {
    PyErr_SetString(PyExc_RuntimeError, fixed_text);
    return nullptr;
  }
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

// Runs a binding body (returning a new reference or null with an exception
// set); a C++ exception becomes the RuntimeError above.
template <class Body>
PyObject* guarded(const char* function, Body&& body, const char* fixed_text = nullptr) noexcept {
  try {
    return body();
  } catch (...) {
    return raise_current_exception(function, fixed_text);
  }
}

}  // namespace extras::py
