/*
 * Runs every module function through one call path and registers functions on a module. call binds
 * the arguments to the spec, runs the spec's impl and maps any C++ exception to a Python one.
 * add_function stores the method definition and docstring in static storage before building the
 * function object.
 */
#include "function.hpp"

#include <deque>
#include <string>

#include "errors.hpp"

namespace halvorn::frame {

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
    // The entry is cast through a plain function pointer; METH_FASTCALL | METH_KEYWORDS tells
    // Python its real signature.
    defs.push_back(PyMethodDef{fn.spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn.entry)),
                               METH_FASTCALL | METH_KEYWORDS, docs.back().c_str()});
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (!module_name) return -1;
    PyRef f = PyRef::steal(PyCFunction_NewEx(&defs.back(), module, module_name.get()));
    if (!f) return -1;
    return PyModule_AddObjectRef(module, fn.spec.name, f.get());
}

}  // namespace halvorn::frame
