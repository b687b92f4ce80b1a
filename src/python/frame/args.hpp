// Declarative parameter tables and the argument matching and conversion that
// every module function shares.
//
// A function declares its parameters once (name, kind, default). From that
// table the frame matches positional and keyword arguments, converts each
// supplied argument in declaration order (the first failure is the one
// reported, labelled with its parameter), and writes the signature line of
// the docstring, so the signature a user sees and the one the matcher
// enforces cannot drift apart. A function body reads its arguments by name
// (`a.get<"radius">()`), checked when it compiles, with the C++ type that
// the parameter's kind gives.
#pragma once

#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvorn/core/raster/grid.hpp"
#include "numpy_api.hpp"
#include "pyref.hpp"

namespace halvorn::frame {

enum class ArgKind {
    GridF64,     // 2-D float64 ndarray, no casting          -> const Raster<double>&
    GridU8,      // 2-D uint8 ndarray                        -> const Raster<std::uint8_t>&
    GridList,    // sequence of 2-D float64 ndarrays         -> std::span<const Raster<double>>
    Float,       // float, or anything with __float__        -> double
    Count,       // non-negative int that fits 64 bits       -> std::uint64_t
    SmallCount,  // non-negative int that fits 32 bits       -> std::uint32_t
    Flag,        // True / False, or a NumPy bool            -> bool
    Option,      // str, compared byte for byte              -> std::string_view
    Choice,      // str matched against a ChoiceTable        -> the row's value (`choice<>`)
    StrList,     // sequence of str (a lone str is refused)  -> std::span<const std::string>
    BBox,        // tuple of exactly four numbers            -> const std::array<double, 4>&
    Cells,       // sequence of (row, col) pairs of counts   -> std::span<const Cell>
    Callable,    // any callable; only for functions that keep the lock -> PyObject*
    Object,      // any object, checked by the function itself -> PyObject*
};
// Float, Count, SmallCount, Option, Choice, StrList, BBox and Cells parameters
// whose default is None read as std::optional of their type (a pointer for
// grids): None, given or not, means absent.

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

// One accepted text of a choice parameter and the value it selects.
struct ChoiceRow {
    std::string_view name;
    int value;
};

// How a choice parameter matches its text. Unless the function says
// otherwise, a text is compared exactly and an unmatched one silently selects
// the default's row.
struct ChoiceTable {
    std::span<const ChoiceRow> rows;
    bool ignore_case = false;           // ASCII letters are lower-cased before matching
    const char* unknown = nullptr;      // if set, an unmatched text raises ValueError(unknown + text)
};

template <class E>
constexpr ChoiceRow choice_row(std::string_view name, E value)
{
    return {name, static_cast<int>(value)};
}

// The values a Float parameter may take where others would give a result
// without meaning (a cell size of 0, a NaN sun azimuth): anything else
// raises ValueError with the core's invalid-parameter text, naming the
// parameter, before any work.
enum class Bound {
    Any,
    Finite,
    FiniteNonZero,
    NotNaN,
    NotPlusInfinity,  // NaN and values below +inf pass (their outcome is the algorithm's)
    Latitude,  // in [-90, 90]
};

struct ParamSpec {
    const char* name;
    ArgKind kind;
    Default def;
    const ChoiceTable* choices = nullptr;  // Choice parameters only
    Bound bound = Bound::Any;              // Float parameters only
};

constexpr ParamSpec bounded(const char* name, double def, Bound bound)
{
    return {name, ArgKind::Float, default_float(def), nullptr, bound};
}

// The parameters most functions share. A cell size may be negative (its
// absolute value is used) but must be finite and not 0.
inline constexpr ParamSpec kDem{"dem", ArgKind::GridF64, required()};
inline constexpr ParamSpec kFdir{"fdir", ArgKind::GridU8, required()};
inline constexpr ParamSpec kCellSize = bounded("cell_size", 1.0, Bound::FiniteNonZero);

constexpr ParamSpec choice(const char* name, const char* def, const ChoiceTable& table)
{
    return {name, ArgKind::Choice, default_str(def), &table};
}

inline constexpr std::size_t kMaxParams = 24;

// A (row, col) cell index given by the caller.
struct Cell {
    std::uint64_t row;
    std::uint64_t col;
    friend bool operator==(const Cell&, const Cell&) = default;
};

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
    double f = 0.0;
    std::uint64_t u = 0;
    bool b = false;
    int choice = 0;
    std::string_view s;
    std::array<double, 4> box{};
    std::vector<std::string> strings;
    std::vector<Cell> cells;
    // Arrays of grid parameters, held until the call returns, and the
    // rasters that read them in place.
    std::vector<PyRef> arrays;
    std::optional<Raster<double>> f64;
    std::optional<Raster<std::uint8_t>> u8;
    std::vector<Raster<double>> grids;
};

class BoundArgs {
public:
    explicit BoundArgs(const FunctionSpec& spec) : spec_(spec) {}

    // Match, then convert in declaration order; then, once no more user code
    // can run, turn the grids into rasters and resolve the choices. False with
    // a Python exception set on failure.
    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

    const FunctionSpec& spec() const noexcept { return spec_; }
    bool given(std::size_t i) const noexcept { return values_[i].given; }

    // Typed access; a missing optional argument yields its declared default.
    double f64(std::size_t i) const noexcept;
    std::uint64_t count(std::size_t i) const noexcept;
    std::uint32_t small_count(std::size_t i) const noexcept;
    bool flag(std::size_t i) const noexcept;
    std::string_view option(std::size_t i) const noexcept;
    int choice(std::size_t i) const noexcept { return values_[i].choice; }
    const ArgValue& value(std::size_t i) const noexcept { return values_[i]; }
    // The raster of a grid parameter; nullptr when an optional grid is absent.
    const Raster<double>* raster(std::size_t i) const noexcept;
    const Raster<std::uint8_t>* codes(std::size_t i) const noexcept;
    // The array of a grid parameter (type, rank and dtype checked); nullptr
    // when an optional grid was not given.
    PyArrayObject* grid(std::size_t i) const noexcept;
    // The raw object of any parameter; nullptr when not given.
    PyObject* object(std::size_t i) const noexcept { return values_[i].obj; }
    // Cells of all input grids together: how much work the call holds.
    std::size_t input_cells() const noexcept;

private:
    bool convert(std::size_t i);
    bool materialize();

    const FunctionSpec& spec_;
    std::array<ArgValue, kMaxParams> values_;
};

// Compile-time parameter names: `a.get<"cell_size">()` fails to compile when
// the table has no such parameter.
template <std::size_t N>
struct ParamName {
    char text[N]{};
    consteval ParamName(const char (&s)[N]) { std::copy_n(s, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

template <const auto& Params, ParamName Name>
consteval std::size_t param_index()
{
    for (std::size_t i = 0; i < std::size(Params); ++i)
        if (std::string_view(Params[i].name) == Name.view()) return i;
    throw "no parameter of that name";
}

// The arguments of one call of a function whose table is Params, read by
// name. Everything here is plain C++ data: a body may run without the
// interpreter lock.
template <const auto& Params>
class Args {
public:
    explicit Args(const BoundArgs& bound) : b_(bound) {}

    template <ParamName Name>
    decltype(auto) get() const
    {
        constexpr std::size_t i = param_index<Params, Name>();
        constexpr ArgKind kind = Params[i].kind;
        constexpr bool optional = Params[i].def.type == Default::Type::None;
        static_assert(kind != ArgKind::Choice, "read a choice with choice<Name, Enum>()");
        if constexpr (kind == ArgKind::GridF64) {
            if constexpr (optional) return b_.raster(i);
            else return static_cast<const Raster<double>&>(*b_.raster(i));
        } else if constexpr (kind == ArgKind::GridU8) {
            if constexpr (optional) return b_.codes(i);
            else return static_cast<const Raster<std::uint8_t>&>(*b_.codes(i));
        } else if constexpr (kind == ArgKind::GridList) {
            return std::span<const Raster<double>>(b_.value(i).grids);
        } else if constexpr (kind == ArgKind::Callable || kind == ArgKind::Object) {
            return b_.object(i);
        } else if constexpr (optional) {
            return b_.given(i) ? std::optional(plain<i, kind>()) : std::nullopt;
        } else {
            return plain<i, kind>();
        }
    }

    // The value of a choice parameter's matched row.
    template <ParamName Name, class E>
    E choice() const
    {
        constexpr std::size_t i = param_index<Params, Name>();
        static_assert(Params[i].kind == ArgKind::Choice, "not a choice parameter");
        return static_cast<E>(b_.choice(i));
    }

    const BoundArgs& bound() const noexcept { return b_; }

private:
    template <std::size_t I, ArgKind Kind>
    auto plain() const
    {
        if constexpr (Kind == ArgKind::Float) return b_.f64(I);
        else if constexpr (Kind == ArgKind::Count) return b_.count(I);
        else if constexpr (Kind == ArgKind::SmallCount) return b_.small_count(I);
        else if constexpr (Kind == ArgKind::Flag) return b_.flag(I);
        else if constexpr (Kind == ArgKind::Option) return b_.option(I);
        else if constexpr (Kind == ArgKind::StrList) return std::span<const std::string>(b_.value(I).strings);
        else if constexpr (Kind == ArgKind::BBox) return b_.value(I).box;
        else if constexpr (Kind == ArgKind::Cells) return std::span<const Cell>(b_.value(I).cells);
    }

    const BoundArgs& b_;
};

// The "name(p1, p2=default, ...)" line of the docstring.
std::string signature_line(const FunctionSpec& spec);

// The whole docstring: signature line, "--", an empty line, then the text.
std::string docstring(const FunctionSpec& spec);

}  // namespace halvorn::frame
