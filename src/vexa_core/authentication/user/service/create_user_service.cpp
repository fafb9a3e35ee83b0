// vexa_core.authentication.user.service.create_user_service: creating a user under an API client.
#include "vexa_core/authentication/repository_framework/argument_types.hpp"
#include "vexa_core/authentication/user/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::user::service::create_user_service {

using namespace binding;
using namespace steps;

namespace {

// The Python objects the bodies use, resolved on first use.
struct Names {
    // The model class that `create_user` builds and hands to the repository.
    py::object user_model;   // UserModel
    py::object user_exists;  // UserAlreadyExistsException
    py::object ellipsis;     // "..."
};

// Resolved once and then shared by every call. `exec` calls this while the module loads, so an
// import failure surfaces at import time, not at the first `create_user`.
const Names& names() {
    return resolve_once<Names>([] {
        return Names{py::module_::import("vexa_core.authentication.user.repository.models").attr("UserModel"),
                     py::module_::import("vexa_core.exception").attr("UserAlreadyExistsException"), py::str("...")};
    });
}

// Stores both collaborators, then `keep_key_tools` adds `user_helper` and `hash_service`. It
// returns None on success and a null `Ref` with the Python error set as soon as any step fails.
Ref init(py::handle self, py::handle user_repository, py::handle client_aware_service) {
    return set_attributes(self, {{"client_aware_service"_id, client_aware_service}, {"user_repository"_id, user_repository}}) &&
                   keep_key_tools(self)
               ? py::none()
               : Ref();
}

// The key prefix, "..." and the last characters of the plain secret.
Ref secret_preview(py::handle self, py::handle secret) {
    // Read through `self`, so an instance or a subclass can override the class default of 8 set in
    // `exec`.
    Ref length = try_attribute(self, "USER_SECRET_PREVIEW_LENGTH"_id);
    if (!length) return {};
    // The slice is `secret[-length:]`. With length 8 and a 40-character secret it keeps the last 8
    // characters. A secret shorter than 8 is kept whole, and so is any secret when the length is
    // 0, since -0 is 0.
    Ref start = steal(PyNumber_Negative(length.ptr()));
    if (!start) return {};
    Ref tail = steal(PySlice_New(start.ptr(), nullptr, nullptr));
    if (!tail) return {};
    Ref ending = steal(PyObject_GetItem(secret.ptr(), tail.ptr()));
    if (!ending) return {};
    Ref prefix = try_attribute(user_helper_class(), "SECRET_PREFIX"_id);
    if (!prefix) return {};
    // The prefix joined with "..." and the tail, as in prefix + "..." + "abcdefgh".
    Ref preview = steal(PyNumber_Add(prefix.ptr(), names().ellipsis.ptr()));
    if (!preview) return {};
    return steal(PyNumber_Add(preview.ptr(), ending.ptr()));
}

// A refused key, an existing user and a refused store are set as the error and
// returned as null, without a C++ unwind.
py::object create_user(Scope scope, py::handle self, py::handle api_key, py::handle identifier) {
    // The identifier's type is checked before any collaborator is called, so a non-text identifier
    // touches no repository.
    if (!argument_types::check({"CreateUserService.create_user", "identifier"}, argument_types::Kind::text,
                               identifier))
        return {};
    const Names& n = names();
    // A refused API key stops here with the client service's error set.
    Ref client_id = try_call_member(self, "client_aware_service"_id, "get_client_id_by_api_key"_id, api_key);
    if (!client_id) return {};
    Ref user_repository = try_attribute(self, "user_repository"_id);
    if (!user_repository) return {};
    // The lookup is scoped by client id, so the same identifier under another client is no
    // conflict.
    Ref existing = try_call_method(user_repository, "get_user_by_identifier"_id, client_id, identifier);
    if (!existing) return {};
    // Any result other than None counts as an existing user. `try_raise` sets the exception and
    // its null result is returned.
    if (!existing.is_none()) return try_raise(n.user_exists, "User already exists.");
    Ref user_helper = try_attribute(self, "user_helper"_id);
    if (!user_helper) return {};
    // Generated once. The same plain secret feeds the preview, the hash and, later, the user key.
    Ref secret = try_call_method(user_helper, "generate_secret"_id);
    if (!secret) return {};
    Ref preview = secret_preview(self, secret);
    if (!preview) return {};
    // The module's `uuid` is read at call time: a host may replace it (to create
    // known ids in its tests).
    Ref uuid = scope.try_global("uuid"_id);
    // A null `uuid` global skips the call, and the null result is returned below.
    Ref user_id = uuid ? try_call_method(uuid, "uuid4"_id) : Ref();
    if (!user_id) return {};
    // `hash_service` is set in `__init__` by `keep_key_tools`; only this hash goes into the
    // model's `secret`.
    Ref hashed = try_call_member(self, "hash_service"_id, "hash"_id, secret);
    if (!hashed) return {};
    Ref user = try_call(n.user_model, kw<"id">(user_id), kw<"identifier">(identifier), kw<"secret">(hashed),
                        kw<"secret_preview">(preview), kw<"is_active">(Py_True), kw<"client_id">(client_id));
    if (!user) return {};
    // The repository receives the model while its `secret` still holds the hash. The plain secret
    // is written onto `user` only after this call returns.
    Ref created = try_call_method(user_repository, "create_user"_id, user);
    if (!created || !set_attributes(user, {{"secret"_id, secret}})) return {};
    // `build_api_key` receives the model after its `secret` was set back to the plain secret.
    Ref user_key = try_call_method(user_helper, "build_api_key"_id, user);
    // The key is written onto the object the repository returned, which is what the caller gets.
    if (!user_key || !set_attributes(created, {{"secret"_id, user_key}})) return {};
    return created;
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    user_repository: Where users are stored.
    client_aware_service: Verifies the client's API key.
)";

constexpr const char* create_doc = R"(Create user.

Only an Argon2id hash of the new user's secret is stored. The user key, which
carries the user's id, identifier and secret, is in the result's ``secret`` and
nowhere else: hand it to the user, it cannot be recovered.

Args:
    api_key: The client's API key.
    identifier: The new user's identifier, unique within the client.

Returns:
    The stored user, with the user key in ``secret``.

Raises:
    InvalidClientException: If the API key is invalid.
    UserAlreadyExistsException: If the client already has a user with this identifier.
    ValueError: If the store refuses the new user.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Module for Create User service.");
    argument_types::resolve();
    // Binds `uuid` in the module's globals, where `create_user` reads it at each call.
    m.import("uuid");
    import_key_tools(m);
    m.from_import("vexa_core.authentication.user.repository.models", "UserModel");
    m.from_import("vexa_core.exception", "UserAlreadyExistsException");
    // Runs after the imports above, so a missing model or exception class fails the module's
    // import.
    names();  // what the bodies use, resolved while the module loads
    const Ann repository = Ann::object("vexa_core.authentication.user.repository.base_repository", "BaseRepository");
    const Ann client_aware =
        Ann::object("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService");

    m.cls("CreateUserService")
        .doc("Create user service.")
        .class_attribute("USER_SECRET_PREVIEW_LENGTH", py::int_(8))
        .method("__init__",
                {arg("self"), arg("user_repository", repository), arg("client_aware_service", client_aware)},
                ann::None, body(init), init_doc)
        .method("create_user", {arg("self"), arg("api_key", ann::str), arg("identifier", ann::str)},
                Ann::object("vexa_core.authentication.user.repository.models", "UserModel"), body(create_user),
                create_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::service::create_user_service
