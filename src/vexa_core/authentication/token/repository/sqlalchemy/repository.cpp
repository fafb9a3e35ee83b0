// vexa_core.authentication.token.repository.sqlalchemy.repository: access tokens in the `tokens` table.
#include "vexa_core/authentication/token/repository/sqlalchemy/repository.hpp"

#include "vexa_core/authentication/database.hpp"
#include "vexa_core/authentication/repository_framework/repository_frame.hpp"
#include "vexa_core/authentication/repository_framework/repository_statement.hpp"
#include "vexa_core/authentication/token/repository/base_repository.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy::repository {

using namespace binding;
namespace frame = repository_frame;
using namespace repository_statement;

namespace {

constexpr frame::Operation get_operation = frame::query("token");
constexpr frame::Operation create_operation = frame::creation("Token");
constexpr frame::Operation revoke_operation{.caught = frame::Caught::data_error,
                                            .log_format = "INVALID_DATA_FORMAT_QUERY",
                                            .message = "INVALID_REVOCATION_PARAMETERS",
                                            .entity = "token",
                                            .action = "revocation"};
constexpr frame::Operation update_operation = frame::update("Token");

// How long a token's write waits for its row's lock, which only a host's own
// transaction holds for long (a `SELECT ... FOR UPDATE` of the row, or an UPDATE
// of it, not yet committed; possibly on the very thread that waits): then the
// server cancels the write (SQLSTATE 55P03, lock_not_available), which the frame
// reports as DatabaseConnectionException. The library's own writes of a row are
// single statements in autocommit mode, which hold its lock for a round trip.
// The bound is the library's lock bound (`database::lock_bound`), which the
// connections of an engine built from a URL carry for every lock; the write sets
// it again for its own transaction only, in the statement's condition
// (`set_config(..., true)`, evaluated before the row is locked), so that it holds
// for the row's lock on an engine that the host handed in too: no round trip of
// its own, and nothing left on the pooled connection. (Only on a connection of
// the library's own: in a host's transaction the setting would outlast the
// statement's SAVEPOINT, up to the host's commit.)
const std::string row_lock_wait =
    std::string("set_config('lock_timeout', '") + database::lock_bound + "', true) IS NOT NULL";

Ref revoke_again_at_commit(py::handle connection) noexcept;
Ref forget_at_rollback(py::handle connection) noexcept;

// The table model, the record and the statements: made while the module loads,
// from the classes it imports (`make_names(m, table, record)`); the bodies read them. (The
// parameters of an UPDATE cannot take the names of the table's columns.)
struct Names {
    py::object table;   // DBToken
    py::object record;  // Token
    Insert insert;     // a token's row
    Statement token;   // the token of three ids: first row only
    Statement revoke;  // marks the token of three ids revoked
    Statement revoke_in_host_transaction;  // the same, without the bound on its lock wait
    Statement extend;  // moves the expiry of the token of three ids, unless it is revoked
    py::object listen, contains;  // sqlalchemy.event.listen and .contains
    py::object at_commit, at_rollback;  // the listeners of a host's connection (see `revoke_again_at_commit`)
    py::object pending;  // the key of `connection.info` that holds what they write again
};

Loaded<Names> loaded_names;

constexpr const char* at_commit_doc =
    "Write again, just before a host's COMMIT, the revocations made in the transaction that it commits.";
constexpr const char* at_rollback_doc = "Forget the revocations made in a host's transaction that is rolled back.";

// Made while the module executes.
const Names& make_names(Module& m, py::handle table_model, py::handle record) {
    return loaded_names.make([&] {
        py::object table = hold(table_model.ptr());
        py::object id = table.attr("id"), client_id = table.attr("client_id"), user_id = table.attr("user_id");
        py::object is_revoked = table.attr("is_revoked");
        py::object bounded_wait = py::module_::import("sqlalchemy").attr("text")(row_lock_wait);
        py::object update = call(make_sql().update, table), columns = table.attr("__table__").attr("c");
        py::object select = call(make_sql().select, table.attr("__table__"));
        py::object column_id = columns.attr("id"), column_client_id = columns.attr("client_id"),
                   column_user_id = columns.attr("user_id");
        auto revoke = [=](bool bounded) -> Statement {
            return {{{"client", client_id}, {"token", id}, {"user", user_id}}, [=](const Sides& side) {
                        py::object where = call_method(update, "where"_id, equals(client_id, side[0]),
                                                       equals(id, side[1]), equals(user_id, side[2]));
                        if (bounded) where = call_method(where, "where"_id, bounded_wait);
                        return unsynchronized(call_method(where, "values"_id, kw<"is_revoked">(Py_True)));
                    }};
        };
        return Names{
            table,
            hold(record.ptr()),
            Insert(table, false),
            {{{"client_id", column_client_id}, {"user_id", column_user_id}, {"token_id", column_id}},
             [=](const Sides& side) {
                 py::object where = call_method(select, "where"_id, equals(column_client_id, side[0]),
                                                equals(column_user_id, side[1]), equals(column_id, side[2]));
                 return call_method(where, "limit"_id, py::int_(1));
             }},
            revoke(true),
            revoke(false),
            {{{"token", id}, {"client", client_id}, {"user", user_id}, {"new_expiry"}},
             [=](const Sides& side) {
                 py::object not_revoked = call_method(is_revoked, "is_not"_id, py::bool_(true));
                 py::object where = call_method(update, "where"_id, equals(id, side[0]), equals(client_id, side[1]),
                                                equals(user_id, side[2]), not_revoked, bounded_wait);
                 return unsynchronized(call_method(where, "values"_id, kw<"expires_at">(side[3])));
             }},
            py::module_::import("sqlalchemy.event").attr("listen"),
            py::module_::import("sqlalchemy.event").attr("contains"),
            make_function({"_revoke_again_at_commit", "_revoke_again_at_commit", {arg("connection")}, ann::None,
                           body(revoke_again_at_commit), at_commit_doc},
                          m.object()),
            make_function({"_forget_at_rollback", "_forget_at_rollback", {arg("connection")}, ann::None,
                           body(forget_at_rollback), at_rollback_doc},
                          m.object()),
            py::str("vexa_core.tokens_revoked_in_transaction"),
        };
    });
}

const Names& names() noexcept { return *loaded_names; }

using argument_types::Kind;

// The three ids that name a token, checked: false with the TypeError set.
bool token_ids(const char* call, py::handle client_id, py::handle user_id, py::handle token_id) noexcept {
    return argument_types::check(
        call, {{"client_id", Kind::id, client_id}, {"user_id", Kind::id, user_id}, {"token_id", Kind::id, token_id}});
}

// The fields a write takes from a token (its ids, then its expiry), read and
// checked before the operation's frame: false with the error set.
bool token_fields(const frame::Operation& operation, argument_types::Fields& fields, const char* call,
                  py::handle token) noexcept {
    return frame::read_record(operation, fields, call, "token", token,
                              {{"id"_id, Kind::id}, {"client_id"_id, Kind::id}, {"user_id"_id, Kind::id},
                               {"expires_at"_id, Kind::any}});
}

// A token's row is read from what is committed only, alone on a connection of its
// own (`outside_host_transaction` in repository_frame.hpp), also when the thread's
// session is in a host's transaction: a verification caches the state it reads for
// every other connection, and a row that the host may still roll back is no token.
Ref get_token(py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) noexcept {
    if (!token_ids("SqlAlchemyTokenRepository.get_token", client_id, user_id, token_id)) return {};
    return frame::outside_host_transaction(
        self, get_operation, names().token.with({client_id, user_id, token_id}),
        [](py::handle result) noexcept { return record_of(names().record, try_call_method(result, "first"_id)); },
        frame::Writes::no);
}

// The context variable under which `create_token_noting` collects what the
// creations made while it runs left uncommitted: a list, or nothing. A context
// variable follows the call wherever the host's code takes it (a greenlet or a
// task of its own keeps its own), as a thread's state would not.
const py::object* uncommitted_creations() noexcept {
    return try_resolve_once<py::object>([] {
        return checked(steal(PyContextVar_New("vexa_core.uncommitted_token_rows", nullptr)));
    });
}

// Notes, for a `create_token_noting` in progress, that the row of `token_id` was
// written in a host's transaction, and is not committed yet: true, or false with
// the error set.
bool note_uncommitted(py::handle token_id) noexcept {
    const py::object* variable = uncommitted_creations();
    PyObject* collecting = nullptr;
    if (!variable || PyContextVar_Get(variable->ptr(), nullptr, &collecting) < 0) return false;
    Ref noted = steal(collecting);
    return !noted || !PyList_CheckExact(noted.ptr()) || PyList_Append(noted.ptr(), token_id.ptr()) == 0;
}

Ref create_token(py::handle self, py::handle token) noexcept {
    argument_types::Fields fields;
    if (!token_fields(create_operation, fields, "SqlAlchemyTokenRepository.create_token", token)) return {};
    bool in_host = false;
    Ref created = frame::run(
        self, create_operation,
        [&](py::handle session) noexcept -> Ref {
            Ref values = fields.dict();
            if (!values || PyDict_SetItem(values.ptr(), "is_revoked"_id.ptr(), Py_False) < 0) return {};
            return names().insert.run(session, values);
        },
        &in_host);
    return !created || !in_host || note_uncommitted(fields.values()[0]) ? created : Ref();
}

// `result.rowcount > 0` of an UPDATE: whether it matched a row; a null object with
// the error set.
Ref matched(py::handle result) noexcept {
    Ref count = try_attribute(result, "rowcount"_id);
    if (!count) return count;
    Ref zero = steal(PyLong_FromLong(0));  // a small int: the interpreter's own, nothing allocated
    return zero ? steal(PyObject_RichCompare(count.ptr(), zero.ptr(), Py_GT)) : zero;
}

// Whether the row of the token of three ids is committed, read on a connection of
// the engine of `session` (the host's transaction's savepoint session) of its own:
// 1, 0, or -1 with the error set.
int committed_row(py::handle session, py::handle client_id, py::handle user_id, py::handle token_id) noexcept {
    const Bound bound = names().token.with({client_id, user_id, token_id});
    Ref engine = bound.statement ? engine_of(session, bound.statement) : Ref();
    Ref row = engine ? on_connection_alone(engine, bound, [](py::handle result) noexcept {
        return try_call_method(result, "first"_id);
    }) : engine;
    return row ? !row.is_none() : -1;
}

// Arms the revocation of the token of three ids, just made in the host's
// transaction on `connection`, to be written again just before that transaction's
// COMMIT (`revoke_again_at_commit`): the ids are added to what `connection.info`
// holds for the transaction in progress, and the connection's `commit` and
// `rollback` events are listened to, once per connection. True, or false with the
// error set.
bool revoke_again_at_commit_of(py::handle connection, py::handle client_id, py::handle token_id,
                               py::handle user_id) noexcept {
    const Names& n = names();
    Ref transaction = try_call_method(connection, "get_transaction"_id);
    Ref info = transaction ? try_attribute(connection, "info"_id) : transaction;
    Ref pending = info ? try_dict_get(info, n.pending) : info;
    if (!pending) return false;
    if (!PyList_CheckExact(pending.ptr()) || PyList_GET_SIZE(pending.ptr()) == 0 ||
        PyList_GET_ITEM(pending.ptr(), 0) != transaction.ptr()) {
        // None yet for this transaction: what another one left (it ended unseen) goes.
        pending = steal(PyList_New(0));
        if (!pending || PyList_Append(pending.ptr(), transaction.ptr()) < 0 ||
            PyObject_SetItem(info.ptr(), n.pending.ptr(), pending.ptr()) < 0)
            return false;
    }
    Ref ids = steal(PyTuple_Pack(3, client_id.ptr(), token_id.ptr(), user_id.ptr()));
    if (!ids || PyList_Append(pending.ptr(), ids.ptr()) < 0) return false;
    Ref listening = try_call(n.contains, connection, "commit"_id, n.at_commit);
    int listens = listening ? PyObject_IsTrue(listening.ptr()) : -1;
    if (listens != 0) return listens > 0;
    return try_call(n.listen, connection, "commit"_id, n.at_commit) &&
           try_call(n.listen, connection, "rollback"_id, n.at_rollback);
}

// `connection.info.pop(<the pending revocations' key>, None)`: null with the error set.
Ref take_pending(py::handle connection) noexcept {
    Ref info = try_attribute(connection, "info"_id);
    return info ? try_call_method(info, "pop"_id, names().pending, py::none()) : info;
}

// The listener of SQLAlchemy's `commit` event of a host's connection where a token
// was revoked in the transaction (`revoke_again_at_commit_of`), called just before
// the COMMIT is sent. The host may have rolled back to a savepoint of its own since
// the revocation, which undid it: each revocation is written again, in the
// transaction, so that the COMMIT takes them with it (a row that the host's
// rollbacks removed is matched by nothing). When a write fails, the COMMIT is not
// sent: the error leaves the host's commit as the VexaException (500) that says the
// transaction must be rolled back (or as the interrupt it is), and the connection
// is invalidated when the transaction cannot go on (`fail_in_host`), so nothing of
// the transaction is committed, the token's row included. Nothing is written for a
// transaction that has failed already (its COMMIT commits nothing).
Ref revoke_again_at_commit(py::handle connection) noexcept {
    Ref pending = take_pending(connection);
    if (!pending || !PyList_CheckExact(pending.ptr())) return pending ? py::none() : Ref();
    Ref revoked = steal(PySequence_Tuple(pending.ptr()));  // held as they are now
    Ref transaction = revoked ? try_call_method(connection, "get_transaction"_id) : revoked;
    if (!transaction) return {};
    if (PyTuple_GET_SIZE(revoked.ptr()) == 0 || PyTuple_GET_ITEM(revoked.ptr(), 0) != transaction.ptr())
        return py::none();  // another transaction's, which ended unseen
    int lost = frame::host_transaction_lost(connection);
    if (lost != 0) return lost < 0 ? Ref() : py::none();
    for (Py_ssize_t i = 1; i < PyTuple_GET_SIZE(revoked.ptr()); ++i) {
        PyObject* ids = PyTuple_GET_ITEM(revoked.ptr(), i);
        if (!PyTuple_CheckExact(ids) || PyTuple_GET_SIZE(ids) != 3) continue;
        const Bound bound = names().revoke_in_host_transaction.with(
            {PyTuple_GET_ITEM(ids, 0), PyTuple_GET_ITEM(ids, 1), PyTuple_GET_ITEM(ids, 2)});
        if (!bound.statement || !try_call_method(connection, "execute"_id, bound.statement, bound.parameters))
            return frame::fail_in_host(connection, revoke_operation);
    }
    return py::none();
}

// The listener of the `rollback` event of such a connection: the transaction's
// revocations went with it. It never fails the host's rollback: an error of reading
// the connection's info (an invalidated connection) is dropped, and what the info
// holds, if anything, is another transaction's to the next commit.
Ref forget_at_rollback(py::handle connection) noexcept {
    return take_pending(connection) || clear_exception() ? py::none() : Ref();
}

// The token's writes are the library's own bookkeeping: each is one UPDATE,
// committed on a connection of its own (`outside_host_transaction` in
// repository_frame.hpp), so a revocation that returned True stays, whatever the
// host does afterwards.
//
// One row is not there to see: a token issued in the host's transaction on the
// calling thread, not yet committed. When the UPDATE alone matches nothing and
// the thread's session is in a host's transaction, the UPDATE runs again in that
// transaction, in a SAVEPOINT (the frame's savepoint session). A row it marks
// there is either that token's, which lives and dies with the host's transaction,
// revoked: the savepoint is released, True; or a row that another transaction
// committed since the first UPDATE (a new snapshot sees it at READ COMMITTED),
// which must not be revoked only in the host's transaction, where a rollback would
// undo it: the savepoint is rolled back to (its row lock goes with it) and the
// UPDATE alone runs again, whose answer stands. A connection of its own tells the
// two apart by reading the row. A failure in the savepoint rolls back to it.
//
// A savepoint of the host's own that the host rolls back to later can undo the
// revocation in its transaction too: before the savepoint is released, the
// revocation is armed to be written again just before the host's COMMIT
// (`revoke_again_at_commit_of`).
Ref revoke_token(py::handle self, py::handle client_id, py::handle user_id, py::handle token_id) noexcept {
    if (!token_ids("SqlAlchemyTokenRepository.revoke_token", client_id, user_id, token_id)) return {};
    auto revoke_alone = [&] {
        return frame::outside_host_transaction(self, revoke_operation,
                                               names().revoke.with({client_id, token_id, user_id}), matched,
                                               frame::Writes::yes);
    };
    Ref revoked = revoke_alone();
    int found = revoked ? PyObject_IsTrue(revoked.ptr()) : -1;
    if (found != 0) return found < 0 ? Ref() : revoked;
    int in_host = frame::joins_host_transaction(self);
    if (in_host <= 0) return in_host < 0 ? Ref() : revoked;
    bool committed_since = false;
    revoked = frame::run(self, revoke_operation, [&](py::handle session) noexcept -> Ref {
        Ref executed = execute(session, names().revoke_in_host_transaction.with({client_id, token_id, user_id}));
        Ref marked = executed ? matched(executed) : executed;
        int hit = marked ? PyObject_IsTrue(marked.ptr()) : -1;
        if (hit <= 0) return hit < 0 ? Ref() : marked;  // the savepoint is rolled back to as the session closes
        int committed = committed_row(session, client_id, user_id, token_id);
        if (committed < 0) return {};
        if (committed) {
            committed_since = true;  // left unreleased: rolled back to as the session closes
            return marked;
        }
        Ref connection = try_attribute(session, "bind"_id);  // the host's
        if (!connection || !revoke_again_at_commit_of(connection, client_id, token_id, user_id)) return {};
        return try_call_method(session, "commit"_id) ? marked : Ref();  // released: the host's to keep or undo
    });
    return revoked && committed_since ? revoke_alone() : revoked;
}

// Only the expiry moves, and only on a token that is not revoked: a verification
// that read the token before a revocation cannot write the old state back.
Ref update_token(py::handle self, py::handle token) noexcept {
    argument_types::Fields fields;
    if (!token_fields(update_operation, fields, "SqlAlchemyTokenRepository.update_token", token)) return {};
    return frame::outside_host_transaction(self, update_operation, names().extend.with(fields.values(), fields.size()),
                                           matched, frame::Writes::yes);
}

constexpr const char* init_doc = R"(Initialize the repository.

Args:
    data_store: The SQL data store whose session registry every operation uses.
)";

}  // namespace

Ref create_token_noting(py::handle repository, py::handle token, bool& uncommitted) noexcept {
    const py::object* variable = uncommitted_creations();
    Ref noted = variable ? steal(PyList_New(0)) : Ref();
    Ref reset = noted ? steal(PyContextVar_Set(variable->ptr(), noted.ptr())) : Ref();
    if (!reset) return {};
    Ref created = try_call_method(repository, "create_token"_id, token);
    Ref failure = created ? Ref() : steal(PyErr_GetRaisedException());
    bool put_back = while_handling(failure, [&] { return PyContextVar_Reset(variable->ptr(), reset.ptr()) == 0; });
    if (!created || !put_back) return {};
    uncommitted = PyList_GET_SIZE(noted.ptr()) > 0;
    return created;
}

void exec(Module& m) {
    m.doc("SQLAlchemy token repository.");
    frame::import_mapping(m, {get_operation, create_operation, revoke_operation, update_operation});
    m.from_import("uuid", "UUID");
    py::object record = m.from_import("vexa_core.authentication.token.repository.models", "Token");
    make_names(m, m.from_import("vexa_core.authentication.token.repository.sqlalchemy.models", "DBToken"), record);
    frame::declare_repository(m, "vexa_core.authentication.token.repository.base_repository",
                              "SqlAlchemyTokenRepository", "SQLAlchemy token repository.", init_doc,
                              base_repository::operations(),
                              {{"get_token", body(get_token)},
                               {"create_token", body(create_token)},
                               {"revoke_token", body(revoke_token)},
                               {"update_token", body(update_token)}})
        .build();
}

}  // namespace vexa_core::authentication::token::repository::sqlalchemy::repository
