// What the API-key check reads of the SQL client repository, past its public
// operations.
#pragma once

#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::client::repository::sqlalchemy::repository {

// Whether `repository.get_client_by_id` is this module's own, on an instance of
// its class (not replaced on a subclass or the instance): 1, 0, or -1 with the
// error set. Always 0 before the module has loaded.
int reads_own_clients(pybind11::handle repository) noexcept;

// The secret of the active client `client_id`, read alone as `get_client_by_id`
// reads the client (the same statement but for its columns, the same error
// mapping): the text, None when no active client has that id, or null with the
// mapped error set.
binding::Ref active_client_secret(pybind11::handle repository, pybind11::handle client_id) noexcept;

}  // namespace vexa_core::authentication::client::repository::sqlalchemy::repository
