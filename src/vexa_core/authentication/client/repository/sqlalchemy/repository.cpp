// vexa_core.authentication.client.repository.sqlalchemy.repository: client storage
// in the `clients` table.
#include "vexa_core/authentication/client/repository/sqlalchemy/repository.hpp"

#include "vexa_core/authentication/client/repository/base_repository.hpp"
#include "vexa_core/authentication/repository_framework/repository_frame.hpp"
#include "vexa_core/authentication/repository_framework/repository_statement.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::client::repository::sqlalchemy::repository {

using namespace binding;
using repository_frame::Operation;
using namespace repository_statement;

namespace {

// Operation descriptors handed to repository_frame::run and read_record. create and update carry
// the entity name Client, read carries client, and list is default-constructed.
constexpr Operation create = repository_frame::creation("Client");
constexpr Operation read = repository_frame::query("client");
constexpr Operation list{};
constexpr Operation update = repository_frame::update("Client", /*value_errors_pass=*/true);

// The table model, the record and the statements: made while the module loads,
// from the classes it imports (`make_names(table, record)`); the bodies read them.
struct Names {
    py::object table;  // DBClient
    py::object record;  // ClientModel
    Insert insert;           // a client's row, returned as stored
    Statement active_by_id;  // an active client by id, first row only
    Statement secret_by_id;  // the same client's secret alone
    Statement active;        // every active client
    Statement update;        // writes a client's row by id, active or not, and returns it
};

// Filled once by make_names while exec runs; names() dereferences it unchecked, so no repository
// body may run before exec has called make_names.
Loaded<Names> loaded_names;

// Made while the module executes.
const Names& make_names(py::handle table_model, py::handle record) {
    // The statement lambdas capture the column objects by value, so each call builds a fresh SQL
    // expression from the same columns.
    return loaded_names.make([&] {
        py::object table = hold(table_model.ptr());
        py::object columns = table.attr("__table__").attr("c");
        // One SELECT of every table column, built once and narrowed per call with where and limit.
        py::object select_columns = call(make_sql().select, table.attr("__table__"));
        py::object update_rows = call(make_sql().update, table.attr("__table__"));
        py::object column_id = columns.attr("id"), is_active = columns.attr("is_active");
        return Names{
            table,
            hold(record.ptr()),
            Insert(table),
            {{{"client_id", column_id}},
             [=](const Sides& side) {
                 // where gets two conditions, id equality and is_active itself, so an inactive
                 // client yields no row; limit 1 keeps at most one.
                 return call_method(call_method(select_columns, "where"_id, equals(column_id, side[0]), is_active),
                                    "limit"_id, py::int_(1));
             }},
            {{{"client_id", column_id}},
             [=](const Sides& side) {
                 // Selects the secret column alone, with the same two filters as active_by_id, so
                 // the secret is read without building a record.
                 py::object secret = call(make_sql().select, columns.attr("secret"));
                 return call_method(call_method(secret, "where"_id, equals(column_id, side[0]), is_active), "limit"_id,
                                    py::int_(1));
             }},
            {{}, [=](const Sides&) { return call_method(select_columns, "where"_id, is_active); }},
            {{{"client_id", column_id}, {"new_name"}, {"new_is_active"}, {"new_can_get_integrations"}},
             [=](const Sides& side) {
                 // Filters by id only, so inactive clients are written too. side holds client_id,
                 // new_name, new_is_active and new_can_get_integrations in their declared order.
                 py::object where = call_method(update_rows, "where"_id, equals(column_id, side[0]));
                 // returning_row makes the UPDATE yield the written row, so update_client can tell
                 // an unknown id (None) from a write.
                 return returning_row(call_method(where, "values"_id, kw<"name">(side[1]), kw<"is_active">(side[2]),
                                                  kw<"can_get_integrations">(side[3])),
                                      table);
             }},
        };
    });
}

// Dereferences without a check; callers rely on exec having run make_names first.
const Names& names() noexcept { return *loaded_names; }

using argument_types::Kind;

// read_record checks client's id, name, secret and can_get_integrations into fields under create's
// error mapping. is_active is not read from client.
Ref create_client(py::handle self, py::handle client) noexcept {
    argument_types::Fields fields;
    if (!repository_frame::read_record(create, fields, "SqlAlchemyClientRepository.create_client", "client", client,
                                       {{"id"_id, Kind::id}, {"name"_id, Kind::text}, {"secret"_id, Kind::text},
                                        {"can_get_integrations"_id, Kind::flag}}))
        return {};
    return repository_frame::run(self, create, [&](py::handle session) noexcept -> Ref {
        Ref values = fields.dict();
        // Every new row is stored active, whatever the record says. If the dict cannot be built or
        // the item cannot be set, the function returns null with the error set.
        if (!values || PyDict_SetItem(values.ptr(), "is_active"_id.ptr(), Py_True) < 0) return {};
        return record_of(names().record, names().insert.run(session, values));
    });
}

// The id is type-checked before any session is opened.
Ref get_client_by_id(py::handle self, py::handle client_id) noexcept {
    if (!argument_types::check({"SqlAlchemyClientRepository.get_client_by_id", "client_id"}, Kind::id, client_id))
        return {};
    return repository_frame::run(self, read, [&](py::handle session) noexcept -> Ref {
        // Uses active_by_id, so an unknown or inactive id gives first_row_alone no row.
        return record_of(names().record, first_row_alone(session, names().active_by_id.with({client_id})));
    });
}

}  // namespace

// Compares the repository's get_client_by_id with this module's body. The verifier uses the result
// to decide whether it may read the secret alone through active_client_secret.
int reads_own_clients(py::handle repository) noexcept {
    return runs_own(repository, "get_client_by_id"_id, body(get_client_by_id));
}

// Runs under the read operation, so errors map as they do for get_client_by_id.
Ref active_client_secret(py::handle repository, py::handle client_id) noexcept {
    return repository_frame::run(repository, read, [&](py::handle session) noexcept -> Ref {
        Ref row = first_row_alone(session, names().secret_by_id.with({client_id}));
        // Unwraps the one-column row to the secret text. None (no active client) and null (error)
        // pass through unchanged.
        return row && !row.is_none() ? steal(PySequence_GetItem(row.ptr(), 0)) : row;
    });
}

namespace {

// Only active clients are returned; inactive ones never appear in the list.
Ref get_client_list(py::handle self) noexcept {
    return repository_frame::run(self, list, [&](py::handle session) noexcept -> Ref {
        return records_of(names().record, all_rows_alone(session, names().active.with()));
    });
}

Ref update_client(py::handle self, py::handle client) noexcept {
    argument_types::Fields fields;
    // secret is not among the fields read, so an update never changes a client's secret.
    if (!repository_frame::read_record(update, fields, "SqlAlchemyClientRepository.update_client", "client", client,
                                       {{"id"_id, Kind::id}, {"name"_id, Kind::text}, {"is_active"_id, Kind::flag},
                                        {"can_get_integrations"_id, Kind::flag}}))
        return {};
    return repository_frame::run(self, update, [&](py::handle session) noexcept -> Ref {
        // fields.values() are passed by position, in the order the update statement declares: id,
        // name, is_active, can_get_integrations.
        Ref row = first_row(session, names().update.with(fields.values(), fields.size()));
        if (!row) return row;
        // No row means no client has that id, active or not, and it is reported as the Client
        // not-found error.
        if (row.is_none()) return repository_frame::not_found("Client");
        // Commits explicitly and builds the record only after the commit succeeds; a failed commit
        // returns null with its error set.
        return try_call_method(session, "commit"_id) ? record_of(names().record, row) : Ref();
    });
}

constexpr const char* init_doc = R"(Initialize the repository on a data store.

Args:
    data_store (SQLAlchemySQLDataStore): The data store whose session registry the repository uses.
)";

}  // namespace

// Imports the error mapping for the four operations, binds the typing and model names, and builds
// the statements from DBClient and ClientModel. It then declares SqlAlchemyClientRepository from
// the base repository's operations with these four bodies.
void exec(Module& m) {
    m.doc("SQLAlchemy client repository.");
    repository_frame::import_mapping(m, {create, read, list, update}, {"ENTITY_NOT_FOUND"});
    m.from_import("typing", {"List", "Optional"});
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.client.repository.models", "ClientBasic");
    py::object record = m.from_import("vexa_core.authentication.client.repository.models", "ClientModel");
    // Must run before the repository class is declared and before any body runs, since the bodies
    // read names() without checks.
    make_names(m.from_import("vexa_core.authentication.client.repository.sqlalchemy.models", "DBClient"), record);
    repository_frame::declare_repository(m, "vexa_core.authentication.client.repository.base_repository",
                                         "SqlAlchemyClientRepository", "Client repository on the SQL data store.",
                                         init_doc, base_repository::operations(),
                                         {{"create_client", body(create_client)},
                                          {"get_client_by_id", body(get_client_by_id)},
                                          {"get_client_list", body(get_client_list)},
                                          {"update_client", body(update_client)}})
        .build();
}

}  // namespace vexa_core::authentication::client::repository::sqlalchemy::repository
