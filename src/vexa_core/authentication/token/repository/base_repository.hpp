// The operations of access-token storage: names, parameters, annotations and
// documentation, shared by the interface and its implementations.
#pragma once

#include "vexa_core/authentication/repository_framework/repository_interface.hpp"
#include "vexa_core/binding/operations.hpp"

#include <vector>

namespace vexa_core::authentication::token::repository::base_repository {

// The four operations in the interface's order.
std::vector<binding::Operation> operations();

}  // namespace vexa_core::authentication::token::repository::base_repository
