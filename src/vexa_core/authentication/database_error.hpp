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

#include "vexa_core/binding/python.hpp"

#include <string>

namespace vexa_core::authentication::database_error {

namespace py = pybind11;
using namespace binding;

namespace detail {

inline py::handle statement_error() {
    return resolve_once<py::object>([] { return py::module_::import("sqlalchemy.exc").attr("StatementError"); });
}

// `getattr(object, name, None)`, None also standing for a missing attribute.
inline py::object optional_attr(py::handle object, py::handle name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

// str(error) up to its first line break: a driver's own text starts with the
// server's primary message and puts DETAIL, HINT and the like on later lines.
inline std::string first_line(py::handle error) {
    PyObject* text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        return std::string("<unprintable ") + Py_TYPE(error.ptr())->tp_name + " object>";
    }
    py::str owned = py::reinterpret_steal<py::str>(text);
    std::string line = owned.cast<std::string>();
    return line.substr(0, line.find('\n'));
}

inline std::string class_name(py::handle error) {
    py::handle cls = type_of(error);
    return text(cls.attr("__module__")) + "." + text(cls.attr("__qualname__"));
}

// What a driver error tells of itself: the primary message, SQLSTATE, constraint.
inline std::string driver_error(py::handle error) {
    py::object diag = optional_attr(error, "diag"_id);
    py::object primary = diag.is_none() ? py::none() : optional_attr(diag, "message_primary"_id);
    std::string out = primary.is_none() ? first_line(error) : text(primary);
    py::object sqlstate = optional_attr(error, "sqlstate"_id);  // psycopg
    if (sqlstate.is_none()) sqlstate = optional_attr(error, "pgcode"_id);  // psycopg2
    if (!sqlstate.is_none()) out += " [SQLSTATE " + text(sqlstate) + "]";
    py::object constraint = diag.is_none() ? py::none() : optional_attr(diag, "constraint_name"_id);
    if (!constraint.is_none()) out += " [constraint " + text(constraint) + "]";
    return out;
}

}  // namespace detail

inline py::str describe(py::handle error) {
    if (is_instance(error, detail::statement_error())) {
        // SQLAlchemy's wrapper: its text adds the statement to the driver's.
        py::object orig = detail::optional_attr(error, "orig"_id);
        if (orig.is_none()) return py::str(detail::first_line(error));
        return py::str("(" + detail::class_name(orig) + ") " + detail::driver_error(orig));
    }
    if (!detail::optional_attr(error, "diag"_id).is_none()) return py::str(detail::driver_error(error));  // a driver's own
    PyObject* text = PyObject_Str(error.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace vexa_core::authentication::database_error
