/*
 * Holds a Python lock from construction to destruction, as `with lock:` holds it.
 */
#include "vexa_core/binding/lock.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::binding {

LockGuard::LockGuard(py::handle lock) : lock_(hold(lock)) {
    call_method(lock_, "acquire"_id);  // waits with the GIL released
}

LockGuard::~LockGuard() {
    PyObject* released = PyObject_CallMethodNoArgs(lock_.ptr(), "release"_id.ptr());
    // A destructor cannot throw, so a failed release is reported as unraisable instead.
    if (!released) PyErr_WriteUnraisable(lock_.ptr());
    Py_XDECREF(released);
}

}  // namespace vexa_core::binding
