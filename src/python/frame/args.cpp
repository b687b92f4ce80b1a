#include "args.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "convert.hpp"
#include "errors.hpp"

namespace halvorn::frame {
namespace {

const char* type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

// Python's repr of a float default: shortest round-trip text, always with a
// decimal point or an exponent ("1.0", "0.5", "1e-05").
std::string float_repr(double v)
{
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    std::string s(buf, res.ptr);
    if (s.find_first_of(".en") == std::string::npos) s += ".0";
    return s;
}

bool convert_float(PyObject* o, double& out)
{
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    out = PyFloat_AsDouble(o);
    return !(out == -1.0 && PyErr_Occurred());
}

bool convert_count(PyObject* o, std::uint64_t max, std::uint64_t& out)
{
    // PyNumber_Index refuses floats ("'float' object cannot be interpreted as
    // an integer") and accepts NumPy integer scalars through __index__.
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    if (v > max) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
        return false;
    }
    out = v;
    return true;
}

bool convert_flag(PyObject* o, bool& out)
{
    if (PyBool_Check(o)) {
        out = o == Py_True;
        return true;
    }
    if (PyArray_IsScalar(o, Bool)) {
        out = PyArrayScalar_VAL(o, Bool) != 0;
        return true;
    }
    PyErr_Format(PyExc_TypeError, "must be bool, not %.200s", type_name(o));
    return false;
}

bool convert_option(PyObject* o, std::string_view& out)
{
    if (!PyUnicode_Check(o)) {
        PyErr_Format(PyExc_TypeError, "must be str, not %.200s", type_name(o));
        return false;
    }
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(o, &size);
    if (!text) return false;
    out = std::string_view(text, static_cast<std::size_t>(size));
    return true;
}

// Type, rank and dtype of a grid. Contiguity is checked later, when the grid
// is copied, so that every TypeError of the call comes first.
// Whether o is a numpy.ma.MaskedArray (looked up only for ndarray
// subclasses, so plain arrays never import numpy.ma). -1 with an exception
// set when the lookup fails.
int is_masked_array(PyObject* o)
{
    if (PyArray_CheckExact(o)) return 0;
    static PyObject* masked_type = nullptr;  // kept for the process
    if (!masked_type) {
        PyRef ma = PyRef::steal(PyImport_ImportModule("numpy.ma"));
        if (!ma) return -1;
        masked_type = PyObject_GetAttrString(ma.get(), "MaskedArray");
        if (!masked_type) return -1;
    }
    return PyObject_IsInstance(o, masked_type);
}

bool check_grid(PyObject* o, int typenum, const char* dtype_name)
{
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "must be numpy.ndarray, not %.200s", type_name(o));
        return false;
    }
    // A mask would be silently ignored: the cells under it would be read as
    // data.
    if (const int masked = is_masked_array(o); masked != 0) {
        if (masked > 0)
            PyErr_SetString(PyExc_TypeError, "masked arrays are not accepted; pass a plain array "
                                             "(a.filled(np.nan) makes masked cells no data)");
        return false;
    }
    auto* a = reinterpret_cast<PyArrayObject*>(o);
    if (PyArray_NDIM(a) != 2) {
        PyErr_Format(PyExc_TypeError, "array must be 2-dimensional, got %d dimension%s", PyArray_NDIM(a),
                     PyArray_NDIM(a) == 1 ? "" : "s");
        return false;
    }
    // A byte-swapped float64 is not float64 for our purpose: copying its bytes
    // would silently produce garbage elevations.
    if (PyArray_TYPE(a) != typenum || !PyArray_ISNOTSWAPPED(a)) {
        PyRef dt = PyRef::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(a))));
        if (!dt) return false;
        PyErr_Format(PyExc_TypeError, "array dtype must be %s, got %U", dtype_name, dt.get());
        return false;
    }
    return true;
}


PyObject* type_error(std::string_view text) { return raise(PyExc_TypeError, text); }

// A tuple of exactly four numbers; a list is refused so that a caller's
// (min_x, min_y, max_x, max_y) cannot be confused with a list of points.
bool convert_bbox(PyObject* o, std::array<double, 4>& out)
{
    if (!PyTuple_Check(o)) {
        type_error(std::string("expected a tuple of 4 numbers, got ") + type_name(o));
        return false;
    }
    if (PyTuple_GET_SIZE(o) != 4) {
        type_error("expected a tuple of 4 numbers, got a tuple of " + std::to_string(PyTuple_GET_SIZE(o)));
        return false;
    }
    for (Py_ssize_t i = 0; i < 4; ++i)
        if (!convert_float(PyTuple_GET_ITEM(o, i), out[static_cast<std::size_t>(i)])) return false;
    return true;
}

// A list or tuple of items, as a new reference to a fast sequence; a str or
// bytes is refused, since read item by item it would be a sequence of
// one-character texts.
PyRef fast_sequence(PyObject* o, const char* what)
{
    if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
        type_error(std::string("expected a sequence of ") + what + ", got " + type_name(o));
        return {};
    }
    return PyRef::steal(PySequence_Fast(o, "expected a sequence"));
}

bool convert_str_list(PyObject* o, std::vector<std::string>& out)
{
    PyRef items = fast_sequence(o, "str");
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) {
            type_error(std::string("expected a sequence of str, found ") + type_name(item));
            return false;
        }
        Py_ssize_t len = 0;
        const char* text = PyUnicode_AsUTF8AndSize(item, &len);
        if (!text) return false;
        out.emplace_back(text, static_cast<std::size_t>(len));
    }
    return true;
}

bool convert_cells(PyObject* o, std::vector<Cell>& out)
{
    PyRef items = fast_sequence(o, "(row, col) pairs");
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        PyRef pair = (PyTuple_Check(item) || PyList_Check(item)) ? PyRef::steal(PySequence_Fast(item, ""))
                                                                 : PyRef();
        if (!pair || PySequence_Fast_GET_SIZE(pair.get()) != 2) {
            PyErr_Clear();
            type_error("item " + std::to_string(i) + ": expected a (row, col) pair, got " + type_name(item));
            return false;
        }
        Cell c{};
        if (!convert_count(PySequence_Fast_GET_ITEM(pair.get(), 0), UINT64_MAX, c.row) ||
            !convert_count(PySequence_Fast_GET_ITEM(pair.get(), 1), UINT64_MAX, c.col))
            return false;
        out.push_back(c);
    }
    return true;
}

// Holds every array of a sequence of float64 grids (checked as grids are).
bool convert_grid_list(PyObject* o, std::vector<PyRef>& arrays)
{
    PyRef items = fast_sequence(o, "numpy.ndarray");
    if (!items) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!check_grid(item, NPY_FLOAT64, "float64")) {
            prefix_type_error("item " + std::to_string(i) + ": ");
            return false;
        }
        arrays.push_back(PyRef::borrow(item));
    }
    return true;
}

// The invalid-parameter error of a Float outside its bound, or nullopt.
std::optional<Error> out_of_bound(const char* name, double v, Bound bound)
{
    const char* reason = nullptr;
    switch (bound) {
    case Bound::Any:
        break;
    case Bound::Finite:
        if (!std::isfinite(v)) reason = "must be finite";
        break;
    case Bound::FiniteNonZero:
        if (!std::isfinite(v) || v == 0.0) reason = "must be finite and not 0";
        break;
    case Bound::NotNaN:
        if (std::isnan(v)) reason = "must not be NaN";
        break;
    case Bound::NotPlusInfinity:
        if (v == std::numeric_limits<double>::infinity()) reason = "must be finite";
        break;
    case Bound::Latitude:
        if (!(v >= -90.0 && v <= 90.0)) reason = "must be between -90 and 90";
        break;
    }
    if (!reason) return std::nullopt;
    return Error::invalid_parameter(name, float_repr(v), reason);
}

bool match_choice(const ChoiceTable& table, std::string_view text, int& out)
{
    std::string lowered;
    if (table.ignore_case) {
        lowered.assign(text);
        for (char& c : lowered)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        text = lowered;
    }
    for (const ChoiceRow& row : table.rows) {
        if (row.name == text) {
            out = row.value;
            return true;
        }
    }
    return false;
}

// A grid's array as a raster reading its cells in place. Rank and dtype are
// checked again here, after every piece of user code the call runs (a later
// argument's __float__ may change `a.dtype` or `a.shape` in place), and
// pointer and shape are read only now.
template <class T>
bool borrow_grid(PyObject* o, int typenum, const char* dtype_name, double cell_size, std::optional<Raster<T>>& out)
{
    if (!check_grid(o, typenum, dtype_name)) return false;
    auto r = borrow_array<T>(reinterpret_cast<PyArrayObject*>(o), cell_size);
    if (!r) return false;
    out.emplace(std::move(*r));
    return true;
}
}  // namespace

bool BoundArgs::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const auto nparams = static_cast<Py_ssize_t>(spec_.params.size());
    if (nargs > nparams) {
        PyErr_Format(PyExc_TypeError, "%s() takes at most %zd argument%s (%zd given)", spec_.name, nparams,
                     nparams == 1 ? "" : "s", nargs);
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) {
        values_[i].given = true;
        values_[i].obj = args[i];
    }
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < nparams; ++i) {
            if (PyUnicode_CompareWithASCIIString(key, spec_.params[i].name) == 0) {
                found = i;
                break;
            }
        }
        if (found < 0) {
            PyErr_Format(PyExc_TypeError, "'%U' is an invalid keyword argument for %s()", key, spec_.name);
            return false;
        }
        if (values_[found].given) {
            PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%U') and position (%zd)", spec_.name,
                         key, found + 1);
            return false;
        }
        values_[found].given = true;
        values_[found].obj = args[nargs + k];
    }
    for (Py_ssize_t i = 0; i < nparams; ++i) {
        if (!values_[i].given && spec_.params[i].def.type == Default::Type::Required) {
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", spec_.name,
                         spec_.params[i].name, i + 1);
            return false;
        }
    }
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
        if (values_[i].given && !convert(i)) {
            relabel_type_error(spec_.params[i].name);
            return false;
        }
    }
    return materialize();
}

bool BoundArgs::convert(std::size_t i)
{
    ArgValue& v = values_[i];
    const ParamSpec& p = spec_.params[i];
    // An explicit None for a parameter whose default is None means "absent".
    if (p.def.type == Default::Type::None && v.obj == Py_None) {
        v.given = false;
        return true;
    }
    switch (p.kind) {
    case ArgKind::GridF64:
    case ArgKind::GridU8: {
        const bool f64 = p.kind == ArgKind::GridF64;
        if (!check_grid(v.obj, f64 ? NPY_FLOAT64 : NPY_UINT8, f64 ? "float64" : "uint8")) return false;
        // Held for the whole call: the array cannot be freed by Python code
        // that a later argument's conversion runs, nor by another thread
        // while the computation reads it.
        v.arrays.push_back(PyRef::borrow(v.obj));
        return true;
    }
    case ArgKind::GridList:
        return convert_grid_list(v.obj, v.arrays);
    case ArgKind::Float:
        return convert_float(v.obj, v.f);
    case ArgKind::Count:
        return convert_count(v.obj, std::numeric_limits<std::uint64_t>::max(), v.u);
    case ArgKind::SmallCount:
        return convert_count(v.obj, std::numeric_limits<std::uint32_t>::max(), v.u);
    case ArgKind::Flag:
        return convert_flag(v.obj, v.b);
    case ArgKind::Option:
    case ArgKind::Choice:
        return convert_option(v.obj, v.s);
    case ArgKind::StrList:
        return convert_str_list(v.obj, v.strings);
    case ArgKind::BBox:
        return convert_bbox(v.obj, v.box);
    case ArgKind::Cells:
        return convert_cells(v.obj, v.cells);
    case ArgKind::Callable:
        if (!PyCallable_Check(v.obj)) {
            PyErr_Format(PyExc_TypeError, "must be callable, not %.200s", type_name(v.obj));
            return false;
        }
        return true;
    case ArgKind::Object:
        return true;
    }
    return true;
}

bool BoundArgs::materialize()
{
    // Every grid of the call is converted with the call's cell size, found by
    // name; functions without one use 1.
    double cell_size = 1.0;
    for (std::size_t i = 0; i < spec_.params.size(); ++i)
        if (std::string_view(spec_.params[i].name) == "cell_size") cell_size = f64(i);
    // Numbers that would give a result without meaning are refused before
    // any grid is touched.
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
        const ParamSpec& p = spec_.params[i];
        if (p.kind != ArgKind::Float || p.bound == Bound::Any || !values_[i].given) continue;
        if (auto err = out_of_bound(p.name, values_[i].f, p.bound)) {
            raise(*err);
            return false;
        }
    }
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
        ArgValue& v = values_[i];
        if (!v.given) continue;
        const ParamSpec& p = spec_.params[i];
        bool ok = true;
        if (p.kind == ArgKind::GridF64) {
            ok = borrow_grid(v.obj, NPY_FLOAT64, "float64", cell_size, v.f64);
        } else if (p.kind == ArgKind::GridU8) {
            ok = borrow_grid(v.obj, NPY_UINT8, "uint8", cell_size, v.u8);
        } else if (p.kind == ArgKind::GridList) {
            for (std::size_t k = 0; ok && k < v.arrays.size(); ++k) {
                std::optional<Raster<double>> r;
                ok = borrow_grid(v.arrays[k].get(), NPY_FLOAT64, "float64", cell_size, r);
                if (!ok) prefix_type_error("item " + std::to_string(k) + ": ");
                else v.grids.push_back(std::move(*r));
            }
        }
        if (!ok) {
            relabel_type_error(p.name);
            return false;
        }
    }
    // Choices last: an unknown name is reported after every grid problem.
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
        const ParamSpec& p = spec_.params[i];
        if (p.kind != ArgKind::Choice) continue;
        ArgValue& v = values_[i];
        const std::string_view text = option(i);
        if (match_choice(*p.choices, text, v.choice)) continue;
        if (p.choices->unknown) {
            raise(PyExc_ValueError, std::string(p.choices->unknown) + std::string(text));
            return false;
        }
        if (!match_choice(*p.choices, p.def.s ? p.def.s : "", v.choice)) {
            raise(PyExc_SystemError, std::string("choice table of '") + p.name + "' lacks its default");
            return false;
        }
    }
    return true;
}

double BoundArgs::f64(std::size_t i) const noexcept { return values_[i].given ? values_[i].f : spec_.params[i].def.f; }

std::uint64_t BoundArgs::count(std::size_t i) const noexcept
{
    return values_[i].given ? values_[i].u : spec_.params[i].def.u;
}

std::uint32_t BoundArgs::small_count(std::size_t i) const noexcept { return static_cast<std::uint32_t>(count(i)); }

bool BoundArgs::flag(std::size_t i) const noexcept { return values_[i].given ? values_[i].b : spec_.params[i].def.b; }

std::string_view BoundArgs::option(std::size_t i) const noexcept
{
    if (values_[i].given) return values_[i].s;
    const char* d = spec_.params[i].def.s;
    return d ? std::string_view(d) : std::string_view();
}

const Raster<double>* BoundArgs::raster(std::size_t i) const noexcept
{
    return values_[i].f64 ? &*values_[i].f64 : nullptr;
}

const Raster<std::uint8_t>* BoundArgs::codes(std::size_t i) const noexcept
{
    return values_[i].u8 ? &*values_[i].u8 : nullptr;
}

PyArrayObject* BoundArgs::grid(std::size_t i) const noexcept
{
    return values_[i].given ? reinterpret_cast<PyArrayObject*>(values_[i].obj) : nullptr;
}

std::size_t BoundArgs::input_cells() const noexcept
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < spec_.params.size(); ++i) {
        const ArgValue& v = values_[i];
        if (v.f64) n += v.f64->size();
        if (v.u8) n += v.u8->size();
        for (const auto& g : v.grids) n += g.size();
    }
    return n;
}

std::string signature_line(const FunctionSpec& spec)
{
    std::string s = spec.name;
    s += '(';
    bool first = true;
    for (const ParamSpec& p : spec.params) {
        if (!first) s += ", ";
        first = false;
        s += p.name;
        switch (p.def.type) {
        case Default::Type::Required:
            break;
        case Default::Type::Float:
            s += '=' + float_repr(p.def.f);
            break;
        case Default::Type::Count:
            s += '=' + std::to_string(p.def.u);
            break;
        case Default::Type::Flag:
            s += p.def.b ? "=True" : "=False";
            break;
        case Default::Type::Str:
            s += "=\"";
            s += p.def.s;
            s += '"';
            break;
        case Default::Type::None:
            s += "=None";
            break;
        }
    }
    s += ')';
    return s;
}

std::string docstring(const FunctionSpec& spec) { return signature_line(spec) + "\n--\n\n" + spec.text; }

}  // namespace halvorn::frame
