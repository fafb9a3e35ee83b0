// vexa_core.authentication.token.repository.sqlalchemy.repository: access tokens in the `tokens` table.
#include "vexa_core/authentication/repository_frame.hpp"
#include "vexa_core/authentication/token/repository/base_repository.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy::repository {

using namespace binding;
namespace frame = repository_frame;
using base_repository::get_token_doc;
using base_repository::revoke_token_doc;

namespace {

constexpr frame::Operation get_operation{.caught = frame::Caught::data_error,
                                         .log_format = "INVALID_DATA_FORMAT_QUERY",
                                         .subject = "token",
                                         .message = "INVALID_QUERY_PARAMETERS",
                                         .entity = "token"};
constexpr frame::Operation create_operation{.caught = frame::Caught::integrity_or_data_error,
                                            .log_format = "CONSTRAINT_OR_DATA_ERROR",
                                            .subject = "Token creation",
                                            .message = "ALREADY_EXISTS_OR_INVALID_DATA",
                                            .entity = "Token"};
constexpr frame::Operation revoke_operation{.caught = frame::Caught::data_error,
                                            .log_format = "INVALID_DATA_FORMAT_QUERY",
                                            .subject = "token revocation",
                                            .message = "INVALID_REVOCATION_PARAMETERS",
                                            .entity = "token"};
constexpr frame::Operation update_operation{.caught = frame::Caught::integrity_or_data_error,
                                            .log_format = "CONSTRAINT_OR_DATA_ERROR",
                                            .subject = "Token update",
                                            .message = "UPDATE_CONSTRAINT_OR_DATA_ERROR",
                                            .entity = "Token"};

// `column == value`
py::object equals(py::handle table, py::handle column, py::handle value) {
    PyObject* condition = PyObject_RichCompare(table.attr(column).ptr(), value.ptr(), Py_EQ);
    if (!condition) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(condition);
}

// `session.query(DBToken).filter(*conditions)`
template <class... C>
py::object query(py::handle session, py::handle table, const C&... conditions) {
    return call_method(call_method(session, "query"_id, table), "filter"_id, conditions...);
}

void repository_init(py::handle self, py::handle data_store) { self.attr("db"_id) = data_store.attr("db"_id); }

py::object get_token(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) {
    return frame::run(self, get_operation, [&](py::handle session) -> py::object {
        py::object table = scope.global("DBToken"_id);
        py::object row = call_method(query(session, table, equals(table, "client_id"_id, client_id),
                                           equals(table, "user_id"_id, user_id), equals(table, "id"_id, token_id)),
                                     "first"_id);
        if (row.is_none()) return row;
        return call_method(scope.global("Token"_id), "model_validate"_id, row);
    });
}

py::object create_token(Scope scope, py::handle self, py::handle token) {
    return frame::run(self, create_operation, [&](py::handle session) -> py::object {
        py::object row = call(scope.global("DBToken"_id), kw<"id">(token.attr("id"_id)),
                              kw<"client_id">(token.attr("client_id"_id)), kw<"user_id">(token.attr("user_id"_id)),
                              kw<"is_revoked">(Py_False), kw<"expires_at">(token.attr("expires_at"_id)));
        call_method(session, "add"_id, row);
        call_method(session, "commit"_id);
        call_method(session, "refresh"_id, row);
        return py::none();
    });
}

py::object revoke_token(Scope scope, py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) {
    return frame::run(self, revoke_operation, [&](py::handle session) -> py::object {
        py::object table = scope.global("DBToken"_id);
        py::object row = call_method(query(session, table, equals(table, "client_id"_id, client_id),
                                           equals(table, "id"_id, token_id), equals(table, "user_id"_id, user_id)),
                                     "first"_id);
        if (row.is_none()) return py::bool_(false);
        row.attr("is_revoked"_id) = true;
        call_method(session, "commit"_id);
        return py::bool_(true);
    });
}

// Only the expiry moves, and only on a token that is not revoked: a verification
// that read the token before a revocation cannot write the old state back.
py::object update_token(Scope scope, py::handle self, py::handle token) {
    return frame::run(self, update_operation, [&](py::handle session) -> py::object {
        py::object table = scope.global("DBToken"_id);
        py::object not_revoked = call_method(table.attr("is_revoked"_id), "is_not"_id, py::bool_(true));
        py::dict values;
        values["expires_at"_id] = token.attr("expires_at"_id);
        py::object matched = call_method(query(session, table, equals(table, "id"_id, token.attr("id"_id)),
                                               equals(table, "client_id"_id, token.attr("client_id"_id)),
                                               equals(table, "user_id"_id, token.attr("user_id"_id)), not_revoked),
                                         "update"_id, values);
        call_method(session, "commit"_id);
        PyObject* result = PyObject_RichCompare(matched.ptr(), py::int_(0).ptr(), Py_GT);
        if (!result) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(result);
    });
}

constexpr const char* init_doc = R"(Initialize the repository.

Args:
    data_store: The SQL data store whose session registry every operation uses.
)";

constexpr const char* create_token_doc = R"(Create token.

The stored token always starts unrevoked, whatever the record says.

Args:
    token: The token to store.

Raises:
    ValueError: If the token already exists or a constraint is violated.
    DatabaseConnectionException: If an error occurs while creating the token.
)";

constexpr const char* update_token_doc = R"(Update token's data in the database.

Writes the record's ``expires_at`` to the token with the same three ids, in one
statement, unless that token is revoked: a revocation is final, and the record's
``is_revoked`` is not written.

Args:
    token: The token's ids and its new ``expires_at``.

Returns:
    True when the token was updated, False otherwise (no such token, or revoked).

Raises:
    ValueError: If a constraint is violated or the data is invalid.
    DatabaseConnectionException: If an error occurs while updating the token.
)";

}  // namespace

void exec(Module& m) {
    m.doc("SQLAlchemy token repository.");
    m.import("logging");
    m.from_import("uuid", "UUID");
    m.from_import("sqlalchemy.exc", {"DataError", "IntegrityError"});
    m.from_import("vexa_core.authentication.constants",
                  {"ALREADY_EXISTS_OR_INVALID_DATA", "CONSTRAINT_OR_DATA_ERROR", "DB_CONNECTION_ERROR_MESSAGE",
                   "ERROR_LOG_MESSAGE", "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS",
                   "INVALID_REVOCATION_PARAMETERS", "UPDATE_CONSTRAINT_OR_DATA_ERROR"});
    m.from_import("vexa_core.authentication.database", "SQLAlchemySQLDataStore");
    py::object base = m.from_import("vexa_core.authentication.token.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.authentication.token.repository.models", "Token");
    m.from_import("vexa_core.authentication.token.repository.sqlalchemy.models", "DBToken");
    m.from_import("vexa_core.exception", "DatabaseConnectionException");
    const Ann UUID = Ann::object("uuid", "UUID");
    const Ann Token = Ann::object("vexa_core.authentication.token.repository.models", "Token");

    m.cls("SqlAlchemyTokenRepository")
        .base(base)
        .doc("SQLAlchemy token repository.")
        .method("__init__", {arg("self"), arg("data_store", Ann::object("vexa_core.authentication.database", "SQLAlchemySQLDataStore"))},
                ann::None, body(repository_init), init_doc)
        .method("get_token", {arg("self"), arg("client_id", UUID), arg("user_id", UUID), arg("token_id", UUID)},
                ann::Optional(Token), body(get_token), get_token_doc)
        .method("create_token", {arg("self"), arg("token", Token)}, ann::None, body(create_token), create_token_doc)
        .method("revoke_token", {arg("self"), arg("client_id", UUID), arg("user_id", UUID), arg("token_id", UUID)},
                ann::bool_, body(revoke_token), revoke_token_doc)
        .method("update_token", {arg("self"), arg("token", Token)}, ann::bool_, body(update_token), update_token_doc)
        .build();
}

}  // namespace vexa_core::authentication::token::repository::sqlalchemy::repository
