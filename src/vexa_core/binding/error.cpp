/*
 * Implements the error helpers that error.hpp declares: the throwing forms of raise, turning a C++
 * exception being handled into the Python error indicator, and the guard that swaps the thread's
 * handled exception. The C++-exception helpers all go through set_current_error, so pybind11's
 * translators decide the Python error.
 */
#include "vexa_core/binding/error.hpp"

#include <pybind11/detail/exception_translation.h>

namespace vexa_core::binding {

detail::Handling::Handling(PyObject* exception) noexcept : previous_(PyErr_GetHandledException()) {
    if (previous_ == Py_None) Py_CLEAR(previous_);
    // With the current slot emptied, the handled exception is an outer frame's:
    // if it is still `previous_`, the current slot held none of its own.
    own_ = false;
    // The slot is emptied and read again: a different answer shows previous_ was this slot's own,
    // and the destructor restores it; the same answer shows it came from an outer slot, so the
    // destructor leaves the slot empty.
    if (previous_) {
        PyErr_SetHandledException(nullptr);
        PyObject* outer = PyErr_GetHandledException();
        own_ = outer != previous_;
        Py_XDECREF(outer);
    }
    PyErr_SetHandledException(exception);
}

detail::Handling::~Handling() {
    PyErr_SetHandledException(own_ ? previous_ : nullptr);
    Py_XDECREF(previous_);
}

bool clear_exception() noexcept {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    return true;
}

void detail::set_current_error() noexcept {
    try {
        py::detail::try_translate_exceptions();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "a C++ exception could not be turned into a Python error");
    }
}

void detail::discard_current_error(const char* context) noexcept {
    set_current_error();
    // The error is lifted out while the context string is made, so a failure making it cannot
    // replace it; that failure is cleared and the report goes out without a context.
    PyObject* raised = PyErr_GetRaisedException();
    Ref where = steal(PyUnicode_FromString(context));
    if (!where) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    PyErr_WriteUnraisable(where.ptr());
}

py::error_already_set detail::current_error() {
    set_current_error();
    return py::error_already_set();
}

void raise(py::handle error, const std::string& message) {
    PyErr_SetObject(error.ptr(), py::str(message).ptr());
    throw py::error_already_set();
}

void raise(py::handle error, Ref message) {
    // A null message already has its error set by the call that made it, so only the throw is
    // left.
    if (message) try_raise(error, message);
    throw py::error_already_set();
}

void raise_from(py::error_already_set& cause, py::handle error, const std::string& message) {
    py::raise_from(cause, error.ptr(), message.c_str());
    throw py::error_already_set();
}

}  // namespace vexa_core::binding
