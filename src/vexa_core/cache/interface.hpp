// The operations of a cache service: names, parameters, annotations and
// documentation, shared by the interface and its implementations.
#pragma once

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/operations.hpp"

#include <vector>

namespace vexa_core::cache::interface {

// `set`, `get`, `delete` and `compare_and_set`, in that order; `T` is the type
// variable of the declaring module, which `get` returns.
std::vector<binding::Operation> operations(const binding::Ann& T);

}  // namespace vexa_core::cache::interface
