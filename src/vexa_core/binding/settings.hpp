// Settings read from the environment.
//
// Each setting is the argument when one is given (truthy), else its environment
// variable, else its default. The environment is `os.environ` as the module holds
// it at the time of the call, so a host that replaces either sees its own.
#pragma once

#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

#include <string>

namespace vexa_core::binding {

class Environment {
public:
    // The environment of the module that `scope`'s function belongs to (its `os`).
    explicit Environment(const Scope& scope);

    // `os.environ.get(name)`
    py::object get(py::handle name) const;
    // `int(os.environ[name])` when the variable is set, else None; a value that
    // does not convert raises ValueError.
    py::object get_int(py::handle name) const;
    // False when the variable is unset or empty, or holds "false", "0", "no" or
    // "off" (any case, blanks around ignored); true for any other text.
    bool flag(py::handle name) const;

    // `argument or os.environ.get(name) or fallback`; without a fallback,
    // `argument or os.environ.get(name)` (an empty value stays empty).
    py::object setting(py::handle argument, py::handle name, py::handle fallback = {}) const;
    // `argument or int(os.environ.get(name) or fallback)`.
    py::object int_setting(py::handle argument, py::handle name, py::handle fallback) const;

private:
    py::object environ_;
};

// A process-wide settings class: one object for the process, made bare by its
// `__new__` and filled once by its `__init__`, which sets the flag that it has
// completed.

// The flag, False on the class, and `_instance`, the one object: the first
// members of such a class.
Class& settings_state(Class& cls, const char* flag);
// `__new__`: the one object of the process, made on first use (by the next
// `__new__` of the class order) with the flag False.
Class& settings_new(Class& cls, const char* flag);
// The first steps of its `__init__`: true when the flag says that an
// initialization has completed (the caller returns at once); else the next
// `__init__` of the class order runs, without arguments, and false.
bool settings_initialized(const Scope& scope, py::handle self, const char* flag);
// The docstring of its `__init__`: what every one of them says, then `sections`
// (its Args and Raises).
std::string settings_init_doc(const char* sections);

}  // namespace vexa_core::binding
