// Python's own semantics for the operations module bodies use most, so that a
// body reads like the Python it stands for: `truthy(x)` is `bool(x)`,
// `contains(c, x)` is `x in c`, `raise(E, m)` is `raise E(m)`, and so on.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- interned names

template <size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

// `"name"_id`: the interned Python string of a literal, made once per literal.
// Interned strings live as long as the interpreter, so a plain pointer holds it.
template <Literal L>
py::handle operator""_id() {
    static PyObject* name = PyUnicode_InternFromString(L.chars);
    if (!name) throw py::error_already_set();
    return name;
}

// ---------------------------------------------------------------- calls

// `callable(args...)` by vectorcall.
template <class... A>
py::object call(py::handle callable, const A&... args) {
    PyObject* stack[] = {nullptr, py::handle(args).ptr()...};
    PyObject* result = PyObject_Vectorcall(callable.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// `self.name(args...)` by vectorcall, without making a bound method.
template <class... A>
py::object call_method(py::handle self, py::handle name, const A&... args) {
    PyObject* stack[] = {self.ptr(), py::handle(args).ptr()...};
    PyObject* result = PyObject_VectorcallMethod(name.ptr(), stack, (sizeof...(A) + 1), nullptr);
    if (!result) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// ---------------------------------------------------------------- semantics

bool truthy(py::handle value);                        // bool(value)
std::string text(py::handle value);                   // str(value)
bool contains(py::handle container, py::handle item); // item in container
bool is_instance(py::handle object, py::handle cls);  // isinstance(object, cls)
bool is_subclass(py::handle cls, py::handle base);    // issubclass(cls, base)
py::handle type_of(py::handle object);                // type(object)
py::object super(py::handle cls, py::handle object);  // super(cls, object)

// `mapping.get(key)`; a plain dict is read directly.
py::object dict_get(py::handle mapping, py::handle key);
// `list(mapping.values())`; a plain dict is read directly.
py::list dict_values(py::handle mapping);

// `a, b = pair`, with Python's errors for anything else.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// `typing.TypeVar(name)`, or with `bound=`.
py::object typevar(const char* name, py::handle bound = {});

// `raise error(message)`, for an exception class of any kind.
[[noreturn]] void raise(py::handle error, const std::string& message);
// `raise error(message) from cause`, `cause` being the exception being handled.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle error, const std::string& message);

}  // namespace vexa_core::binding
