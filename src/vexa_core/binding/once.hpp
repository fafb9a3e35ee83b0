// The Python objects that module bodies use, resolved once for the process:
// `resolve_once`, `try_resolve_once`, `Loaded` (objects made by a module's exec)
// and `imported` (`from module import name`).
#pragma once

#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/name.hpp"

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// The one policy for the Python objects a module's bodies use: resolved once, on
// first use, into a per-module state (a struct of the functions, classes and
// constants it needs, or one object) made by `make` and kept for the process;
// every call site has a store of its own. A module global is read at call time
// (`Scope::global`) only where a host may replace it, and said so there. No raw
// static pointer holds a Python object, but for the interned names and keyword
// tuples of calls (name.hpp, call.hpp): they live as long as the interpreter,
// and are made with the GIL held throughout (`resolve_once` releases it while
// it waits, which a call in progress cannot allow). A thread's own list of the objects that calls in
// progress on it are using (the plugin manager's class locks) holds a strong
// reference to each until the call is done, so it never names a freed object.
// Whether a method is still the library's own is asked of its body (`runs_own`),
// not of a function object kept from the module's exec.
template <class T, class Make>
const T& resolve_once(Make&& make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<T> storage;
    return storage.call_once_and_store_result(std::forward<Make>(make)).get_stored();
}

// Objects that a module makes while it executes (its statements, the classes it
// imports) and its bodies read afterwards, as `resolve_once` keeps them: `make`
// runs once for the process, in the module's exec, where code may throw (a reload
// finds them made); reading them then (`*loaded`) neither fails nor throws. Only
// code that the module's exec makes reachable reads them.
template <class T>
class Loaded {
public:
    template <class Make>
    const T& make(Make&& make) {
        made_ = &storage_.call_once_and_store_result(std::forward<Make>(make)).get_stored();
        return *made_;
    }
    const T& operator*() const noexcept { return *made_; }

private:
    py::gil_safe_call_once_and_store<T> storage_;
    const T* made_ = nullptr;  // the stored objects, once made
};

// `resolve_once` for a body that cannot throw: the object, or null with the
// Python error set when its first making fails (the next use tries again).
template <class T, class Make>
const T* try_resolve_once(Make&& make) noexcept {
    try {
        return &resolve_once<T>(std::forward<Make>(make));
    } catch (...) {
        detail::set_current_error();
        return nullptr;
    }
}

// `from module import name`: the object, resolved once for the process on first
// use (as `resolve_once` keeps it).
template <Literal From, Literal Name>
py::handle imported() {
    return resolve_once<py::object>([] { return py::module_::import(From.chars).attr(Name.chars); });
}

}  // namespace vexa_core::binding
