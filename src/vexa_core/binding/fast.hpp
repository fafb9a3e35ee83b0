// Building blocks for native fast paths that fail as CPython fails.
//
// Each function returns a new reference (null with the Python error set) or an
// int (-1 for an error, else the answer); nothing here throws. They are for
// bodies whose failures are expected (bad input is the caller's): an error then
// costs what a Python raise costs, not a C++ unwind. A body returns the null
// reference as its result, and the call wrapper hands the error on.
//
// The rule of every fast path: any call that can run Python code (a dict lookup
// meeting a key that is not an exact `str`, a comparison, a hash, an attribute
// read, `__len__`) may free what a borrowed pointer points to and change any
// size. Hold strong references (`Ref`) across such calls and read sizes again
// after them. `each` and `each_item` hold the container and every item while it
// is visited, and read the size at every step.
#pragma once

#include "vexa_core/binding/python.hpp"

namespace vexa_core::binding::fast {

using Ref = py::object;  // a strong reference, released at the end of its scope

inline Ref steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }
inline Ref hold(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

// isinstance(object, cls) for a built-in class, answered as `is_instance` does.
inline int instance_of(PyObject* object, PyTypeObject* cls) {
    if (PyObject_TypeCheck(object, cls)) return 1;
    if (is_common_builtin(object)) return 0;
    PyTypeObject* type = Py_TYPE(object);
    static PyObject* const object_class = _PyType_Lookup(&PyBaseObject_Type, "__class__"_id.ptr());
    if (type->tp_getattro == PyObject_GenericGetAttr && _PyType_Lookup(type, "__class__"_id.ptr()) == object_class)
        return 0;
    return PyObject_IsInstance(object, reinterpret_cast<PyObject*>(cls));
}

// Iterates as `for item in iterable`; a plain list or tuple is read by index, as
// its own iterator reads it. `visit(item)` returns -1 (error), 0 (break) or 1.
// Returns -1 or 0.
template <class F>
int each(PyObject* iterable, F&& visit) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        Ref held = hold(iterable);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
            Ref item = hold(PySequence_Fast_GET_ITEM(iterable, i));
            int go = visit(item.ptr());
            if (go <= 0) return go;
        }
        return 0;
    }
    Ref iterator = steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        Ref item = steal(next);
        int go = visit(item.ptr());
        if (go <= 0) return go;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Iterates `mapping.items()`; a plain dict is walked directly, failing as Python's
// iterator does if it changes size. `visit(key, value)` returns -1 (error), 0
// (break) or 1. Returns -1 or 0.
template <class F>
int each_item(PyObject* mapping, F&& visit) {
    if (PyDict_CheckExact(mapping)) {
        Ref held = hold(mapping);
        Py_ssize_t position = 0, size = PyDict_GET_SIZE(mapping);
        PyObject *key, *value;
        while (PyDict_Next(mapping, &position, &key, &value)) {
            Ref k = hold(key), v = hold(value);
            int go = visit(k.ptr(), v.ptr());
            if (go <= 0) return go;
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
        }
        return 0;
    }
    Ref items = steal(PyObject_CallMethodNoArgs(mapping, "items"_id.ptr()));
    if (!items) return -1;
    return each(items.ptr(), [&](PyObject* pair) -> int {
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
            return visit(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        try {  // an odd pair: Python's unpacking and its errors (rare, so a throw is fine)
            auto [key, value] = unpack_pair(pair);
            return visit(key.ptr(), value.ptr());
        } catch (py::error_already_set& error) {
            error.restore();
            return -1;
        }
    });
}

// One level of native recursion, counted against the host's recursion limit as a
// Python call would be, so that data that refers back to itself ends in
// RecursionError. False (with the error set) when the limit is reached.
class Depth {
public:
    explicit Depth(const char* where) : state_(PyThreadState_Get()) {
        if (state_->py_recursion_remaining <= 0) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return;
        }
        --state_->py_recursion_remaining;
        if (Py_EnterRecursiveCall(where)) {  // the C stack's own limit
            ++state_->py_recursion_remaining;
            return;
        }
        entered_ = true;
    }
    ~Depth() {
        if (!entered_) return;
        Py_LeaveRecursiveCall();
        ++state_->py_recursion_remaining;
    }
    Depth(const Depth&) = delete;
    Depth& operator=(const Depth&) = delete;

    explicit operator bool() const { return entered_; }

private:
    PyThreadState* state_;
    bool entered_ = false;
};

}  // namespace vexa_core::binding::fast
