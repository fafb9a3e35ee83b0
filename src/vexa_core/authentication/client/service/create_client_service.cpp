// vexa_core.authentication.client.service.create_client_service: new API clients.
#include "vexa_core/authentication/client/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::client::service::create_client_service {

using namespace binding;
using namespace steps;

namespace {

// Builds a ClientBasic from a fresh id, the given name and a helper-generated secret. It stores
// the record through the repository and returns the public Client with its API key. Each failing
// step returns null with its error set.
py::object create_client(Scope scope, py::handle self, py::handle client_name, py::handle can_get_integrations) {
    // The module's `uuid4` is read at call time: a host may replace it (to create
    // known ids in its tests).
    Ref uuid4 = scope.try_global("uuid4"_id);
    // If the uuid4 global is missing, uuid4 is null with the lookup error set, and that null
    // passes through as client_id.
    Ref client_id = uuid4 ? steal(PyObject_CallNoArgs(uuid4.ptr())) : uuid4;
    if (!client_id) return {};
    Ref helper = try_attribute(self, "client_helper"_id);
    if (!helper) return {};
    Ref secret = try_call_method(helper, "generate_secret"_id);
    if (!secret) return {};
    const Names& n = names();
    // Slot 0 stays null for PY_VECTORCALL_ARGUMENTS_OFFSET. The four values pair by position with
    // basic_keywords (id, name, secret, can_get_integrations), so all four go as keywords.
    PyObject* values[] = {nullptr, client_id.ptr(), client_name.ptr(), secret.ptr(), can_get_integrations.ptr()};
    Ref client = steal(
        PyObject_Vectorcall(n.client_basic.ptr(), values + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, n.basic_keywords.ptr()));
    if (!client) return {};
    Ref created = try_call_member(self, "client_repository"_id, "create_client"_id, client);
    if (!created) return {};
    // Built from the record the repository returns, so stored values such as is_active and
    // created_at appear in the result.
    return public_client(helper, created);
}

constexpr const char* create_doc = R"(Create a new API client.

Args:
    client_name (str): The client's name.
    can_get_integrations (bool): Whether the client can get integrations. Defaults to False.

Returns:
    Client: The created client, with its API key.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Create-client service.");
    // Must be bound here because create_client looks uuid4 up as a module global on each call.
    m.from_import("uuid", "uuid4");
    m.from_import("vexa_core.authentication.client.repository.models", {"Client", "ClientBasic"});

    with_init(m, m.cls("CreateClientService").doc("Issues new API clients."))
        .method("create_client",
                {arg("self"), arg("client_name", ann::str), arg("can_get_integrations", ann::bool_, py::bool_(false))},
                Ann::object("vexa_core.authentication.client.repository.models", "Client"), body(create_client),
                create_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::service::create_client_service
