// The extension module halvorn: its entry point.
//
// Functions are added one by one in the registration order; a failure stops
// initialisation and the import raises it.
#include <Python.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/registry.hpp"
#include "frame/errors.hpp"
#include "frame/numpy_api.hpp"

namespace {

using halvorn::frame::Function;

PyModuleDef g_module{
    PyModuleDef_HEAD_INIT, "halvorn", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// The module's functions in registration order, or an empty list with
// SystemError set when the order and the family tables disagree.
std::vector<const Function*> ordered_functions()
{
    std::vector<const Function*> all;
    for (auto family : halvorn::api::kFamilies)
        for (const Function& fn : family()) all.push_back(&fn);
    std::vector<const Function*> ordered;
    for (std::string_view name : halvorn::api::kRegistrationOrder) {
        const Function* found = nullptr;
        for (const Function* fn : all)
            if (fn->spec.name == name) found = fn;
        if (!found) {
            PyErr_Format(PyExc_SystemError, "halvorn: no function named %s", std::string(name).c_str());
            return {};
        }
        ordered.push_back(found);
    }
    if (ordered.size() != all.size()) {
        PyErr_SetString(PyExc_SystemError, "halvorn: a function is defined but not in the registration order");
        return {};
    }
    return ordered;
}

}  // namespace

PyMODINIT_FUNC PyInit_halvorn()
{
    if (!halvorn::frame::import_numpy()) return nullptr;
    if (!halvorn::frame::init_errors()) return nullptr;
    const std::vector<const Function*> functions = ordered_functions();
    if (functions.empty()) return nullptr;
    PyObject* module = PyModule_Create(&g_module);
    if (!module) return nullptr;
    for (const Function* fn : functions) {
        if (halvorn::frame::add_function(module, *fn) < 0) {
            Py_DECREF(module);
            return nullptr;
        }
    }
    return module;
}
