// Declarative parameter tables and the argument matching and conversion that
// every module function shares.
//
// A function declares its parameters once (name, kind, default). From that
// table the frame matches positional and keyword arguments, converts each
// supplied argument in declaration order (the first failure is the one
// reported, labelled with its parameter), and writes the signature line of
// the docstring, so the signature a user sees and the one the matcher
// enforces cannot drift apart.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "numpy_api.hpp"
#include "pyref.hpp"

namespace halvorn::frame {

enum class ArgKind {
    GridF64,     // 2-D float64 ndarray, no casting
    GridU8,      // 2-D uint8 ndarray
    Float,       // float, or anything with __float__ / __index__
    Count,       // non-negative int that fits 64 bits
    SmallCount,  // non-negative int that fits 32 bits
    Flag,        // True / False, or a NumPy bool
    Option,      // str, compared byte for byte by the function
    Object,      // any object, checked by the function itself
};

struct Default {
    enum class Type { Required, Float, Count, Flag, Str, None };
    Type type = Type::Required;
    double f = 0.0;
    std::uint64_t u = 0;
    bool b = false;
    const char* s = nullptr;
};

constexpr Default required() { return {}; }
constexpr Default default_float(double v) { return {Default::Type::Float, v, 0, false, nullptr}; }
constexpr Default default_count(std::uint64_t v) { return {Default::Type::Count, 0.0, v, false, nullptr}; }
constexpr Default default_flag(bool v) { return {Default::Type::Flag, 0.0, 0, v, nullptr}; }
constexpr Default default_str(const char* v) { return {Default::Type::Str, 0.0, 0, false, v}; }
constexpr Default default_none() { return {Default::Type::None, 0.0, 0, false, nullptr}; }

struct ParamSpec {
    const char* name;
    ArgKind kind;
    Default def;
};

inline constexpr std::size_t kMaxParams = 24;

class BoundArgs;
using Impl = PyObject* (*)(BoundArgs&);

struct FunctionSpec {
    const char* name;
    std::span<const ParamSpec> params;
    const char* text;  // the docstring after the signature block
    Impl impl;
};

// One converted argument. Python objects are borrowed from the call, except
// arrays, which are held for the whole call.
struct ArgValue {
    bool given = false;
    PyObject* obj = nullptr;
    PyRef array_ref;
    double f = 0.0;
    std::uint64_t u = 0;
    bool b = false;
    std::string_view s;
};

class BoundArgs {
public:
    explicit BoundArgs(const FunctionSpec& spec) : spec_(spec) {}

    // Steps 1 and 2 of every call: match, then convert in declaration order.
    // False with a Python exception set on failure.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    const FunctionSpec& spec() const noexcept { return spec_; }
    bool given(std::size_t i) const noexcept { return values_[i].given; }

    // Typed access; a missing optional argument yields its declared default.
    double f64(std::size_t i) const noexcept;
    std::uint64_t count(std::size_t i) const noexcept;
    std::uint32_t small_count(std::size_t i) const noexcept;
    bool flag(std::size_t i) const noexcept;
    std::string_view option(std::size_t i) const noexcept;
    // The array of a grid parameter (type, rank and dtype already checked);
    // nullptr when an optional grid was not given.
    PyArrayObject* grid(std::size_t i) const noexcept;
    // The raw object of any parameter; nullptr when not given.
    PyObject* object(std::size_t i) const noexcept { return values_[i].obj; }

private:
    bool convert(std::size_t i);

    const FunctionSpec& spec_;
    std::array<ArgValue, kMaxParams> values_;
};

// The "name(p1, p2=default, ...)" line of the docstring.
std::string signature_line(const FunctionSpec& spec);

// The whole docstring: signature line, "--", an empty line, then the text.
std::string docstring(const FunctionSpec& spec);

// The shared call sequence: bind, run the function's body, map any native
// failure to a Python exception. Never lets a C++ exception escape.
PyObject* call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

template <const FunctionSpec& Spec>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return call(Spec, args, nargs, kwnames);
}

// The METH_FASTCALL | METH_KEYWORDS calling convention (public under this
// name only from Python 3.13 on).
using FastcallEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A module function: its table and its C entry point.
struct Function {
    const FunctionSpec& spec;
    FastcallEntry entry;
};

template <const FunctionSpec& Spec>
constexpr Function function() noexcept
{
    return Function{Spec, &fastcall<Spec>};
}

// Adds the function to the module under its name; -1 with an exception set on
// failure. Method tables and docstrings live for the process.
int add_function(PyObject* module, const Function& fn);

}  // namespace halvorn::frame
