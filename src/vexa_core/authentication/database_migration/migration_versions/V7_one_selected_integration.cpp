// vexa_core.authentication.database_migration.migration_versions.V7_one_selected_integration:
// the database keeps at most one account of a user's connector selected.
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/authentication/repository_framework/schema.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

#include <string>

namespace vexa_core::authentication::database_migration::migration_versions::V7_one_selected_integration {

using namespace binding;

namespace {

constexpr const char* integrations = "third_party_integration_auths";

// Where a connector has more than one selected account (only concurrent changes
// that took no turns could leave that), the first one created stays selected.
// Each group of accounts unselected (a user's connector): its connector and how
// many, in a fixed order.
constexpr const char* keep_first_selected = R"(
WITH unselected AS (
    UPDATE third_party_integration_auths AS account SET selected = false
    WHERE account.selected AND EXISTS (
        SELECT 1 FROM third_party_integration_auths AS other
        WHERE other.client_id = account.client_id AND other.user_id = account.user_id
          AND other.connector = account.connector AND other.selected
          AND (other.created_at, other.id) < (account.created_at, account.id))
    RETURNING account.client_id, account.user_id, account.connector)
SELECT connector, count(*) FROM unselected
GROUP BY client_id, user_id, connector ORDER BY connector, client_id, user_id)";

void migrate(py::handle self, py::handle engine) {
    debug("Applying migration %s: %s", self.attr("version"), self.attr("description"));
    transaction(engine, [&](py::object connection) {
        py::object catalogue = inspector(connection);
        for (py::handle index : catalogue.attr("get_indexes")(integrations))
            if (py::str(index["name"]).equal(py::str(schema::one_selected_account))) {
                debug("Index '" + std::string(schema::one_selected_account) + "' already exists");
                return;
            }
        // Stored rows change: each group is reported, for the operator to check.
        for (py::handle group : connection.attr("execute")(sql(keep_first_selected)))
            warning("Unselected the surplus selected accounts of a user's connector %r: %s (the first one "
                    "created stays selected)",
                    group[py::int_(0)], group[py::int_(1)]);
        operations(connection).attr("create_index")(
            schema::one_selected_account, integrations, py::make_tuple("client_id", "user_id", "connector"),
            py::arg("unique") = true, py::arg("postgresql_where") = sql("selected"));
        debug("Created index '" + std::string(schema::one_selected_account) + "'");
    });
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v7 migration class.");
    m.from_import("sqlalchemy.engine", "Engine");
    migration_class(m, "V7OneSelectedIntegration", "One selected account per connector, kept by the database.", 7,
                    "Add a unique index over the selected account of each connector")
        .method("migrate", {arg("self"), arg("engine", Ann::object("sqlalchemy.engine", "Engine"))}, ann::None,
                body(migrate), migrate_doc)
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V7_one_selected_integration
