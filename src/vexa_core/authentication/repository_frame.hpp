// The frame of every SQL repository operation.
//
// A repository operation takes the calling thread's session, runs its queries
// and writes in a guarded region inside the session's context, maps what fails
// there, and closes the session on every way out:
//
//     session = self.db()
//     if <session is in a transaction it did not begin>:    # a host's own
//         session = Session(bind=session.connection(), join_transaction_mode="create_savepoint")
//     with session:                         # entering it is not guarded: errors pass as they are
//         try:
//             ...the operation's steps...
//         except (<its SQLAlchemy errors>, UnicodeEncodeError, <SQLSTATE 22xxx or 54xxx>) as e:
//             logging.warning(<its %-format>, <its subject>, <e, described>)
//             raise ValueError(<its template>.format(entity=<its entity>)) from e
//         except ValueError:                # only where the operation lets them pass
//             raise
//         except (PendingRollbackError, <SQLSTATE 25P02>) as e:  # a host's transaction that failed before
//             raise VexaException(HOST_TRANSACTION_FAILED, status_code=500) from e
//         except Exception as e:
//             logging.error(ERROR_LOG_MESSAGE, <e, described>)
//             raise DatabaseConnectionException(
//                 DB_CONNECTION_ERROR_MESSAGE.format(error=<e, described>)) from e
//     # an error of leaving the session (closing it) is mapped as the catch-all maps
//
// A host that began a transaction on the thread's session finds it as it left it
// after any call: open, with its own work in it. The call's statements run in
// that transaction, its reads see the host's work, and its own work sits in a
// SAVEPOINT: a write's commit releases the savepoint (the write is then the host's
// to commit or roll back), and a failure rolls back to it, so the host's
// transaction stays usable. The session of a selection change in progress is the
// change's own (see the integration repository), not a host's. A host's
// transaction that has failed already (a statement of the host's failed in it)
// takes no more statements: the call raises a VexaException (500) that says the
// host must roll it back, the refusal its cause. Token writes never join a host's
// transaction (`committed` below).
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

#include "vexa_core/authentication/argument_types.hpp"
#include "vexa_core/authentication/database_error.hpp"
#include "vexa_core/authentication/repository_statement.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/operations.hpp"
#include "vexa_core/binding/python.hpp"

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
// the integration repository): a transaction of the library's own.
constexpr const char* selection_change_mark = "vexa_core.selection_change";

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
    py::object selection_change;    // selection_change_mark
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
                     py::str(selection_change_mark)};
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
    Ref write = attribute(names().logging, level);
    Ref format = write ? attribute(names().constants, format_name) : write;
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

// 1 when `caught` says that the host's transaction, which the operation joined,
// has failed already: SQLAlchemy refuses a session whose transaction must be
// rolled back (PendingRollbackError), the server a statement in a transaction
// that failed (SQLSTATE 25P02, "current transaction is aborted"); 0 when not, -1
// with the error set.
inline int host_transaction_failed(py::handle caught) noexcept {
    int pending = PyObject_IsInstance(caught.ptr(), names().pending_rollback.ptr());
    if (pending != 0) return pending;
    Ref state = database_error::sqlstate(caught);
    if (!state) return -1;
    return PyUnicode_Check(state.ptr()) && PyUnicode_EqualToUTF8(state.ptr(), "25P02");
}

// What `caught` leaves an operation as: itself (an error outside `Exception`, or
// a ValueError the operation lets pass) or the mapped error, which is logged. A
// null object with the error set when the mapping itself fails.
inline Ref map(py::handle caught, const Operation& operation) noexcept {
    if (!PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return hold(caught.ptr());
    const Names& n = names();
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
    // roll back, not an outage: a VexaException of status 500, unlogged (the host
    // met the first failure itself).
    int host_failed = host_transaction_failed(caught);
    if (host_failed < 0) return {};
    if (host_failed) {
        Ref message = attribute(n.constants, "HOST_TRANSACTION_FAILED"_id);
        return caused(message ? try_call(n.library_error, message, kw<"status_code">(n.host_status)) : message, caught);
    }
    Ref described = database_error::describe(caught);
    if (!described || !log("error"_id, "ERROR_LOG_MESSAGE"_id, described)) return {};
    Ref template_ = attribute(n.constants, "DB_CONNECTION_ERROR_MESSAGE"_id);
    return chained(n.connection_error, format(template_, n.error_keyword, described), caught);
}

// Takes the error set now and maps it as the operation maps it, in its handler
// (the error handled meanwhile): the mapped error (no longer set), or null with
// the error of the mapping set, the one it was handling as its context.
inline Ref take_mapped(const Operation& operation) noexcept {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "a repository operation failed without an exception");
    Ref error = steal(PyErr_GetRaisedException());
    return while_handling(error, [&] {
        Ref mapped = map(error, operation);
        if (mapped) error = Ref();  // it leaves as the mapped error, which the caller raises
        return mapped;
    });
}

}  // namespace detail

// Maps the Python error set now as an operation's frame maps what fails in it:
// the mapped error is set in its place. Always the null result, for a body to
// return; also for a step taken outside `run` (on a connection of its own).
inline Ref map_error(const Operation& operation) noexcept {
    if (Ref mapped = detail::take_mapped(operation)) PyErr_SetRaisedException(mapped.release().ptr());
    return {};
}

namespace detail {

// `type(manager).<name>(manager, args...)`, the method read on the type as the
// `with` statement reads it.
template <class... A>
Ref call_on_type(py::handle manager, py::handle name, const A&... args) noexcept {
    Ref method = attribute(reinterpret_cast<PyObject*>(Py_TYPE(manager.ptr())), name);
    return method ? try_call(method, manager, args...) : method;
}

// Leaves the frame after a failure (the error set now), mapped as the operation
// maps it: None when `__exit__` suppressed it, else null with the mapped error
// set (or with an error of `__exit__`, the mapped one as its context).
inline Ref leave_failed(py::handle manager, const Operation& operation) noexcept {
    Ref error = take_mapped(operation);
    if (!error) return error;
    return try_exit(manager, error) > 0 ? py::none() : Ref();
}

// What the thread's session is to an operation.
enum class Held {
    failed,  // it could not be told (the error set)
    idle,    // an SQLAlchemy session in no transaction
    host,    // an SQLAlchemy session in a transaction that the operation did not begin (a host's own)
    other,   // the session of a selection change in progress (the change's), or not an SQLAlchemy session
};

inline Held held(py::handle session) noexcept {
    const Names& n = names();
    int is_session = PyObject_IsInstance(session.ptr(), n.session.ptr());
    if (is_session <= 0) return is_session < 0 ? Held::failed : Held::other;
    Ref busy = try_call_method(session, "in_transaction"_id);
    int in_transaction = busy ? PyObject_IsTrue(busy.ptr()) : -1;
    if (in_transaction <= 0) return in_transaction < 0 ? Held::failed : Held::idle;
    Ref info = attribute(session, "info"_id);
    Ref marked = info ? try_dict_get(info, n.selection_change) : info;
    int change = marked ? PyObject_IsTrue(marked.ptr()) : -1;
    return change < 0 ? Held::failed : change ? Held::other : Held::host;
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

// A session on the connection of the host's transaction that keeps its own work
// in a SAVEPOINT (`join_transaction_mode="create_savepoint"`): its commit releases
// the savepoint, its close after a failure rolls back to it, and neither ends the
// host's transaction. Null with the error set when the connection cannot be had.
inline Ref savepoint_session(py::handle host) noexcept {
    Ref connection = try_call_method(host, "connection"_id);
    return connection ? try_call(names().session, kw<"bind">(connection),
                                 kw<"join_transaction_mode">("create_savepoint"_id))
                      : connection;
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

// The steps report failure by a null result with the Python error set, and
// throw nothing.
template <class Steps>
Ref run(py::handle repository, const Operation& operation, Steps&& steps) noexcept {
    static_assert(noexcept(steps(py::handle())), "an operation's steps fail by a null result, not a C++ exception");
    Ref factory = attribute(repository, "db"_id);
    Ref manager = factory ? try_call(factory) : factory;
    if (!manager) return manager;
    detail::Held held = detail::held(manager);
    if (held == detail::Held::failed) return {};
    if (held == detail::Held::idle) return detail::finish_idle(manager, operation, steps(py::handle(manager)));
    if (held == detail::Held::host) {
        manager = detail::savepoint_session(manager);
        if (!manager) return map_error(operation);
    }
    Ref session = detail::call_on_type(manager, "__enter__"_id);  // errors pass unmapped from here to the steps
    if (!session) return session;
    Ref result = steps(py::handle(session));
    if (!result) return detail::leave_failed(manager, operation);
    if (!try_exit(manager)) return map_error(Operation{});
    return result;
}

// An operation whose one statement never joins a host's transaction: the token's
// writes, the library's own bookkeeping, which no later action of the host may
// undo and which must not hold a row lock in a host's transaction that the next
// write of the token would wait on. `take(connection.execute(statement, parameters))`
// runs alone on a connection of the engine that the thread's session binds the
// statement to (see repository_statement.hpp), in autocommit mode, whatever the
// session is in; the session itself is not used. The statement is committed when
// the call returns. Its result, or null with the mapped error set. A session that
// is no SQLAlchemy session runs the statement in its frame, and commits.
template <class Take>
Ref committed(py::handle repository, const Operation& operation, const repository_statement::Bound& bound,
               Take&& take) noexcept {
    namespace statement = repository_statement;
    if (!bound.statement) return map_error(operation);
    Ref factory = attribute(repository, "db"_id);
    Ref session = factory ? try_call(factory) : factory;
    if (!session) return session;
    Ref engine = statement::engine_of(session, bound.statement);
    if (!engine) return map_error(operation);
    if (engine.is_none())
        return run(repository, operation, [&](py::handle other) noexcept -> Ref {
            Ref result = statement::alone(other, bound, take);
            return result && statement::commit_begun(other) ? result : Ref();
        });
    Ref result = statement::on_connection_alone(engine, bound, take);
    return result ? result : map_error(operation);
}

namespace detail {

// `__init__`: `self.db = data_store.db`.
inline Ref keep_session_registry(py::handle self, py::handle data_store) noexcept {
    Ref db = attribute(data_store, "db"_id);
    if (!db || !set_attributes(self, {{"db"_id, db}})) return {};
    return py::none();
}

}  // namespace detail

// `raise ValueError(ENTITY_NOT_FOUND.format(entity=entity))` for an operation's
// steps: sets the error and returns the null result. (The template is read at
// each use, as the mapping reads its own.)
inline Ref not_found(const char* entity) noexcept {
    Ref template_ = attribute(detail::names().constants, "ENTITY_NOT_FOUND"_id);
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
