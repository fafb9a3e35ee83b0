// The start-up's refusal of a setting it cannot use.
#pragma once

#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::common::setting_error {

namespace py = pybind11;

// `raise ValueError(message)`, or `raise ValueError(message) from cause` inside
// the handler of `cause` (a `try_except` handler, where `cause` is handled: an
// error of making the message keeps it as its context). The message is Python
// text made by the caller
// (`PyUnicode_FromFormat`, whose `%R` and `%S` show a host's value as Python
// shows it, whatever it holds), never C++ text: a value that UTF-8 cannot encode
// (a lone surrogate, or an undecodable byte of the environment) appears in it as
// it would in an f-string. A null message passes on the error of its making.
// Throws.
[[noreturn]] inline void raise(binding::Ref message, py::error_already_set* cause = nullptr) {
    binding::Ref raised = message ? binding::steal(PyObject_CallOneArg(PyExc_ValueError, message.ptr())) : message;
    if (raised && cause) {
        PyException_SetCause(raised.ptr(), Py_NewRef(cause->value().ptr()));
        PyException_SetContext(raised.ptr(), Py_NewRef(cause->value().ptr()));
    }
    if (raised) PyErr_SetRaisedException(raised.release().ptr());
    throw py::error_already_set();
}

}  // namespace vexa_core::authentication::common::setting_error
