// vexa_core.authentication.token.repository.base_repository: the storage interface of access tokens.
#include "vexa_core/authentication/token/repository/base_repository.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::repository::base_repository {

using namespace binding;

namespace {

// Each docstring is attached by operations(), so the interface and every implementation built from
// that list carry the same text.
constexpr const char* get_token_doc = R"(Get token.

Args:
    client_id: The client the token was issued under.
    user_id: The user the token was issued to.
    token_id: The token's id (its ``jti``).

Returns:
    The token whose three ids match, or None when there is none.

Raises:
    ValueError: If a parameter has an invalid data format.
    DatabaseConnectionException: If an error occurs while getting the token.
)";

constexpr const char* create_token_doc = R"(Create token.

The stored token always starts unrevoked, whatever the record says.

Args:
    token: The token to store.

Raises:
    ValueError: If the token already exists or a constraint is violated.
    DatabaseConnectionException: If an error occurs while creating the token.
)";

constexpr const char* revoke_token_doc = R"(Revoke a token.

Args:
    client_id: The client the token was issued under.
    user_id: The user the token was issued to.
    token_id: The token's id (its ``jti``).

Returns:
    True when the token was found and revoked, False otherwise.

Raises:
    ValueError: If a parameter has an invalid data format.
    DatabaseConnectionException: If an error occurs while revoking the token.
)";

// The promise that only expires_at is written and that revoked tokens stay untouched binds each
// implementation, since the record's is_revoked is ignored.
constexpr const char* update_token_doc = R"(Update token's data in the database.

Writes the record's ``expires_at`` to the token with the same three ids, in one
statement, unless that token is revoked: a revocation is final, and the record's
``is_revoked`` is not written.

Args:
    token: The token's ids and its new ``expires_at``.

Returns:
    True when the token was updated, False otherwise (no such token, or revoked).

Raises:
    ValueError: If a constraint is violated or the data is invalid.
    DatabaseConnectionException: If an error occurs while updating the token.
)";

}  // namespace

// Builds a fresh list on each call, naming Token by its module path and class name.
std::vector<Operation> operations() {
    const Ann Token = Ann::object("vexa_core.authentication.token.repository.models", "Token");
    const Param self = arg("self"), token = arg("token", Token);
    // All three ids are annotated UUID, and get_token and revoke_token share this parameter order:
    // client_id, user_id, token_id.
    const Param client_id = arg("client_id", ann::UUID), user_id = arg("user_id", ann::UUID),
                token_id = arg("token_id", ann::UUID);
    // The list's order is the order the interface declares the methods in, and implementations
    // take this same list for their own declaration.
    return {
        {"get_token", {self, client_id, user_id, token_id}, ann::Optional(Token), get_token_doc},
        {"create_token", {self, token}, ann::None, create_token_doc},
        {"revoke_token", {self, client_id, user_id, token_id}, ann::bool_, revoke_token_doc},
        {"update_token", {self, token}, ann::bool_, update_token_doc},
    };
}

void exec(Module& m) {
    m.doc("Base token repository.");
    // ABC, abstractmethod, UUID and Token become names of this module, matching the base and the
    // annotations the interface is declared with.
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.token.repository.models", "Token");

    // declare_interface gets every operation with self as its first parameter and the annotations
    // set above.
    declare_interface(m, "Base repository interface.", operations());
}

}  // namespace vexa_core::authentication::token::repository::base_repository
