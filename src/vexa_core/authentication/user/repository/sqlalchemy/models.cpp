// vexa_core.authentication.user.repository.sqlalchemy.models: the table of users.
#include "vexa_core/authentication/repository_framework/table_model.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::repository::sqlalchemy::models {

using namespace binding;
using namespace table;

// Defines DBUser on the users table. DBToken is imported first because the tokens relationship
// takes that class itself, while the client relationship names DBClient only by string.
void exec(Module& m) {
    m.doc("Table model of the users.");
    m.from_import("uuid", "uuid4");
    m.from_import("sqlalchemy", {"UUID", "Boolean", "Column", "ForeignKey", "String"});
    m.from_import("sqlalchemy.orm", "relationship");
    m.from_import("vexa_core.authentication.database", "DatabaseAdapter");
    py::object token = m.from_import("vexa_core.authentication.token.repository.sqlalchemy.models", "DBToken");
    py::module_ sa = table::sqlalchemy();

    // identifier is indexed for the lookups by identifier. is_active defaults to true when not
    // given. client_id is a UUID column with a foreign key to clients.id.
    table_model(m, "DBUser", "users", "One user of one client.",
                {{"id", id_column()},
                 {"identifier", column(sa.attr("String"), py::arg("index") = true)},
                 {"secret", column(sa.attr("String"))},
                 {"secret_preview", column(sa.attr("String"))},
                 {"is_active", column(sa.attr("Boolean"), py::arg("default") = true)},
                 {"client_id", uuid_column(foreign_key("clients.id"))},
                 {"client", relationship(py::str("DBClient"), "users")},
                 {"tokens", relationship(token, "user")}});
}

}  // namespace vexa_core::authentication::user::repository::sqlalchemy::models
