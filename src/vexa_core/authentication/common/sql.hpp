// SQL and logging helpers of the authentication database: its schema start-up and
// its migrations use them alike.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <string>

namespace vexa_core::authentication::common::sql {

namespace py = pybind11;

// Alembic's operations on `connection`: Operations(MigrationContext.configure(connection)).
inline py::object operations(py::handle connection) {
    py::object context = py::module_::import("alembic.runtime.migration").attr("MigrationContext").attr("configure")(connection);
    return py::module_::import("alembic.operations").attr("Operations")(context);
}

// sqlalchemy.inspect(engine): reads the catalogue over connections of its own.
inline py::object inspector(py::handle engine) { return py::module_::import("sqlalchemy").attr("inspect")(engine); }

// sqlalchemy.text(statement)
inline py::object sql(const char* statement) { return py::module_::import("sqlalchemy").attr("text")(statement); }

// logging.debug(format, *args) on the root logger.
template <class... A>
void debug(const std::string& format, const A&... args) {
    py::module_::import("logging").attr("debug")(py::str(format), args...);
}

}  // namespace vexa_core::authentication::common::sql
