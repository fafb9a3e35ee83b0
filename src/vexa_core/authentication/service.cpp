// vexa_core.authentication.service: the slots through which the host reaches the authentication services.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <array>
#include <iterator>

namespace vexa_core::authentication::service {

using namespace binding;

namespace {

// The slots, in the order `set_services` fills them.
constexpr const char* slots[] = {
    "create_client_service",   "client_aware_service", "verify_client_service", "create_user_service",
    "get_user_service",        "authenticate_user_service", "create_token_service", "verify_token_service",
    "revoke_token_service",    "third_party_integration_service",
};

// The slot names as interned strings (which live as long as the interpreter).
const std::array<PyObject*, std::size(slots)>& slot_names() {
    static const auto names = [] {
        std::array<PyObject*, std::size(slots)> interned{};
        for (size_t i = 0; i < std::size(slots); ++i)
            if (!(interned[i] = PyUnicode_InternFromString(slots[i]))) throw py::error_already_set();
        return interned;
    }();
    return names;
}

// Each slot is replaced as soon as its service is looked up, so a mapping that
// lacks a name leaves the slots before it replaced and the rest as they were.
// The function's closure is its module's namespace. A missing name is set as the
// error and returned as null, without a C++ unwind.
py::object set_services(Scope scope, py::handle services_dict, py::handle initialized) {
    PyObject* globals = scope.closure().ptr();
    for (PyObject* name : slot_names()) {
        Ref service = steal(PyObject_GetItem(services_dict.ptr(), name));
        if (!service || PyDict_SetItem(globals, name, service.ptr()) < 0) return {};
    }
    if (PyDict_SetItem(globals, "_initialized"_id.ptr(), initialized.ptr()) < 0) return {};
    return py::none();
}

constexpr const char* set_services_doc = R"(Set the services dictionary and initialization flag.

Args:
    services_dict: A mapping from each slot name of this module to its service;
        other keys are ignored.
    initialized: The value of ``_initialized`` afterwards.

Raises:
    KeyError: If a slot name is missing; the slots before it are already set.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Authentication service exports.\n\n"
          "This module provides access to all authentication services.\n"
          "Services must be initialized via init_auth_services before use.\n");
    m.set("_initialized", py::bool_(false));
    for (const char* slot : slots) m.set(slot, py::none());
    py::handle globals = m.object().attr("__dict__");
    m.set("set_services", make_function({"set_services", "set_services",
                                          {arg("services_dict", ann::dict), arg("initialized", ann::bool_, py::bool_(true))},
                                          {}, body(set_services), set_services_doc},
                                         m.object(), globals));
}

}  // namespace vexa_core::authentication::service
