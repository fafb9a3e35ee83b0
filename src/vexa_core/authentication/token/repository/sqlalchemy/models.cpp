// vexa_core.authentication.token.repository.sqlalchemy.models: the table of issued tokens.
#include "vexa_core/authentication/repository_framework/table_model.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy::models {

using namespace binding;
using namespace table;

void exec(Module& m) {
    m.doc("Table model of the access tokens.");
    m.import("uuid");
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "ForeignKey", "Integer"});
    m.from_import("sqlalchemy.orm", "relationship");
    m.from_import("vexa_core.authentication.database", "DatabaseAdapter");
    // The sqlalchemy module supplies the Boolean and Integer types used by the two plain columns
    // below.
    py::module_ sa = table::sqlalchemy();

    // DBToken maps the tokens table: user_id and client_id are UUID foreign keys to users.id and
    // clients.id, is_revoked defaults to false, expires_at is a nullable integer, and user is a
    // relationship to DBUser, named by string so that class is resolved when the mappers are
    // configured.
    table_model(m, "DBToken", "tokens", "The state of one issued access token.",
                {{"id", id_column()},
                 {"user_id", uuid_column(foreign_key("users.id"))},
                 {"client_id", uuid_column(foreign_key("clients.id"))},
                 {"is_revoked", column(sa.attr("Boolean"), py::arg("default") = false)},
                 {"expires_at", column(sa.attr("Integer"), py::arg("nullable") = true)},
                 {"user", relationship(py::str("DBUser"), "tokens")}});
}

}  // namespace vexa_core::authentication::token::repository::sqlalchemy::models
