// vexa_core.authentication.user.service.create_user_service: creating a user under an API client.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::user::service::create_user_service {

using namespace binding;

namespace {

void init(Scope scope, py::handle self, py::handle user_repository, py::handle client_aware_service) {
    self.attr("client_aware_service"_id) = client_aware_service;
    self.attr("user_repository"_id) = user_repository;
    self.attr("user_helper"_id) = call(scope.global("UserHelper"_id));
    self.attr("hash_service"_id) = call(scope.global("AuthenticationDbSettings"_id)).attr("password_hash_service"_id);
}

// The key prefix, "..." and the last characters of the plain secret.
py::object secret_preview(const Scope& scope, py::handle self, py::handle secret) {
    py::object length = self.attr("USER_SECRET_PREVIEW_LENGTH"_id);
    py::object start = py::reinterpret_steal<py::object>(PyNumber_Negative(length.ptr()));
    if (!start) throw py::error_already_set();
    py::object tail = py::reinterpret_steal<py::object>(PySlice_New(start.ptr(), nullptr, nullptr));
    if (!tail) throw py::error_already_set();
    py::object ending = py::reinterpret_steal<py::object>(PyObject_GetItem(secret.ptr(), tail.ptr()));
    if (!ending) throw py::error_already_set();
    py::object prefix = scope.global("UserHelper"_id).attr("SECRET_PREFIX"_id);
    py::object preview = py::reinterpret_steal<py::object>(PyNumber_Add(prefix.ptr(), py::str("...").ptr()));
    if (!preview) throw py::error_already_set();
    preview = py::reinterpret_steal<py::object>(PyNumber_Add(preview.ptr(), ending.ptr()));
    if (!preview) throw py::error_already_set();
    return preview;
}

py::object create_user(Scope scope, py::handle self, py::handle api_key, py::handle identifier) {
    py::object client_id =
        try_call_method(self.attr("client_aware_service"_id), "get_client_id_by_api_key"_id, api_key);
    if (!client_id) return {};  // a refused key: no C++ unwind
    py::object user_repository = self.attr("user_repository"_id);
    py::object existing = try_call_method(user_repository, "get_user_by_identifier"_id, client_id, identifier);
    if (!existing) return {};
    if (!existing.is_none()) {
        PyErr_SetObject(scope.global("UserAlreadyExistsException"_id).ptr(), py::str("User already exists.").ptr());
        return {};
    }
    py::object user_helper = self.attr("user_helper"_id);
    py::object secret = call_method(user_helper, "generate_secret"_id);
    py::object preview = secret_preview(scope, self, secret);
    py::object user_id = call(scope.global("uuid"_id).attr("uuid4"_id));
    py::object hashed = call_method(self.attr("hash_service"_id), "hash"_id, secret);
    py::object user = call(scope.global("UserModel"_id), kw<"id">(user_id), kw<"identifier">(identifier),
                           kw<"secret">(hashed), kw<"secret_preview">(preview), kw<"is_active">(Py_True),
                           kw<"client_id">(client_id));
    py::object created = try_call_method(user_repository, "create_user"_id, user);
    if (!created) return {};
    user.attr("secret"_id) = secret;
    created.attr("secret"_id) = call_method(user_helper, "build_api_key"_id, user);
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
    m.import("uuid");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.user.helper.helper", "UserHelper");
    m.from_import("vexa_core.authentication.user.repository.models", "UserModel");
    m.from_import("vexa_core.exception", "UserAlreadyExistsException");
    const Ann repository = Ann::object("vexa_core.authentication.user.repository.base_repository", "BaseRepository");
    const Ann client_aware =
        Ann::object("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService");

    m.cls("CreateUserService")
        .doc("Create user service.")
        .attr("USER_SECRET_PREVIEW_LENGTH", py::int_(8))
        .method("__init__",
                {arg("self"), arg("user_repository", repository), arg("client_aware_service", client_aware)},
                ann::None, body(init), init_doc)
        .method("create_user", {arg("self"), arg("api_key", ann::str), arg("identifier", ann::str)},
                Ann::object("vexa_core.authentication.user.repository.models", "UserModel"), body(create_user),
                create_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::service::create_user_service
