#include "vexa_core/authentication/database_error.hpp"

#include "vexa_core/binding/python.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <string>

namespace vexa_core::authentication::database_error {

using namespace binding;

namespace {

py::handle statement_error() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage
        .call_once_and_store_result([] { return py::module_::import("sqlalchemy.exc").attr("StatementError"); })
        .get_stored();
}

// `getattr(object, name, None)`, None also standing for a missing attribute.
py::object optional_attr(py::handle object, py::handle name) {
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

// str(error) up to its first line break: a driver's own text starts with the
// server's primary message and puts DETAIL, HINT and the like on later lines.
std::string first_line(py::handle error) {
    PyObject* text = PyObject_Str(error.ptr());
    if (!text) {
        PyErr_Clear();
        return std::string("<unprintable ") + Py_TYPE(error.ptr())->tp_name + " object>";
    }
    py::str owned = py::reinterpret_steal<py::str>(text);
    std::string line = owned.cast<std::string>();
    return line.substr(0, line.find('\n'));
}

std::string class_name(py::handle error) {
    py::handle cls = type_of(error);
    return text(cls.attr("__module__")) + "." + text(cls.attr("__qualname__"));
}

// What a driver error tells of itself: the primary message, SQLSTATE, constraint.
std::string driver_error(py::handle error) {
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

}  // namespace

py::str describe(py::handle error) {
    if (is_instance(error, statement_error())) {
        // SQLAlchemy's wrapper: its text adds the statement to the driver's.
        py::object orig = optional_attr(error, "orig"_id);
        if (orig.is_none()) return py::str(first_line(error));
        return py::str("(" + class_name(orig) + ") " + driver_error(orig));
    }
    if (!optional_attr(error, "diag"_id).is_none()) return py::str(driver_error(error));  // a driver error itself
    PyObject* text = PyObject_Str(error.ptr());
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace vexa_core::authentication::database_error
