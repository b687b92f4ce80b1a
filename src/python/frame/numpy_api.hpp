// The one include of the NumPy C API for the frame. Every frame file includes
// this header; numpy_api.cpp owns the API table.
#pragma once

#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL halvorn_numpy_api
#ifndef HALVORN_NUMPY_API_OWNER
#define NO_IMPORT_ARRAY
#endif
#define NPY_NO_DEPRECATED_API NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace halvorn::frame {

// Fetches the NumPy C API table; false with a Python exception set on failure.
bool import_numpy();

}  // namespace halvorn::frame
