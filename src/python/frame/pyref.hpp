// RAII ownership of Python references.
#pragma once

#include <Python.h>

#include <utility>

namespace halvorn::frame {

// Owns one strong reference (or none).
class PyRef {
public:
    PyRef() noexcept = default;
    // steal adopts a reference the caller already owns; borrow adds one, so either way the PyRef
    // owns exactly one.
    static PyRef steal(PyObject* o) noexcept { return PyRef(o); }
    static PyRef borrow(PyObject* o) noexcept
    {
        Py_XINCREF(o);
        return PyRef(o);
    }
    PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept
    {
        // The self check keeps a self-move from dropping the only reference.
        if (this != &other) {
            Py_XDECREF(obj_);
            obj_ = std::exchange(other.obj_, nullptr);
        }
        return *this;
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    ~PyRef() { Py_XDECREF(obj_); }

    PyObject* get() const noexcept { return obj_; }
    // The caller takes over the reference and must release it; the PyRef is left empty.
    PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

private:
    explicit PyRef(PyObject* o) noexcept : obj_(o) {}
    PyObject* obj_ = nullptr;
};

}  // namespace halvorn::frame
