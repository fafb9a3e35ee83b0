// What the masking log handlers share: reading a record's merged text, and
// putting the processed text in its place.
#pragma once

#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::logger {

namespace py = pybind11;
using binding::operator""_id;
using binding::set_attributes;
using binding::steal;

// `record.getMessage()`: a new reference, or null with the Python error set.
inline PyObject* get_message(PyObject* record) {
    PyObject* stack[] = {record};
    return PyObject_VectorcallMethod("getMessage"_id.ptr(), stack, 1, nullptr);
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
    binding::Ref raised = binding::steal(PyErr_GetRaisedException());
    return binding::while_handling(raised, [&] {
        PyObject* stack[] = {handler, record};
        binding::Ref result = binding::steal(PyObject_VectorcallMethod("handleError"_id.ptr(), stack, 2, nullptr));
        raised = binding::Ref();  // handled: the logging call carries on
        return bool(result);
    });
}

// `record.msg = text; record.args = ()`. False with the Python error set.
inline bool rewrite(PyObject* record, PyObject* text) {
    if (!set_attributes(record, {{"msg"_id, text}})) return false;
    py::object empty = steal(PyTuple_New(0));
    return empty && set_attributes(record, {{"args"_id, empty}});
}

}  // namespace vexa_core::logger
