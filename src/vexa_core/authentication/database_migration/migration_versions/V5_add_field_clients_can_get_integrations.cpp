// vexa_core.authentication.database_migration.migration_versions.V5_add_field_clients_can_get_integrations
#include "vexa_core/authentication/database_migration/base_migration.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V5_add_field_clients_can_get_integrations {

using namespace binding;

namespace {

void migrate(py::handle, py::handle engine) {
    py::module_ sa = py::module_::import("sqlalchemy");
    add_column_unless_present(engine, "clients",
                              sa.attr("Column")("can_get_integrations", sa.attr("Boolean"), py::arg("default") = false,
                                                py::arg("nullable") = true),
                              "UPDATE clients SET can_get_integrations = FALSE WHERE can_get_integrations IS NULL");
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v5 migration class.");
    m.import("logging");
    m.import("sqlalchemy");
    m.from_import("alembic.runtime.migration", "MigrationContext");
    m.from_import("alembic.operations", "Operations");
    py::object base = m.from_import("vexa_core.authentication.database_migration.base_migration", "DbMigration");
    m.logger();
    m.cls("V5AddFieldClientsCanGetIntegrations")
        .base(base)
        .doc("Base class for database migrations.")
        .attr("version", ann::int_, py::int_(5))
        .attr("description", ann::str, py::str("Add field to clients table to indicate if they can get integrations"))
        .method("migrate", {arg("self"), arg("engine")}, {}, body(migrate), "Apply the migration.")
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V5_add_field_clients_can_get_integrations
