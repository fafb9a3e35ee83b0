// vexa_core.authentication.token.repository.sqlalchemy.repository: access tokens in the `tokens` table.
#include "vexa_core/authentication/token/repository/sqlalchemy/repository.hpp"

#include "vexa_core/authentication/database.hpp"
#include "vexa_core/authentication/repository_frame.hpp"
#include "vexa_core/authentication/repository_statement.hpp"
#include "vexa_core/authentication/token/repository/base_repository.hpp"
#include "vexa_core/binding/modules.hpp"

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

// The table model, the record and the statements: made while the module loads,
// from the classes it imports (`make_names(table, record)`); the bodies read them. (The
// parameters of an UPDATE cannot take the names of the table's columns.)
struct Names {
    py::object table;   // DBToken
    py::object record;  // Token
    Insert insert;     // a token's row
    Statement token;   // the token of three ids: first row only
    Statement revoke;  // marks the token of three ids revoked
    Statement revoke_in_host_transaction;  // the same, without the bound on its lock wait
    Statement extend;  // moves the expiry of the token of three ids, unless it is revoked
};

Loaded<Names> loaded_names;

// Made while the module executes.
const Names& make_names(py::handle table_model, py::handle record) {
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

Ref create_token(py::handle self, py::handle token) noexcept {
    argument_types::Fields fields;
    if (!token_fields(create_operation, fields, "SqlAlchemyTokenRepository.create_token", token)) return {};
    return frame::run(self, create_operation, [&](py::handle session) noexcept -> Ref {
        Ref values = fields.dict();
        if (!values || PyDict_SetItem(values.ptr(), "is_revoked"_id.ptr(), Py_False) < 0) return {};
        return names().insert.run(session, values);
    });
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

int creates_uncommitted(py::handle repository) noexcept {
    int own = runs_own(repository, "create_token"_id, body(create_token));
    return own > 0 ? frame::joins_host_transaction(repository) : own;
}

void exec(Module& m) {
    m.doc("SQLAlchemy token repository.");
    frame::import_mapping(m, {get_operation, create_operation, revoke_operation, update_operation});
    m.from_import("uuid", "UUID");
    py::object record = m.from_import("vexa_core.authentication.token.repository.models", "Token");
    make_names(m.from_import("vexa_core.authentication.token.repository.sqlalchemy.models", "DBToken"), record);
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
