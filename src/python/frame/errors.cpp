/*
 * Creates the process-wide InternalError type and turns native exceptions and pending TypeErrors
 * into Python exceptions. Until init_errors succeeds, C++ failures other than std::bad_alloc fall
 * back to SystemError. raise and prefix_type_error build their messages as Python strings; if
 * building one fails, that allocation error stays pending instead.
 */
#include "errors.hpp"

#include <exception>
#include <new>
#include <string>

#include "pyref.hpp"

namespace halvorn::frame {
namespace {

PyObject* g_internal_error = nullptr;

}  // namespace

bool init_errors()
{
    // A second call keeps the type already made rather than creating another.
    if (g_internal_error) return true;
    g_internal_error = PyErr_NewExceptionWithDoc(
        "halvorn.InternalError",
        "A failure inside halvorn's native code that is not a data or parameter error.",
        PyExc_BaseException, nullptr);
    return g_internal_error != nullptr;
}

PyObject* internal_error_type() noexcept { return g_internal_error; }

PyObject* raise(PyObject* type, std::string_view message)
{
    // The "replace" handler turns invalid UTF-8 bytes into replacement characters, so any message
    // still decodes; if decoding fails anyway, its error stays set and nullptr is still returned.
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                                   "replace"));
    if (text) PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise_current_exception() noexcept
{
    try {
        // Rethrowing the exception in flight lets the catch clauses below sort it; called outside
        // a handler, a bare throw calls std::terminate.
        throw;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(g_internal_error ? g_internal_error : PyExc_SystemError, "unknown native failure");
    }
    return nullptr;
}

void relabel_type_error(const char* name) { prefix_type_error(std::string("argument '") + name + "': "); }

void prefix_type_error(std::string_view prefix)
{
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // Normalizing makes value an exception instance, so str() gives the text Python would show.
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    PyRef text = PyRef::steal(v ? PyObject_Str(v.get()) : nullptr);
    // When str() fails, its error is cleared and a fallback text is used, so the TypeError still
    // carries the prefix.
    if (!text) {
        PyErr_Clear();
        text = PyRef::steal(PyUnicode_FromString("invalid value"));
        if (!text) return;
    }
    PyRef label = PyRef::steal(PyUnicode_FromStringAndSize(prefix.data(), static_cast<Py_ssize_t>(prefix.size())));
    if (!label) return;
    PyRef whole = PyRef::steal(PyUnicode_Concat(label.get(), text.get()));
    if (whole) PyErr_SetObject(PyExc_TypeError, whole.get());
}

}  // namespace halvorn::frame
