// vexa_core.authentication.client.repository.sqlalchemy.models: the table of API clients.
#include "vexa_core/authentication/repository_framework/table_model.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::repository::sqlalchemy::models {

using namespace binding;
using namespace table;

// Binds the column types and the related model classes into the module, then declares DBClient on
// the clients table. DBUser and DBThirdPartyIntegrationAuth are passed to the relationship helper
// as objects, so both imports must succeed before the table is built.
void exec(Module& m) {
    m.doc("Table model of the API clients.");
    // Kept as an object because its bound now method, not a value, becomes the created_at column
    // default below.
    py::object datetime = m.from_import("datetime", "datetime");
    m.from_import("uuid", "uuid4");
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "DateTime", "String"});
    m.from_import("sqlalchemy.orm", "relationship");
    m.from_import("vexa_core.authentication.database", "DatabaseAdapter");
    py::object integration =
        m.from_import("vexa_core.authentication.plugin.repository.sqlalchemy.models", "DBThirdPartyIntegrationAuth");
    py::object user = m.from_import("vexa_core.authentication.user.repository.sqlalchemy.models", "DBUser");
    // The sqlalchemy module whose String and Boolean types the columns below are built from.
    py::module_ sa = table::sqlalchemy();

    // name and secret are each unique and indexed. is_active defaults to true and
    // can_get_integrations to false. Both relationships pass client and dynamic to the shared
    // relationship helper.
    table_model(m, "DBClient", "clients", "One API client.",
                {{"id", id_column()},
                 {"name", column(sa.attr("String"), py::arg("unique") = true, py::arg("index") = true)},
                 // The secret part of the client's API key, in clear: listing clients hands their keys out again.
                 {"secret", column(sa.attr("String"), py::arg("unique") = true, py::arg("index") = true)},
                 {"is_active", column(sa.attr("Boolean"), py::arg("default") = true)},
                 // The process's local clock, read when each row's INSERT is emitted.
                 {"created_at", column(sa.attr("DateTime"), py::arg("default") = datetime.attr("now"))},
                 {"can_get_integrations", column(sa.attr("Boolean"), py::arg("default") = false)},
                 {"users", relationship(user, "client", "dynamic")},
                 {"integrations", relationship(integration, "client", "dynamic")}});
}

}  // namespace vexa_core::authentication::client::repository::sqlalchemy::models
