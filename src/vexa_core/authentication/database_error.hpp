// The text of a database error that the library may write to a log line or put
// into an exception message.
//
// PostgreSQL's errors carry a DETAIL line with the values of the row concerned
// ("Key (secret)=(...) already exists.", "Failing row contains (...)"), and
// SQLAlchemy's text adds the statement and, unless the engine hides them, its
// bound values. What the library writes keeps only what names the failure:
//
//     (psycopg.errors.UniqueViolation) duplicate key value violates unique
//     constraint "clients_secret_key" [SQLSTATE 23505] [constraint clients_secret_key]
//
// The driver error's class, the server's primary message, the SQLSTATE and the
// constraint's name, each where the driver reports it. An error that is not a
// database error keeps its own text. The exception itself is never changed: it
// stays the cause of what the library raises, for hosts that inspect it.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::authentication::database_error {

namespace py = pybind11;

py::str describe(py::handle error);

}  // namespace vexa_core::authentication::database_error
