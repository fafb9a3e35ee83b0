// The text of a database error that the library may write to a log line or put
// into an exception message.
//
// PostgreSQL's errors carry a DETAIL line with the values of the row concerned
// ("Key (secret)=(...) already exists.", "Failing row contains (...)"), and
// SQLAlchemy's text adds the statement and, unless the engine hides them, its
// bound values. What the library writes keeps only what names the failure:
//
//     (psycopg.errors.UniqueViolation) duplicate key value violates unique
//     constraint "clients_secret_key" [SQLSTATE 23505] [constraint clients_secret_key]
//
// The driver error's class, the server's primary message, the SQLSTATE and the
// constraint's name, each where the driver reports it. An error that is not a
// database error keeps its own text. The exception itself is never changed: it
// stays the cause of what the library raises, for hosts that inspect it.
//
// Support code, not a module: a header of inline helpers (a source file without
// an `exec` would be support code too; see CMakeLists.txt).
#pragma once

#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::database_error {

namespace py = pybind11;
using namespace binding;

namespace detail {

// sqlalchemy.exc.StatementError: null with the Python error set when it cannot be imported.
inline PyObject* statement_error() noexcept {
    const py::object* cls = try_resolve_once<py::object>(
        [] { return py::module_::import("sqlalchemy.exc").attr("StatementError"); });
    return cls ? cls->ptr() : nullptr;
}

// `getattr(object, name, None)`, None also standing for a missing attribute; a
// null object with the error set when reading it fails otherwise.
inline Ref optional_attr(py::handle object, py::handle name) noexcept {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value) < 0) return {};
    return value ? steal(value) : py::none();
}

// str(error) up to its first line break: a driver's own text starts with the
// server's primary message and puts DETAIL, HINT and the like on later lines.
inline Ref first_line(py::handle error) noexcept {
    Ref text = steal(PyObject_Str(error.ptr()));
    if (!text) {
        if (!binding::clear_exception()) return {};  // an interrupt leaves
        return steal(PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(error.ptr())->tp_name));
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
    Py_ssize_t end = PyUnicode_FindChar(text.ptr(), '\n', 0, length, 1);
    return end < 0 ? text : steal(PyUnicode_Substring(text.ptr(), 0, end));
}

// `text + format % value`, `value` shown by str(): null with the error set on failure.
inline Ref append(Ref text, const char* format, py::handle value) noexcept {
    if (!text) return text;
    Ref tail = steal(PyUnicode_FromFormat(format, value.ptr()));
    return tail ? steal(PyUnicode_Concat(text.ptr(), tail.ptr())) : tail;
}

// The SQLSTATE a driver error carries, or None.
inline Ref driver_sqlstate(py::handle error) noexcept {
    Ref sqlstate = optional_attr(error, "sqlstate"_id);  // psycopg
    if (sqlstate && sqlstate.is_none()) sqlstate = optional_attr(error, "pgcode"_id);  // psycopg2
    return sqlstate;
}

// What a driver error tells of itself: the primary message, SQLSTATE, constraint.
inline Ref driver_error(py::handle error) noexcept {
    Ref diag = optional_attr(error, "diag"_id);
    if (!diag) return diag;
    Ref primary = diag.is_none() ? py::none() : optional_attr(diag, "message_primary"_id);
    if (!primary) return primary;
    Ref out = primary.is_none() ? first_line(error) : steal(PyObject_Str(primary.ptr()));
    if (!out) return out;
    Ref sqlstate = driver_sqlstate(error);
    if (!sqlstate) return sqlstate;
    if (!sqlstate.is_none()) out = append(std::move(out), " [SQLSTATE %S]", sqlstate);
    Ref constraint = diag.is_none() ? py::none() : optional_attr(diag, "constraint_name"_id);
    if (!constraint) return constraint;
    if (!constraint.is_none()) out = append(std::move(out), " [constraint %S]", constraint);
    return out;
}

}  // namespace detail

// The error's text as described above: a null object with the Python error set
// when it cannot be read.
inline Ref describe(py::handle error) noexcept {
    PyObject* statement_error = detail::statement_error();
    int wrapped = statement_error ? PyObject_IsInstance(error.ptr(), statement_error) : -1;
    if (wrapped < 0) return {};
    if (wrapped) {
        // SQLAlchemy's wrapper: its text adds the statement to the driver's.
        Ref orig = detail::optional_attr(error, "orig"_id);
        if (!orig || orig.is_none()) return orig ? detail::first_line(error) : orig;
        PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(orig.ptr()));
        Ref module = try_attribute(cls, "__module__"_id);
        Ref qualname = module ? try_attribute(cls, "__qualname__"_id) : module;
        Ref driver = qualname ? detail::driver_error(orig) : qualname;
        return driver ? steal(PyUnicode_FromFormat("(%S.%S) %U", module.ptr(), qualname.ptr(), driver.ptr())) : driver;
    }
    Ref diag = detail::optional_attr(error, "diag"_id);
    if (!diag) return diag;
    if (!diag.is_none()) return detail::driver_error(error);  // a driver's own
    return steal(PyObject_Str(error.ptr()));
}

// The SQLSTATE of a database error (of the driver's error SQLAlchemy wraps, or of
// a driver's own), None for another error; null with the Python error set when
// it cannot be read.
inline Ref sqlstate(py::handle error) noexcept {
    PyObject* statement_error = detail::statement_error();
    int wrapped = statement_error ? PyObject_IsInstance(error.ptr(), statement_error) : -1;
    if (wrapped < 0) return {};
    Ref driver = wrapped ? detail::optional_attr(error, "orig"_id) : hold(error);
    if (!driver || driver.is_none()) return driver;
    return detail::driver_sqlstate(driver);
}

// The name of the constraint (or unique index) that a database error names, or
// None; null with the Python error set when it cannot be read.
inline Ref constraint(py::handle error) noexcept {
    PyObject* statement_error = detail::statement_error();
    int wrapped = statement_error ? PyObject_IsInstance(error.ptr(), statement_error) : -1;
    if (wrapped < 0) return {};
    Ref driver = wrapped ? detail::optional_attr(error, "orig"_id) : hold(error);
    Ref diag = driver && !driver.is_none() ? detail::optional_attr(driver, "diag"_id) : driver;
    if (!diag || diag.is_none()) return diag;
    return detail::optional_attr(diag, "constraint_name"_id);
}

}  // namespace vexa_core::authentication::database_error
