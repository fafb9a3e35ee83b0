// What the start-up shares with the authentication database's module.
#pragma once

#include <pybind11/pybind11.h>

namespace vexa_core::authentication::database {

namespace py = pybind11;

// The longest a statement on a connection of the library's own waits for a lock,
// whichever lock it is (PostgreSQL's `lock_timeout`): every connection of an engine
// built from a URL carries it, set once when the pool makes the connection, and a
// token's writes set it for their own statement on any engine.
inline constexpr const char* lock_bound = "5s";

// The authentication schema is PostgreSQL's (its migrations, its advisory locks):
// an engine of another database is refused with ValueError naming its dialect,
// before it is sent anything. Throws.
void require_postgresql(py::handle engine);

// A token's reads and writes run on a pooled connection of their own beside the
// host's transaction on the thread's session: an engine whose pool never hands a
// thread a second connection (StaticPool, SingletonThreadPool, AssertionPool, or
// a subclass) is refused with ValueError naming the pool class, before it is sent
// anything. Throws.
void require_second_connection(py::handle engine);

// The start-up's data store, `store_class(engine_or_url=...)` on the setting
// DATABASE_AUTHENTICATION_URL: a URL, or an engine that the host built. What
// could not serve the authentication database is refused first, with ValueError
// naming the setting and without connecting: text that is not a database URL (or
// that UTF-8 cannot encode), a URL of another database than PostgreSQL, one whose
// driver (or plugin) cannot be loaded, an engine of another database, anything
// else. The error met is the cause; the message never shows the URL. Throws.
py::object start_up_store(py::handle store_class, py::handle engine_or_url);

}  // namespace vexa_core::authentication::database
