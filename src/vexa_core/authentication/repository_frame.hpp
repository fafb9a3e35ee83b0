// The frame of every SQL repository operation.
//
// A repository operation opens the calling thread's session, runs its queries
// and writes in a guarded region inside the session's context, maps what fails
// there, and closes the session on every way out:
//
//     with self.db() as session:            # not guarded: errors pass as they are
//         try:
//             ...the operation's steps...
//         except <its SQLAlchemy errors> as e:
//             logging.warning(<its %-format>, <its subject>, <e, described>)
//             raise ValueError(<its template>.format(entity=<its entity>)) from e
//         except ValueError:                # only where the operation lets them pass
//             raise
//         except Exception as e:
//             logging.error(ERROR_LOG_MESSAGE, <e, described>)
//             raise DatabaseConnectionException(
//                 DB_CONNECTION_ERROR_MESSAGE.format(error=<e, described>)) from e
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
// steps in the frame. The steps get the session and return the result (a null
// object with the Python error set also counts as a failure, and is mapped the
// same way):
//
//     constexpr repository_frame::Operation create = repository_frame::creation("Client");
//
//     py::object create_client(py::handle self, py::handle client) {
//         return repository_frame::run(self, create, [&](py::handle session) {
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

#include "vexa_core/authentication/database_error.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/operations.hpp"
#include "vexa_core/binding/python.hpp"

#include <pybind11/detail/exception_translation.h>

#include <exception>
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

namespace detail {

// What the mapping needs, resolved on first use.
struct Names {
    py::object constants;           // vexa_core.authentication.constants
    py::object logging;             // its `warning` and `error` are read at each use
    py::object connection_error;    // DatabaseConnectionException
    py::object data_error;          // sqlalchemy.exc.DataError
    py::object integrity_or_data;   // (IntegrityError, DataError)
    py::object entity_keyword;      // ("entity",)
    py::object error_keyword;       // ("error",)
};

inline const Names& names() {
    return resolve_once<Names>([] {
        py::module_ exc = py::module_::import("sqlalchemy.exc");
        return Names{py::module_::import("vexa_core.authentication.constants"),
                     py::module_::import("logging"),
                     py::module_::import("vexa_core.exception").attr("DatabaseConnectionException"),
                     exc.attr("DataError"),
                     py::make_tuple(exc.attr("IntegrityError"), exc.attr("DataError")),
                     py::make_tuple("entity"),
                     py::make_tuple("error")};
    });
}

// template.format(<keyword>=value), by vectorcall.
inline py::object format(py::handle template_, py::handle keyword, py::handle value) {
    PyObject* stack[] = {template_.ptr(), value.ptr()};
    return checked(
        steal(PyObject_VectorcallMethod("format"_id.ptr(), stack, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, keyword.ptr())));
}

// `error(message)` whose cause and context are `cause`, as `raise ... from cause`
// inside its handler leaves them.
inline py::object chained(py::handle error, py::handle message, py::handle cause) {
    py::object raised = call(error, message);
    PyException_SetCause(raised.ptr(), hold(cause.ptr()).release().ptr());
    PyException_SetContext(raised.ptr(), hold(cause.ptr()).release().ptr());
    return raised;
}

inline py::object map(py::handle caught, const Operation& operation) {
    if (!PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
        return hold(caught.ptr());
    const Names& n = names();
    py::handle mapped;
    if (operation.caught == Caught::data_error) mapped = n.data_error;
    if (operation.caught == Caught::integrity_or_data_error) mapped = n.integrity_or_data;
    if (mapped && is_instance(caught, mapped)) {
        py::str subject = operation.action ? py::str(std::string(operation.entity) + " " + operation.action)
                                           : py::str(operation.entity);
        call(n.logging.attr("warning"_id), n.constants.attr(operation.log_format), subject,
             database_error::describe(caught));
        py::object message = format(n.constants.attr(operation.message), n.entity_keyword, py::str(operation.entity));
        return chained(PyExc_ValueError, message, caught);
    }
    if (operation.value_errors_pass && PyObject_TypeCheck(caught.ptr(), reinterpret_cast<PyTypeObject*>(PyExc_ValueError)))
        return hold(caught.ptr());
    py::str described = database_error::describe(caught);
    call(n.logging.attr("error"_id), n.constants.attr("ERROR_LOG_MESSAGE"_id), described);
    py::object message = format(n.constants.attr("DB_CONNECTION_ERROR_MESSAGE"_id), n.error_keyword, described);
    return chained(n.connection_error, message, caught);
}

inline py::object enter(py::handle repository, py::object& manager) {
    manager = call(repository.attr("db"_id));
    return call(type_of(manager).attr("__enter__"_id), manager);
}

inline void leave(py::handle manager) {
    call(type_of(manager).attr("__exit__"_id), manager, py::none(), py::none(), py::none());
}

// The error set now keeps `handled` as its context, as an error raised while
// handling another does in Python (unless it has a context of its own).
inline void keep_context(py::object handled) {
    PyObject* failure = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(failure);
    if (context) Py_DECREF(context);
    else if (failure != handled.ptr()) PyException_SetContext(failure, handled.release().ptr());
    PyErr_SetRaisedException(failure);
}

// Leaves the frame after a failure (the C++ exception being handled, or the
// error set now), mapped as the operation maps it: true when `__exit__`
// suppressed it, else false with the mapped error set.
inline bool leave_failed(py::handle manager, const Operation& operation) {
    if (std::current_exception()) {
        try {
            throw;
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (...) {  // a C++ exception, as Python would see it
            py::detail::try_translate_exceptions();
        }
    }
    py::object error = steal(PyErr_GetRaisedException());
    try {
        error = map(error, operation);
        py::object exit = type_of(manager).attr("__exit__"_id);
        if (truthy(call(exit, manager, type_of(error), error, error.attr("__traceback__"_id)))) return true;
    } catch (py::error_already_set& raised) {
        // The mapping or `__exit__` failed: that error leaves, with the one it
        // was handling as its context.
        raised.restore();
        keep_context(std::move(error));
        return false;
    }
    PyErr_SetRaisedException(error.release().ptr());
    return false;
}

}  // namespace detail

// Maps the Python error set now as an operation's frame maps what fails in it,
// for a step taken outside `run` (on a connection of its own): the mapped error
// is set in its place.
inline void map_error(const Operation& operation) {
    py::object error = steal(PyErr_GetRaisedException());
    try {
        error = detail::map(error, operation);
    } catch (py::error_already_set& raised) {
        raised.restore();
        detail::keep_context(std::move(error));
        return;
    }
    PyErr_SetRaisedException(error.release().ptr());
}

template <class Steps>
py::object run(py::handle repository, const Operation& operation, Steps&& steps) {
    py::object manager;
    py::object session = detail::enter(repository, manager);
    py::object result;
    try {
        result = steps(py::handle(session));
    } catch (...) {
        return detail::leave_failed(manager, operation) ? py::none() : py::object();
    }
    if (!result) return detail::leave_failed(manager, operation) ? py::none() : py::object();
    detail::leave(manager);
    return result;
}

namespace detail {

inline void keep_session_registry(py::handle self, py::handle data_store) {
    self.attr("db"_id) = data_store.attr("db"_id);
}

}  // namespace detail

// `raise ValueError(ENTITY_NOT_FOUND.format(entity=entity))` for an operation's
// steps: sets the error and returns the null result. (The template is read at
// each use, as the mapping reads its own.)
inline py::object not_found(const char* entity) {
    Ref template_ = attribute(detail::names().constants, "ENTITY_NOT_FOUND"_id);
    Ref message = template_ ? try_call_method(template_, "format"_id, kw<"entity">(py::str(entity))) : template_;
    return message ? fail(PyExc_ValueError, message) : message;
}

// Binds in the module the names that the Python of its operations' frames uses:
// `logging`, SQLAlchemy's `DataError` and `IntegrityError`, the constants that
// hold the formats and templates of these operations and of the catch-all (and
// the module's `others`), in name order, and `DatabaseConnectionException`.
inline void import_mapping(Module& m, std::initializer_list<Operation> operations,
                           std::initializer_list<const char*> others = {}) {
    m.import("logging");
    m.from_import("sqlalchemy.exc", {"DataError", "IntegrityError"});
    std::set<std::string> constants{"DB_CONNECTION_ERROR_MESSAGE", "ERROR_LOG_MESSAGE"};
    constants.insert(others.begin(), others.end());
    for (const Operation& operation : operations) {
        if (operation.log_format) constants.insert(operation.log_format);
        if (operation.message) constants.insert(operation.message);
    }
    for (const std::string& name : constants) m.from_import("vexa_core.authentication.constants", name.c_str());
    m.from_import("vexa_core.exception", "DatabaseConnectionException");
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
    detail::names();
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
