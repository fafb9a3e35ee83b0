// What the masking log handlers share: the base initialiser, reading a record's
// merged text, and putting the processed text in its place.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace vexa_core::logger {

namespace py = pybind11;
using binding::operator""_id;

// `super().__init__()` in the `__init__` of `owner`, for an instance `self`: the
// first `__init__` after `owner` in the method resolution order of `self`'s class,
// called as a method of `self`. False with the Python error set.
inline bool init_base(PyObject* owner, PyObject* self) {
    PyObject* mro = Py_TYPE(self)->tp_mro;
    Py_ssize_t size = PyTuple_GET_SIZE(mro), i = 0;
    while (i < size && PyTuple_GET_ITEM(mro, i) != owner) ++i;
    if (i == size) {
        PyErr_Format(PyExc_TypeError,
                     "super(type, obj): obj (instance of %.200s) is not an instance or subtype of type (%.200s).",
                     Py_TYPE(self)->tp_name, reinterpret_cast<PyTypeObject*>(owner)->tp_name);
        return false;
    }
    for (++i; i < size; ++i) {
        PyObject* dict = PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        PyObject* init = nullptr;
        int found = PyDict_GetItemRef(dict, "__init__"_id.ptr(), &init);
        Py_DECREF(dict);
        if (found < 0) return false;
        if (!found) continue;
        py::object method = py::reinterpret_steal<py::object>(init);
        if (PyFunction_Check(init)) {
            PyObject* stack[] = {self};
            return py::reinterpret_steal<py::object>(PyObject_Vectorcall(init, stack, 1, nullptr)).ptr() != nullptr;
        }
        py::object bound = py::reinterpret_steal<py::object>(
            Py_TYPE(init)->tp_descr_get ? Py_TYPE(init)->tp_descr_get(init, self, reinterpret_cast<PyObject*>(Py_TYPE(self)))
                                        : Py_NewRef(init));
        return bound && py::reinterpret_steal<py::object>(PyObject_CallNoArgs(bound.ptr())).ptr() != nullptr;
    }
    return true;  // nothing after `owner` defines `__init__`
}

// `logging.LogRecord.getMessage` as the platform defines it, kept for the process
// so that a record whose class still uses it is read without entering Python.
inline PyObject* platform_get_message() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] {
            return py::module_::import("logging").attr("LogRecord").attr("getMessage");
        })
        .get_stored()
        .ptr();
}

// `record.getMessage()`. A record whose class keeps the platform's method is read
// directly, as that method reads it: `str(record.msg)`, then `% record.args` when
// the arguments are true. Null with the Python error set on failure.
inline PyObject* get_message(PyObject* record) {
    if (_PyType_Lookup(Py_TYPE(record), "getMessage"_id.ptr()) != platform_get_message()) {
        PyObject* stack[] = {record};
        return PyObject_VectorcallMethod("getMessage"_id.ptr(), stack, 1, nullptr);
    }
    py::object msg = py::reinterpret_steal<py::object>(PyObject_GetAttr(record, "msg"_id.ptr()));
    if (!msg) return nullptr;
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(msg.ptr()));
    if (!text) return nullptr;
    py::object args = py::reinterpret_steal<py::object>(PyObject_GetAttr(record, "args"_id.ptr()));
    if (!args) return nullptr;
    int given = PyObject_IsTrue(args.ptr());
    if (given < 0) return nullptr;
    if (!given) return text.release().ptr();
    return PyNumber_Remainder(text.ptr(), args.ptr());
}

// The handler's part of `except Exception: self.handleError(record)` after a failed
// `getMessage`: the platform's error hook runs with the exception as the one being
// handled, and the logging call carries on. Anything that is not an `Exception`
// stays raised. True when the error was handled.
inline bool handle_error(PyObject* handler, PyObject* record) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    // The hook starts from the exception's traceback to show where the logging call
    // came from; the native `emit` has no frame of its own, so the caller's stands in.
    if (PyFrameObject* frame = PyEval_GetFrame()) PyTraceBack_Here(frame);
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* outer = PyErr_GetHandledException();
    PyErr_SetHandledException(raised);
    PyObject* stack[] = {handler, record};
    PyObject* result = PyObject_VectorcallMethod("handleError"_id.ptr(), stack, 2, nullptr);
    PyErr_SetHandledException(outer);
    Py_XDECREF(outer);
    Py_DECREF(raised);
    Py_XDECREF(result);
    return result != nullptr;
}

// `record.msg = text; record.args = ()`. False with the Python error set.
inline bool rewrite(PyObject* record, PyObject* text) {
    if (PyObject_SetAttr(record, "msg"_id.ptr(), text) < 0) return false;
    py::object empty = py::reinterpret_steal<py::object>(PyTuple_New(0));
    return empty && PyObject_SetAttr(record, "args"_id.ptr(), empty.ptr()) == 0;
}

}  // namespace vexa_core::logger
