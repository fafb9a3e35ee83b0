// vexa_core.authentication.database_migration.migration_versions.V1_init_table_auth:
// the four tables of the authentication layer.
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V1_init_table_auth {

using namespace binding;

namespace {

// The column objects of one table, in order.
py::tuple table_columns(const char* table) {
    // The column objects are built anew on every call, because a sqlalchemy Column can be attached
    // to one table only, and each table below gets its own set.
    py::module_ sa = py::module_::import("sqlalchemy");
    py::object Column = sa.attr("Column"), ForeignKey = sa.attr("ForeignKey");
    py::object UUID = sa.attr("UUID"), String = sa.attr("String"), Boolean = sa.attr("Boolean");
    py::object uuid4 = py::module_::import("uuid").attr("uuid4");
    // The primary key is a UUID whose default is the uuid4 function itself, not a value from
    // calling it, so sqlalchemy calls it once per inserted row and each row gets a new id.
    auto id = [&] { return Column("id", UUID, py::arg("primary_key") = true, py::arg("index") = true, py::arg("default") = uuid4); };
    // A UUID column with a foreign key to a "table.column" target; it is left nullable.
    auto reference = [&](const char* name, const char* target) { return Column(name, UUID, ForeignKey(target)); };
    std::string name = table;
    // Client name and secret are each unique and indexed, and datetime.now is passed uncalled, so
    // created_at is taken at insert time.
    if (name == "clients")
        return py::make_tuple(id(), Column("name", String, py::arg("unique") = true, py::arg("index") = true),
                              Column("secret", String, py::arg("unique") = true, py::arg("index") = true),
                              Column("is_active", Boolean, py::arg("default") = true),
                              Column("created_at", sa.attr("DateTime"),
                                     py::arg("default") = py::module_::import("datetime").attr("datetime").attr("now")));
    // Users refer to clients, so the clients table has to exist before this one is created.
    if (name == "users")
        return py::make_tuple(id(), Column("identifier", String, py::arg("unique") = true, py::arg("index") = true),
                              Column("secret", String), Column("secret_preview", String),
                              Column("is_active", Boolean, py::arg("default") = true), reference("client_id", "clients.id"));
    if (name == "tokens")
        return py::make_tuple(id(), reference("user_id", "users.id"), reference("client_id", "clients.id"),
                              Column("is_revoked", Boolean, py::arg("default") = false));
    // Any name that matched none of the checks above gets the integration-auth columns, so an
    // unknown table name silently gets this shape; each of its four text columns is NOT NULL, and
    // auth_scopes is an array of strings.
    return py::make_tuple(id(), reference("user_id", "users.id"), reference("client_id", "clients.id"),
                          Column("connector", String, py::arg("nullable") = false),
                          Column("user_identifier", String, py::arg("nullable") = false),
                          Column("auth_string", String, py::arg("nullable") = false),
                          Column("auth_scopes", sa.attr("ARRAY")(String), py::arg("nullable") = false));
}

// The first handle is the migration object, unused here.
void migrate(py::handle, py::handle engine) {
    debug("doing database migration");
    transaction(engine, [&](py::object connection) {
        py::object op = operations(connection);
        py::object catalogue = inspector(connection);
        // This order is required: clients before users, and both before the two tables that
        // reference them, or the foreign keys have nothing to point at.
        for (const char* table : {"clients", "users", "tokens", "third_party_integration_auths"}) {
            // An existing table is skipped as it stands, never compared or altered, so running
            // this again changes nothing.
            if (truthy(catalogue.attr("has_table")(table))) {
                debug("Table '" + std::string(table) + "' already exists");
                continue;
            }
            // The tuple is unpacked into create_table's positional arguments after the table name.
            op.attr("create_table")(table, *table_columns(table));
            debug("Created " + std::string(table) + " table");
        }
    });
}

}  // namespace

void exec(Module& m) {
    m.doc("Database v1 migration class.");
    m.import("sqlalchemy");
    // Registered as version 1 with the shared migrate docstring.
    migration_class(m, "V1initTableAuth", "Init auth database v1.", 1, "Create initial tables for authentication")
        .method("migrate", {arg("self"), arg("engine")}, ann::None, body(migrate), migrate_doc)
        .build();
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V1_init_table_auth
