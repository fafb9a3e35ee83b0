// vexa_core.authentication.user.repository.sqlalchemy.repository: users in the SQL database.
#include "vexa_core/authentication/repository_frame.hpp"
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::user::repository::sqlalchemy::repository {

using namespace binding;

namespace {

constexpr repository_frame::Operation lookup{.caught = repository_frame::Caught::data_error,
                                             .log_format = "INVALID_DATA_FORMAT_QUERY",
                                             .subject = "user",
                                             .message = "INVALID_QUERY_PARAMETERS",
                                             .entity = "user"};

constexpr repository_frame::Operation creation{.caught = repository_frame::Caught::integrity_or_data_error,
                                               .log_format = "CONSTRAINT_OR_DATA_ERROR",
                                               .subject = "User creation",
                                               .message = "ALREADY_EXISTS_OR_INVALID_DATA",
                                               .entity = "User"};

void init(py::handle self, py::handle data_store) { self.attr("db"_id) = data_store.attr("db"_id); }

py::object equals(py::handle column, py::handle value) {
    PyObject* condition = PyObject_RichCompare(column.ptr(), value.ptr(), Py_EQ);
    if (!condition) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(condition);
}

// session.query(DBUser).filter(DBUser.<first> == a, DBUser.client_id == client_id).first(),
// as a record or None.
py::object first_user(const Scope& scope, py::handle session, py::handle first, py::handle value, py::handle client_id) {
    py::object table = scope.global("DBUser"_id);
    py::object condition = equals(table.attr(first), value);
    py::object same_client = equals(table.attr("client_id"_id), client_id);
    py::object query = call_method(call_method(session, "query"_id, table), "filter"_id, condition, same_client);
    py::object row = try_call_method(query, "first"_id);  // a rejected value fails here, without a C++ unwind
    if (!row || row.is_none()) return row;
    return call_method(scope.global("UserModel"_id), "model_validate"_id, row);
}

py::object get_user(Scope scope, py::handle self, py::handle client_id, py::handle user_id) {
    return repository_frame::run(self, lookup, [&](py::handle session) {
        return first_user(scope, session, "id"_id, user_id, client_id);
    });
}

py::object get_user_by_identifier(Scope scope, py::handle self, py::handle client_id, py::handle identifier) {
    return repository_frame::run(self, lookup, [&](py::handle session) {
        return first_user(scope, session, "identifier"_id, identifier, client_id);
    });
}

py::object create_user(Scope scope, py::handle self, py::handle user) {
    return repository_frame::run(self, creation, [&](py::handle session) {
        py::object id = user.attr("id"_id);
        py::object identifier = user.attr("identifier"_id);
        py::object secret = user.attr("secret"_id);
        py::object secret_preview = user.attr("secret_preview"_id);
        py::object is_active = user.attr("is_active"_id);
        py::object client_id = user.attr("client_id"_id);
        py::object row = call(scope.global("DBUser"_id), kw<"id">(id), kw<"identifier">(identifier), kw<"secret">(secret),
                              kw<"secret_preview">(secret_preview), kw<"is_active">(is_active),
                              kw<"client_id">(client_id));
        call_method(session, "add"_id, row);
        if (!try_call_method(session, "commit"_id)) return py::object();  // a refused insert: no C++ unwind
        call_method(session, "refresh"_id, row);
        return call_method(scope.global("UserModel"_id), "model_validate"_id, row);
    });
}

constexpr const char* init_doc = R"(Initialize the repository.

Args:
    data_store: The SQL data store; its thread-scoped session factory is kept as ``db``.
)";

constexpr const char* get_user_doc = R"(Retrieves a user.

Args:
    client_id: The id of the client the user belongs to.
    user_id: The user's id.

Returns:
    The user (active or not), or None when the client has no such user.

Raises:
    ValueError: If the database rejects the query's values.
    DatabaseConnectionException: On any other database error.
)";

constexpr const char* by_identifier_doc = R"(Retrieves a user.

Args:
    client_id: The id of the client the user belongs to.
    identifier: The user's identifier, compared exactly.

Returns:
    The user (active or not), or None when the client has no such user.

Raises:
    ValueError: If the database rejects the query's values.
    DatabaseConnectionException: On any other database error.
)";

constexpr const char* create_doc = R"(Creates a new user.

Args:
    user: The user to store: id, identifier, secret (its hash), secret preview,
        active flag and client id are stored as given.

Returns:
    The stored user, as read back from the database.

Raises:
    ValueError: If the identifier is taken, the client does not exist or the data is invalid.
    DatabaseConnectionException: On any other database error.
)";

}  // namespace

void exec(Module& m) {
    m.doc("User repository using SQLAlchemy.");
    m.import("uuid");
    m.from_import("vexa_core.authentication.database", "SQLAlchemySQLDataStore");
    py::object base = m.from_import("vexa_core.authentication.user.repository.base_repository", "BaseRepository");
    m.from_import("vexa_core.authentication.user.repository.models", "UserModel");
    m.from_import("vexa_core.authentication.user.repository.sqlalchemy.models", "DBUser");
    const Ann uuid = Ann::object("uuid", "UUID");
    const Ann user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");

    m.cls("SqlAlchemyUserRepository")
        .base(base)
        .doc("User repository.")
        .method("__init__",
                {arg("self"), arg("data_store", Ann::object("vexa_core.authentication.database", "SQLAlchemySQLDataStore"))},
                ann::None, body(init), init_doc)
        .method("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, user_model, body(get_user),
                get_user_doc)
        .method("get_user_by_identifier", {arg("self"), arg("client_id", uuid), arg("identifier", ann::str)}, user_model,
                body(get_user_by_identifier), by_identifier_doc)
        .method("create_user", {arg("self"), arg("user", user_model)}, user_model, body(create_user), create_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::repository::sqlalchemy::repository
