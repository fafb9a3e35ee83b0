/*
 * Out-of-line bodies of the Python-semantics helpers. Most call the CPython function for one
 * Python operation and pass its -1 or null result through `checked`, so a failure becomes a thrown
 * `py::error_already_set`. `try_is_instance` and `try_fstring` keep the non-throwing protocol
 * instead: -1 or null with the Python error set.
 */
#include "vexa_core/binding/object.hpp"

namespace vexa_core::binding {

bool truthy(py::handle value) { return checked(PyObject_IsTrue(value.ptr())); }

std::string text(py::handle value) { return py::str(value).cast<std::string>(); }

bool contains(py::handle container, py::handle item) { return checked(PySequence_Contains(container.ptr(), item.ptr())); }

bool is_instance(py::handle object, py::handle cls) { return checked(PyObject_IsInstance(object.ptr(), cls.ptr())); }

bool is_common_builtin(py::handle object) noexcept {
    PyTypeObject* type = Py_TYPE(object.ptr());
    return type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type ||
           type == &PyDict_Type || type == &PyList_Type || type == &PyTuple_Type || type == Py_TYPE(Py_None);
}

int try_is_instance(PyObject* object, PyTypeObject* cls) {
    // An exact or subclass type match runs no Python code and settles a true answer.
    if (PyObject_TypeCheck(object, cls)) return 1;
    // isinstance also asks the object for `__class__`, which any other object may
    // answer as it likes; a common built-in's is its own type, refused above.
    if (is_common_builtin(object)) return 0;
    // The full test may run `__instancecheck__` or read `__class__`, so it can fail with -1.
    return PyObject_IsInstance(object, reinterpret_cast<PyObject*>(cls));
}

bool is_subclass(py::handle cls, py::handle base) { return checked(PyObject_IsSubclass(cls.ptr(), base.ptr())); }

py::object attribute_or(py::handle object, py::handle name, py::handle fallback) {
    PyObject* found = nullptr;
    // A missing attribute gives 0 and a null `found` with the AttributeError cleared; other errors
    // give a negative result.
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &found) < 0) throw py::error_already_set();
    return found ? steal(found) : hold(fallback);
}

bool has_attribute(py::handle object, py::handle name) {
    // Errors other than AttributeError come back as -1, which `checked` throws.
    return checked(PyObject_HasAttrWithError(object.ptr(), name.ptr())) == 1;
}

py::handle type_of(py::handle object) { return reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())); }

Ref try_fstring(std::initializer_list<Piece> pieces) noexcept {
    Ref parts = steal(PyList_New(0));
    if (!parts) return {};
    for (const Piece& piece : pieces) {
        // A literal becomes a new str, an exact str is kept, and anything else is formatted with
        // an empty spec.
        Ref part = steal(piece.literal                        ? PyUnicode_FromString(piece.literal)
                         : PyUnicode_CheckExact(piece.object) ? Py_NewRef(piece.object)
                                                              : PyObject_Format(piece.object, nullptr));
        if (!part || PyList_Append(parts.ptr(), part.ptr()) < 0) return {};
    }
    // Joining on an empty separator concatenates: pieces "a=" and 3 give "a=3".
    Ref empty = steal(PyUnicode_FromStringAndSize("", 0));
    return empty ? steal(PyUnicode_Join(empty.ptr(), parts.ptr())) : Ref();
}

py::object typevar(const char* name, py::handle bound) {
    py::object TypeVar = py::module_::import("typing").attr("TypeVar");
    return bound ? TypeVar(name, py::arg("bound") = bound) : TypeVar(name);
}

}  // namespace vexa_core::binding
