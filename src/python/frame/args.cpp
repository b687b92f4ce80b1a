#include "args.hpp"

#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <string>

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
bool check_grid(PyObject* o, int typenum, const char* dtype_name)
{
    if (!PyArray_Check(o)) {
        PyErr_Format(PyExc_TypeError, "must be numpy.ndarray, not %.200s", type_name(o));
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
    return true;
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
        // Held for the whole call: the array cannot be resized or freed by
        // Python code that a later argument's conversion runs.
        v.array_ref = PyRef::borrow(v.obj);
        return true;
    }
    case ArgKind::Float:
        return convert_float(v.obj, v.f);
    case ArgKind::Count:
        return convert_count(v.obj, std::numeric_limits<std::uint64_t>::max(), v.u);
    case ArgKind::SmallCount:
        return convert_count(v.obj, std::numeric_limits<std::uint32_t>::max(), v.u);
    case ArgKind::Flag:
        return convert_flag(v.obj, v.b);
    case ArgKind::Option:
        return convert_option(v.obj, v.s);
    case ArgKind::Object:
        return true;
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

PyArrayObject* BoundArgs::grid(std::size_t i) const noexcept
{
    return values_[i].given ? reinterpret_cast<PyArrayObject*>(values_[i].obj) : nullptr;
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

PyObject* call(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    try {
        BoundArgs bound(spec);
        if (!bound.bind(args, nargs, kwnames)) return nullptr;
        return spec.impl(bound);
    } catch (...) {
        return raise_current_exception();
    }
}

int add_function(PyObject* module, const Function& fn)
{
    // Method definitions must outlive every function object made from them;
    // deques keep addresses stable as entries are added.
    static std::deque<std::string> docs;
    static std::deque<PyMethodDef> defs;
    docs.push_back(docstring(fn.spec));
    defs.push_back(PyMethodDef{fn.spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn.entry)),
                               METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyRef f = PyRef::steal(PyCFunction_NewEx(&defs.back(), module, module_name.get()));
    if (!f) return -1;
    return PyModule_AddObjectRef(module, fn.spec.name, f.get());
}

}  // namespace halvorn::frame
