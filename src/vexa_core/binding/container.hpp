// Containers read as Python reads them: unpacking (`a, b = pair`), `dict.get`
// and `dict.values()`, and iteration (`for item in iterable`, `for key, value in
// mapping.items()`), with a plain list, tuple or dict read directly.
#pragma once

#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <pybind11/pybind11.h>

#include <type_traits>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// `out[0], ..., out[count - 1] = sequence`, with Python's errors for anything else:
// -1 with the error set (and `out` emptied), else 0 with all filled.
int try_unpack(PyObject* sequence, Ref* out, int count) noexcept;
// `a, b = pair`: `try_unpack` of two.
inline int try_unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept {
    Ref both[2];
    if (try_unpack(pair, both, 2) < 0) return -1;
    first = std::move(both[0]);
    second = std::move(both[1]);
    return 0;
}
// `try_unpack_pair`, throwing.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// `mapping.get(key)`; a plain dict is read directly. A null object with the
// Python error set on failure.
Ref try_dict_get(py::handle mapping, py::handle key);
// `try_dict_get`, throwing.
inline py::object dict_get(py::handle mapping, py::handle key) { return checked(try_dict_get(mapping, key)); }
// `list(mapping.values())`; a plain dict is read directly.
py::list dict_values(py::handle mapping);

// Iterates as `for item in iterable`; a plain list or tuple is read by index, as
// its own iterator reads it, holding the container and every item while it is
// visited and reading the size at every step. `visit(item)` returns -1 (error),
// 0 (break) or 1. Returns -1 (with the error set) or 0.
template <class F>
int try_for_each(PyObject* iterable, F&& visit) {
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

// Iterates `mapping.items()`; a plain dict is walked directly, holding its own
// references and failing as Python's iterator does when it changes: its size
// ("dictionary changed size during iteration"), or its keys at the same size (an
// item more than it held: "dictionary keys changed during iteration").
// `visit(key, value)` returns -1 (error), 0 (break) or 1. Returns -1 (with the
// error set) or 0.
template <class F>
int try_for_each_item(PyObject* mapping, F&& visit) {
    if (PyDict_CheckExact(mapping)) {
        Ref held = hold(mapping);
        Py_ssize_t position = 0, size = PyDict_GET_SIZE(mapping), remaining = size;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &position, &key, &value)) return 0;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            Ref k = hold(key), v = hold(value);
            int go = visit(k.ptr(), v.ptr());
            if (go <= 0) return go;
        }
    }
    Ref items = steal(PyObject_CallMethodNoArgs(mapping, "items"_id.ptr()));
    if (!items) return -1;
    return try_for_each(items.ptr(), [&](PyObject* pair) -> int {
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
            return visit(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        Ref key, value;
        if (try_unpack_pair(pair, key, value) < 0) return -1;
        return visit(key.ptr(), value.ptr());
    });
}

// `try_for_each_item`, throwing: `visit(key, value)` takes two objects and returns nothing.
template <class F>
void for_each_item(py::handle mapping, F&& visit) {
    checked(try_for_each_item(mapping.ptr(), [&](PyObject* key, PyObject* value) -> int {
        visit(hold(key), hold(value));
        return 1;
    }));
}

// `try_for_each`, throwing: `visit(item)` takes an object; one that returns a bool stops
// the loop by returning false (a `break`).
template <class F>
void for_each(py::handle iterable, F&& visit) {
    checked(try_for_each(iterable.ptr(), [&](PyObject* item) -> int {
        if constexpr (std::is_same_v<decltype(visit(py::object())), bool>) {
            return visit(hold(item)) ? 1 : 0;
        } else {
            visit(hold(item));
            return 1;
        }
    }));
}

}  // namespace vexa_core::binding
