// The operations of the third-party integration repository: names, parameters,
// annotations and documentation, shared by the interface and its implementations.
#pragma once

#include "vexa_core/binding/function.hpp"

#include <vector>

namespace vexa_core::authentication::plugin::repository::base_repository {

namespace py = pybind11;

struct Operation {
    const char* name;
    std::vector<binding::Param> params;  // `self` first
    binding::Ann returns;
    const char* doc;
};

// The ten operations in the interface's order.
std::vector<Operation> operations();

}  // namespace vexa_core::authentication::plugin::repository::base_repository
