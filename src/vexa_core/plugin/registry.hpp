// What the plugin manager shares with the service registry.
#pragma once

#include <pybind11/pybind11.h>

#include <optional>

namespace vexa_core::plugin::registry {

namespace py = pybind11;

// The search by class over a registry's `_services`: the value of the first entry
// whose type (or the type's origin) is a class deriving from the origin of
// `wanted` (or `wanted` itself); a TypeError of that test skips the entry.
std::optional<py::object> find_by_class(py::handle services, py::handle wanted);

}  // namespace vexa_core::plugin::registry
