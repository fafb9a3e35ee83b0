// SQL and logging helpers of the authentication database: its schema start-up and
// its migrations use them alike.
#pragma once

#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/object.hpp"

#include <functional>
#include <string>

namespace vexa_core::authentication::common::sql {

namespace py = pybind11;

// Alembic's operations on `connection`: Operations(MigrationContext.configure(connection)).
inline py::object operations(py::handle connection) {
    py::object context = py::module_::import("alembic.runtime.migration").attr("MigrationContext").attr("configure")(connection);
    return py::module_::import("alembic.operations").attr("Operations")(context);
}

// sqlalchemy.inspect(bind): reads the catalogue over a connection of the engine's
// pool, or over the connection given (inside its transaction).
inline py::object inspector(py::handle bind) { return py::module_::import("sqlalchemy").attr("inspect")(bind); }

// `with bind.begin() as connection: body(connection)`, where `bind` is what the
// schema steps are given: an engine (the transaction takes a connection of its
// pool) or a connection (the transaction runs on it; it has none open). The schema
// start-up hands its steps the one connection that holds its lock, so that it
// never waits for a second connection while it holds one.
inline void transaction(py::handle bind, const std::function<void(py::object)>& body) {
    py::object begun = bind.attr("begin")();
    if (!binding::is_instance(bind, py::module_::import("sqlalchemy.engine").attr("Connection"))) {
        binding::with(begun, body);
        return;
    }
    binding::with(begun, [&](py::object) { body(binding::hold(bind)); });
}

// sqlalchemy.text(statement)
inline py::object sql(const char* statement) { return py::module_::import("sqlalchemy").attr("text")(statement); }

// logging.<level>(format, *args) on the root logger.
template <class... A>
void log(const char* level, const std::string& format, const A&... args) {
    py::module_::import("logging").attr(level)(py::str(format), args...);
}

template <class... A>
void debug(const std::string& format, const A&... args) {
    log("debug", format, args...);
}

template <class... A>
void warning(const std::string& format, const A&... args) {
    log("warning", format, args...);
}

}  // namespace vexa_core::authentication::common::sql
