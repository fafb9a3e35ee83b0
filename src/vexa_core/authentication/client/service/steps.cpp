// The client services' shared steps (see steps.hpp): support code of the package.
#include "vexa_core/authentication/client/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::client::service::steps {

using namespace binding;

namespace {

// The class a service builds its collaborators from, resolved on first use.
py::handle client_helper_class() { return imported<"vexa_core.authentication.client.helper.helper", "ClientHelper">(); }

// `__init__` of the client services: the repository, and a key helper of their own.
Ref init(py::handle self, py::handle client_repository) {
    // Returns None on success. If keep_client_helper fails, the repository attribute stays set.
    return set_attributes(self, {{"client_repository"_id, client_repository}}) && keep_client_helper(self) ? py::none()
                                                                                                        : Ref();
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    client_repository (BaseRepository): The client repository.
)";

}  // namespace

const Names& names() {
    // Imports and builds the objects once; later calls return the same Names. The two keyword
    // tuples must match, position by position, the value arrays in public_client and
    // create_client.
    return resolve_once<Names>([] {
        py::module_ models = py::module_::import("vexa_core.authentication.client.repository.models");
        return Names{models.attr("Client"), models.attr("ClientBasic"),
                     py::module_::import("vexa_core.exception").attr("InvalidClientException"),
                     py::make_tuple("id", "name", "api_key", "is_active", "created_at", "can_get_integrations"),
                     py::make_tuple("id", "name", "secret", "can_get_integrations"), py::str("Client not found."),
                     py::str("Invalid API Key.")};
    });
}

Ref public_client(py::handle helper, py::handle model) {
    Ref id, name, api_key, is_active, created_at, can_get_integrations;
    // Stops at the first failed attribute read or key build and returns null with that error set.
    if (!attributes(model, {{&id, "id"_id}, {&name, "name"_id}}) ||
        !(api_key = try_call_method(helper, "build_api_key"_id, model)) ||
        !attributes(model, {{&is_active, "is_active"_id},
                            {&created_at, "created_at"_id},
                            {&can_get_integrations, "can_get_integrations"_id}}))
        return {};
    const Names& n = names();
    // Slot 0 stays null for PY_VECTORCALL_ARGUMENTS_OFFSET. The six values follow client_keywords:
    // id, name, api_key, is_active, created_at, can_get_integrations.
    PyObject* values[] = {nullptr,         id.ptr(),         name.ptr(), api_key.ptr(), is_active.ptr(),
                          created_at.ptr(), can_get_integrations.ptr()};
    return steal(PyObject_Vectorcall(n.client.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.client_keywords.ptr()));
}

bool keep_client_helper(py::handle self) {
    // A new ClientHelper for each service instance, built with no arguments.
    Ref helper = try_call(client_helper_class());
    return helper && set_attributes(self, {{"client_helper"_id, helper}});
}

// Runs during module exec: names() and client_helper_class() are resolved here, so an import
// failure surfaces when the module loads rather than on the first call.
Class& with_init(Module& m, Class& cls, Body constructor) {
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

// The default constructor, using the shared init body.
Class& with_init(Module& m, Class& cls) { return with_init(m, cls, body(init)); }

}  // namespace vexa_core::authentication::client::service::steps
