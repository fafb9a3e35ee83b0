// vexa_core.authentication.database_migration.migration_versions.V3_add_integration_indexes:
// composite indexes for the authentication layer's lookups.
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V3_add_integration_indexes {

using namespace binding;

namespace {

// The migration object is unused; the result is a Python set of index names, empty when the table
// has none.
py::object get_table_indexes(py::handle, py::handle inspector, py::handle table_name) {
    py::set names;
    for (py::handle index : inspector.attr("get_indexes")(table_name)) names.add(index["name"]);
    return names;
}

// Creates the index unless the table has one of that name.
void add_index(py::handle self, py::handle ops, py::handle inspector, const char* table, const char* index,
               py::tuple columns) {
    // The lookup goes through the object's own _get_table_indexes method, and the existence test
    // is by exact name; an existing index under another name with the same columns does not count.
    if (contains(self.attr("_get_table_indexes")(inspector, table), py::str(index))) {
        debug("Index '" + std::string(index) + "' already exists");
        return;
    }
    // The columns are indexed in the order of the tuple, and that order is the order of the
    // composite key.
    ops.attr("create_index")(index, table, columns);
    debug("Created index '" + std::string(index) + "'");
}

void add_integration_auth_indexes(py::handle self, py::handle ops, py::handle inspector) {
    add_index(self, ops, inspector, "third_party_integration_auths", "idx_client_id_user_id_connector",
              py::make_tuple("client_id", "user_id", "connector"));
}

void add_token_indexes(py::handle self, py::handle ops, py::handle inspector) {
    // This index leads with id and then user_id and client_id, in that order.
    add_index(self, ops, inspector, "tokens", "idx_tokens_user_id_client_id", py::make_tuple("id", "user_id", "client_id"));
}

void add_user_indexes(py::handle self, py::handle ops, py::handle inspector) {
    add_index(self, ops, inspector, "users", "idx_client_id_identifier", py::make_tuple("client_id", "identifier"));
}

// The three adders run in sequence inside one transaction; each checks its own index, so a rerun
// skips whatever already exists.
void migrate(py::handle self, py::handle engine) {
    debug("Applying migration %s: %s", self.attr("version"), self.attr("description"));
    transaction(engine, [&](py::object connection) {
        py::object op = operations(connection);
        py::object catalogue = inspector(connection);
        self.attr("_add_integration_auth_indexes")(op, catalogue);
        self.attr("_add_token_indexes")(op, catalogue);
        self.attr("_add_user_indexes")(op, catalogue);
    });
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v3 migration class.");
    m.import("sqlalchemy");
    m.from_import("alembic.operations", "Operations");
    m.from_import("sqlalchemy.engine", {"Engine", "Inspector"});
    const Ann Engine = Ann::object("sqlalchemy.engine", "Engine");
    const Ann Inspector = Ann::object("sqlalchemy.engine", "Inspector");
    const Ann Operations = Ann::object("alembic.operations", "Operations");
    // The three adders share one parameter list, so all of them are called with (ops, inspector).
    const std::vector<Param> adder = {arg("self"), arg("ops", Operations), arg("inspector", Inspector)};
    migration_class(m, "V3AddIntegrationIndexes", "Add essential indexes for authentication tables.", 3,
                    "Add composite indexes for authentication queries optimization")
        .method("migrate", {arg("self"), arg("engine", Engine)}, ann::None, body(migrate), migrate_doc)
        .method("_add_integration_auth_indexes", adder, ann::None, body(add_integration_auth_indexes),
                "Add indexes for third_party_integration_auths table.")
        .method("_add_token_indexes", adder, ann::None, body(add_token_indexes), "Add indexes for tokens table.")
        .method("_add_user_indexes", adder, ann::None, body(add_user_indexes), "Add indexes for users table.")
        .method("_get_table_indexes", {arg("self"), arg("inspector", Inspector), arg("table_name", ann::str)}, ann::set,
                body(get_table_indexes), "Get all index names for a table.")
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V3_add_integration_indexes
