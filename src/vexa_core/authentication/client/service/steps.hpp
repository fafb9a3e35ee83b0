// What the client services share: calls that report failure the C API's way (a
// null object with the Python error set, never a C++ unwind, since a refused key
// is an everyday answer), the public view of a stored client, and the
// documentation of their one constructor.
//
// Defined in steps.cpp, support code of this package (it has no `exec`).
#pragma once

#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::client::service::steps {

namespace py = pybind11;
using binding::Ref;

// The Python objects the steps and the services use, resolved on first use.
struct Names {
    py::object client;            // Client
    py::object client_basic;      // ClientBasic
    py::object invalid_client;    // InvalidClientException
    py::object client_keywords;   // the fields of Client, in order
    py::object basic_keywords;    // ("id", "name", "secret", "can_get_integrations")
    py::object not_found;         // "Client not found."
    py::object invalid_key;       // "Invalid API Key."
};

const Names& names();

// Client(id=..., name=..., api_key=helper.build_api_key(model), is_active=...,
// created_at=..., can_get_integrations=...), every field but the key from `model`.
Ref public_client(py::handle helper, py::handle model);

// `self.client_helper = ClientHelper()`: a client service's key helper of its own.
bool keep_client_helper(py::handle self);

// Declares a client service's `__init__` on `cls`, binds the classes it names in
// the service's module `m`, and resolves what the steps use while the module
// loads. The shared constructor keeps the repository and a key helper of the
// service's own; a service may give its own `constructor` body instead.
binding::Class& with_init(binding::Module& m, binding::Class& cls);
binding::Class& with_init(binding::Module& m, binding::Class& cls, binding::Body constructor);

}  // namespace vexa_core::authentication::client::service::steps
