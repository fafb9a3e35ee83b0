// vexa_core.authentication.plugin.repository.sqlalchemy.models: the table of
// stored integration credentials.
#include "vexa_core/authentication/repository_framework/table_model.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin::repository::sqlalchemy::models {

using namespace binding;
using namespace table;

// Binds the imported names into the module's namespace, then builds a single table model whose
// columns come from the sqlalchemy objects read through sa.
void exec(Module& m) {
    m.doc("Table model of the third-party integration credentials.");
    m.import("uuid");
    m.from_import("vexa_core.authentication.database", "DatabaseAdapter");
    m.from_import("sqlalchemy", {"ARRAY", "UUID", "Boolean", "Column", "DateTime", "ForeignKey", "String", "func"});
    m.from_import("sqlalchemy.orm", "relationship");
    // The module whose String, ARRAY, Boolean, DateTime and func attributes build the column types
    // and defaults below.
    py::module_ sa = table::sqlalchemy();
    // One False is shared by every nullable argument, so each column given it rejects NULL; the id
    // column comes from id_column without it.
    const py::object not_null = py::bool_(false);

    // client_id and user_id are foreign keys to clients.id and users.id, auth_scopes is an array
    // of strings, selected defaults to false, and client is a relationship to DBClient named by a
    // string.
    table_model(m, "DBThirdPartyIntegrationAuth", "third_party_integration_auths",
                "A user's stored credential for one account of an outside system.",
                {{"id", id_column()},
                 {"client_id", uuid_column(foreign_key("clients.id"), py::arg("nullable") = not_null)},
                 {"user_id", uuid_column(foreign_key("users.id"), py::arg("nullable") = not_null)},
                 {"connector", column(sa.attr("String"), py::arg("nullable") = not_null)},
                 {"user_identifier", column(sa.attr("String"), py::arg("nullable") = not_null)},
                 {"auth_string", column(sa.attr("String"), py::arg("nullable") = not_null)},
                 {"auth_scopes", column(sa.attr("ARRAY")(sa.attr("String")), py::arg("nullable") = not_null)},
                 {"selected", column(sa.attr("Boolean"), py::arg("nullable") = not_null, py::arg("default") = false)},
                 // Written into each INSERT, evaluated by the server for that row.
                 {"created_at", column(sa.attr("DateTime"), py::arg("nullable") = not_null,
                                       py::arg("default") = sa.attr("func").attr("now")())},
                 {"client", relationship(py::str("DBClient"), "integrations")}});
}

}  // namespace vexa_core::authentication::plugin::repository::sqlalchemy::models
