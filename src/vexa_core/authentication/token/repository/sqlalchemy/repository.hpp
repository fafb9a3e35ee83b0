// What token issuing asks of the SQL token repository, past its public operations.
#pragma once

#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy::repository {

// `repository.create_token(token)`, telling whether the SQL token repository's
// own creation ran in it and left the row uncommitted, in a transaction of the
// host's (`uncommitted` set then): whether `repository` is an SqlAlchemyTokenRepository,
// a subclass that calls `super().create_token`, or a host's repository that hands
// the token on to one. The result, or null with the error set.
binding::Ref create_token_noting(pybind11::handle repository, pybind11::handle token, bool& uncommitted) noexcept;

}  // namespace vexa_core::authentication::token::repository::sqlalchemy::repository
