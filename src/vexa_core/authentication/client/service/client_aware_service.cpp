// vexa_core.authentication.client.service.client_aware_service: a client API key
// resolved to its client, and the host's client management.
#include "vexa_core/authentication/client/service/steps.hpp"
#include "vexa_core/authentication/repository_framework/argument_types.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::client::service::client_aware_service {

using namespace binding;
using namespace steps;

namespace {

// The module's `VerifyClientService` is read at call time: a host may replace it
// with a verifier of its own.
Ref init(Scope scope, py::handle self, py::handle client_repository) {
    // The repository is stored first: the verifier is built from the same repository, and the
    // helper is created last.
    if (!set_attributes(self, {{"client_repository"_id, client_repository}})) return {};
    Ref verifier_class = scope.try_global("VerifyClientService"_id);
    // If the global is missing, verifier stays null with the lookup error set, and init returns
    // null.
    Ref verifier = verifier_class ? try_call(verifier_class, client_repository) : Ref();
    // On failure, attributes already set on self stay set.
    if (!verifier || !set_attributes(self, {{"verify_client_service"_id, verifier}}) || !keep_client_helper(self))
        return {};
    return py::none();
}

// The active client with this id, or InvalidClientException "Client not found.".
Ref stored_client(py::handle self, py::handle client_id) {
    // Goes through self.client_repository at call time. A None result becomes
    // InvalidClientException with the message Client not found., while an error passes through
    // unchanged.
    Ref client = try_call_member(self, "client_repository"_id, "get_client_by_id"_id, client_id);
    if (client && client.is_none()) return try_raise(names().invalid_client, names().not_found);
    return client;
}

py::object get_client_id_by_api_key(py::handle self, py::handle api_key) {
    // verify_api_key raises on a refused key. Only its failure matters here; its return value is
    // dropped.
    if (!try_call_member(self, "verify_client_service"_id, "verify_api_key"_id, api_key)) return {};
    // The helper parses the already verified key to get the client it names, whose id is returned.
    Ref client = try_call_member(self, "client_helper"_id, "to_client"_id, api_key);
    if (!client) return {};
    return try_attribute(client, "id"_id);
}

py::object get_client_by_api_key(py::handle self, py::handle api_key) {
    // Called as a method, so an override of get_client_id_by_api_key on a subclass is used.
    Ref client_id = try_call_method(self, "get_client_id_by_api_key"_id, api_key);
    if (!client_id) return {};
    return stored_client(self, client_id);
}

py::object get_client_by_id(py::handle self, py::handle client_id) {
    // Only the id's type is checked here; stored_client then refuses a missing client as the
    // repository reports it.
    if (!argument_types::check({"ClientAwareService.get_client_by_id", "client_id"}, argument_types::Kind::id,
                               client_id))
        return {};
    return stored_client(self, client_id);
}

py::object get_client_list(py::handle self) {
    // Each record from the repository is rebuilt as a public Client carrying its API key.
    Ref clients = try_call_member(self, "client_repository"_id, "get_client_list"_id);
    if (!clients) return {};
    Ref helper = try_attribute(self, "client_helper"_id);
    if (!helper) return {};
    Ref iterator = steal(PyObject_GetIter(clients.ptr()));
    if (!iterator) return {};
    Ref result = steal(PyList_New(0));
    if (!result) return {};
    // PyIter_Next returns null both at the end and on error; the PyErr_Occurred check after the
    // loop tells them apart.
    while (Ref model = steal(PyIter_Next(iterator.ptr()))) {
        Ref client = public_client(helper, model);
        if (!client || PyList_Append(result.ptr(), client.ptr()) < 0) return {};
    }
    if (PyErr_Occurred()) return {};
    return result;
}

// `name != client.name and name is not None and name.strip()`: the name kept as
// given, blanks included; a blank name leaves the stored one.
int renames(py::handle client, py::handle name) {
    // Returns 1 to rename, 0 to keep, or -1 with the error set. For example, name "  " against
    // stored "old" differs, but strips to "", so it returns 0 and keeps "old". Name " new "
    // returns 1 and is stored as " new ".
    if (name.is_none()) return 0;
    Ref current = try_attribute(client, "name"_id);
    if (!current) return -1;
    // Equality is checked first, so an unchanged name never calls strip.
    int differs = PyObject_RichCompareBool(name.ptr(), current.ptr(), Py_NE);
    if (differs <= 0) return differs;
    Ref stripped = try_call_method(name, "strip"_id);
    if (!stripped) return -1;
    return PyObject_IsTrue(stripped.ptr());
}

py::object update_client(py::handle self, py::handle x_api_key, py::handle name, py::handle can_get_integrations) {
    // Types are checked before the key is resolved, so a bad argument fails without a repository
    // call.
    if (!argument_types::check("ClientAwareService.update_client",
                               {{"name", argument_types::Kind::text, name},
                                {"can_get_integrations", argument_types::Kind::flag, can_get_integrations}}))
        return {};
    Ref client = try_call_method(self, "get_client_by_api_key"_id, x_api_key);
    if (!client) return {};
    int rename = renames(client, name);
    if (rename < 0) return {};
    // Changes only the in-memory record; nothing is stored until the repository's update_client
    // call below.
    if (rename && !set_attributes(client, {{"name"_id, name}})) return {};
    if (!can_get_integrations.is_none()) {
        Ref current = try_attribute(client, "can_get_integrations"_id);
        if (!current) return {};
        // Only a differing flag is set; the repository update still runs even when nothing
        // changed.
        int differs = PyObject_RichCompareBool(can_get_integrations.ptr(), current.ptr(), Py_NE);
        if (differs < 0) return {};
        if (differs && !set_attributes(client, {{"can_get_integrations"_id, can_get_integrations}}))
            return {};
    }
    // Writes the whole record back, its is_active included. The repository's return value is
    // dropped, and the result is built from the locally changed record.
    if (!try_call_member(self, "client_repository"_id, "update_client"_id, client)) return {};
    Ref helper = try_attribute(self, "client_helper"_id);
    if (!helper) return {};
    return public_client(helper, client);
}

// ---------------------------------------------------------------- documentation

constexpr const char* by_api_key_doc = R"(Get the client of a client API key.

Args:
    api_key (str): The API key.

Returns:
    ClientModel: The stored client.

Raises:
    InvalidClientException: If the key is not valid, or the client is gone.
)";

constexpr const char* id_by_api_key_doc = R"(Get the client id of a client API key.

Args:
    api_key (str): The API key.

Returns:
    UUID: The client's id.

Raises:
    InvalidClientException: If the key is not valid.
)";

constexpr const char* by_id_doc = R"(Get an active client by its id.

Args:
    client_id (UUID): The client's id.

Returns:
    ClientModel: The stored client.

Raises:
    InvalidClientException: If there is no active client with this id.
)";

constexpr const char* list_doc = R"(Get every active client, each with its API key.

Returns:
    List[Client]: The clients.
)";

constexpr const char* update_doc = R"(Update the name and the integration flag of a client.

A name that is None, blank or the current one leaves the name; a new name is
stored as given. A flag that is None leaves the flag.

Args:
    x_api_key (str): The client's API key.
    name (Optional[str]): The new name.
    can_get_integrations (Optional[bool]): The new integration flag.

Returns:
    Client: The updated client, with its API key.

Raises:
    InvalidClientException: If the key is not valid, or the client is gone.
)";

}  // namespace

// Binds VerifyClientService here because init looks it up as a module global on each call.
void exec(Module& m) {
    m.doc("Client-aware service: client API keys resolved to their clients.");
    argument_types::resolve();
    m.from_import("typing", {"List", "Optional"});
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.client.repository.models", {"Client", "ClientModel"});
    m.from_import("vexa_core.authentication.client.service.verify_client_service", "VerifyClientService");
    m.from_import("vexa_core.exception", "InvalidClientException");
    const char* models = "vexa_core.authentication.client.repository.models";
    const Ann model = Ann::object(models, "ClientModel");
    const Ann client = Ann::object(models, "Client");

    // ERROR_CLIENT_NOT_FOUND is the same string object that stored_client raises with.
    with_init(m, m.cls("ClientAwareService")
                  .doc("Resolves client API keys to their clients, and manages clients for the host.")
                  .class_attribute("ERROR_CLIENT_NOT_FOUND", ann::str, names().not_found),
              body(init))
        .method("get_client_by_api_key", {arg("self"), arg("api_key", ann::str)}, model, body(get_client_by_api_key),
                by_api_key_doc)
        .method("get_client_id_by_api_key", {arg("self"), arg("api_key", ann::str)}, ann::UUID,
                body(get_client_id_by_api_key), id_by_api_key_doc)
        .method("get_client_by_id", {arg("self"), arg("client_id", ann::UUID)}, model, body(get_client_by_id), by_id_doc)
        .method("get_client_list", {arg("self")}, ann::List(client), body(get_client_list), list_doc)
        .method("update_client",
                {arg("self"), arg("x_api_key", ann::str), arg("name", ann::Optional(ann::str)),
                 arg("can_get_integrations", ann::Optional(ann::bool_))},
                client, body(update_client), update_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::service::client_aware_service
