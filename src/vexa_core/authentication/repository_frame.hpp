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
// Writing an operation: declare its mapping once, then run its steps in the frame.
// The steps get the session and return the result (a null object with the Python
// error set also counts as a failure, and is mapped the same way):
//
//     constexpr repository_frame::Operation create{
//         .caught = repository_frame::Caught::integrity_or_data_error,
//         .log_format = "CONSTRAINT_OR_DATA_ERROR", .subject = "Client creation",
//         .message = "ALREADY_EXISTS_OR_INVALID_DATA", .entity = "Client"};
//
//     py::object create_client(py::handle self, py::handle client) {
//         return repository_frame::run(self, create, [&](py::handle session) {
//             ...
//             return record;
//         });
//     }
//
// `run` reads the repository's `db` attribute (the data store's thread-scoped
// session registry, copied at construction) and calls it with no arguments.
// A failed operation returns a null object with the mapped error set, as the
// C API does: a body returns it as it is, and Python sees the exception without
// a C++ unwind. An operation whose only mapping is the catch-all uses `Operation{}`.
#pragma once

#include "vexa_core/binding/python.hpp"

namespace vexa_core::authentication::repository_frame {

namespace py = pybind11;

// Which of SQLAlchemy's errors an operation reports as bad input (ValueError).
enum class Caught { nothing, data_error, integrity_or_data_error };

struct Operation {
    Caught caught = Caught::nothing;
    const char* log_format = nullptr;  // the warning's %-format: a name in constants
    const char* subject = nullptr;     // its first argument ("Client creation", "client")
    const char* message = nullptr;     // the ValueError's {entity} template: a name in constants
    const char* entity = nullptr;      // the entity word of that template
    bool value_errors_pass = false;    // a ValueError of the steps leaves unchanged, unlogged
};

namespace detail {

// `manager = repository.db(); return type(manager).__enter__(manager)`
py::object enter(py::handle repository, py::object& manager);
// `type(manager).__exit__(manager, None, None, None)`
void leave(py::handle manager);
// Maps the error being handled (the current C++ exception, or else the Python
// error set) and leaves the context with the mapped error, which stays set.
// Returns false, or true when `__exit__` suppressed it (the `with` block then
// goes on, and the operation returns None).
bool fail(py::handle manager, const Operation& operation);

}  // namespace detail

template <class Steps>
py::object run(py::handle repository, const Operation& operation, Steps&& steps) {
    py::object manager;
    py::object session = detail::enter(repository, manager);
    py::object result;
    try {
        result = steps(py::handle(session));
    } catch (...) {
        return detail::fail(manager, operation) ? py::none() : py::object();
    }
    if (!result) return detail::fail(manager, operation) ? py::none() : py::object();
    detail::leave(manager);
    return result;
}

}  // namespace vexa_core::authentication::repository_frame
