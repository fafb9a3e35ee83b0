// Python's own semantics for the operations on objects that module bodies use
// most, so that a body reads like the Python it stands for: `truthy(x)` is
// `bool(x)`, `contains(c, x)` is `x in c`, `try_attribute(o, n)` is `o.n`, and so
// on. Here too are `Ref`, the strong reference every helper hands back, and
// `checked`, the adapter that turns a null result into a thrown error. Failures
// follow the error protocol that error.hpp describes.
//
// The rule of every native fast path (these helpers and the modules' own): any
// call that can run Python code (a lookup in a dict whose keys are not exact
// `str`, a comparison, a hash, an attribute read, `__len__`, `__iter__`) may free
// what a borrowed pointer points to and change any size. Hold a strong reference
// (a `Ref`) to whatever is used after such a call, and read sizes again after
// it; `try_for_each` and `try_for_each_item` (container.hpp) do both.
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- references

using Ref = py::object;  // a strong reference, released at the end of its scope; null: failed, error set

inline Ref steal(PyObject* object) noexcept { return py::reinterpret_steal<py::object>(object); }
inline Ref hold(py::handle object) noexcept { return py::reinterpret_borrow<py::object>(object); }

// `object.name`: a null object with the Python error set on failure.
inline Ref try_attribute(py::handle object, py::handle name) noexcept {
    return steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

// `a, b, ... = object.a, object.b, ...`: each named attribute read, in order, into
// its reference. False with the Python error set at the first that fails (the
// ones before it are filled).
inline bool attributes(py::handle object, std::initializer_list<std::pair<Ref*, py::handle>> fields) noexcept {
    for (const auto& [value, name] : fields)
        if (!(*value = try_attribute(object, name))) return false;
    return true;
}

// `object.a, object.b, ... = a, b, ...`: each named attribute set, in order. False
// with the Python error set at the first that fails.
inline bool set_attributes(py::handle object, std::initializer_list<std::pair<py::handle, py::handle>> fields) noexcept {
    for (const auto& [name, value] : fields)
        if (PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()) < 0) return false;
    return true;
}

// The throwing adapter of a null-protocol result: the object, or the error set
// now thrown as `py::error_already_set`.
inline Ref checked(Ref result) {
    if (!result) throw py::error_already_set();
    return result;
}
inline int checked(int result) {
    if (result < 0) throw py::error_already_set();
    return result;
}

// One piece of an f-string: literal text, or a host object in braces.
struct Piece {
    Piece(const char* literal) noexcept : literal(literal) {}
    Piece(py::handle object) noexcept : object(object.ptr()) {}
    const char* literal = nullptr;
    PyObject* object = nullptr;
};
// `f"...{x}..."`: the literals as they are, each object as the f-string shows it
// (`format(x, "")`: its `__format__`, not its `__str__`; a `str` as itself). Host
// text is kept as it is, lone surrogates included. A null object with the Python
// error set.
Ref try_fstring(std::initializer_list<Piece> pieces) noexcept;

// ---------------------------------------------------------------- semantics

bool truthy(py::handle value);                        // bool(value)
std::string text(py::handle value);                   // str(value)
bool contains(py::handle container, py::handle item); // item in container
bool is_instance(py::handle object, py::handle cls);  // isinstance(object, cls)
// Whether `object` is of one of the common built-in classes (str, int, float,
// bool, None, dict, list, tuple), whose `__class__` is their own type.
bool is_common_builtin(py::handle object) noexcept;
// isinstance(object, cls) for a built-in class: a plain C test where it settles
// the answer, Python's full test (which also consults `__class__`) otherwise.
// -1 with the Python error set, else the answer.
int try_is_instance(PyObject* object, PyTypeObject* cls);
// `try_is_instance`, throwing.
inline bool is_instance(py::handle object, PyTypeObject* cls) { return checked(try_is_instance(object.ptr(), cls)); }
bool is_subclass(py::handle cls, py::handle base);    // issubclass(cls, base)
// `getattr(object, name, fallback)`: only an AttributeError gives the fallback.
py::object attribute_or(py::handle object, py::handle name, py::handle fallback);
// `hasattr(object, name)`: only an AttributeError means no.
bool has_attribute(py::handle object, py::handle name);
py::handle type_of(py::handle object);                // type(object)

// `value or fallback()`: the fallback runs only when `value` is falsy.
template <class F>
py::object or_else(py::handle value, F&& fallback) {
    return truthy(value) ? hold(value) : py::object(fallback());
}

// `typing.TypeVar(name)`, or with `bound=`.
py::object typevar(const char* name, py::handle bound = {});

}  // namespace vexa_core::binding
