// vexa_core.authentication.database_migration.migration_versions.V2_multi_account_integration:
// several accounts per connector, one of them selected.
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V2_multi_account_integration {

using namespace binding;

namespace {

constexpr const char* integrations = "third_party_integration_auths";

// The first handle is the migration object, unused here; the name is compared by Python equality,
// so a table with no unique constraints, or only unnamed ones, gives false.
bool table_has_unique_constraint(py::handle, py::handle inspector, py::handle table_name, py::handle constraint_name) {
    for (py::handle constraint : inspector.attr("get_unique_constraints")(table_name))
        if (py::object(constraint["name"]).equal(constraint_name)) return true;
    return false;
}

void migrate(py::handle self, py::handle engine) {
    debug("Applying migration %s: %s", self.attr("version"), self.attr("description"));
    py::module_ sa = py::module_::import("sqlalchemy");
    transaction(engine, [&](py::object connection) {
        py::object op = operations(connection);
        py::object catalogue = inspector(connection);
        // Uniqueness on (identifier, client_id) in users is added only when absent, so this step
        // is a no-op on a rerun.
        if (truthy(self.attr("_table_has_unique_constraint")(catalogue, "users", "uix_identifier_client")))
            debug("Constraint 'uix_identifier_client' already exists");
        else
            op.attr("create_unique_constraint")("uix_identifier_client", "users", py::make_tuple("identifier", "client_id"));
        // The old three-column constraint allowed one account per user's connector; it is dropped
        // so the four-column one below can let a user hold several, e.g. two "mail" accounts that
        // differ by user_identifier.
        if (truthy(self.attr("_table_has_unique_constraint")(catalogue, integrations, "uix_client_user_connector")))
            op.attr("drop_constraint")("uix_client_user_connector", integrations, py::arg("type_") = "unique");
        else
            debug("Constraint 'uix_client_user_connector' does not exist");
        op.attr("create_unique_constraint")("uix_client_user_connector_user_identifier", integrations,
                                            py::make_tuple("client_id", "user_id", "connector", "user_identifier"));
        // Both new columns start nullable because existing rows get no value: the defaults here
        // apply to inserts made through sqlalchemy, not to rows already stored.
        op.attr("add_column")(integrations, sa.attr("Column")("selected", sa.attr("Boolean"), py::arg("default") = false,
                                                              py::arg("nullable") = true));
        op.attr("add_column")(integrations, sa.attr("Column")("created_at", sa.attr("DateTime"),
                                                              py::arg("default") = sa.attr("func").attr("now")(),
                                                              py::arg("nullable") = true));
        // Every existing row becomes selected; this is consistent because the dropped constraint
        // allowed only one account per user's connector, so each row is alone in its group.
        op.attr("execute")("UPDATE third_party_integration_auths SET created_at = now(), selected = True");
        // NOT NULL is set only after the backfill above; in the other order, the rows still
        // holding NULL would make these alters fail.
        op.attr("alter_column")(integrations, "selected", py::arg("nullable") = false);
        op.attr("alter_column")(integrations, "created_at", py::arg("nullable") = false);
    });
}

constexpr const char* has_constraint_doc = R"(Check if a unique constraint exists in the table.

Args:
    inspector: A schema inspector.
    table_name: The table.
    constraint_name: The constraint's name, compared exactly.

Returns:
    Whether the table has a unique constraint of that name.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Database v2 migration class.");
    m.import("sqlalchemy");
    // These imports provide the names that the Engine and Inspector annotations refer to.
    m.from_import("sqlalchemy.engine", {"Engine", "Inspector"});
    const Ann Engine = Ann::object("sqlalchemy.engine", "Engine");
    const Ann Inspector = Ann::object("sqlalchemy.engine", "Inspector");
    migration_class(m, "V2multiAccountIntegration", "Multi Account Integration database migration class.", 2,
                    "Multi Account Integration")
        .method("migrate", {arg("self"), arg("engine", Engine)}, ann::None, body(migrate), migrate_doc)
        .method("_table_has_unique_constraint",
                {arg("self"), arg("inspector", Inspector), arg("table_name", ann::str), arg("constraint_name", ann::str)},
                ann::bool_,
                body([](py::handle self, py::handle inspector, py::handle table, py::handle name) -> py::object {
                    // The C++ result is wrapped as a Python bool to match the bool_ annotation.
                    return py::bool_(table_has_unique_constraint(self, inspector, table, name));
                }),
                has_constraint_doc)
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V2_multi_account_integration
