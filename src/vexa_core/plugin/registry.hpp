// What the plugin manager shares with the service registry.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::plugin::registry {

namespace py = pybind11;

// The search by class over a registry's `_services`: into `found`, the value of
// the first entry whose type (or the type's origin) is a class deriving from the
// origin of `wanted` (or `wanted` itself); a TypeError of that test skips the
// entry. 1 when found, 0 when not, -1 with the Python error set.
int find_by_class(PyObject* services, PyObject* wanted, py::object& found);

// `isinstance(object, type) and object.__module__ == "builtins"`, both as Python
// tests them (an object whose `__class__` names a class counts as one; a `str`
// subclass's `__eq__` answers): 1, 0, or -1 with the Python error set.
int is_builtin_class(PyObject* object);

}  // namespace vexa_core::plugin::registry
