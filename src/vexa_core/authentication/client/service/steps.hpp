// What the client services share: calls that report failure the C API's way (a
// null object with the Python error set, never a C++ unwind, since a refused key
// is an everyday answer), the public view of a stored client, and the
// documentation of their one constructor.
#pragma once

#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/python.hpp"

namespace vexa_core::authentication::client::service {

namespace py = pybind11;
using namespace binding;

struct Names {
    py::object client;            // Client
    py::object client_basic;      // ClientBasic
    py::object invalid_client;    // InvalidClientException
    py::object client_keywords;   // the fields of Client, in order
    py::object basic_keywords;    // ("id", "name", "secret", "can_get_integrations")
    py::object not_found;         // "Client not found."
    py::object invalid_key;       // "Invalid API Key."
};

inline const Names& names() {
    return resolve_once<Names>([] {
        py::module_ models = py::module_::import("vexa_core.authentication.client.repository.models");
        return Names{models.attr("Client"), models.attr("ClientBasic"),
                     py::module_::import("vexa_core.exception").attr("InvalidClientException"),
                     py::make_tuple("id", "name", "api_key", "is_active", "created_at", "can_get_integrations"),
                     py::make_tuple("id", "name", "secret", "can_get_integrations"), py::str("Client not found."),
                     py::str("Invalid API Key.")};
    });
}

// Client(id=..., name=..., api_key=helper.build_api_key(model), is_active=...,
// created_at=..., can_get_integrations=...), every field but the key from `model`.
inline Ref public_client(py::handle helper, py::handle model) {
    Ref id, name, api_key, is_active, created_at, can_get_integrations;
    if (!attributes(model, {{&id, "id"_id}, {&name, "name"_id}}) ||
        !(api_key = try_call_method(helper, "build_api_key"_id, model)) ||
        !attributes(model, {{&is_active, "is_active"_id},
                            {&created_at, "created_at"_id},
                            {&can_get_integrations, "can_get_integrations"_id}}))
        return {};
    const Names& n = names();
    PyObject* values[] = {nullptr,         id.ptr(),         name.ptr(), api_key.ptr(), is_active.ptr(),
                          created_at.ptr(), can_get_integrations.ptr()};
    return steal(PyObject_Vectorcall(n.client.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.client_keywords.ptr()));
}

// The class a service builds its collaborators from, resolved on first use.
inline py::handle client_helper_class() {
    return imported<"vexa_core.authentication.client.helper.helper", "ClientHelper">();
}

// `self.client_helper = ClientHelper()`: a client service's key helper of its own.
inline bool keep_client_helper(py::handle self) {
    Ref helper = try_call(client_helper_class());
    return helper && set_attributes(self, {{"client_helper"_id, helper}});
}

// `__init__` of the client services: the repository, and a key helper of their own.
inline Ref init(py::handle self, py::handle client_repository) {
    return set_attributes(self, {{"client_repository"_id, client_repository}}) && keep_client_helper(self) ? py::none()
                                                                                                        : Ref();
}

// The documentation of each client service's `__init__`.
inline constexpr const char* init_doc = R"(Initialize the service.

Args:
    client_repository (BaseRepository): The client repository.
)";

// Declares a client service's `__init__` on `cls` (the shared one unless it is
// given another constructor body), binds the classes it names in the service's
// module `m`, and resolves what the steps use while the module loads.
inline Class& with_init(Module& m, Class& cls, Body constructor = body(init)) {
    m.from_import("vexa_core.authentication.client.helper.helper", "ClientHelper");
    m.from_import("vexa_core.authentication.client.repository.base_repository", "BaseRepository");
    names();
    client_helper_class();
    return cls.method(
        "__init__",
        {arg("self"),
         arg("client_repository", Ann::object("vexa_core.authentication.client.repository.base_repository", "BaseRepository"))},
        ann::None, constructor, init_doc);
}

}  // namespace vexa_core::authentication::client::service
