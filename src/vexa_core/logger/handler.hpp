// What the masking log handlers share: reading a record's merged text, and
// putting the processed text in its place.
#pragma once

#include "vexa_core/binding/python.hpp"

namespace vexa_core::logger {

namespace py = pybind11;
using binding::operator""_id;
using binding::attribute;
using binding::resolve_once;
using binding::set_attributes;
using binding::steal;

// `logging.LogRecord.getMessage` as the platform defines it, kept for the process
// so that a record whose class still uses it is read without entering Python.
inline PyObject* platform_get_message() {
    return resolve_once<py::object>([] {
        return py::module_::import("logging").attr("LogRecord").attr("getMessage");
    })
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
    py::object msg = attribute(record, "msg"_id);
    if (!msg) return nullptr;
    py::object text = steal(PyObject_Str(msg.ptr()));
    if (!text) return nullptr;
    py::object args = attribute(record, "args"_id);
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
    if (!set_attributes(record, {{"msg"_id, text}})) return false;
    py::object empty = steal(PyTuple_New(0));
    return empty && set_attributes(record, {{"args"_id, empty}});
}

}  // namespace vexa_core::logger
