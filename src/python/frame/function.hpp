// A module function from its row: name, parameter table, docstring text and
// body. The frame does the rest of every call:
//
//   1. match and convert the arguments (args.hpp), grids borrowed as rasters;
//   2. release the interpreter lock and run the body on plain C++ data, with
//      Ctrl-C able to stop it (run.hpp);
//   3. take the lock back and turn the body's result into Python objects, or
//      its error into ValueError (result.hpp).
//
//   constexpr frame::ParamSpec kParams[] = {frame::kDem, frame::kCellSize,
//                                           {"radius", frame::ArgKind::Count, frame::default_count(3)}};
//   constexpr frame::FunctionSpec kTpi = frame::define<kParams>(
//       "tpi_compute", "Compute TPI (Topographic Position Index).",
//       [](const frame::Args<kParams>& a) { return terrain::tpi(a.get<"dem">(), a.get<"radius">()); });
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "args.hpp"
#include "result.hpp"
#include "run.hpp"

namespace halvorn::frame {

// Whether a body runs with the interpreter lock released (every function
// that computes on plain data) or keeps it (a body that calls back into
// Python, such as a user's prediction callable).
enum class Lock { Released, Kept };

template <const auto& Params, class Body, Lock L>
PyObject* run_body(BoundArgs& bound)
{
    static_assert(std::is_empty_v<Body> && std::is_default_constructible_v<Body>,
                  "a body is a lambda without captures");
    const Args<Params> args(bound);
    using Out = std::invoke_result_t<const Body&, const Args<Params>&>;
    if constexpr (L == Lock::Kept) {
        return to_python(Body{}(args));
    } else {
        std::optional<Out> out;
        if (!run_released([&] { out.emplace(Body{}(args)); }, bound.input_cells())) return nullptr;
        return to_python(std::move(*out));
    }
}

// The row of a function whose body reads its arguments through Args<Params>
// and returns a native result.
template <const auto& Params, Lock L = Lock::Released, class Body>
consteval FunctionSpec define(const char* name, const char* text, Body)
{
    return FunctionSpec{name, Params, text, &run_body<Params, Body, L>};
}

// The shared call sequence: bind, run the function's body, map any native
// failure to a Python exception. Never lets a C++ exception escape.
PyObject* call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

// The METH_FASTCALL | METH_KEYWORDS calling convention (public under this
// name only from Python 3.13 on).
using FastcallEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A module function: its row and its C entry point.
struct Function {
    const FunctionSpec& spec;
    FastcallEntry entry;
};

template <const auto& Table, std::size_t I>
PyObject* fastcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return call(Table[I], args, nargs, kwnames);
}

// The functions of a table of rows, in row order.
template <const auto& Table>
constexpr auto functions() noexcept
{
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Function, sizeof...(I)>{Function{Table[I], &fastcall<Table, I>}...};
    }(std::make_index_sequence<std::size(Table)>{});
}

// Adds the function to the module under its name; -1 with an exception set on
// failure. Method tables and docstrings live for the process.
int add_function(PyObject* module, const Function& fn);

}  // namespace halvorn::frame
