// What the schema start-up and the migrations share.
#pragma once

#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::database_migration {

namespace py = pybind11;

// The docstring of every migration's `migrate`.
inline constexpr const char* migrate_doc = R"(Apply the migration.

Args:
    engine: The database engine to use for the migration.
)";

// Alembic's operations on `connection`: Operations(MigrationContext.configure(connection)).
py::object operations(py::handle connection);

// sqlalchemy.inspect(engine): reads the catalogue over connections of its own.
py::object inspector(py::handle engine);

// sqlalchemy.text(statement)
py::object sql(const char* statement);

// Adds `column` to `table` unless the table lacks or already has it, printing
// what it finds and does; `fill` (or null) is then run on the same transaction.
// An error is printed and the transaction ends; the step fails only when the
// column is still missing afterwards (another process may have added it).
void add_column_unless_present(py::handle engine, const char* table, py::handle column, const char* fill);

// logging.debug(format, *args) on the root logger.
template <class... A>
void debug(const std::string& format, const A&... args) {
    py::module_::import("logging").attr("debug")(py::str(format), args...);
}

}  // namespace vexa_core::authentication::database_migration
