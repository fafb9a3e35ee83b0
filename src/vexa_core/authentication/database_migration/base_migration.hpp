// What the schema start-up and the migrations share.
#pragma once

#include "vexa_core/authentication/common/sql.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

#include <optional>

namespace vexa_core::authentication::database_migration {

namespace py = pybind11;

using common::sql::debug;
using common::sql::inspector;
using common::sql::operations;
using common::sql::sql;
using common::sql::transaction;
using common::sql::warning;

// The docstring of every migration's `migrate`.
inline constexpr const char* migrate_doc = R"(Apply the migration.

Args:
    engine: The database engine to use for the migration, or a connection
        (with no transaction open) to run it on.
)";

// `class <name>(DbMigration)` with its `version` and `description`: the class of
// a migration, to which the module adds `migrate` (and any helpers) before building
// it. The module binds `DbMigration`, as its class statement uses it.
binding::Class migration_class(binding::Module& m, const char* name, const char* doc, int version,
                               const char* description);

// Adds `column` to `table` unless the table lacks or already has it, printing
// what it finds and does; `fill` (or null) is then run on the same transaction.
// An error is printed and the transaction ends; the step fails only when the
// column is still missing afterwards (another process may have added it).
// `bind` is an engine or a connection (see `transaction`).
void add_column_unless_present(py::handle bind, const char* table, py::handle column, const char* fill);

// A migration that adds one column when it is missing: what tells one such
// migration from another.
struct AddColumn {
    const char* module_doc;
    const char* class_name;
    int version;
    const char* description;
    const char* table;
    const char* column;                 // `sqlalchemy.Column(column, sqlalchemy.<type>, [default=...,] nullable=True)`
    const char* type;
    std::optional<bool> default_value;  // none: the column has no default
    const char* fill;                   // SQL run after adding it, or null
    binding::Ann engine;                // the annotation of `migrate`'s engine
};

// The exec of a migration module that adds one column when it is missing.
void add_column_migration(binding::Module& m, const AddColumn& spec);

}  // namespace vexa_core::authentication::database_migration
