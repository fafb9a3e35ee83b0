// vexa_core.authentication.database_migration.migration_versions.V6_add_field_token_expire
#include "vexa_core/authentication/database_migration/base_migration.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V6_add_field_token_expire {

using namespace binding;

namespace {

void migrate(py::handle, py::handle engine) {
    py::module_ sa = py::module_::import("sqlalchemy");
    add_column_unless_present(engine, "tokens",
                              sa.attr("Column")("expires_at", sa.attr("Integer"), py::arg("nullable") = true), nullptr);
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v6 migration class.");
    m.import("logging");
    m.import("sqlalchemy");
    m.from_import("alembic.runtime.migration", "MigrationContext");
    m.from_import("alembic.operations", "Operations");
    py::object base = m.from_import("vexa_core.authentication.database_migration.base_migration", "DbMigration");
    m.logger();
    m.cls("V6AddFieldTokenExpire")
        .base(base)
        .doc("Base class for database migrations.")
        .attr("version", ann::int_, py::int_(6))
        .attr("description", ann::str, py::str("Add field to tokens table to indicate expiration time"))
        .method("migrate", {arg("self"), arg("engine", Ann::object("sqlalchemy", "Engine"))}, {}, body(migrate),
                "Apply the migration.")
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V6_add_field_token_expire
