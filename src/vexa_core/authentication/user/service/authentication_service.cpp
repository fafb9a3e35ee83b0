// vexa_core.authentication.user.service.authentication_service: the log-in of a user.
#include "vexa_core/authentication/user/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::user::service::authentication_service {

using namespace binding;
using namespace steps;

namespace {

constexpr const char* refused = "Identifier or password is incorrect.";

// The Python objects the bodies use, resolved on first use.
struct Names {
    py::object unauthorized;  // UnauthorizedException
    // What a refusal before the password check verifies the presented secret
    // against: an Argon2id hash with the hasher's default costs, of a text no key
    // carries, so that such a refusal takes as long as a wrong password.
    py::object stand_in_hash;
};

const Names& names() {
    return resolve_once<Names>([] {
        return Names{py::module_::import("vexa_core.exception").attr("UnauthorizedException"),
                     py::str("$argon2id$v=19$m=65536,t=3,p=4$aR0TU6GenwzyEVtQR12Z5g$"
                             "pNqbXhT28RMSSqjfalsnW1IjrPxAbHC8PhovmSFM8jA")};
    });
}

Ref init(py::handle self, py::handle create_token_service, py::handle user_service) {
    return set_attributes(self, {{"user_service"_id, user_service}, {"create_token_service"_id, create_token_service}}) &&
                   keep_key_tools(self)
               ? py::none()
               : Ref();
}

// Whether the stored user may log in with the presented secret: it exists, has
// the given identifier, the secret matches its hash and it is active. Every "no"
// takes one verification. 1, 0, or -1 with the error set.
int accepted(py::handle hash_service, py::handle user, py::handle identifier, py::handle plain) {
    bool known = !user.is_none();
    if (known) {
        Ref stored_identifier = try_attribute(user, "identifier"_id);
        if (!stored_identifier) return -1;
        int differs = PyObject_RichCompareBool(stored_identifier.ptr(), identifier.ptr(), Py_NE);
        if (differs < 0) return -1;
        known = !differs;
    }
    if (!known)  // as long as a wrong password takes
        return try_call_method(hash_service, "verify"_id, plain, names().stand_in_hash) ? 0 : -1;
    Ref stored_hash = try_attribute(user, "secret"_id);
    if (!stored_hash) return -1;
    Ref matches = try_call_method(hash_service, "verify"_id, plain, stored_hash);
    if (!matches) return -1;
    int valid = PyObject_IsTrue(matches.ptr());
    if (valid <= 0) return valid;
    Ref is_active = try_attribute(user, "is_active"_id);
    return is_active ? PyObject_IsTrue(is_active.ptr()) : -1;
}

// The steps that refuse (the user key, the client key, the checks) set their
// error and return null: a refusal costs no C++ unwind.
py::object authenticate_user(py::handle self, py::handle api_key, py::handle identifier, py::handle secret) {
    Ref presented = try_call_member(self, "user_helper"_id, "to_user"_id, secret);
    if (!presented) return {};
    Ref user_id = try_attribute(presented, "id"_id);
    if (!user_id) return {};
    Ref user = try_call_member(self, "user_service"_id, "get_user"_id, api_key, user_id);
    if (!user) return {};
    Ref hash_service = try_attribute(self, "hash_service"_id);
    if (!hash_service) return {};
    Ref plain = try_attribute(presented, "secret"_id);
    if (!plain) return {};
    int ok = accepted(hash_service, user, identifier, plain);
    if (ok <= 0) return ok < 0 ? Ref() : try_raise(names().unauthorized, refused);
    return try_call_member(self, "create_token_service"_id, "create_token"_id, user);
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
    import_key_tools(m);
    m.from_import("vexa_core.exception", "UnauthorizedException");
    names();  // what the bodies use, resolved while the module loads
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
