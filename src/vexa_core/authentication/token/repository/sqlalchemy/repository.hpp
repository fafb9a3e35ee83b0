// What token issuing asks of the SQL token repository, past its public operations.
#pragma once

#include "vexa_core/binding/python.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy::repository {

// Whether a token that `repository` creates now stays uncommitted when the
// creation returns: 1 when its `create_token` is still this module's own (the
// SqlAlchemyTokenRepository's, neither overridden nor replaced: `runs_own`) and
// its operations would now join a host's transaction
// (repository_frame::joins_host_transaction); 0 when not; -1 with the error set.
int creates_uncommitted(pybind11::handle repository) noexcept;

}  // namespace vexa_core::authentication::token::repository::sqlalchemy::repository
