// What the client services share: calls that report failure the C API's way (a
// null object with the Python error set, never a C++ unwind, since a refused key
// is an everyday answer), the public view of a stored client, and the
// documentation of their one constructor.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace vexa_core::authentication::client::service {

namespace py = pybind11;
using namespace binding;

// A strong reference; null with the Python error set when the step failed.
using Owned = py::object;

inline Owned steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }

// `self.name(args...)`, by vectorcall.
template <class... A>
Owned invoke(py::handle self, py::handle name, const A&... args) {
    PyObject* stack[] = {self.ptr(), py::handle(args).ptr()...};
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, sizeof...(A) + 1, nullptr));
}

inline Owned attribute(py::handle object, py::handle name) { return steal(PyObject_GetAttr(object.ptr(), name.ptr())); }

// `raise error(message)`: sets it and returns the null result.
inline Owned raise_message(py::handle error, py::handle message) {
    PyErr_SetObject(error.ptr(), message.ptr());
    return {};
}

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
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ models = py::module_::import("vexa_core.authentication.client.repository.models");
            return Names{models.attr("Client"), models.attr("ClientBasic"),
                         py::module_::import("vexa_core.exception").attr("InvalidClientException"),
                         py::make_tuple("id", "name", "api_key", "is_active", "created_at", "can_get_integrations"),
                         py::make_tuple("id", "name", "secret", "can_get_integrations"), py::str("Client not found."),
                         py::str("Invalid API Key.")};
        })
        .get_stored();
}

// Client(id=..., name=..., api_key=helper.build_api_key(model), is_active=...,
// created_at=..., can_get_integrations=...), every field but the key from `model`.
inline Owned public_client(py::handle helper, py::handle model) {
    Owned id = attribute(model, "id"_id);
    if (!id) return {};
    Owned name = attribute(model, "name"_id);
    if (!name) return {};
    Owned api_key = invoke(helper, "build_api_key"_id, model);
    if (!api_key) return {};
    Owned is_active = attribute(model, "is_active"_id);
    if (!is_active) return {};
    Owned created_at = attribute(model, "created_at"_id);
    if (!created_at) return {};
    Owned can_get_integrations = attribute(model, "can_get_integrations"_id);
    if (!can_get_integrations) return {};
    const Names& n = names();
    PyObject* values[] = {nullptr,         id.ptr(),         name.ptr(), api_key.ptr(), is_active.ptr(),
                          created_at.ptr(), can_get_integrations.ptr()};
    return steal(PyObject_Vectorcall(n.client.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.client_keywords.ptr()));
}

// The class a service builds its collaborators from, resolved on first use.
inline py::handle client_helper_class() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result(
            [] { return py::module_::import("vexa_core.authentication.client.helper.helper").attr("ClientHelper"); })
        .get_stored();
}

// `__init__` of the verification and creation services: the repository, and a
// key helper of their own.
inline void init(py::handle self, py::handle client_repository) {
    self.attr("client_repository"_id) = client_repository;
    self.attr("client_helper"_id) = call(client_helper_class());
}

// The documentation of each client service's `__init__`.
inline constexpr const char* init_doc = R"(Initialize the service.

Args:
    client_repository (BaseRepository): The client repository.
)";

}  // namespace vexa_core::authentication::client::service
