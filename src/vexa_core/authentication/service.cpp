// vexa_core.authentication.service: the slots through which the host reaches the authentication services.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::service {

using namespace binding;

namespace {

// The slots, in the order `set_services` fills them.
constexpr const char* slots[] = {
    "create_client_service",   "client_aware_service", "verify_client_service", "create_user_service",
    "get_user_service",        "authenticate_user_service", "create_token_service", "verify_token_service",
    "revoke_token_service",    "third_party_integration_service",
};

// Each slot is replaced as soon as its service is looked up, so a mapping that
// lacks a name leaves the slots before it replaced and the rest as they were.
void set_services(Scope scope, py::handle services_dict, py::handle initialized) {
    py::object globals = scope.function().attr("__globals__");
    for (const char* slot : slots) {
        py::str name(slot);
        PyObject* service = PyObject_GetItem(services_dict.ptr(), name.ptr());
        if (!service) throw py::error_already_set();
        int failed = PyDict_SetItem(globals.ptr(), name.ptr(), service);
        Py_DECREF(service);
        if (failed < 0) throw py::error_already_set();
    }
    if (PyDict_SetItem(globals.ptr(), "_initialized"_id.ptr(), initialized.ptr()) < 0) throw py::error_already_set();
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
    m.def("set_services", {arg("services_dict", ann::dict), arg("initialized", ann::bool_, py::bool_(true))}, {}, body(set_services),
          set_services_doc);
}

}  // namespace vexa_core::authentication::service
