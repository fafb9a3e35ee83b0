// The frame of every SQL repository operation.
//
// A repository operation takes the calling thread's session, runs its queries
// and writes in a guarded region inside the session's context, maps what fails
// there, and closes the session on every way out:
//
//     session = self.db()
//     if <session is in a transaction it did not begin>:    # a host's own
//         if <its connection is in autocommit mode>:        # none on the server
//             session = Session(bind=session.get_bind().engine)
//         else:
//             session = Session(bind=session.connection(), join_transaction_mode="create_savepoint")
//     elif <session is bound to a Connection in a transaction>:  # a host's own too
//         (as above, with session.bind for session.connection())
//     with session:                         # entering it is not guarded: errors pass as they are
//         try:
//             ...the operation's steps...
//         except (PendingRollbackError, <SQLSTATE 25P02>) as e:  # a host's transaction that failed before
//             raise VexaException(HOST_TRANSACTION_FAILED, status_code=500) from e
//         except (<SQLSTATE 40001 or 40P01>, <its snapshot index violated>) as e:  # in a host's transaction
//             raise VexaException(HOST_TRANSACTION_FAILED, status_code=500) from e
//         except (<its SQLAlchemy errors>, UnicodeEncodeError, <SQLSTATE 22xxx or 54xxx>) as e:
//             logging.warning(<its %-format>, <its subject>, <e, described>)
//             raise ValueError(<its template>.format(entity=<its entity>)) from e
//         except ValueError:                # only where the operation lets them pass
//             raise
//         except Exception as e:
//             logging.error(ERROR_LOG_MESSAGE, <e, described>)
//             raise DatabaseConnectionException(
//                 DB_CONNECTION_ERROR_MESSAGE.format(error=<e, described>)) from e
//     # an error of leaving the session (closing it) is mapped as the catch-all maps
//
// A host that began a transaction on the thread's session, or bound that session
// to a connection in a transaction of its own, finds it as it left it after any
// call: open, with its own work in it. The call's statements run in
// that transaction, its reads see the host's work, and its own work sits in a
// SAVEPOINT: a write's commit releases the savepoint (the write is then the host's
// to commit or roll back), and a failure rolls back to it, so the host's
// transaction stays usable. Should the transaction be unable to go on all the same
// (the SAVEPOINT could not be rolled back to, or its connection died), the host is
// never left to commit it as if nothing happened: the call raises the VexaException
// (500) that says the host must roll it back, and its connection is invalidated,
// so that the host's commit raises rather than return having committed nothing
// (`fail_in_host`). The same error, with the server's as its cause, answers a
// conflict that running the transaction again resolves: a serialization failure
// or a deadlock, and a write that an operation's `snapshot_index` refuses (at
// REPEATABLE READ or SERIALIZABLE, the snapshot cannot see the row it collides
// with). A host's transaction that has failed already (a statement of the host's
// failed in it) takes no more statements: the call raises that error too, the
// refusal its cause. The session of a selection change in progress is the
// change's own (see the integration repository); in a host's transaction its
// errors are mapped as the host's. A token's row reads and writes run beside a
// host's transaction, on a connection of their own (`outside_host_transaction`
// below); only a revocation of a row that the host's transaction holds
// uncommitted joins it (the token repository).
//
// A host's session in AUTOCOMMIT (set on the engine, or on its connection through
// `execution_options`) counts as in a transaction once the host has run a
// statement on it, but the server has none open: each of the host's statements
// committed as it ran, and a SAVEPOINT would be refused. An operation then runs
// as it does outside a transaction, on a session of its own bound to the same
// engine (its statements alone on a pooled connection, its writes committed when
// it returns), and leaves the host's session as it was.
//
// A statement that is its operation's only one runs alone on a connection of the
// engine's pool where the session has no transaction (repository_statement.hpp);
// however that connection fails, it goes back to the pool or out of it. An
// SQLAlchemy session in no transaction is not entered: the steps run with it as
// it is, and it is closed afterwards only when they began a transaction on it,
// as its `with` would close it; one they did not use is left as it was.
//
// An operation that maps SQLAlchemy's errors maps text that the driver cannot
// encode (UnicodeEncodeError: a lone surrogate) with them, as bad input, and so
// any database error whose SQLSTATE is a data exception (class 22) or a program
// limit (class 54: an index entry too large), whatever DB-API class the driver
// gives it; one that maps none (a listing, the selection change's own steps:
// neither binds a caller's text) reports them as any other error. A value of a
// type its column cannot take never gets this far: the operations check their
// arguments, and the fields they write, before `run` (argument_types.hpp and
// `read_record` below), and raise TypeError.
//
// Errors outside `Exception` (interruptions, exit requests) pass unmapped. The
// formats and templates are those of `vexa_core.authentication.constants`, read
// when an error is mapped; "described" is the database error's text without the
// server's DETAIL line or row values (database_error.hpp); the caught error is
// the mapped error's `__cause__`. No operation rolls back: a transaction that did
// not commit ends when the session closes.
//
// Writing an operation: declare its mapping once (most are a query, a creation or
// an update of their entity: `query`, `creation`, `update` below), then run its
// steps in the frame. The steps get the session and return the result, or a null
// object with the Python error set, which is mapped; they throw nothing (and are
// declared `noexcept`):
//
//     constexpr repository_frame::Operation create = repository_frame::creation("Client");
//
//     Ref create_client(py::handle self, py::handle client) noexcept {
//         return repository_frame::run(self, create, [&](py::handle session) noexcept -> Ref {
//             ...
//             return record;
//         });
//     }
//
// A repository module declares its class with `declare_repository`, which also
// resolves what the mapping uses.
//
// `run` reads the repository's `db` attribute (the data store's thread-scoped
// session registry, copied at construction) and calls it with no arguments.
// A failed operation returns a null object with the mapped error set, as the
// C API does: a body returns it as it is, and Python sees the exception without
// a C++ unwind. An operation whose only mapping is the catch-all uses `Operation{}`.
//
// Support code, not a module: a header of inline helpers (a source file without
// an `exec` would be support code too; see CMakeLists.txt).
#pragma once

#include "vexa_core/authentication/repository_framework/argument_types.hpp"
#include "vexa_core/authentication/repository_framework/database_error.hpp"
#include "vexa_core/authentication/repository_framework/repository_statement.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/operations.hpp"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_core::authentication::repository_frame {

namespace py = pybind11;
using namespace binding;

// Which of SQLAlchemy's errors an operation reports as bad input (ValueError).
enum class Caught { nothing, data_error, integrity_or_data_error };

struct Operation {
    Caught caught = Caught::nothing;
    const char* log_format = nullptr;  // the warning's %-format: a name in constants
    const char* message = nullptr;     // the ValueError's {entity} template: a name in constants
    const char* entity = nullptr;      // the entity word of that template, and the warning's subject
    const char* action = nullptr;      // what the subject names after the entity ("Client creation"), if anything
    bool value_errors_pass = false;    // a ValueError of the steps leaves unchanged, unlogged
    // A unique index whose violation, in a host's transaction, means that the
    // transaction's snapshot is older than the rows it guards (see `Where`).
    const char* snapshot_index = nullptr;
};

// A query: a value its columns cannot take is bad input.
constexpr Operation query(const char* entity) {
    return {Caught::data_error, "INVALID_DATA_FORMAT_QUERY", "INVALID_QUERY_PARAMETERS", entity};
}

// A creation: a row that breaks a constraint (a taken key, a missing parent) is
// bad input too.
constexpr Operation creation(const char* entity) {
    return {Caught::integrity_or_data_error, "CONSTRAINT_OR_DATA_ERROR", "ALREADY_EXISTS_OR_INVALID_DATA", entity,
            "creation"};
}

// An update, mapped as a creation under its own template.
constexpr Operation update(const char* entity, bool value_errors_pass = false) {
    return {Caught::integrity_or_data_error, "CONSTRAINT_OR_DATA_ERROR", "UPDATE_CONSTRAINT_OR_DATA_ERROR", entity,
            "update", value_errors_pass};
}

// Marks, in `Session.info`, the session of a selection change in progress (see
// the integration repository): True for a transaction of the library's own,
// `selection_in_host` for a change that runs in a host's transaction.
constexpr const char* selection_change_mark = "vexa_core.selection_change";
constexpr const char* selection_in_host = "host";

// Where the statements of an operation ran, for the mapping of their errors.
enum class Where {
    own,        // in no transaction of the host's
    host,       // in a host's transaction, which can go on
    host_lost,  // in a host's transaction that a statement of the library's ended (see `host_transaction_lost`)
};

namespace detail {

// What the mapping needs, resolved on first use.
struct Names {
    py::object constants;           // vexa_core.authentication.constants
    py::object logging;             // its `warning` and `error` are read at each use
    py::object connection_error;    // DatabaseConnectionException
    py::object library_error;       // VexaException
    py::object host_status;         // 500: the status of a host's failed transaction
    py::object pending_rollback;    // sqlalchemy.exc.PendingRollbackError
    py::object data_error;          // sqlalchemy.exc.DataError
    py::object integrity_or_data;   // (IntegrityError, DataError)
    py::object entity_keyword;      // ("entity",)
    py::object error_keyword;       // ("error",)
    py::object session;             // sqlalchemy.orm.Session
    py::object connection;          // sqlalchemy.engine.Connection
    py::object selection_change;    // selection_change_mark
    py::object in_host;             // selection_in_host
};

inline Loaded<Names> loaded_names;

// Made by `declare_repository`, while a repository module executes.
inline const Names& make_names() {
    return loaded_names.make([] {
        py::module_ exc = py::module_::import("sqlalchemy.exc");
        return Names{py::module_::import("vexa_core.authentication.constants"),
                     py::module_::import("logging"),
                     py::module_::import("vexa_core.exception").attr("DatabaseConnectionException"),
                     py::module_::import("vexa_core.exception").attr("VexaException"),
                     py::int_(500),
                     exc.attr("PendingRollbackError"),
                     exc.attr("DataError"),
                     py::make_tuple(exc.attr("IntegrityError"), exc.attr("DataError")),
                     py::make_tuple("entity"),
                     py::make_tuple("error"),
                     py::module_::import("sqlalchemy.orm").attr("Session"),
                     py::module_::import("sqlalchemy.engine").attr("Connection"),
                     py::str(selection_change_mark),
                     py::str(selection_in_host)};
    });
}

inline const Names& names() noexcept { return *loaded_names; }

// template.format(<keyword>=value), by vectorcall; null (with the error set) for
// a null template or value.
inline Ref format(py::handle template_, py::handle keyword, py::handle value) noexcept {
    if (!template_ || !value) return {};
    PyObject* stack[] = {template_.ptr(), value.ptr()};
    return steal(PyObject_VectorcallMethod("format"_id.ptr(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword.ptr()));
}

// `raised` with `cause` as its cause and context, as `raise ... from cause`
// inside its handler leaves them; null for a null `raised`.
inline Ref caused(Ref raised, py::handle cause) noexcept {
    if (!raised) return raised;
    PyException_SetCause(raised.ptr(), Py_NewRef(cause.ptr()));
    PyException_SetContext(raised.ptr(), Py_NewRef(cause.ptr()));
    return raised;
}

// `error(message)` caused by `cause`; null (with the error set) for a null message.
inline Ref chained(py::handle error, py::handle message, py::handle cause) noexcept {
    return caused(message ? try_call(error, message) : Ref(), cause);
}

// `logging.<level>(<the constant format_name>, args...)`: the function is read at
// each use (a host may replace it); false with the error set when the record
// cannot be written.
template <class... A>
bool log(py::handle level, py::handle format_name, const A&... args) noexcept {
    Ref write = try_attribute(names().logging, level);
    Ref format = write ? try_attribute(names().constants, format_name) : write;
    return format && try_call(write, format, args...);
}

// 1 when the server refused a value of the statement (its SQLSTATE is of class
// 22, data exception, or 54, program limit exceeded), 0 when not, -1 with the
// error set.
inline int refused_by_server(py::handle caught) noexcept {
    Ref state = database_error::sqlstate(caught);
    if (!state) return -1;
    if (!PyUnicode_Check(state.ptr()) || PyUnicode_GET_LENGTH(state.ptr()) != 5) return 0;
    Py_UCS4 first = PyUnicode_READ_CHAR(state.ptr(), 0), second = PyUnicode_READ_CHAR(state.ptr(), 1);
    return (first == '2' && second == '2') || (first == '5' && second == '4');
}

// 1 when the SQLSTATE of `caught` is one of `states`, 0 when not, -1 with the
// error set.
inline int has_sqlstate(py::handle caught, std::initializer_list<const char*> states) noexcept {
    Ref state = database_error::sqlstate(caught);
    if (!state) return -1;
    if (!PyUnicode_Check(state.ptr())) return 0;
    for (const char* one : states)
        if (PyUnicode_EqualToUTF8(state.ptr(), one)) return 1;
    return 0;
}

// 1 when `caught` says that the host's transaction, which the operation joined,
// has failed already: SQLAlchemy refuses a session whose transaction must be
// rolled back (PendingRollbackError), the server a statement in a transaction
// that failed (SQLSTATE 25P02, "current transaction is aborted"); 0 when not, -1
// with the error set.
inline int host_transaction_failed(py::handle caught) noexcept {
    int pending = PyObject_IsInstance(caught.ptr(), names().pending_rollback.ptr());
    return pending != 0 ? pending : has_sqlstate(caught, {"25P02"});
}

// 1 when `caught`, met in a host's transaction that can go on, still means that
// the transaction must be rolled back and run again: a serialization failure
// (40001: at REPEATABLE READ or SERIALIZABLE, the snapshot is older than a row the
// statement would change), a deadlock (40P01: the host's transaction holds a lock
// that another one waits for), or the violation of the operation's
// `snapshot_index` (the snapshot cannot see the row that the statement collides
// with). 0 when not, -1 with the error set.
inline int host_must_roll_back(py::handle caught, const Operation& operation) noexcept {
    int conflict = has_sqlstate(caught, {"40001", "40P01"});
    if (conflict != 0 || !operation.snapshot_index) return conflict;
    Ref index = database_error::constraint(caught);
    if (!index) return -1;
    return PyUnicode_Check(index.ptr()) && PyUnicode_EqualToUTF8(index.ptr(), operation.snapshot_index);
}

// `VexaException(HOST_TRANSACTION_FAILED, status_code=500)` from `caught`; null
// with the error set when it cannot be made.
inline Ref host_failed(py::handle caught) noexcept {
    const Names& n = names();
    Ref message = try_attribute(n.constants, "HOST_TRANSACTION_FAILED"_id);
    return caused(message ? try_call(n.library_error, message, kw<"status_code">(n.host_status)) : message, caught);
}

// `logging.error(ERROR_LOG_MESSAGE, described)` for the text of a caught error
// (null when it could not be read): false with the error set.
inline bool log_error(py::handle described) noexcept {
    return described && log("error"_id, "ERROR_LOG_MESSAGE"_id, described);
}

// What `caught` leaves an operation as: itself (an error outside `Exception`, or
// a ValueError the operation lets pass) or the mapped error, which is logged
// unless it speaks of the host's transaction. A null object with the error set
// when the mapping itself fails.
//
// In a host's transaction, an error that the host must answer by rolling its
// transaction back becomes the VexaException of status 500 that says so: a
// failure of the host's own before the call (unlogged: the host met it itself),
// one of the library's statements that ended the transaction (`Where::host_lost`,
// logged), and a conflict that the transaction can survive but that running it
// again resolves (`host_must_roll_back`, unlogged).
inline Ref map(py::handle caught, const Operation& operation, Where where = Where::own) noexcept {
    if (!PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return hold(caught.ptr());
    const Names& n = names();
    if (where != Where::own) {
        int host_failed_before = host_transaction_failed(caught);
        if (host_failed_before < 0) return {};
        int roll_back = host_failed_before ? 1 : host_must_roll_back(caught, operation);
        if (roll_back < 0) return {};
        // A failure is logged where it is met: an error that the library raised
        // was logged, or not, when it was; the host met its own failure itself.
        int logged = where == Where::host_lost && !host_failed_before
                         ? PyObject_IsInstance(caught.ptr(), n.library_error.ptr())
                         : 1;
        if (logged < 0 || (!logged && !log_error(database_error::describe(caught)))) return {};
        if (roll_back || where == Where::host_lost) return host_failed(caught);
    }
    py::handle mapped;
    if (operation.caught == Caught::data_error) mapped = n.data_error;
    if (operation.caught == Caught::integrity_or_data_error) mapped = n.integrity_or_data;
    int matches = mapped ? PyObject_IsInstance(caught.ptr(), mapped.ptr()) : 0;
    if (matches < 0) return {};
    // Text that the driver cannot encode for the database (a lone surrogate) is
    // bad input as much as a value that the server refuses: psycopg and psycopg2
    // encode the parameters themselves and raise UnicodeEncodeError, which
    // SQLAlchemy hands on unwrapped. Tested before a ValueError may pass, as the
    // data errors are.
    if (mapped && !matches)
        matches = PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_UnicodeEncodeError));
    // So is a value the server refuses by its SQLSTATE, whichever class of the
    // DB-API the driver reports it as: a data exception (class 22) or a program
    // limit (class 54: a text too large for its index entry, which psycopg and
    // psycopg2 report as an OperationalError, as they do a lost connection).
    if (mapped && !matches && (matches = refused_by_server(caught)) < 0) return {};
    if (matches) {
        Ref entity = steal(PyUnicode_FromString(operation.entity));
        Ref subject = operation.action && entity
                          ? steal(PyUnicode_FromFormat("%s %s", operation.entity, operation.action))
                          : entity;
        Ref described = subject ? database_error::describe(caught) : subject;
        Ref log_format = described ? steal(PyUnicode_InternFromString(operation.log_format)) : described;
        if (!log_format || !log("warning"_id, log_format, subject, described)) return {};
        Ref template_ = steal(PyObject_GetAttrString(n.constants.ptr(), operation.message));
        return chained(PyExc_ValueError, format(template_, n.entity_keyword, entity), caught);
    }
    if (operation.value_errors_pass && PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ValueError)))
        return hold(caught.ptr());
    // A transaction of the host's that failed before the call is the host's to
    // roll back, not an outage, wherever the session came from.
    int host_failed_before = host_transaction_failed(caught);
    if (host_failed_before < 0) return {};
    if (host_failed_before) return host_failed(caught);
    Ref described = database_error::describe(caught);
    if (!log_error(described)) return {};
    Ref template_ = try_attribute(n.constants, "DB_CONNECTION_ERROR_MESSAGE"_id);
    return chained(n.connection_error, format(template_, n.error_keyword, described), caught);
}

// Takes the error set now and maps it as the operation maps it, in its handler
// (the error handled meanwhile): the mapped error (no longer set), or null with
// the error of the mapping set, the one it was handling as its context.
inline Ref take_mapped(const Operation& operation, Where where = Where::own) noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a repository operation failed without an exception");
    Ref error = steal(PyErr_GetRaisedException());
    return while_handling(error, [&] {
        Ref mapped = map(error, operation, where);
        if (mapped) error = Ref();  // it leaves as the mapped error, which the caller raises
        return mapped;
    });
}

}  // namespace detail

// Maps the Python error set now as an operation's frame maps what fails in it:
// the mapped error is set in its place. Always the null result, for a body to
// return; also for a step taken outside `run` (on a connection of its own).
inline Ref map_error(const Operation& operation, Where where = Where::own) noexcept {
    if (Ref mapped = detail::take_mapped(operation, where)) PyErr_SetRaisedException(mapped.release().ptr());
    return {};
}

// 1 when the host's transaction on `connection` (an SQLAlchemy Connection) cannot
// go on: the connection died (SQLAlchemy invalidated it) or the server has
// aborted the transaction (a statement failed in it, and nothing rolled back to a
// SAVEPOINT since), as the driver's connection tells without a round trip
// (libpq's transaction status, `info.transaction_status` under psycopg and
// psycopg2: in error, or unknown for a bad connection); 0 when it can go on; -1
// with the error set.
inline int host_transaction_lost(py::handle connection) noexcept {
    Ref invalidated = try_attribute(connection, "invalidated"_id);
    int gone = invalidated ? PyObject_IsTrue(invalidated.ptr()) : -1;
    if (gone != 0) return gone;
    Ref closed = try_attribute(connection, "closed"_id);
    if ((gone = closed ? PyObject_IsTrue(closed.ptr()) : -1) != 0) return gone;
    Ref pooled = try_attribute(connection, "connection"_id);
    Ref driver = pooled ? try_attribute(pooled, "dbapi_connection"_id) : pooled;
    if (!driver || driver.is_none()) return driver ? 1 : -1;
    Ref info = try_attribute(driver, "info"_id);
    Ref status = info ? try_attribute(info, "transaction_status"_id) : info;
    long value = status ? PyLong_AsLong(status.ptr()) : -1;
    if (value == -1 && PyErr_Occurred()) return -1;
    constexpr long in_error = 3, unknown = 4;  // PQTRANS_INERROR, PQTRANS_UNKNOWN
    return value == in_error || value == unknown;
}

// Maps the Python error set now, met by the library's work in a host's
// transaction on `connection` once its SAVEPOINT there has been rolled back to
// (or could not be). When the transaction can no longer go on and the host's own
// failure did not end it before the call, the connection is invalidated, so that
// the host's commit raises (PendingRollbackError) instead of returning as if it
// had committed what the server threw away; the error becomes the one that says
// the host must roll back (see `map`), or stays an interrupt. Always the null
// result, with the mapped error set.
inline Ref fail_in_host(py::handle connection, const Operation& operation) noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a repository operation failed without an exception");
    Ref error = steal(PyErr_GetRaisedException());
    Where where = Where::host;
    while_handling(error, [&] {  // an interrupt met here leaves, with the error as its context
        int lost = host_transaction_lost(connection);
        if ((lost < 0 && !clear_exception()) || lost == 0) return;
        where = Where::host_lost;
        int failed_before = detail::host_transaction_failed(error);
        if ((failed_before < 0 && !clear_exception()) || failed_before > 0) return;
        if (!try_call_method(connection, "invalidate"_id)) clear_exception();
    });
    return map_error(operation, where);
}

namespace detail {

// Leaves the frame after a failure (the error set now), mapped as the operation
// maps it: None when `__exit__` suppressed it, else null with the mapped error
// set (or with an error of `__exit__`, the mapped one as its context).
inline Ref leave_failed(const SpecialMethod& exit, const Operation& operation, Where where) noexcept {
    Ref error = take_mapped(operation, where);
    if (!error) return error;
    return try_exit(exit, error) > 0 ? py::none() : Ref();
}

// What the thread's session is to an operation.
enum class Held {
    failed,       // it could not be told (the error set)
    idle,         // an SQLAlchemy session in no transaction
    host,         // an SQLAlchemy session in a transaction that the operation did not begin (a host's own)
    bound,        // an SQLAlchemy session in no transaction, bound to a Connection in a host's transaction
    host_change,  // the session of a selection change in progress in a host's transaction
    other,        // the session of the library's own selection change in progress, or not an SQLAlchemy session
    autocommit,   // a host's session, or its bound connection, in autocommit mode: in no transaction on the server
};

// Whether `connection`, an SQLAlchemy Connection, is in autocommit mode: its
// driver's own flag (AUTOCOMMIT set on the engine, or on the connection through
// `execution_options`), so that each of the host's statements committed as it
// ran, its transaction is none on the server, and a SAVEPOINT would be refused. 1
// or 0 (no round trip); a connection that cannot be had (a transaction that must
// be rolled back first) or that is gone counts as 0, for the host's transaction
// to answer as it does; -1 with an interrupt set.
inline int connection_in_autocommit(Ref connection) noexcept {
    Ref pooled = connection ? try_attribute(connection, "connection"_id) : connection;
    Ref driver = pooled ? try_attribute(pooled, "dbapi_connection"_id) : pooled;
    Ref flag = driver ? try_attribute(driver, "autocommit"_id) : driver;
    int on = flag ? PyObject_IsTrue(flag.ptr()) : -1;
    return on >= 0 ? on : clear_exception() ? 0 : -1;
}

// `connection_in_autocommit` for the connection of `session`, an SQLAlchemy
// session in a transaction.
inline int in_autocommit(py::handle session) noexcept {
    return connection_in_autocommit(try_call_method(session, "connection"_id));
}

// An SQLAlchemy session in no transaction of its own is idle, unless its bind is
// a Connection that is in a transaction: the host's, which the session's
// statements would join (test suites bind the session to a connection in a
// transaction that they roll back after each test). Such a session is left as it
// is: the operation's SAVEPOINT goes on that connection (`in_savepoint`), unless
// the connection is in autocommit mode, where its transaction is none on the
// server. An engine, the usual bind, is told by its type alone.
inline Held idle_or_bound(py::handle session) noexcept {
    Ref bind = try_attribute(session, "bind"_id);
    if (!bind) return Held::failed;
    if (Py_TYPE(bind.ptr()) == reinterpret_cast<PyTypeObject*>(repository_statement::sql().engine.ptr()))
        return Held::idle;
    int connection = PyObject_IsInstance(bind.ptr(), names().connection.ptr());
    if (connection <= 0) return connection < 0 ? Held::failed : Held::idle;
    Ref busy = try_call_method(bind, "in_transaction"_id);
    int in_transaction = busy ? PyObject_IsTrue(busy.ptr()) : -1;
    if (in_transaction <= 0) return in_transaction < 0 ? Held::failed : Held::idle;
    int autocommit = connection_in_autocommit(bind);
    if (autocommit != 0) return autocommit < 0 ? Held::failed : Held::autocommit;
    return Held::bound;
}

inline Held held(py::handle session) noexcept {
    const Names& n = names();
    int is_session = PyObject_IsInstance(session.ptr(), n.session.ptr());
    if (is_session <= 0) return is_session < 0 ? Held::failed : Held::other;
    Ref info = try_attribute(session, "info"_id);
    Ref marked = info ? try_dict_get(info, n.selection_change) : info;
    int change = marked ? PyObject_IsTrue(marked.ptr()) : -1;
    if (change != 0) {
        if (change < 0) return Held::failed;
        bool in_host = PyUnicode_Check(marked.ptr()) && PyUnicode_Compare(marked.ptr(), n.in_host.ptr()) == 0;
        return in_host ? Held::host_change : Held::other;
    }
    Ref busy = try_call_method(session, "in_transaction"_id);
    int in_transaction = busy ? PyObject_IsTrue(busy.ptr()) : -1;
    if (in_transaction <= 0) return in_transaction < 0 ? Held::failed : idle_or_bound(session);
    int autocommit = in_autocommit(session);
    if (autocommit != 0) return autocommit < 0 ? Held::failed : Held::autocommit;
    return Held::host;
}

// Ends an operation on an idle session after its steps: the session is closed
// when the steps began a transaction on it (a write; a failure rolls it back),
// and left as it was when they did not (a statement alone runs on a connection
// of its own). The result, or null with the mapped error set.
inline Ref finish_idle(py::handle session, const Operation& operation, Ref result) noexcept {
    Ref error = result ? Ref() : take_mapped(operation);
    if (!result && !error) return {};
    // Closing runs with the operation's error handled: an error of its own leaves,
    // with that one as its context, else that one leaves.
    bool closed = while_handling(error, [&] {
        Ref busy = try_call_method(session, "in_transaction"_id);
        int begun = busy ? PyObject_IsTrue(busy.ptr()) : -1;
        return begun == 0 || (begun > 0 && try_call_method(session, "close"_id));
    });
    if (!result) return {};
    return closed ? result : map_error(Operation{});
}

// The steps on a session of their own, bound to the engine of the host's session
// `host` in AUTOCOMMIT (in a transaction of its own, or bound to a connection):
// as on the thread's session outside a transaction (see `finish_idle`), while the
// host's session is left as it is. Making the session is not guarded, as entering
// one is not in `run`. The result, or null with the (mapped) error set.
template <class Steps>
Ref beside_autocommit(py::handle host, const Operation& operation, Steps&& steps) noexcept {
    Ref bind = try_call_method(host, "get_bind"_id);
    Ref engine = bind ? try_attribute(bind, "engine"_id) : bind;
    Ref own = engine ? try_call(names().session, kw<"bind">(engine)) : engine;
    return own ? finish_idle(own, operation, steps(py::handle(own))) : own;
}

// The steps in the host's transaction on the thread's session `host` (held as
// `held` says: in it, or bound to its connection), on a session of their own bound
// to its connection that keeps their work in a SAVEPOINT
// (`join_transaction_mode="create_savepoint"`): its commit releases the
// savepoint, its close after a failure rolls back to it, and neither ends the
// host's transaction. A failure is mapped as one in the host's transaction
// (`fail_in_host`). The result, or null with the mapped error set.
template <class Steps>
Ref in_savepoint(py::handle host, Held held, const Operation& operation, Steps&& steps) noexcept {
    Ref connection = held == Held::bound ? try_attribute(host, "bind"_id) : try_call_method(host, "connection"_id);
    Ref manager = connection ? try_call(names().session, kw<"bind">(connection),
                                        kw<"join_transaction_mode">("create_savepoint"_id))
                             : connection;
    if (!manager) return map_error(operation, Where::host);
    SpecialMethod exit;
    Ref session = try_enter(manager, exit);  // errors pass unmapped, as in `run`
    if (!session) return session;
    Ref result = steps(py::handle(session));
    if (result) return try_exit(exit) ? result : fail_in_host(connection, Operation{});
    Ref error = steal(PyErr_GetRaisedException());
    if (try_exit(exit, error) > 0) return py::none();  // the session's exit rolls back to the SAVEPOINT
    return fail_in_host(connection, operation);
}

}  // namespace detail

// Reads the fields that a write takes from its record, and checks them (see
// argument_types.hpp), before the frame opens a session: true; false with the
// TypeError of a refused value set as it is, or with the error of reading a field
// mapped as the operation's frame maps what fails in it.
inline bool read_record(const Operation& operation, argument_types::Fields& fields, const char* call,
                        const char* argument, py::handle record,
                        std::initializer_list<argument_types::Field> read) noexcept {
    int taken = fields.read(call, argument, record, read);
    if (taken < 0) map_error(operation);
    return taken > 0;
}

namespace detail {

// `repository.db()`: the calling thread's session, or null with the error set.
inline Ref thread_session(py::handle repository) noexcept {
    Ref factory = try_attribute(repository, "db"_id);
    return factory ? try_call(factory) : factory;
}

}  // namespace detail

// Whether an operation of `repository` would join a host's transaction now: its
// thread's session is an SQLAlchemy session in a transaction that the host began,
// or bound to a connection in one (not a selection change's). 1, 0, or -1 with the
// error set; an error of `db()` or of asking the session is left as it is (`run`
// lets it pass unmapped too).
inline int joins_host_transaction(py::handle repository) noexcept {
    Ref session = detail::thread_session(repository);
    detail::Held held = session ? detail::held(session) : detail::Held::failed;
    return held == detail::Held::failed ? -1 : held == detail::Held::host || held == detail::Held::bound;
}

// The steps report failure by a null result with the Python error set, and
// throw nothing. `in_host`, if given, is set when the steps ran in a host's
// transaction, whose commit is still to come when `run` returns.
template <class Steps>
Ref run(py::handle repository, const Operation& operation, Steps&& steps, bool* in_host = nullptr) noexcept {
    static_assert(noexcept(steps(py::handle())), "an operation's steps fail by a null result, not a C++ exception");
    Ref manager = detail::thread_session(repository);
    if (!manager) return manager;
    detail::Held held = detail::held(manager);
    if (held == detail::Held::failed) return {};
    if (in_host) *in_host = held == detail::Held::host || held == detail::Held::bound || held == detail::Held::host_change;
    if (held == detail::Held::idle) return detail::finish_idle(manager, operation, steps(py::handle(manager)));
    if (held == detail::Held::host || held == detail::Held::bound)
        return detail::in_savepoint(manager, held, operation, steps);
    if (held == detail::Held::autocommit) return detail::beside_autocommit(manager, operation, steps);
    Where where = held == detail::Held::host_change ? Where::host : Where::own;
    SpecialMethod exit;
    Ref session = try_enter(manager, exit);  // errors pass unmapped from here to the steps
    if (!session) return session;
    Ref result = steps(py::handle(session));
    if (!result) return detail::leave_failed(exit, operation, where);
    if (!try_exit(exit)) return map_error(Operation{}, where);
    return result;
}

// Whether a statement run outside the host's transaction writes: a write is
// committed where it runs in the frame.
enum class Writes : bool { no, yes };

// An operation whose one statement never joins a host's transaction: a token's
// row read, which must see only what is committed (a verification caches what it
// reads, for every other connection to rely on), and its writes, the library's
// own bookkeeping, which no later action of the host may undo and which must not
// hold a row lock in a host's transaction that the next write of the token would
// wait on. `take(connection.execute(statement, parameters))` runs alone on a
// connection of the engine that the thread's session binds the statement to (see
// repository_statement.hpp), in autocommit mode, whatever the session is in; the
// session itself is not used, and a write is committed when the call returns. Its
// result, or null with the mapped error set. A session that is no SQLAlchemy
// session runs the statement in its frame, and commits a write.
template <class Take>
Ref outside_host_transaction(py::handle repository, const Operation& operation,
                             const repository_statement::Bound& bound, Take&& take, Writes writes) noexcept {
    namespace statement = repository_statement;
    if (!bound.statement) return map_error(operation);
    Ref session = detail::thread_session(repository);
    if (!session) return session;
    Ref engine = statement::engine_of(session, bound.statement);
    if (!engine) return map_error(operation);
    if (engine.is_none())
        return run(repository, operation, [&](py::handle other) noexcept -> Ref {
            Ref result = statement::alone(other, bound, take);
            return result && (writes == Writes::no || statement::commit_begun(other)) ? result : Ref();
        });
    Ref result = statement::on_connection_alone(engine, bound, take);
    return result ? result : map_error(operation);
}

namespace detail {

// `__init__`: `self.db = data_store.db`.
inline Ref keep_session_registry(py::handle self, py::handle data_store) noexcept {
    Ref db = try_attribute(data_store, "db"_id);
    if (!db || !set_attributes(self, {{"db"_id, db}})) return {};
    return py::none();
}

}  // namespace detail

// `raise ValueError(ENTITY_NOT_FOUND.format(entity=entity))` for an operation's
// steps: sets the error and returns the null result. (The template is read at
// each use, as the mapping reads its own.)
inline Ref not_found(const char* entity) noexcept {
    Ref template_ = try_attribute(detail::names().constants, "ENTITY_NOT_FOUND"_id);
    Ref word = template_ ? steal(PyUnicode_FromString(entity)) : template_;
    Ref message = detail::format(template_, detail::names().entity_keyword, word);
    return message ? try_raise(PyExc_ValueError, message) : message;
}

// Binds in the module the names that the Python of its operations' frames uses:
// `logging`, SQLAlchemy's `DataError` and `IntegrityError`, the constants that
// hold the formats and templates of these operations and of the catch-all (and
// the module's `others`), in name order, and `DatabaseConnectionException`.
inline void import_mapping(Module& m, std::initializer_list<Operation> operations,
                           std::initializer_list<const char*> others = {}) {
    m.import("logging");
    m.from_import("sqlalchemy.exc", {"DataError", "IntegrityError"});
    std::set<std::string> constants{"DB_CONNECTION_ERROR_MESSAGE", "ERROR_LOG_MESSAGE", "HOST_TRANSACTION_FAILED"};
    constants.insert(others.begin(), others.end());
    for (const Operation& operation : operations) {
        if (operation.log_format) constants.insert(operation.log_format);
        if (operation.message) constants.insert(operation.message);
    }
    for (const std::string& name : constants) m.from_import("vexa_core.authentication.constants", name.c_str());
    m.from_import("vexa_core.exception", {"DatabaseConnectionException", "VexaException"});
}

// Declares the repository class `name` on the SQL data store, a subclass of the
// `BaseRepository` of the module `interface`: `__init__(self, data_store)`, which
// keeps the store's session registry as `db` and nothing else, then the
// interface's operations, each with the body given under its name. The module
// binds the names its class statement uses (`BaseRepository`,
// `SQLAlchemySQLDataStore`). Returns the class, to be built once any members of
// its own are declared.
//
// It also resolves what the mapping uses (the templates' module, logging, the
// exception classes), so that import errors surface while the module loads and
// not in the middle of mapping another error.
inline Class declare_repository(Module& m, const char* interface, const char* name, const char* doc,
                                const char* init_doc, std::vector<binding::Operation> operations,
                                const std::map<std::string_view, Body>& bodies) {
    detail::make_names();
    repository_statement::make_sql();
    if (!database_error::detail::statement_error()) throw py::error_already_set();
    argument_types::resolve();
    m.from_import("vexa_core.authentication.database", "SQLAlchemySQLDataStore");
    Class cls = m.cls(name);
    cls.base(m.from_import(interface, "BaseRepository")).doc(doc);
    const Ann data_store = Ann::object("vexa_core.authentication.database", "SQLAlchemySQLDataStore");
    cls.method("__init__", {arg("self"), arg("data_store", data_store)}, ann::None, body(detail::keep_session_registry),
               init_doc);
    implement(cls, std::move(operations), bodies);
    return cls;
}

}  // namespace vexa_core::authentication::repository_frame
