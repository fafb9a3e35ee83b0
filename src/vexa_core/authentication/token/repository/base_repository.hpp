// What the token repository's interface and its implementation say alike: the
// documentation of the operations whose contract does not depend on the storage.
#pragma once

namespace vexa_core::authentication::token::repository::base_repository {

inline constexpr const char* get_token_doc = R"(Get token.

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

inline constexpr const char* revoke_token_doc = R"(Revoke a token.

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

}  // namespace vexa_core::authentication::token::repository::base_repository
