// vexa_core.authentication.token.repository.base_repository: the storage interface of access tokens.
#include "vexa_core/authentication/token/repository/base_repository.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::repository::base_repository {

using namespace binding;

namespace {

py::object unimplemented(py::handle, py::handle) { return py::none(); }
py::object unimplemented3(py::handle, py::handle, py::handle, py::handle) { return py::none(); }

constexpr const char* create_token_doc = R"(Create token.

The stored token always starts unrevoked.

Args:
    token: The token to store.

Raises:
    ValueError: If the token already exists or a constraint is violated.
    DatabaseConnectionException: If an error occurs while creating the token.
)";

constexpr const char* update_token_doc = R"(Update token's data in the database.

Moves the expiry of a token that is not revoked: a revocation is final, so a
revoked token is left as it is.

Args:
    token: The token's ids and its new ``expires_at``.

Returns:
    True when the token was updated, False otherwise (no such token, or revoked).

Raises:
    ValueError: If a constraint is violated or the data is invalid.
    DatabaseConnectionException: If an error occurs while updating the token.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Base token repository.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.token.repository.models", "Token");
    const Ann UUID = Ann::object("uuid", "UUID");
    const Ann Token = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    m.cls("BaseRepository")
        .base(m.object().attr("ABC"))
        .doc("Base repository interface.")
        .abstractmethod("get_token", {arg("self"), arg("client_id", UUID), arg("user_id", UUID), arg("token_id", UUID)},
                        ann::Optional(Token), body(unimplemented3), get_token_doc)
        .abstractmethod("create_token", {arg("self"), arg("token", Token)}, ann::None, body(unimplemented), create_token_doc)
        .abstractmethod("revoke_token", {arg("self"), arg("client_id", UUID), arg("user_id", UUID), arg("token_id", UUID)},
                        ann::bool_, body(unimplemented3), revoke_token_doc)
        .abstractmethod("update_token", {arg("self"), arg("token", Token)}, ann::bool_, body(unimplemented), update_token_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::repository::base_repository
