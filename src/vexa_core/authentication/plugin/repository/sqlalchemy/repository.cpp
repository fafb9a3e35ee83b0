// vexa_core.authentication.plugin.repository.sqlalchemy.repository: the integration
// credentials in the table `third_party_integration_auths`.
//
// Records come back exactly as stored: the credential stays encrypted here, the
// service encrypts and decrypts it.
#include "vexa_core/authentication/plugin/repository/base_repository.hpp"
#include "vexa_core/authentication/repository_framework/repository_frame.hpp"
#include "vexa_core/authentication/repository_framework/repository_statement.hpp"
#include "vexa_core/authentication/repository_framework/schema.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <cstdint>
#include <map>
#include <string_view>

namespace vexa_core::authentication::plugin::repository::sqlalchemy::repository {

using namespace binding;
using repository_frame::Caught;
using namespace repository_statement;

namespace {

// ---------------------------------------------------------------- error mapping

// A write that would select a second account of a connector, in a host's
// transaction whose snapshot does not show the first one: the host must run its
// transaction again (see `repository_frame::map`).
constexpr repository_frame::Operation guarding_selection(repository_frame::Operation operation) {
    operation.snapshot_index = schema::one_selected_account;
    return operation;
}

constexpr repository_frame::Operation read = repository_frame::query("integration");
constexpr repository_frame::Operation create = guarding_selection(repository_frame::creation("Integration"));
constexpr repository_frame::Operation update = guarding_selection(repository_frame::update("Integration"));
constexpr repository_frame::Operation remove{.caught = Caught::data_error,
                                             .log_format = "INVALID_DATA_FORMAT_DELETION",
                                             .message = "INVALID_DELETION_PARAMETERS",
                                             .entity = "integration"};

// ---------------------------------------------------------------- statements

// A read of one user's integrations, as the base query starts it: narrowed to a
// connector (client, user, connector, then the read's own parameters) or spanning
// every connector (the same without the connector).
struct Read {
    Statement narrowed, spanning;
};

// The table model, the record and the statements: made while the module loads,
// from the classes it imports (`make_names(table, record)`); the bodies read them.
struct Names {
    py::object table;   // DBThirdPartyIntegrationAuth
    py::object record;  // ThirdPartyIntegrationAuth
    Insert insert;      // an integration's row, returned as stored
    Read any;           // first row only
    Read account;       // of one user identifier: first row only
    Read selected;      // the selected one: first row only
    Read latest;        // newest first: first row only
    Read every;         // all rows
    Statement by_connector;  // every row of a connector, whoever owns it
    Statement update;        // writes the credential, scopes and selection of an id's row and returns it
    Statement remove;        // deletes the row of one account
    Statement remove_ids;    // deletes the rows of a list of ids
    py::object id_type;      // uuid.UUID, the Python type of the ids
};

// The base query's conditions, the read's own, its order and its first row only.
Read base_read(py::handle table, const char* parameter, py::handle column, py::object criterion, py::object order,
          bool first_only) {
    py::object columns = table.attr("__table__").attr("c");
    py::object select = call(make_sql().select, table.attr("__table__"));
    py::object client_id = columns.attr("client_id"), user_id = columns.attr("user_id"),
               connector = columns.attr("connector");
    auto make = [=](bool narrowed) -> Statement::Build {
        return [=](const Sides& side) {
            size_t next = 0;
            py::object statement = call_method(select, "where"_id, equals(client_id, side[next]),
                                               equals(user_id, side[next + 1]));
            next += 2;
            if (narrowed) statement = call_method(statement, "where"_id, equals(connector, side[next++]));
            if (parameter) statement = call_method(statement, "where"_id, equals(column, side[next++]));
            if (criterion) statement = call_method(statement, "where"_id, criterion);
            if (order) statement = call_method(statement, "order_by"_id, order);
            return first_only ? call_method(statement, "limit"_id, py::int_(1)) : statement;
        };
    };
    std::vector<Parameter> narrowed{{"client_id", client_id}, {"user_id", user_id}, {"connector", connector}},
        spanning{{"client_id", client_id}, {"user_id", user_id}};
    if (parameter) {
        narrowed.push_back({parameter, column});
        spanning.push_back({parameter, column});
    }
    return {{narrowed, make(true)}, {spanning, make(false)}};
}

Loaded<Names> loaded_names;

// Made while the module executes.
const Names& make_names(py::handle table, py::handle record) {
    return loaded_names.make([&] {
        py::object T = hold(table.ptr());
        py::object id = T.attr("id"), connector = T.attr("connector");
        py::object delete_ = call(make_sql().delete_, T);
        py::object client_id = T.attr("client_id"), user_id = T.attr("user_id");
        py::object user_identifier = T.attr("user_identifier");
        // The reads that only build records select the table's columns.
        py::object columns = T.attr("__table__").attr("c");
        py::object select_columns = call(make_sql().select, T.attr("__table__"));
        py::object update_rows = call(make_sql().update, T.attr("__table__"));
        py::object no_criterion, no_order;
        py::object is_selected = equals(columns.attr("selected"), Py_True);
        py::object newest_first = call_method(columns.attr("created_at"), "desc"_id);
        py::object column_connector = columns.attr("connector");
        return Names{
            T,
            hold(record.ptr()),
            Insert(T),
            base_read(T, nullptr, {}, no_criterion, no_order, true),
            base_read(T, "user_identifier", columns.attr("user_identifier"), no_criterion, no_order, true),
            base_read(T, nullptr, {}, is_selected, no_order, true),
            base_read(T, nullptr, {}, no_criterion, newest_first, true),
            base_read(T, nullptr, {}, no_criterion, no_order, false),
            {{{"connector", column_connector}},
             [=](const Sides& side) {
                 return call_method(select_columns, "where"_id, equals(column_connector, side[0]));
             }},
            {{{"integration_id", columns.attr("id")}, {"new_auth_string"}, {"new_auth_scopes"}, {"new_selected"}},
             [=](const Sides& side) {
                 py::object where = call_method(update_rows, "where"_id, equals(columns.attr("id"), side[0]));
                 return returning_row(call_method(where, "values"_id, kw<"auth_string">(side[1]),
                                                  kw<"auth_scopes">(side[2]), kw<"selected">(side[3])),
                                      T);
             }},
            {{{"client_id", client_id}, {"user_id", user_id}, {"connector", connector}, {"user_identifier", user_identifier}},
             [=](const Sides& side) {
                 return unsynchronized(call_method(delete_, "where"_id, equals(client_id, side[0]),
                                                   equals(user_id, side[1]), equals(connector, side[2]),
                                                   equals(user_identifier, side[3])));
             }},
            {{{"ids"}},
             [=](const Sides& side) {
                 return unsynchronized(call_method(delete_, "where"_id, call_method(id, "in_"_id, side[0])));
             }},
            id.attr("type").attr("python_type"),
        };
    });
}

const Names& names() noexcept { return *loaded_names; }

Ref get_integration_base_query(py::handle self, py::handle session, py::handle client_id, py::handle user_id,
                               py::handle connector) noexcept;

// Whether the repository's `_get_integration_base_query` is the class's own: while
// it is, a read runs the statement built once; a subclass or an instance that
// replaces it has its reads start from its own query, as before. 1 when it is, 0
// when not, -1 with the error set when the method cannot be read.
int base_query_is_own(py::handle self) noexcept {
    return runs_own(self, "_get_integration_base_query"_id, body(get_integration_base_query));
}

// What a read names: a user's integrations of a connector (of every connector
// when it is empty) and, for the read of one account, its user identifier.
struct Account {
    py::handle client_id, user_id, connector;
    py::handle user_identifier = {};  // null: the read takes none
};

// The read's statement for the account: narrowed when the connector is given
// (truthy), spanning otherwise.
Bound for_read(const Read& read, const Account& account) noexcept {
    const auto& [client_id, user_id, connector, value] = account;
    int narrowed = PyObject_IsTrue(connector.ptr());
    if (narrowed < 0) return {};
    if (narrowed)
        return value ? read.narrowed.with({client_id, user_id, connector, value})
                     : read.narrowed.with({client_id, user_id, connector});
    return value ? read.spanning.with({client_id, user_id, value}) : read.spanning.with({client_id, user_id});
}

// `Table.column == value`: a criterion.
Ref equals_column(py::handle column, py::handle value) noexcept {
    Ref attribute_of_table = try_attribute(names().table, column);
    return attribute_of_table ? try_equals(attribute_of_table, value) : attribute_of_table;
}

// `ThirdPartyIntegrationAuth.model_validate(row)`, or None for no row (or the null of a failure).
Ref record(py::handle row) noexcept { return record_of(names().record, row); }

// The reads of a repository whose base query is its own: each its statement, run
// alone (outside a transaction where the session has none). The others start
// from `self._get_integration_base_query(...)`, a query of the host's that runs
// in the session's transaction, as any ORM query does.
Ref base_query(py::handle self, py::handle session, py::handle client_id, py::handle user_id,
               py::handle connector) noexcept {
    return try_call_method(self, "_get_integration_base_query"_id, session, client_id, user_id, connector);
}

// What a read adds to a host's base query: `query.<method>(<argument(account)>)`;
// nothing when `method` is null.
struct Step {
    py::handle method;
    Ref (*argument)(const Account&) noexcept = nullptr;
};

// `query.<step>.<fetch>()`, each step taken only after the one before it succeeded.
Ref fetch_after(Ref query, const Step& step, const Account& account, py::handle fetch) noexcept {
    if (!step.method) return query ? try_call_method(query, fetch) : query;
    Ref argument = query ? step.argument(account) : query;
    Ref narrowed = argument ? try_call_method(query, step.method, argument) : argument;
    return narrowed ? try_call_method(narrowed, fetch) : narrowed;
}

// A read of a user's integrations in the repository frame, its arguments checked
// first (`call` names it in a refusal): the read's statement, run alone, while
// the base query is the class's own; else the host's base query with the read's
// `step`. Their first row or all rows (`fetch`: "first" or "all") become the
// result through `finish`, which hands on the null of a failure.
Ref read_integrations(py::handle self, const char* call, const Account& account, const Read& statement,
                      py::handle fetch, Ref (*finish)(py::handle) noexcept, Step step = {}) noexcept {
    if (!argument_types::check_account(call, account.client_id, account.user_id, account.connector,
                                       account.user_identifier))
        return {};
    return repository_frame::run(self, read, [&](py::handle session) noexcept -> Ref {
        int own = base_query_is_own(self);
        if (own < 0) return {};
        if (own) return finish(fetch_alone(session, for_read(statement, account), fetch));
        return finish(fetch_after(base_query(self, session, account.client_id, account.user_id, account.connector),
                                  step, account, fetch));
    });
}

using argument_types::Kind;

// ---------------------------------------------------------------- operations

Ref get_integration_base_query(py::handle, py::handle session, py::handle client_id, py::handle user_id,
                               py::handle connector) noexcept {
    Ref query = try_call_method(session, "query"_id, names().table);
    Ref by_client = query ? equals_column("client_id"_id, client_id) : query;
    Ref by_user = by_client ? equals_column("user_id"_id, user_id) : by_client;
    query = by_user ? try_call_method(query, "filter"_id, by_client, by_user) : by_user;
    int narrowed = query ? PyObject_IsTrue(connector.ptr()) : -1;
    if (narrowed <= 0) return narrowed < 0 ? Ref() : query;
    Ref by_connector = equals_column("connector"_id, connector);
    return by_connector ? try_call_method(query, "filter"_id, by_connector) : by_connector;
}

Ref has_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector) noexcept {
    return read_integrations(self, "SqlAlchemyThirdPartyIntegrationRepository.has_integration",
                             {client_id, user_id, connector}, names().any, "first"_id,
                             [](py::handle row) noexcept { return row ? Ref(py::bool_(!row.is_none())) : Ref(); });
}

Ref get_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector,
                    py::handle user_identifier) noexcept {
    return read_integrations(self, "SqlAlchemyThirdPartyIntegrationRepository.get_integration",
                             {client_id, user_id, connector, user_identifier}, names().account, "first"_id, record,
                             {"filter"_id, [](const Account& account) noexcept {
                                  return equals_column("user_identifier"_id, account.user_identifier);
                              }});
}

Ref get_selected_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector) noexcept {
    return read_integrations(self, "SqlAlchemyThirdPartyIntegrationRepository.get_selected_integration",
                             {client_id, user_id, connector}, names().selected, "first"_id, record,
                             {"filter"_id,
                              [](const Account&) noexcept { return equals_column("selected"_id, Py_True); }});
}

Ref get_latest_created_integration(py::handle self, py::handle client_id, py::handle user_id,
                                   py::handle connector) noexcept {
    return read_integrations(self, "SqlAlchemyThirdPartyIntegrationRepository.get_latest_created_integration",
                             {client_id, user_id, connector}, names().latest, "first"_id, record,
                             {"order_by"_id, [](const Account&) noexcept {
                                  Ref created_at = try_attribute(names().table, "created_at"_id);
                                  return created_at ? try_call_method(created_at, "desc"_id) : created_at;
                              }});
}

Ref get_integrations(py::handle self, py::handle client_id, py::handle user_id, py::handle connector) noexcept {
    return read_integrations(self, "SqlAlchemyThirdPartyIntegrationRepository.get_integrations",
                             {client_id, user_id, connector}, names().every, "all"_id,
                             [](py::handle rows) noexcept { return records_of(names().record, rows); });
}

Ref create_integration(py::handle self, py::handle integration) noexcept {
    // The id and the creation time come from the table's defaults.
    argument_types::Fields fields;
    if (!repository_frame::read_record(create, fields, "SqlAlchemyThirdPartyIntegrationRepository.create_integration",
                                       "integration", integration,
                                       {{"client_id"_id, Kind::id}, {"user_id"_id, Kind::id},
                                        {"connector"_id, Kind::text}, {"user_identifier"_id, Kind::text},
                                        {"auth_string"_id, Kind::text}, {"auth_scopes"_id, Kind::texts},
                                        {"selected"_id, Kind::flag}}))
        return {};
    return repository_frame::run(self, create, [&](py::handle session) noexcept -> Ref {
        Ref values = fields.dict();
        return record(values ? names().insert.run(session, values) : values);
    });
}

Ref update_integration(py::handle self, py::handle integration) noexcept {
    argument_types::Fields fields;
    if (!repository_frame::read_record(update, fields, "SqlAlchemyThirdPartyIntegrationRepository.update_integration",
                                       "integration", integration,
                                       {{"id"_id, Kind::id}, {"auth_string"_id, Kind::text},
                                        {"auth_scopes"_id, Kind::texts}, {"selected"_id, Kind::flag}}))
        return {};
    return repository_frame::run(self, update, [&](py::handle session) noexcept -> Ref {
        Ref row = first_row(session, names().update.with(fields.values(), fields.size()));
        if (!row || row.is_none()) return row;
        return try_call_method(session, "commit"_id) ? record(row) : Ref();
    });
}

// session.execute(statement), then session.commit(): None, or null with the error set.
Ref execute_and_commit(py::handle session, const Bound& statement) noexcept {
    if (!execute(session, statement)) return {};
    return try_call_method(session, "commit"_id) ? py::none() : Ref();
}

Ref delete_integration(py::handle self, py::handle client_id, py::handle user_id, py::handle connector,
                       py::handle user_identifier) noexcept {
    if (!argument_types::check_account("SqlAlchemyThirdPartyIntegrationRepository.delete_integration",
                                       client_id, user_id, connector, user_identifier))
        return {};
    return repository_frame::run(self, remove, [&](py::handle session) noexcept -> Ref {
        return execute_and_commit(session, names().remove.with({client_id, user_id, connector, user_identifier}));
    });
}

Ref get_integrations_by_connector(py::handle self, py::handle connector) noexcept {
    if (!argument_types::check({"SqlAlchemyThirdPartyIntegrationRepository.get_integrations_by_connector", "connector"},
                               Kind::text, connector))
        return {};
    return repository_frame::run(self, read, [&](py::handle session) noexcept -> Ref {
        return records_of(names().record, all_rows_alone(session, names().by_connector.with({connector})));
    });
}

Ref delete_integrations(py::handle self, py::handle integration_ids) noexcept {
    if (!argument_types::check({"SqlAlchemyThirdPartyIntegrationRepository.delete_integrations", "integration_ids"},
                               Kind::ids, integration_ids))
        return {};
    int any = PyObject_IsTrue(integration_ids.ptr());
    if (any <= 0) return any < 0 ? Ref() : py::none();  // no session for nothing to delete
    return repository_frame::run(self, remove, [&](py::handle session) noexcept -> Ref {
        // A list of ids runs the statement built once; any other iterable, or
        // other values, as `in_` takes them.
        const Statement& statement = names().remove_ids;
        PyObject* ids = integration_ids.ptr();
        bool bound = PyList_CheckExact(ids) || PyTuple_CheckExact(ids);
        for (Py_ssize_t i = 0; bound && i < PySequence_Fast_GET_SIZE(ids); ++i)
            bound = reinterpret_cast<PyObject*>(Py_TYPE(PySequence_Fast_GET_ITEM(ids, i))) == names().id_type.ptr();
        return execute_and_commit(session, bound ? statement.with({integration_ids}) : statement.fresh({integration_ids}));
    });
}

// ---------------------------------------------------------------- selection changes
//
// A selection change (the service's steps that read which account of a user's
// connector is selected and then write it) runs as one transaction on one
// connection that holds PostgreSQL's transaction-scoped advisory lock of that
// client, user and connector: changes of one connector take their turns, each
// finding what the one before committed, and one that fails leaves nothing.
// While it runs, the calling thread's session (the registry's) is one bound to
// that connection, so every repository call of the steps joins the transaction;
// the thread's own session is put back afterwards. Its commits only flush: the
// change commits once, when its steps succeeded.
//
// In a host's transaction (the thread's session in a transaction the host began
// on it) the change runs in that transaction instead, so that its steps see the
// host's uncommitted work (a user created earlier in it): a SAVEPOINT is begun on
// the host's connection, the lock is taken in it, and the steps run in it; it is
// released when they succeed (their work is then the host's to commit or roll
// back) and rolled back to when they fail, a lock that could not be had included.
// A lock taken is the transaction's once the SAVEPOINT is released: it is held
// until the host's transaction ends, not the change. The steps read at the
// host's isolation level; at READ COMMITTED, PostgreSQL's default, each sees what
// the changes before it committed. At REPEATABLE READ or SERIALIZABLE the host's
// snapshot may be older than another change of the connector: every change
// writes the connector's selected row that it read (a creation writes it again
// as it was), and the schema lets one account at most be selected, so such a
// change meets a serialization failure or the index, and the host is told to run
// its transaction again (see `repository_frame::map`).

struct SelectionNames {
    py::object scoped_session;  // sqlalchemy.orm.scoped_session
    py::object lock;            // text("SELECT pg_advisory_xact_lock(:key)")
    py::object mark;            // selection_change_mark
    py::object read_committed;  // text("SET TRANSACTION ISOLATION LEVEL READ COMMITTED")
};

Loaded<SelectionNames> loaded_selection_names;

// Made while the module executes.
const SelectionNames& make_selection_names() {
    return loaded_selection_names.make([] {
        return SelectionNames{py::module_::import("sqlalchemy.orm").attr("scoped_session"),
                              py::module_::import("sqlalchemy").attr("text")("SELECT pg_advisory_xact_lock(:key)"),
                              py::str(repository_frame::selection_change_mark),
                              py::module_::import("sqlalchemy").attr("text")("SET TRANSACTION ISOLATION LEVEL READ COMMITTED")};
    });
}

const SelectionNames& selection_names() noexcept { return *loaded_selection_names; }

// The lock of a user's connector: 64-bit FNV-1a over the code points of the text
// of the client id, the user id and the connector, each closed by a value that is
// no code point.
Ref selection_key(py::handle client_id, py::handle user_id, py::handle connector) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto mix = [&hash](std::uint32_t unit) {
        for (int shift = 0; shift < 32; shift += 8) {
            hash ^= (unit >> shift) & 0xFF;
            hash *= 0x100000001b3ULL;
        }
    };
    for (py::handle part : {client_id, user_id, connector}) {
        Ref shown = steal(PyObject_Str(part.ptr()));
        if (!shown) return shown;
        int kind = PyUnicode_KIND(shown.ptr());
        const void* data = PyUnicode_DATA(shown.ptr());
        for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(shown.ptr()); i < n; ++i) mix(PyUnicode_READ(kind, data, i));
        mix(0xFFFFFFFFu);
    }
    return steal(PyLong_FromLongLong(static_cast<long long>(hash)));
}

// 1 when the engine or connection talks to PostgreSQL, 0 when not, -1 with the error set.
int on_postgresql(py::handle connectable) noexcept {
    Ref dialect = try_attribute(connectable, "dialect"_id);
    Ref name = dialect ? try_attribute(dialect, "name"_id) : dialect;
    Ref shown = name ? steal(PyObject_Str(name.ptr())) : name;
    return shown ? PyUnicode_EqualToUTF8(shown.ptr(), "postgresql") : -1;
}

// Takes the change's lock on the connection (on PostgreSQL only): false with the error set.
bool take_lock(py::handle connection, py::handle key) noexcept {
    int postgresql = on_postgresql(connection);
    if (postgresql <= 0) return postgresql == 0;
    Ref parameters = steal(PyDict_New());
    if (!parameters || PyDict_SetItem(parameters.ptr(), "key"_id.ptr(), key.ptr()) < 0) return false;
    return bool(try_call_method(connection, "execute"_id, selection_names().lock, parameters));
}

constexpr repository_frame::Operation selection_change{};  // its failures: DatabaseConnectionException

// Closes the change's own connection: its transaction, if still open (the change
// failed), is rolled back first, so that the autocommit flag can be put back and
// the connection goes back to the pool (one whose rollback failed cannot have its
// flag put back, and is dropped from it). The error that ended the change (set
// now, if any) is handled meanwhile and is the one that leaves; an error of
// closing is reported as unraisable (a change that committed stands), but an
// interrupt (an error outside `Exception`) leaves, with that one as its context.
void close_reporting(py::handle outer, py::handle driver, py::handle original) noexcept {
    Ref pending = steal(PyErr_GetRaisedException());
    while_handling(pending, [&] {
        bool interrupted = !(try_call_method(outer, "rollback"_id) || clear_exception());
        close_restoring(outer, driver, original, interrupted ? steal(PyErr_GetRaisedException()) : Ref());
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_Exception)) {
            Ref where = steal(PyUnicode_FromString("closing a selection change of the integration repository"));
            PyErr_WriteUnraisable(where.ptr());
        }
    });
}

Ref selection_change_init(py::handle self, py::handle db, py::handle key) noexcept {
    if (!set_attributes(self, {{"_db"_id, db}, {"_key"_id, key}, {"_outer"_id, Py_None}, {"_driver"_id, Py_None},
                               {"_autocommit"_id, Py_None}, {"_savepoint"_id, Py_None}, {"_connection"_id, Py_None}}))
        return {};
    return py::none();
}

// The lock's key, as an int.
Ref key_of(py::handle self) noexcept {
    Ref key = try_attribute(self, "_key"_id);
    if (!key) return key;
    long long value = PyLong_AsLongLong(key.ptr());
    if (value == -1 && PyErr_Occurred()) return {};
    return steal(PyLong_FromLongLong(value));
}

// Whether `previous` (the thread's session, or None) is the session of a change
// in progress: 1, 0, or -1 with the error set.
int in_change(py::handle previous) noexcept {
    if (previous.is_none()) return 0;
    Ref info = try_attribute(previous, "info"_id);
    Ref marked = info ? try_dict_get(info, selection_names().mark) : info;
    return marked ? PyObject_IsTrue(marked.ptr()) : -1;
}

// The session of the change, bound to `connection` and marked as the change's
// (as one in a host's transaction when `savepoint` is one: see
// `repository_frame::Held`), made the thread's (with `previous` kept to be put
// back), along with `savepoint` (None for a change on a connection of its own):
// false with the error set.
bool make_joined(py::handle self, py::handle registry, py::handle factory, py::handle previous,
                 py::handle connection, py::handle savepoint) noexcept {
    Ref joined = try_call(factory, kw<"bind">(connection), kw<"join_transaction_mode">("rollback_only"_id));
    Ref info = joined ? try_attribute(joined, "info"_id) : joined;
    py::handle kind = savepoint.is_none() ? py::handle(Py_True) : py::handle(repository_frame::detail::names().in_host);
    if (!info || PyObject_SetItem(info.ptr(), selection_names().mark.ptr(), kind.ptr()) < 0) return false;
    if (!set_attributes(self, {{"_previous"_id, previous}, {"_joined"_id, joined}, {"_savepoint"_id, savepoint},
                               {"_connection"_id, connection}}))
        return false;
    return bool(try_call_method(registry, "set"_id, joined));  // last: nothing after it can fail
}

// The change's own connection `outer` (of the engine of `sample`'s bind, `sample`
// being a session of the factory; a session bound to a connection in autocommit
// mode takes one of that connection's engine), in a transaction that holds the
// lock, and a session joined to that transaction made the thread's: false with
// the error set (and `outer`, once made, left for the caller to close, with
// `driver` and `original` where its autocommit flag was switched).
bool join(py::handle self, py::handle registry, py::handle factory, py::handle sample, py::handle previous,
          py::handle key, Ref& outer, Ref& driver, Ref& original) noexcept {
    const SelectionNames& names = selection_names();
    Ref bind = try_call_method(sample, "get_bind"_id);
    int connection = bind ? PyObject_IsInstance(bind.ptr(), repository_frame::detail::names().connection.ptr()) : -1;
    if (connection > 0) bind = try_attribute(bind, "engine"_id);
    int postgresql = bind && connection >= 0 ? on_postgresql(bind) : -1;
    if (postgresql < 0 || !(outer = try_call_method(bind, "connect"_id))) return false;
    // The change is a transaction whatever the engine's own mode: on an engine in
    // AUTOCOMMIT, the driver's flag is switched off for it and put back afterwards
    // (no round trip). Each step must see what the change before it committed,
    // which a snapshot taken before the lock was granted would not show: the
    // change reads at READ COMMITTED, whatever the engine's own level. The level
    // is the transaction's own (SET TRANSACTION), not the connection's, so the pool
    // has no level to put back when it takes the connection again, which a
    // connection that died in the meantime could not do.
    if (postgresql && !switch_autocommit(outer, Py_False, driver, original)) return false;
    if (!set_attributes(self, {{"_driver"_id, driver ? driver.ptr() : Py_None},
                               {"_autocommit"_id, original ? original.ptr() : Py_None}}))
        return false;
    if (!try_call_method(outer, "begin"_id)) return false;
    if (postgresql && !try_call_method(outer, "execute"_id, names.read_committed)) return false;
    if (!take_lock(outer, key) || !set_attributes(self, {{"_outer"_id, outer}})) return false;
    return make_joined(self, registry, factory, previous, outer, Py_None);
}

// The change in the host's transaction of `previous` (see above; held as `held`
// says: in it, or bound to its connection, which is then left as it is): a
// SAVEPOINT begun on its connection, then the lock taken in it, so that a lock that
// cannot be had (a deadlock, the host's own lock_timeout) is rolled back to with
// the rest; true, or false with the mapped error set.
bool join_host(py::handle self, py::handle registry, py::handle factory, py::handle previous,
               repository_frame::detail::Held held, py::handle key) noexcept {
    Ref connection = held == repository_frame::detail::Held::bound ? try_attribute(previous, "bind"_id)
                                                                    : try_call_method(previous, "connection"_id);
    if (!connection) return repository_frame::map_error(selection_change, repository_frame::Where::host), false;
    Ref savepoint = try_call_method(connection, "begin_nested"_id);
    if (savepoint && take_lock(connection, key) && make_joined(self, registry, factory, previous, connection, savepoint))
        return true;
    if (savepoint) {
        Ref failure = steal(PyErr_GetRaisedException());
        while_handling(failure, [&] { Ref rolled_back = try_call_method(savepoint, "rollback"_id); });
    }
    repository_frame::fail_in_host(connection, selection_change);
    return false;
}

// Puts the thread's session back as it was before the change, and closes the
// change's: false with the error set.
bool put_back(py::handle self) noexcept {
    Ref db = try_attribute(self, "_db"_id);
    Ref registry = db ? try_attribute(db, "registry"_id) : db;
    Ref previous = registry ? try_attribute(self, "_previous"_id) : registry;
    if (!previous) return false;
    Ref put = previous.is_none() ? try_call_method(registry, "clear"_id) : try_call_method(registry, "set"_id, previous);
    Ref joined = put ? try_attribute(self, "_joined"_id) : put;
    return joined && try_call_method(joined, "close"_id);
}

// Leaves a change made in a host's transaction: the thread's session put back,
// then its SAVEPOINT released when the steps succeeded (`failure` None) or rolled
// back to when they failed. A transaction that cannot go on afterwards (the
// release failed, or the SAVEPOINT could not be rolled back to) is handled as
// `fail_in_host` handles it: the steps' `failure` then leaves as the error that
// says the host must roll back. None, or null with the error set.
Ref leave_host(py::handle self, py::handle savepoint, py::handle failure) noexcept {
    Ref connection = try_attribute(self, "_connection"_id);
    if (!connection || !set_attributes(self, {{"_savepoint"_id, Py_None}, {"_connection"_id, Py_None}}) ||
        !put_back(self))
        return {};
    bool failed = !failure.is_none();
    if (!try_call_method(savepoint, failed ? "rollback"_id : "commit"_id))
        return repository_frame::fail_in_host(connection, selection_change);
    int lost = failed ? repository_frame::host_transaction_lost(connection) : 0;
    if (lost == 0 || (lost < 0 && !clear_exception())) return lost == 0 ? py::none() : Ref();
    PyErr_SetRaisedException(Py_NewRef(failure.ptr()));
    return repository_frame::fail_in_host(connection, selection_change);
}

Ref selection_change_enter(py::handle self) noexcept {
    Ref db = try_attribute(self, "_db"_id);
    int joins = db ? PyObject_IsInstance(db.ptr(), selection_names().scoped_session.ptr()) : -1;
    if (joins <= 0) return joins < 0 ? Ref() : hold(self.ptr());  // nothing to join
    Ref key = key_of(self);
    Ref registry = key ? try_attribute(db, "registry"_id) : key;
    Ref has = registry ? try_call_method(registry, "has"_id) : registry;
    int had = has ? PyObject_IsTrue(has.ptr()) : -1;
    if (had < 0) return {};
    Ref previous = had ? try_call(registry) : py::none();
    int joined = previous ? in_change(previous) : -1;
    if (joined < 0) return {};
    // What fails from here on (reaching the database, the lock) is mapped as a
    // repository maps its errors; obtaining a session is not, as in the frame.
    if (joined) {
        // A change already runs on this thread (a step started another): its
        // transaction takes this lock too, and stays the one that commits.
        Ref connection = try_call_method(previous, "connection"_id);
        if (!connection || !take_lock(connection, key)) {
            repository_frame::detail::Held held = repository_frame::detail::held(previous);
            repository_frame::map_error(selection_change, held == repository_frame::detail::Held::host_change
                                                              ? repository_frame::Where::host
                                                              : repository_frame::Where::own);
            return {};
        }
        return hold(self.ptr());
    }
    Ref factory = try_attribute(db, "session_factory"_id);
    if (!factory) return factory;
    repository_frame::detail::Held held = repository_frame::detail::held(previous);
    if (held == repository_frame::detail::Held::failed) return {};
    if (held == repository_frame::detail::Held::host || held == repository_frame::detail::Held::bound)
        return join_host(self, registry, factory, previous, held, key) ? hold(self.ptr()) : Ref();  // the host's
    Ref sample = try_call(factory);
    if (!sample) return sample;
    Ref outer, driver, original;
    if (!join(self, registry, factory, sample, previous, key, outer, driver, original)) {
        repository_frame::map_error(selection_change);
        if (outer) close_reporting(outer, driver, original);
        return {};
    }
    return hold(self.ptr());
}

Ref selection_change_exit(py::handle self, py::handle type, py::handle value, py::handle) noexcept {
    Ref savepoint = try_attribute(self, "_savepoint"_id);
    if (!savepoint || !savepoint.is_none()) return savepoint ? leave_host(self, savepoint, value) : savepoint;
    Ref outer = try_attribute(self, "_outer"_id);
    if (!outer || outer.is_none()) return outer;
    Ref driver = try_attribute(self, "_driver"_id);
    Ref original = driver ? try_attribute(self, "_autocommit"_id) : driver;
    if (!original) return original;
    if (driver.is_none()) driver = Ref();
    if (!set_attributes(self, {{"_outer"_id, Py_None}, {"_driver"_id, Py_None}, {"_autocommit"_id, Py_None}}))
        return {};
    bool left = put_back(self);
    // The steps failed (nothing of theirs is kept), or the thread's session could
    // not be put back: the connection is closed all the same.
    if (!type.is_none() || !left) {
        close_reporting(outer, driver, original);
        return PyErr_Occurred() ? Ref() : py::none();
    }
    if (!try_call_method(outer, "commit"_id)) repository_frame::map_error(selection_change);
    close_reporting(outer, driver, original);
    return PyErr_Occurred() ? Ref() : py::none();
}

Ref selection_change_for(Scope scope, py::handle self, py::handle client_id, py::handle user_id,
                         py::handle connector) noexcept {
    Ref change = scope.try_global("_SelectionChange"_id);  // read at each call, as a host may replace it
    Ref db = change ? try_attribute(self, "db"_id) : change;
    Ref key = db ? selection_key(client_id, user_id, connector) : db;
    return key ? try_call(change, db, key) : key;
}

constexpr const char* selection_change_doc = R"(A change of the selected account of a user's connector, as a context manager.

The steps inside run as one transaction that holds the connector's lock: changes
of one connector take their turns, and one that fails leaves nothing behind. In a
host's transaction on the thread's session, they run in it, in a SAVEPOINT that
takes the lock, and the lock is held until the host's transaction ends.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
)";

constexpr const char* base_query_doc = R"(Create a base query to get third-party integration.

Args:
    session: The database session.
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name; None or empty for every connector.

Returns:
    The query, not yet run.
)";

}  // namespace

void exec(Module& m) {
    m.doc("SQLAlchemy third-party integration repository.");
    repository_frame::import_mapping(m, {read, create, update, remove});
    m.from_import("uuid", "UUID");
    m.from_import("sqlalchemy.orm", {"Query", "Session"});
    make_selection_names();
    py::object record = m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    make_names(m.from_import("vexa_core.authentication.plugin.repository.sqlalchemy.models", "DBThirdPartyIntegrationAuth"),
          record);

    const std::map<std::string_view, Body> bodies = {
        {"has_integration", body(has_integration)},
        {"get_integration", body(get_integration)},
        {"get_selected_integration", body(get_selected_integration)},
        {"get_latest_created_integration", body(get_latest_created_integration)},
        {"get_integrations", body(get_integrations)},
        {"create_integration", body(create_integration)},
        {"update_integration", body(update_integration)},
        {"delete_integration", body(delete_integration)},
        {"get_integrations_by_connector", body(get_integrations_by_connector)},
        {"delete_integrations", body(delete_integrations)},
    };

    Class cls = repository_frame::declare_repository(
        m, "vexa_core.authentication.plugin.repository.base_repository", "SqlAlchemyThirdPartyIntegrationRepository",
        "SQLAlchemy third-party integration repository.", "Initialize the repository.", base_repository::operations(),
        bodies);
    cls.method("_get_integration_base_query",
               {arg("self"), arg("session", Ann::object("sqlalchemy.orm", "Session")), arg("client_id", ann::UUID),
                arg("user_id", ann::UUID), arg("connector", ann::Optional(ann::str), py::none())},
               Ann::object("sqlalchemy.orm", "Query")(Ann::object("vexa_core.authentication.plugin.repository.sqlalchemy.models",
                                                                  "DBThirdPartyIntegrationAuth")),
               body(get_integration_base_query), base_query_doc)
        .method("_selection_change",
                {arg("self"), arg("client_id", ann::UUID), arg("user_id", ann::UUID), arg("connector", ann::str)},
                {}, body(selection_change_for), selection_change_doc)
        .build();

    m.cls("_SelectionChange")
        .doc("A selection change in progress: see ``_selection_change``.")
        .method("__init__", {arg("self"), arg("db"), arg("key", ann::int_)}, ann::None,
                body(selection_change_init), "Keep the session registry and the lock's key.")
        .method("__enter__", {arg("self")}, {}, body(selection_change_enter),
                "Take the lock and join the thread's session to the change's transaction (the host's, if any).")
        .method("__exit__", {arg("self"), arg("type"), arg("value"), arg("traceback")}, ann::None,
                body(selection_change_exit), "Put the thread's session back; commit (or release the host's SAVEPOINT) when the steps succeeded.")
        .build();
}

}  // namespace vexa_core::authentication::plugin::repository::sqlalchemy::repository
