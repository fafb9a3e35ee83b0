// vexa_core.authentication.user.service.get_user_service: looking users up under a client.
#include "vexa_core/authentication/repository_framework/argument_types.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::user::service::get_user_service {

using namespace binding;
using argument_types::Kind;

namespace {

// The Python objects the bodies use, resolved on first use.
struct Names {
    // The credential-free integration model that `basic_integration` builds.
    py::object integration_basic;  // ThirdPartyIntegrationAuthBasic
    // The combined user-and-integrations model that `get_user_complete` returns.
    py::object user_complete;      // UserComplete
};

const Names& names() {
    return resolve_once<Names>([] {
        return Names{
            py::module_::import("vexa_core.authentication.plugin.repository.models").attr("ThirdPartyIntegrationAuthBasic"),
            py::module_::import("vexa_core.authentication.user.repository.models").attr("UserComplete")};
    });
}

// Keeps three collaborators. Unlike the create service, this one keeps no key helper or hasher.
Ref init(py::handle self, py::handle user_repository, py::handle client_aware_service,
         py::handle third_party_integration_service) {
    return set_attributes(self, {{"client_aware_service"_id, client_aware_service},
                                 {"user_repository"_id, user_repository},
                                 {"third_party_integration_service"_id, third_party_integration_service}})
               ? py::none()
               : Ref();
}

// The id of the client a client API key names; a refused key is set as the error
// and returned as null, without a C++ unwind.
Ref client_id_of(py::handle self, py::handle api_key) {
    // Fetches the whole client and reads its `id`. A null client skips the attribute read and
    // passes the error on.
    Ref client = try_call_member(self, "client_aware_service"_id, "get_client_by_api_key"_id, api_key);
    return client ? try_attribute(client, "id"_id) : Ref();
}

// The id is checked here, and again inside `get_user_by_client_id`.
py::object get_user(py::handle self, py::handle api_key, py::handle user_id) {
    if (!argument_types::check({"GetUserService.get_user", "user_id"}, Kind::id, user_id)) return {};
    Ref client_id = client_id_of(self, api_key);
    // The lookup goes through `self`'s method by name, so a subclass override of
    // `get_user_by_client_id` also serves `get_user`.
    return client_id ? try_call_method(self, "get_user_by_client_id"_id, client_id, user_id) : Ref();
}

// Both ids are type-checked, but no API key is involved; the client id is taken as given.
py::object get_user_by_client_id(py::handle self, py::handle client_id, py::handle user_id) {
    if (!argument_types::check("GetUserService.get_user_by_client_id",
                               {{"client_id", Kind::id, client_id}, {"user_id", Kind::id, user_id}}))
        return {};
    // The repository's answer, a user or None, is returned unchanged.
    return try_call_member(self, "user_repository"_id, "get_user"_id, client_id, user_id);
}

py::object get_user_by_identifier(py::handle self, py::handle api_key, py::handle identifier) {
    if (!argument_types::check({"GetUserService.get_user_by_identifier", "identifier"}, Kind::text, identifier))
        return {};
    // A null client id skips the repository call, and the key's error is returned.
    Ref client_id = client_id_of(self, api_key);
    return client_id ? try_call_member(self, "user_repository"_id, "get_user_by_identifier"_id, client_id, identifier)
                     : Ref();
}

// The credential-free view of an integration record: its six basic fields, never
// its credentials, whatever kind of record it is.
Ref basic_integration(py::handle record) {
    // If any of the six attributes is missing, the whole conversion fails with the attribute error
    // set.
    Ref id, client_id, user_id, connector, user_identifier, selected;
    if (!attributes(record, {{&id, "id"_id},
                             {&client_id, "client_id"_id},
                             {&user_id, "user_id"_id},
                             {&connector, "connector"_id},
                             {&user_identifier, "user_identifier"_id},
                             {&selected, "selected"_id}}))
        return {};
    // A new model is built from only these six values, so no other field of the record, such as
    // its credentials, is carried over.
    return try_call(names().integration_basic, kw<"id">(id), kw<"client_id">(client_id), kw<"user_id">(user_id),
                    kw<"connector">(connector), kw<"user_identifier">(user_identifier), kw<"selected">(selected));
}

py::object get_user_complete(py::handle self, py::handle api_key, py::handle user_id) {
    if (!argument_types::check({"GetUserService.get_user_complete", "user_id"}, Kind::id, user_id)) return {};
    // Only the client id is fetched here, through `get_client_id_by_api_key`, not the whole
    // client.
    Ref client_id = try_call_member(self, "client_aware_service"_id, "get_client_id_by_api_key"_id, api_key);
    if (!client_id) return {};
    Ref user = try_call_method(self, "get_user_by_client_id"_id, client_id, user_id);
    // An error (null) or a missing user (None) is returned as it is, before any integration is
    // fetched.
    if (!user || user.is_none()) return user;
    Ref records =
        try_call_member(self, "third_party_integration_service"_id, "get_integrations"_id, client_id, user_id);
    if (!records) return {};
    Ref integrations = steal(PyList_New(0));
    if (!integrations) return {};
    // The callback returns 1 to continue and -1 to stop. The -1 comes with the error already set,
    // by either the conversion or the append.
    if (try_for_each(records.ptr(), [&](PyObject* record) {
            Ref basic = basic_integration(record);
            return basic && PyList_Append(integrations.ptr(), basic.ptr()) == 0 ? 1 : -1;
        }) < 0)
        return {};
    // The user's `secret` is not read: the complete view carries only `secret_preview`.
    Ref id, secret_preview, identifier, is_active;
    if (!attributes(user, {{&id, "id"_id},
                           {&secret_preview, "secret_preview"_id},
                           {&identifier, "identifier"_id},
                           {&is_active, "is_active"_id}}))
        return {};
    // `client_id` comes from the key lookup, not from the user object.
    return try_call(names().user_complete, kw<"id">(id), kw<"client_id">(client_id),
                    kw<"secret_preview">(secret_preview), kw<"identifier">(identifier), kw<"is_active">(is_active),
                    kw<"integrations">(integrations));
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    user_repository: Where users are stored.
    client_aware_service: Verifies the client's API key.
    third_party_integration_service: Lists a user's integrations for the complete view.
)";

constexpr const char* get_user_doc = R"(Get user.

Args:
    api_key: The client's API key.
    user_id: The user's id.

Returns:
    The user (``secret`` holds the stored hash), or None when the client has no such user.

Raises:
    InvalidClientException: If the API key is invalid.
)";

constexpr const char* by_client_id_doc = R"(Get user by client ID.

The caller vouches for the client id: no key is checked.

Args:
    client_id: The client's id.
    user_id: The user's id.

Returns:
    The user, or None when the client has no such user.
)";

constexpr const char* by_identifier_doc = R"(Get user by identifier.

Args:
    api_key: The client's API key.
    identifier: The user's identifier, compared exactly.

Returns:
    The user, or None when the client has no such user.

Raises:
    InvalidClientException: If the API key is invalid.
)";

constexpr const char* complete_doc = R"(Get user complete.

The user with its third-party integrations, each in its credential-free form.

Args:
    api_key: The client's API key.
    user_id: The user's id.

Returns:
    The complete user, or None when the client has no such user.

Raises:
    InvalidClientException: If the API key is invalid.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Get user service.");
    argument_types::resolve();
    m.import("uuid");
    m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuthBasic");
    m.from_import("vexa_core.authentication.user.repository.models", {"UserComplete", "UserModel"});
    // Resolved after the imports above, so a missing model fails the module's import instead of
    // the first `get_user_complete`.
    names();  // what the bodies use, resolved while the module loads
    const Ann repository = Ann::object("vexa_core.authentication.user.repository.base_repository", "BaseRepository");
    const Ann client_aware =
        Ann::object("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService");
    const Ann integration_service = Ann::object("vexa_core.authentication.plugin.service.third_party_integration_service",
                                                "ThirdPartyIntegrationService");
    const Ann user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");

    // Each method's annotation stays an `Ann` until something resolves it, so building the class
    // imports none of the annotated modules.
    m.cls("GetUserService")
        .doc("Get user service.")
        .method("__init__",
                {arg("self"), arg("user_repository", repository), arg("client_aware_service", client_aware),
                 arg("third_party_integration_service", integration_service)},
                ann::None, body(init), init_doc)
        .method("get_user", {arg("self"), arg("api_key", ann::str), arg("user_id", ann::UUID)}, user_model, body(get_user),
                get_user_doc)
        .method("get_user_by_client_id", {arg("self"), arg("client_id", ann::UUID), arg("user_id", ann::UUID)}, user_model,
                body(get_user_by_client_id), by_client_id_doc)
        .method("get_user_by_identifier", {arg("self"), arg("api_key", ann::str), arg("identifier", ann::str)},
                user_model, body(get_user_by_identifier), by_identifier_doc)
        .method("get_user_complete", {arg("self"), arg("api_key", ann::str), arg("user_id", ann::UUID)},
                Ann::object("vexa_core.authentication.user.repository.models", "UserComplete"),
                body(get_user_complete), complete_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::service::get_user_service
