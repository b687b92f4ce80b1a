// Native results to Python objects: one overload set for every result a
// function returns.
//
//   Raster<double>, Raster<uint8>       new float64 / uint8 arrays (buffer adopted)
//   Raster<int32>                       new float64 array, each integer exactly
//   colormap::RgbaImage                 new (rows, cols, 4) uint8 array
//   double, bool, integers, strings     float, bool, int, str
//   std::optional<T>                    None, or T's object
//   std::tuple, std::pair, std::array   tuple
//   std::vector<T>                      list
//   Record<Field<T>...>                 dict with the fields' keys in order
//   Entries<T>                          dict with keys known only at run time
//   std::expected<T, E>                 T's object, or ValueError(E's display text)
//                                       for an error of any vocabulary
//   PyRef                               the object itself (bodies that keep the lock)
//
// A package adds a result type by specialising ToPython<T>.
#pragma once

#include <Python.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "convert.hpp"
#include "errors.hpp"
#include "halvorn/colormap/render.hpp"
#include "halvorn/core/raster/grid.hpp"
#include "pyref.hpp"

namespace halvorn::frame {

template <class T, class = void>
struct ToPython;

// A new reference to the object of `value`, or nullptr with an exception set.
template <class T>
PyObject* to_python(T&& value)
{
    return ToPython<std::remove_cvref_t<T>>::convert(std::forward<T>(value));
}

// One key of a record.
template <class T>
struct Field {
    const char* key;
    T value;
};

template <class T>
Field<std::remove_cvref_t<T>> field(const char* key, T&& value)
{
    return {key, std::forward<T>(value)};
}

// A dict whose keys are fixed by the function: built key by key in order.
template <class... Fields>
struct Record {
    std::tuple<Fields...> fields;
};

template <class... T>
Record<Field<T>...> record(Field<T>... fields)
{
    return {std::tuple<Field<T>...>(std::move(fields)...)};
}

// A dict whose keys come from the data, in order.
template <class T>
using Entries = std::vector<std::pair<std::string, T>>;

namespace detail {

// Sets d[key] = to_python(value); false on failure.
template <class T>
bool put(PyObject* d, std::string_view key, T&& value)
{
    PyRef k = PyRef::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
    PyRef v = PyRef::steal(to_python(std::forward<T>(value)));
    return k && v && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

template <class Tuple>
PyObject* tuple_of(Tuple&& t)
{
    constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<Tuple>>;
    PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
    if (!out) return nullptr;
    bool ok = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((ok = ok && [&] {
              PyObject* item = to_python(std::get<I>(std::forward<Tuple>(t)));
              if (!item) return false;
              PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(I), item);
              return true;
          }()),
         ...);
    }(std::make_index_sequence<n>{});
    return ok ? out.release() : nullptr;
}

}  // namespace detail

template <>
struct ToPython<Raster<double>> {
    static PyObject* convert(Raster<double>&& r) { return raster_to_numpy(std::move(r)); }
};

template <>
struct ToPython<Raster<std::uint8_t>> {
    static PyObject* convert(Raster<std::uint8_t>&& r) { return raster_u8_to_numpy(std::move(r)); }
};

template <>
struct ToPython<Raster<std::int32_t>> {
    static PyObject* convert(const Raster<std::int32_t>& r) { return raster_i32_to_numpy_f64(r); }
};

template <>
struct ToPython<colormap::RgbaImage> {
    static PyObject* convert(colormap::RgbaImage&& image)
    {
        return rgba_to_numpy(std::move(image.data), image.height, image.width);
    }
};

// An object a body made itself (only bodies that keep the lock make any);
// empty when the body left an exception set.
template <>
struct ToPython<PyRef> {
    static PyObject* convert(PyRef&& r) { return r.release(); }
};

template <>
struct ToPython<double> {
    static PyObject* convert(double v) { return PyFloat_FromDouble(v); }
};

template <>
struct ToPython<bool> {
    static PyObject* convert(bool v) { return PyBool_FromLong(v); }
};

template <std::integral T>
struct ToPython<T, std::enable_if_t<!std::is_same_v<T, bool>>> {
    static PyObject* convert(T v)
    {
        if constexpr (std::is_signed_v<T>) return PyLong_FromLongLong(static_cast<long long>(v));
        else return PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(v));
    }
};

template <>
struct ToPython<std::string> {
    static PyObject* convert(const std::string& s)
    {
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
};

template <>
struct ToPython<std::string_view> {
    static PyObject* convert(std::string_view s)
    {
        return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    }
};

template <class T>
struct ToPython<std::optional<T>> {
    template <class O>
    static PyObject* convert(O&& v)
    {
        if (!v) Py_RETURN_NONE;
        return to_python(*std::forward<O>(v));
    }
};

template <class... T>
struct ToPython<std::tuple<T...>> {
    template <class U>
    static PyObject* convert(U&& t)
    {
        return detail::tuple_of(std::forward<U>(t));
    }
};

template <class A, class B>
struct ToPython<std::pair<A, B>> {
    template <class U>
    static PyObject* convert(U&& t)
    {
        return detail::tuple_of(std::forward<U>(t));
    }
};

template <class T, std::size_t N>
struct ToPython<std::array<T, N>> {
    template <class U>
    static PyObject* convert(U&& t)
    {
        return detail::tuple_of(std::forward<U>(t));
    }
};

template <class T>
struct ToPython<std::vector<T>> {
    template <class U>
    static PyObject* convert(U&& items)
    {
        PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!list) return nullptr;
        for (std::size_t i = 0; i < items.size(); ++i) {
            PyObject* item = to_python(std::move(items[i]));
            if (!item) return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
        }
        return list.release();
    }
};

template <class T>
struct ToPython<std::vector<std::pair<std::string, T>>> {
    template <class U>
    static PyObject* convert(U&& entries)
    {
        PyRef d = PyRef::steal(PyDict_New());
        if (!d) return nullptr;
        for (auto& [key, value] : entries)
            if (!detail::put(d.get(), key, std::move(value))) return nullptr;
        return d.release();
    }
};

template <class... Fields>
struct ToPython<Record<Fields...>> {
    static PyObject* convert(Record<Fields...>&& r)
    {
        PyRef d = PyRef::steal(PyDict_New());
        if (!d) return nullptr;
        const bool ok = std::apply(
            [&](auto&... f) { return (detail::put(d.get(), f.key, std::move(f.value)) && ...); }, r.fields);
        return ok ? d.release() : nullptr;
    }
};

template <class T, class E>
struct ToPython<std::expected<T, E>> {
    template <class U>
    static PyObject* convert(U&& result)
    {
        if (!result) return raise(result.error());
        if constexpr (std::is_void_v<T>) Py_RETURN_NONE;
        else return to_python(*std::forward<U>(result));
    }
};

}  // namespace halvorn::frame
