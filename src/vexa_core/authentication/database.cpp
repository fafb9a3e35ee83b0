// vexa_core.authentication.database: the authentication database's engine, sessions,
// declarative base, and its schema start-up.
#include "vexa_core/authentication/database.hpp"

#include "vexa_core/authentication/common/setting_error.hpp"
#include "vexa_core/authentication/common/sql.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::authentication::database {

using namespace binding;
using common::sql::debug;
using common::sql::inspector;
using common::sql::operations;
using common::sql::sql;
using common::sql::transaction;
namespace setting_error = common::setting_error;

namespace {

// Whether `value` is the text `name`: Python text compared as it stands, nothing converted.
bool is_text(py::handle value, const char* name) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), name) == 0;
}

constexpr const char* version_table = "vexa_auth_database_versions";

// Serialises the schema start-up of every process on one database.
constexpr long long start_up_lock = 0x7665786141757468;  // "vexaAuth"

// ---------------------------------------------------------------- the adapter

// Bounded waits for the connections of an engine built from a URL, in libpq's
// terms (psycopg and psycopg2 hand them to libpq): a server that does not answer
// fails the connection after `connect_timeout` seconds; keepalive probes find a
// server that vanished under an idle or waiting connection, and data that stays
// unacknowledged for `tcp_user_timeout` milliseconds ends the connection, instead
// of the system's TCP time-outs of many minutes.
struct ConnectDefault {
    const char* name;
    int value;
    const char* environment;  // libpq's variable for it, which wins as the URL does
};
constexpr ConnectDefault connect_defaults[] = {
    {"connect_timeout", 10, "PGCONNECT_TIMEOUT"},
    {"keepalives", 1, nullptr},
    {"keepalives_idle", 10, nullptr},
    {"keepalives_interval", 5, nullptr},
    {"keepalives_count", 3, nullptr},
    {"tcp_user_timeout", 30000, nullptr},
};

// The lock bound of the connections of an engine built from a URL: every statement
// on one waits at most `lock_bound` for a lock, whichever it waits for (a table's,
// a row's, an advisory lock), and then the server cancels it (SQLSTATE 55P03), which
// a repository call reports as DatabaseConnectionException. Without it, a statement
// on a connection of the library's own that waits for a lock that the host's
// transaction on the same thread holds (`LOCK TABLE tokens`, an `ALTER TABLE`)
// would wait for ever: the host cannot release the lock while its thread waits, and
// the server's deadlock detector cannot see a wait that runs through the client.
// The bound is the connection's `lock_timeout`, given in libpq's `options` when the
// pool makes the connection (in its start-up message: no round trip, then or per
// statement), after the URL's own `options`, or else PGOPTIONS (which libpq reads
// only when no `options` is given); one that sets lock_timeout itself wins.
//
// A connection pooler may refuse the parameter (PgBouncer answers "unsupported
// startup parameter: options"): the engine then connects without it, from then on,
// and says so once in a warning (`connect_bounded`). A connection made with the
// bound is marked in its pool entry (`lock_bound_mark`), for the start-up, which
// waits without it (see `StartUpLock`).
constexpr const char* lock_bound_mark = "vexa_core.lock_bound";

// The `options` that bound the lock waits of the engine's connections, or None
// when the URL's query or the environment sets lock_timeout already.
py::object lock_bound_options(py::handle query, py::handle environ) {
    py::str name("options");
    py::object given = contains(query, name)              ? query[name]
                       : contains(environ, py::str("PGOPTIONS")) ? environ[py::str("PGOPTIONS")]
                                                                 : py::str("");
    if (PyTuple_Check(given.ptr())) given = py::str(" ").attr("join")(given);  // the URL's query gave it twice
    py::object names = given.attr("lower")();  // a setting's name, in any case, with "_" or "-"
    if (contains(names, py::str("lock_timeout")) || contains(names, py::str("lock-timeout"))) return py::none();
    py::str bound(std::string("-c lock_timeout=") + lock_bound);
    return truthy(given) ? py::object(py::str("{} {}").format(given, bound)) : py::object(bound);
}

// The connection arguments of `connect_defaults` that neither the URL's query nor
// the environment sets, and the lock bound's `options` (unless they set it), for a
// PostgreSQL URL served through libpq; none otherwise.
py::dict connect_arguments(const Scope& scope, py::handle url_text) {
    py::dict arguments;
    py::object url = scope.global("sqlalchemy").attr("make_url")(url_text);
    if (!is_text(url.attr("get_backend_name")(), "postgresql")) return arguments;
    py::object driver = url.attr("get_driver_name")();
    if (!is_text(driver, "psycopg") && !is_text(driver, "psycopg2")) return arguments;
    py::object query = url.attr("query");
    py::object environ = py::module_::import("os").attr("environ");
    for (const ConnectDefault& option : connect_defaults) {
        if (contains(query, py::str(option.name))) continue;
        if (option.environment && contains(environ, py::str(option.environment))) continue;
        arguments[option.name] = option.value;
    }
    py::object options = lock_bound_options(query, environ);
    if (!options.is_none()) arguments["options"] = options;
    return arguments;
}

// The bound's part of the `options` of `parameters` (what `lock_bound_options`
// added) taken out again: the URL's own, or PGOPTIONS (read by libpq again), stay.
void without_lock_bound(py::dict parameters) {
    py::str name("options");
    std::string options = py::str(parameters[name]);
    std::string bound = std::string("-c lock_timeout=") + lock_bound;
    if (options == bound) {
        if (PyDict_DelItem(parameters.ptr(), name.ptr()) < 0) throw py::error_already_set();
    } else if (options.size() > bound.size() && options.ends_with(" " + bound)) {
        parameters[name] = options.substr(0, options.size() - bound.size() - 1);
    }
}

// The engine's "do_connect" listener, where its connections get the lock bound:
// `dialect.connect(*cargs, **cparams)`, the new connection's pool entry marked. A
// server that refuses the `options` (a connection pooler) is connected to again
// without the bound's part, as it is for every later connection of the engine
// (the closure's state records the refusal), and a warning says so once.
py::object connect_bounded(Scope scope, py::handle dialect, py::handle record, py::handle cargs, py::handle cparams) {
    py::dict state = py::reinterpret_borrow<py::dict>(scope.closure());
    py::dict parameters = py::reinterpret_borrow<py::dict>(cparams);
    py::str refused("refused");
    if (!truthy(state[refused])) {
        try {
            py::object connection = dialect.attr("connect")(*cargs, **parameters);
            if (!record.is_none()) record.attr("info")[lock_bound_mark] = true;
            return connection;
        } catch (py::error_already_set& error) {
            py::object text = py::str(error.value()).attr("lower")();
            if (!error.matches(dialect.attr("loaded_dbapi").attr("OperationalError")) ||
                !contains(text, py::str("unsupported startup parameter")))
                throw;
            state[refused] = true;
            common::sql::warning(std::string("The database refused libpq's options (a connection pooler such as "
                                             "PgBouncer refuses them): the engine's connections are made without "
                                             "the library's lock bound of ") +
                                 lock_bound + ", and wait for locks as the server's settings say");
        }
    }
    without_lock_bound(parameters);
    return dialect.attr("connect")(*cargs, **parameters);
}

constexpr const char* connect_bounded_doc =
    "Connect with the library's lock bound in libpq's options, or without it where the server refuses them.";

void initialize(Scope scope, py::handle cls, py::handle engine_or_url, py::handle pool_size, py::handle max_overflow,
                py::handle autocommit, py::handle autoflush) {
    py::module_ orm = py::module_::import("sqlalchemy.orm");
    if (PyUnicode_Check(engine_or_url.ptr())) {
        // Bound values (password hashes, client secrets, credentials) are kept out
        // of the text of database errors, which reaches logs and messages.
        py::dict arguments = connect_arguments(scope, engine_or_url);
        py::object engine = scope.global("sqlalchemy").attr("create_engine")(
            engine_or_url, py::arg("pool_size") = pool_size, py::arg("max_overflow") = max_overflow,
            py::arg("hide_parameters") = true, py::arg("connect_args") = arguments);
        if (contains(arguments, py::str("options"))) {
            py::dict state;
            state["refused"] = false;
            py::object listener = make_function(
                {"connect_bounded", "DatabaseAdapter.initialize.<locals>.connect_bounded",
                 {arg("dialect"), arg("conn_rec"), arg("cargs"), arg("cparams")}, ann::Any, body(connect_bounded),
                 connect_bounded_doc},
                scope, state);
            py::module_::import("sqlalchemy").attr("event").attr("listen")(engine, "do_connect", listener);
        }
        cls.attr("engine") = engine;
    } else {
        cls.attr("engine") = engine_or_url;
    }
    py::object factory = orm.attr("sessionmaker")(py::arg("autocommit") = autocommit, py::arg("autoflush") = autoflush,
                                                  py::arg("bind") = cls.attr("engine"));
    cls.attr("db") = orm.attr("scoped_session")(factory);
    cls.attr("base").attr("query") = cls.attr("db").attr("query_property")();
}

py::object has_table(py::handle cls, py::handle table_name) {
    return inspector(cls.attr("engine")).attr("has_table")(table_name);
}

void data_store_init(Scope scope, py::handle self, py::handle engine_or_url, py::handle pool_size, py::handle max_overflow,
                     py::handle autoflush, py::handle kwargs) {
    if (is_instance(engine_or_url, scope.global("Engine"))) require_second_connection(engine_or_url);
    py::object adapter = scope.global("DatabaseAdapter")();
    py::dict arguments;
    arguments["engine_or_url"] = engine_or_url;
    arguments["pool_size"] = pool_size;
    arguments["max_overflow"] = max_overflow;
    arguments["autoflush"] = autoflush;
    for (auto [key, value] : py::reinterpret_borrow<py::dict>(kwargs)) arguments[key] = value;
    PyObject* done = PyObject_Call(adapter.attr("initialize").ptr(), py::tuple().ptr(), arguments.ptr());
    if (!done) throw py::error_already_set();
    Py_DECREF(done);
    if (adapter.attr("db").is_none()) raise(PyExc_ValueError, "SQL database adapter is not initialized.");
    self.attr("db") = adapter.attr("db");
    self.attr("engine") = adapter.attr("engine");
}

// ---------------------------------------------------------------- schema start-up

// Each step takes what it runs on (`bind`): an engine, whose pool lends each of
// its transactions a connection, or the connection of the start-up, on which all
// of them run in turn. Catalogue questions go over the transaction's own connection.

void create_versioning_table(Scope scope, py::handle bind) {
    transaction(bind, [&](py::object connection) {
        py::object op = operations(connection);
        if (truthy(inspector(connection).attr("has_table")(version_table))) {
            debug("Table 'database_versions' already exists");
            return;
        }
        debug("Creating database_versions table");
        py::module_ sa = scope.global("sqlalchemy");
        py::object Column = sa.attr("Column"), Integer = sa.attr("Integer");
        op.attr("create_table")(version_table, Column("id", Integer, py::arg("primary_key") = true),
                                Column("version", Integer, py::arg("unique") = true, py::arg("nullable") = false),
                                Column("description", sa.attr("String"), py::arg("nullable") = true),
                                Column("applied_at", sa.attr("DateTime"), py::arg("nullable") = true));
        // Built from constants and the time of day only; no outside input.
        std::string now = text(scope.global("datetime").attr("now")());
        std::string insert = "INSERT INTO vexa_auth_database_versions (id, version, description, applied_at) VALUES (" +
                             std::to_string(1) + ", 0, 'Initial version', '" + now + "')";
        connection.attr("execute")(sql(insert.c_str()));
        debug("Created database_versions table");
    });
}

py::object get_versions(py::handle bind) {
    py::object row;
    transaction(bind, [&](py::object connection) {
        row = connection.attr("execute")(sql("SELECT version FROM vexa_auth_database_versions")).attr("fetchone")();
    });
    return row;
}

// PostgreSQL's advisory lock of the start-up, held by the session of one
// connection for as long as this lives: processes starting together on one
// database (several workers of a web server) take their turns, and each finds the
// schema as the one before left it. The whole start-up runs on this connection,
// so it needs no other from the pool while it holds the lock (a pool of one
// connection is enough). The server releases the lock too if the connection is
// lost; a connection whose release failed is closed, not pooled, for the same end.
//
// A process waits here for the whole start-up of another one, which takes as long
// as its migrations do: the start-up waits for that lock, and for the locks its
// migrations take, without the library's lock bound (see `lock_bound_mark`),
// which its connection gets back afterwards (its start-up value, by RESET). A
// lock_timeout that the URL sets bounds the start-up too.
class StartUpLock {
public:
    explicit StartUpLock(py::handle engine) : connection_(engine.attr("connect")()) {
        try {
            if (bounded()) connection_.attr("execute")(sql("SET lock_timeout = 0"));
            connection_.attr("execute")(sql("SELECT pg_advisory_lock(:key)"), key());
            connection_.attr("commit")();
        } catch (...) {
            connection_.attr("close")();
            throw;
        }
    }
    ~StartUpLock() {
        try {
            connection_.attr("rollback")();  // whatever a failed step left open
            connection_.attr("execute")(sql("SELECT pg_advisory_unlock(:key)"), key());
            if (bounded()) connection_.attr("execute")(sql("RESET lock_timeout"));
            connection_.attr("commit")();
        } catch (...) {
            binding::detail::discard_current_error("releasing the authentication start-up lock");
            try {
                connection_.attr("invalidate")();  // never back in the pool holding the lock
            } catch (...) {
                binding::detail::discard_current_error("ending the authentication start-up lock's session");
            }
        }
        try {
            connection_.attr("close")();
        } catch (...) {
            binding::detail::discard_current_error("closing the authentication start-up lock's connection");
        }
    }
    StartUpLock(const StartUpLock&) = delete;
    StartUpLock& operator=(const StartUpLock&) = delete;

    const py::object& connection() const { return connection_; }

private:
    bool bounded() const { return contains(connection_.attr("info"), py::str(lock_bound_mark)); }
    static py::dict key() {
        py::dict parameters;
        parameters["key"] = start_up_lock;
        return parameters;
    }
    py::object connection_;
};

void initialize_authentication_db(Scope scope, py::handle data_store) {
    py::object engine = data_store.attr("engine");
    require_postgresql(engine);
    require_second_connection(engine);
    StartUpLock lock(engine);
    scope.global("_create_versioning_table")(lock.connection());
    py::object row = scope.global("_get_versions")(lock.connection());
    py::object current_version = row[py::int_(0)];
    scope.global("run_migrations")(lock.connection(), current_version);
}

// "DATABASE_AUTHENTICATION_URL cannot make a database engine for '<driver>' (<error>)", from the error.
[[noreturn]] void no_engine(py::handle url, py::error_already_set& error) {
    setting_error::raise(steal(PyUnicode_FromFormat("DATABASE_AUTHENTICATION_URL cannot make a database engine for %R (%T)",
                                                    url.attr("drivername").ptr(), error.value().ptr())),
                         &error);
}

// ---------------------------------------------------------------- documentation

constexpr const char* adapter_doc = R"(Process-wide database adapter: the engine, a thread-scoped session registry and
the declarative base of the authentication table models.)";

constexpr const char* initialize_doc = R"(Initialize the engine and the session registry for the whole process.

Args:
    engine_or_url: An SQLAlchemy engine, or a database URL to build one from.
    pool_size: Connections the pool keeps (for an engine built from a URL).
    max_overflow: Further connections allowed under load (for an engine built from a URL).
    autocommit: Passed to the session factory.
    autoflush: Passed to the session factory.
)";

constexpr const char* has_table_doc = R"(Check whether the database has a table.

Args:
    table_name: The table's name.

Returns:
    Whether the table exists.
)";

constexpr const char* data_store_doc = "SQL data store of the authentication repositories.";

constexpr const char* data_store_init_doc = R"(Initialize the database adapter and keep its session registry and engine.

Args:
    engine_or_url: An SQLAlchemy engine, or a database URL.
    pool_size: Connections the pool keeps.
    max_overflow: Further connections allowed under load.
    autoflush: Passed to the session factory.
    **kwargs: Further arguments of ``DatabaseAdapter.initialize`` (``autocommit``).

Raises:
    ValueError: If the engine's pool never hands a thread a second connection
        (``StaticPool``, ``SingletonThreadPool``, ``AssertionPool``), or the
        adapter has no session registry afterwards.
)";

constexpr const char* initialize_db_doc = R"(Bring the authentication database to the current schema version.

Creates the version table when it is missing, then applies every migration newer
than the stored version. Processes starting together on one database take their
turns. The whole start-up runs on one connection of the engine's pool.

Args:
    data_store: The SQL data store whose engine is used.

Raises:
    ValueError: If the engine is not PostgreSQL's, or its pool never hands a
        thread a second connection; nothing is sent to it.
)";

}  // namespace

void require_postgresql(py::handle engine) {
    py::object dialect = engine.attr("dialect").attr("name");
    if (!is_text(dialect, "postgresql"))
        setting_error::raise(steal(PyUnicode_FromFormat(
            "The authentication database must be PostgreSQL: the engine's dialect is %R", dialect.ptr())));
}

// The pools that never hand a thread a second connection: StaticPool's one for
// every thread, SingletonThreadPool's one per thread, AssertionPool's one at a time.
constexpr const char* single_connection_pools[] = {"StaticPool", "SingletonThreadPool", "AssertionPool"};

void require_second_connection(py::handle engine) {
    py::object pool = engine.attr("pool");
    py::handle pool_class = type_of(pool);
    py::module_ pools = py::module_::import("sqlalchemy.pool");
    for (const char* name : single_connection_pools) {
        py::object refused = pools.attr(name);
        if (!PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(pool_class.ptr()),
                              reinterpret_cast<PyTypeObject*>(refused.ptr())))
            continue;
        py::object qualname = pool_class.attr("__qualname__");
        setting_error::raise(steal(
            pool_class.is(refused)
                ? PyUnicode_FromFormat(
                      "The authentication database's engine cannot use poolclass=%S, which never hands a thread a "
                      "second connection: a token's reads and writes run on a connection of their own beside the "
                      "host's transaction",
                      qualname.ptr())
                : PyUnicode_FromFormat(
                      "The authentication database's engine cannot use poolclass=%S (a %s), which never hands a "
                      "thread a second connection: a token's reads and writes run on a connection of their own "
                      "beside the host's transaction",
                      qualname.ptr(), name)));
    }
}

py::object start_up_store(py::handle store_class, py::handle engine_or_url) {
    auto store = [&] { return call(store_class, kw<"engine_or_url">(engine_or_url)); };
    if (!PyUnicode_Check(engine_or_url.ptr())) {
        if (!is_instance(engine_or_url, py::module_::import("sqlalchemy.engine").attr("Engine")))
            setting_error::raise(steal(PyUnicode_FromFormat(
                "DATABASE_AUTHENTICATION_URL must be a database URL or an engine, not %T", engine_or_url.ptr())));
        require_postgresql(engine_or_url);
        return store();
    }
    auto invalid = [](py::error_already_set& error) -> py::object {
        // Not the error's text: it may show a piece of the URL, the password too.
        setting_error::raise(steal(PyUnicode_FromFormat("DATABASE_AUTHENTICATION_URL is not a valid database URL (%T)",
                                                        error.value().ptr())),
                             &error);
    };
    py::object url = try_except([&] { return call(py::module_::import("sqlalchemy").attr("make_url"), engine_or_url); },
                                invalid);
    // The driver is given the URL's parts as UTF-8: text that UTF-8 cannot encode
    // (a lone surrogate, an undecodable byte of the environment) is no URL either.
    try_except([&] { return checked(steal(PyUnicode_AsUTF8String(engine_or_url.ptr()))); }, invalid);
    py::object dialect = try_except([&] { return call_method(url, "get_dialect"_id); },
                                    [&](py::error_already_set& error) -> py::object { no_engine(url, error); });
    py::object name = dialect.attr("name");
    if (!is_text(name, "postgresql"))
        setting_error::raise(
            steal(PyUnicode_FromFormat("DATABASE_AUTHENTICATION_URL must name a PostgreSQL database, not %R", name.ptr())));
    return try_except(store, [&](py::error_already_set& error) -> py::object { no_engine(url, error); });
}

void exec(Module& m) {
    m.doc("Authentication database adapter, data store and schema start-up.");
    m.import("logging");
    m.from_import("datetime", "datetime");
    m.from_import("typing", {"Any", "Union"});
    m.import("sqlalchemy");
    m.from_import("alembic.runtime.migration", "MigrationContext");
    m.from_import("alembic.operations", "Operations");
    m.from_import("sqlalchemy", {"orm", "text"});
    m.from_import("sqlalchemy.engine", "Engine");
    m.from_import("vexa_core.authentication.database_migration.migration", "run_migrations");
    const Ann engine_or_url = ann::Union(Ann::object("sqlalchemy.engine", "Engine"), ann::str);
    const Ann engine_or_connection =
        ann::Union(Ann::object("sqlalchemy.engine", "Engine"), Ann::object("sqlalchemy.engine", "Connection"));

    m.cls("DatabaseAdapter")
        .doc(adapter_doc)
        .class_attribute("engine", py::none())
        .class_attribute("db", py::none())
        .class_attribute("base", py::module_::import("sqlalchemy.orm").attr("declarative_base")())
        .classmethod("initialize",
                     {arg("cls"), arg("engine_or_url", engine_or_url), arg("pool_size", ann::int_, py::int_(10)),
                      arg("max_overflow", ann::int_, py::int_(10)), arg("autocommit", ann::bool_, py::bool_(false)),
                      arg("autoflush", ann::bool_, py::bool_(true))},
                     ann::None, body(initialize), initialize_doc)
        .classmethod("has_table", {arg("cls"), arg("table_name", ann::str)}, ann::bool_, body(has_table), has_table_doc)
        .build();

    m.cls("SQLAlchemySQLDataStore")
        .doc(data_store_doc)
        .method("__init__",
                {arg("self"), arg("engine_or_url", engine_or_url), arg("pool_size", ann::int_, py::int_(10)),
                 arg("max_overflow", ann::int_, py::int_(10)), arg("autoflush", ann::bool_, py::bool_(true)),
                 star_kwargs()},
                ann::None, body(data_store_init), data_store_init_doc)
        .build();

    m.def("initialize_authentication_db", {arg("data_store", Ann::object("vexa_core.authentication.database",
                                                                         "SQLAlchemySQLDataStore"))},
          ann::None, body(initialize_authentication_db), initialize_db_doc);
    m.def("_create_versioning_table", {arg("db_engine", engine_or_connection)}, ann::None, body(create_versioning_table),
          "Create the version table with its first row, unless it exists.");
    m.def("_get_versions", {arg("db_engine", engine_or_connection)}, ann::Any, body(get_versions),
          "Return the first row of the version table's versions, or None.");
}

}  // namespace vexa_core::authentication::database
