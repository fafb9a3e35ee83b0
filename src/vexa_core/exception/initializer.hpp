// The initializers of the library's exception classes, done directly.
//
// Every refused key or token makes one of these exceptions. Calling a subclass
// runs its `__init__`, which hands the message and the class's status code to
// `VexaException.__init__` through super(): two native calls through the generic
// slot, a super() lookup and keyword binding. While the class and its parent keep
// those initializers, the class's own `tp_init` does the same work directly; in
// any other case (an initializer replaced, a host subclass, other arguments) it
// makes the call that the generic slot makes.
//
// Assigning `__init__` on the class itself makes CPython put the generic slot
// back; an `__init__` assigned on `VexaException`, or a changed class order, is
// seen at each call.
#pragma once

#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/python.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_core::exception::initializer {

namespace py = pybind11;
using binding::hold;
using binding::operator""_id;
using binding::set_attributes;
using binding::steal;

// Strong references, kept for the process (never released at exit, when the
// interpreter is gone): a class made again (its module imported afresh) starts
// a new registry, and the old classes fall back to the generic call.
struct Subclass {
    PyTypeObject* type;
    PyObject* init;     // the class's own __init__
    PyObject* status;   // its status code
    PyObject* message;  // its default message
};

struct Registry {
    PyTypeObject* base = nullptr;   // VexaException
    PyObject* base_init = nullptr;  // VexaException.__init__, as the library defines it
    std::vector<Subclass> subclasses;
};

inline Registry& registry() {
    static Registry known;
    return known;
}

// `type(self).__init__(self, *args, **kwds)` as the generic slot calls it.
inline int generic_init(PyObject* self, PyObject* args, PyObject* kwds) {
    PyObject* init = _PyType_Lookup(Py_TYPE(self), "__init__"_id.ptr());
    if (!init) {
        PyErr_SetString(PyExc_AttributeError, "__init__");
        return -1;
    }
    py::object held = hold(init);
    py::object result;
    if (PyType_HasFeature(Py_TYPE(init), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        result = steal(binding::detail::call_prepended(init, self, args, kwds));
    } else {
        descrgetfunc get = Py_TYPE(init)->tp_descr_get;
        py::object bound = get ? steal(get(init, self, reinterpret_cast<PyObject*>(Py_TYPE(self))))
                               : held;
        if (!bound) return -1;
        result = steal(PyObject_Call(bound.ptr(), args, kwds));
    }
    if (!result) return -1;
    if (!result.is_none()) {
        PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result.ptr())->tp_name);
        return -1;
    }
    return 0;
}

// `tp_init` of a registered subclass.
inline int subclass_init(PyObject* self, PyObject* args, PyObject* kwds) {
    const Registry& known = registry();
    PyTypeObject* type = Py_TYPE(self);
    const Subclass* entry = nullptr;
    for (const Subclass& s : known.subclasses)
        if (s.type == type) entry = &s;
    Py_ssize_t count = PyTuple_GET_SIZE(args);
    if (!entry || !known.base || count > 1 || (kwds && PyDict_GET_SIZE(kwds) > 0)) return generic_init(self, args, kwds);
    // Held: the lookups below may run code (a class dict may hold keys of any
    // kind), and that code may import the module afresh, which renews the registry.
    py::object base = hold(reinterpret_cast<PyObject*>(known.base));
    py::object base_init = hold(known.base_init);
    py::object init = hold(entry->init);
    py::object status = hold(entry->status);
    py::object message = hold(entry->message);
    PyObject* mro = type->tp_mro;
    bool direct = type->tp_base == reinterpret_cast<PyTypeObject*>(base.ptr()) && mro && PyTuple_GET_SIZE(mro) > 1 &&
                  PyTuple_GET_ITEM(mro, 1) == base.ptr() && _PyType_Lookup(type, "__init__"_id.ptr()) == init.ptr() &&
                  _PyType_Lookup(reinterpret_cast<PyTypeObject*>(base.ptr()), "__init__"_id.ptr()) == base_init.ptr();
    if (PyErr_Occurred()) return -1;
    if (!direct) return generic_init(self, args, kwds);
    // What VexaException.__init__(self, message, status_code=<status>) does. The
    // arguments of the call are already `(message,)` when the message was given.
    if (count == 0) {
        py::object packed = steal(PyTuple_Pack(1, message.ptr()));
        if (!packed || reinterpret_cast<PyTypeObject*>(PyExc_Exception)->tp_init(self, packed.ptr(), nullptr) < 0) return -1;
    }
    if (!set_attributes(self, {{"status_code"_id, status}, {"extra_info"_id, Py_None}})) return -1;
    return 0;
}

// The `__init__` that `cls` defines itself (a new reference).
inline py::object own_init(py::handle cls) {
    py::object dict = steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(cls.ptr())));
    PyObject* init = PyDict_GetItemWithError(dict.ptr(), "__init__"_id.ptr());
    if (!init) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_AttributeError, "__init__");
        throw py::error_already_set();
    }
    return hold(init);
}

// Records VexaException and its initializer, once its class is made; the
// subclasses of an earlier VexaException are forgotten.
inline void set_base(py::handle base) {
    Registry& known = registry();
    py::object init = own_init(base);
    for (Subclass& s : known.subclasses) {
        Py_DECREF(s.type);
        Py_DECREF(s.init);
        Py_DECREF(s.status);
        Py_DECREF(s.message);
    }
    known.subclasses.clear();
    Py_XSETREF(known.base, reinterpret_cast<PyTypeObject*>(Py_NewRef(base.ptr())));
    Py_XSETREF(known.base_init, init.release().ptr());
}

// Gives the subclass `cls` of VexaException, made with an
// `__init__(self, message=<default>)` whose closure is its status code, its
// direct initializer.
inline void install(py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object init = own_init(cls);
    py::object status = hold(binding::Scope(init.ptr()).closure());
    py::object defaults = init.attr("__defaults__");
    if (!status || !PyTuple_Check(defaults.ptr()) || PyTuple_GET_SIZE(defaults.ptr()) != 1)
        throw std::logic_error(std::string(type->tp_name) + ": not an initializer with a status and a default message");
    registry().subclasses.push_back({reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr())), init.release().ptr(),
                                     status.release().ptr(), Py_NewRef(PyTuple_GET_ITEM(defaults.ptr(), 0))});
    type->tp_init = subclass_init;
    PyType_Modified(type);
}

}  // namespace vexa_core::exception::initializer
