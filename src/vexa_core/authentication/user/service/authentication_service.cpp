// vexa_core.authentication.user.service.authentication_service: the log-in of a user.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::user::service::authentication_service {

using namespace binding;

namespace {

constexpr const char* refused = "Identifier or password is incorrect.";

// What a refusal before the password check verifies the presented secret
// against: an Argon2id hash with the hasher's default costs, of a text no key
// carries, so that such a refusal takes as long as a wrong password.
constexpr const char* stand_in_hash =
    "$argon2id$v=19$m=65536,t=3,p=4$aR0TU6GenwzyEVtQR12Z5g$pNqbXhT28RMSSqjfalsnW1IjrPxAbHC8PhovmSFM8jA";

void init(Scope scope, py::handle self, py::handle create_token_service, py::handle user_service) {
    self.attr("user_service"_id) = user_service;
    self.attr("create_token_service"_id) = create_token_service;
    self.attr("user_helper"_id) = call(scope.global("UserHelper"_id));
    self.attr("hash_service"_id) = call(scope.global("AuthenticationDbSettings"_id)).attr("password_hash_service"_id);
}

// The steps that refuse (the user key, the client key, the checks) set their
// error and return null: a refusal costs no C++ unwind.
py::object authenticate_user(Scope scope, py::handle self, py::handle api_key, py::handle identifier, py::handle secret) {
    py::object presented = try_call_method(self.attr("user_helper"_id), "to_user"_id, secret);
    if (!presented) return {};
    py::object user_id = presented.attr("id"_id);
    py::object user = try_call_method(self.attr("user_service"_id), "get_user"_id, api_key, user_id);
    if (!user) return {};
    py::object hash_service = self.attr("hash_service"_id);
    py::object plain = presented.attr("secret"_id);
    bool known = !user.is_none();
    if (known) {
        py::object stored_identifier = user.attr("identifier"_id);
        int differs = PyObject_RichCompareBool(stored_identifier.ptr(), identifier.ptr(), Py_NE);
        if (differs < 0) return {};
        known = !differs;
    }
    if (!known) {  // as long as a wrong password takes
        call_method(hash_service, "verify"_id, plain, py::str(stand_in_hash));
        return fail(scope.global("UnauthorizedException"_id), refused);
    }
    py::object stored_hash = user.attr("secret"_id);
    if (!truthy(call_method(hash_service, "verify"_id, plain, stored_hash)) || !truthy(user.attr("is_active"_id)))
        return fail(scope.global("UnauthorizedException"_id), refused);
    return call_method(self.attr("create_token_service"_id), "create_token"_id, user);
}

constexpr const char* init_doc = R"(Initialize the service.

Args:
    create_token_service: Issues the access token of a successful log-in.
    user_service: Looks the user up under the client of the API key.
)";

constexpr const char* authenticate_doc = R"(Authenticate user.

The user key is parsed first; then the client's API key is verified and the
user it names is loaded under that client. The user must exist, be active,
have exactly the given identifier, and the key's secret must match the stored
Argon2id hash. Every refusal takes the time of one Argon2id verification.

Args:
    api_key: The client's API key.
    identifier: The user's identifier.
    secret: The user key handed out when the user was created.

Returns:
    A new access token (token type "Bearer").

Raises:
    UnauthorizedException: If the user key cannot be parsed, or with
        "Identifier or password is incorrect." for an unknown or inactive user,
        another identifier or a wrong secret.
    InvalidClientException: If the API key is invalid.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Authenticate user service.");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.user.helper.helper", "UserHelper");
    m.from_import("vexa_core.exception", "UnauthorizedException");
    const Ann create_token_service =
        Ann::object("vexa_core.authentication.token.service.create_token_service", "CreateTokenService");
    const Ann get_user_service = Ann::object("vexa_core.authentication.user.service.get_user_service", "GetUserService");
    const Ann token_complete = Ann::object("vexa_core.authentication.token.repository.models", "TokenComplete");

    m.cls("AuthenticateUserService")
        .doc("Authenticate user service.")
        .method("__init__",
                {arg("self"), arg("create_token_service", create_token_service), arg("user_service", get_user_service)},
                ann::None, body(init), init_doc)
        .method("authenticate_user",
                {arg("self"), arg("api_key", ann::str), arg("identifier", ann::str), arg("secret", ann::str)},
                token_complete, body(authenticate_user), authenticate_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::service::authentication_service
