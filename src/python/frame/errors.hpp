// The one place where native failures become Python exceptions.
//
//   core Error and package errors  -> ValueError with the display text
//   std::bad_alloc                 -> MemoryError
//   anything else thrown           -> halvorn.InternalError, derived from
//                                     BaseException so that a bare
//                                     `except Exception` does not swallow a
//                                     bug in the library
#pragma once

#include <Python.h>

#include <string_view>

#include "halvorn/core/error.hpp"

namespace halvorn::frame {

// Creates the exception type once per process; false with a Python exception
// set on failure.
bool init_errors();

// The BaseException subclass raised for native failures that are not errors
// of the library's vocabulary.
PyObject* internal_error_type() noexcept;

// Sets `type` with a UTF-8 message and returns nullptr.
PyObject* raise(PyObject* type, std::string_view message);

// Inside a catch (...) block: maps the exception in flight and returns nullptr.
PyObject* raise_current_exception() noexcept;

// If a TypeError is pending, replaces it by one whose text is
// "argument '<name>': <original text>"; other exceptions stay as they are.
void relabel_type_error(const char* name);

// If a TypeError is pending, puts `prefix` before its text.
void prefix_type_error(std::string_view prefix);

// Sets ValueError(error.message()) for an error of any vocabulary (the core
// Error and every package's own) and returns nullptr.
template <class E>
    requires requires(const E& e) { e.message(); }
PyObject* raise(const E& error)
{
    return raise(PyExc_ValueError, error.message());
}

}  // namespace halvorn::frame
