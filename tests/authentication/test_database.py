"""DatabaseAdapter and SQLAlchemySQLDataStore on a real PostgreSQL database."""

import os
import socket
import threading
import uuid
from pathlib import Path
from types import SimpleNamespace

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session, scoped_session

from vexa_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore, initialize_authentication_db


def test_a_store_from_a_url(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    assert store.db is DatabaseAdapter.db and store.engine is DatabaseAdapter.engine
    assert isinstance(store.db, scoped_session) and isinstance(store.db(), Session)
    assert store.engine.pool.size() == 10 and store.engine.pool._max_overflow == 10
    assert store.engine.hide_parameters is True
    assert store.engine.dialect.driver == "psycopg"
    with store.db() as session:
        assert session.execute(sa.text("SELECT 1")).scalar() == 1


def test_a_store_from_an_engine_uses_it_as_given(engine):
    store = SQLAlchemySQLDataStore(engine, pool_size=1)
    assert store.engine is engine and engine.pool.size() == 5  # the engine's own pool
    assert engine.hide_parameters is False


def test_database_errors_do_not_show_bound_values(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    with store.db() as session, pytest.raises(sa.exc.DBAPIError) as error:
        session.execute(sa.text("SELECT 1 / 0 WHERE CAST(:secret AS text) IS NOT NULL"), {"secret": "hunter2-secret"})
    assert "division by zero" in str(error.value) and "parameters hidden" in str(error.value)
    assert "hunter2-secret" not in str(error.value)


def test_extra_keywords(database_url):
    store = SQLAlchemySQLDataStore(database_url, autocommit=False, autoflush=False)
    assert store.db.session_factory.kw["autoflush"] is False
    refused = SQLAlchemySQLDataStore(database_url, autocommit=True)  # reaches the session factory, which refuses it
    with pytest.raises(sa.exc.ArgumentError, match="autocommit=True is no longer supported"):
        refused.db()
    before = DatabaseAdapter.engine
    with pytest.raises(TypeError, match="unexpected keyword argument 'echo'"):
        SQLAlchemySQLDataStore(database_url, echo=True)
    assert DatabaseAdapter.engine is before


def test_a_second_store_reinitialises_the_adapter(database_url):
    first = SQLAlchemySQLDataStore(database_url)
    first_engine, first_db = first.engine, first.db
    second = SQLAlchemySQLDataStore(database_url)
    assert DatabaseAdapter.engine is second.engine is not first_engine
    assert DatabaseAdapter.db is second.db is not first_db
    assert (first.engine, first.db) == (first_engine, first_db)
    first_engine.dispose()


def test_models_query_through_the_newest_registry(run_python, database_url):
    out = run_python(
        f"""
        import sqlalchemy as sa
        from vexa_core.authentication.database import DatabaseAdapter, SQLAlchemySQLDataStore

        class Thing(DatabaseAdapter.base):
            __tablename__ = "things"
            id = sa.Column(sa.Integer, primary_key=True)

        print(hasattr(DatabaseAdapter.base, "query"), hasattr(Thing, "query"))
        first = SQLAlchemySQLDataStore("{database_url}")
        second = SQLAlchemySQLDataStore("{database_url}")
        print(Thing.query.session is second.db(), Thing.query.session is first.db())
        """
    ).stdout.split()
    assert out == ["False", "False", "True", "False"]


def test_sessions_are_per_thread(database_url):
    store = SQLAlchemySQLDataStore(database_url)
    sessions = []
    thread = threading.Thread(target=lambda: sessions.append(store.db()))
    thread.start()
    thread.join()
    assert store.db() is store.db() and store.db() is not sessions[0]


def test_has_table(database_url, encryption):
    store = SQLAlchemySQLDataStore(database_url)
    assert DatabaseAdapter.has_table("vexa_auth_database_versions") is False
    initialize_authentication_db(store)
    assert DatabaseAdapter.has_table("vexa_auth_database_versions") is True
    assert DatabaseAdapter.has_table(f"missing_{uuid.uuid4().hex}") is False


def test_a_store_without_a_registry_is_refused(monkeypatch, database_url):
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    monkeypatch.setattr(DatabaseAdapter, "initialize", classmethod(lambda cls, **kwargs: None))
    with pytest.raises(ValueError, match="^SQL database adapter is not initialized.$"):
        SQLAlchemySQLDataStore(database_url)


def test_has_table_before_any_engine(run_python):
    out = run_python(
        """
        from vexa_core.authentication.database import DatabaseAdapter
        try:
            DatabaseAdapter.has_table("x")
        except Exception as error:
            print(type(error).__module__, type(error).__name__)
        """
    ).stdout.split()
    assert out == ["sqlalchemy.exc", "NoInspectionAvailable"]


# ---------------------------------------------------------------- bounded waits

LIBPQ_DEFAULTS = {"connect_timeout": "10", "keepalives": "1", "keepalives_idle": "10", "keepalives_interval": "5",
                  "keepalives_count": "3", "tcp_user_timeout": "30000"}

# (what the host gives: URL query, environment) -> the libpq parameters in effect
BOUNDS = [
    ("defaults", "", {}, LIBPQ_DEFAULTS),
    ("the URL's connect_timeout wins", "?connect_timeout=3", {}, {**LIBPQ_DEFAULTS, "connect_timeout": "3"}),
    ("the URL's keepalive settings win", "?keepalives_idle=60&tcp_user_timeout=0", {},
     {**LIBPQ_DEFAULTS, "keepalives_idle": "60", "tcp_user_timeout": "0"}),
    ("PGCONNECT_TIMEOUT wins", "", {"PGCONNECT_TIMEOUT": "4"}, {**LIBPQ_DEFAULTS, "connect_timeout": "4"}),
]


@pytest.mark.parametrize("query, environment, expected", [b[1:] for b in BOUNDS], ids=[b[0] for b in BOUNDS])
def test_engines_from_a_url_bound_their_waits(database_url, monkeypatch, query, environment, expected):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    store = SQLAlchemySQLDataStore(database_url + query)
    raw = store.engine.raw_connection()
    try:
        connection = raw.driver_connection
        parameters = connection.info.get_parameters()
        assert {name: parameters.get(name) for name in expected} == expected
        # What the socket was given, as the system holds it.
        with socket.socket(fileno=os.dup(connection.fileno())) as sock:
            options = {name: sock.getsockopt(socket.IPPROTO_TCP, option) for name, option in [
                ("keepalives_idle", socket.TCP_KEEPIDLE), ("keepalives_interval", socket.TCP_KEEPINTVL),
                ("keepalives_count", socket.TCP_KEEPCNT), ("tcp_user_timeout", socket.TCP_USER_TIMEOUT)]}
            options["keepalives"] = sock.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE)
        assert {name: str(value) for name, value in options.items()} == {
            name: expected[name] for name in options}
    finally:
        raw.close()
        store.engine.dispose()


def test_a_host_engine_and_other_databases_are_left_as_they_are(engine, monkeypatch):
    monkeypatch.setattr(DatabaseAdapter, "engine", None)
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    store = SQLAlchemySQLDataStore(engine)
    assert store.engine is engine
    with engine.connect() as connection:
        assert "connect_timeout" not in connection.connection.driver_connection.info.get_parameters()
    # No libpq below these: their connection arguments stay their own.
    for url in ("sqlite://", "postgresql+pg8000://u@127.0.0.1/db"):
        created = []
        monkeypatch.setattr(sa, "create_engine", lambda *args, **kwargs: created.append(kwargs) or engine)
        SQLAlchemySQLDataStore(url)
        assert created[0]["connect_args"] == {}, url


@pytest.fixture
def silent_server():
    """A PostgreSQL address that never answers: a listener that accepts nothing, so
    the system completes a few connections into its queue and drops the rest.
    Closing it at the end resets what still waits on it."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    yield f"postgresql://postgres@127.0.0.1:{listener.getsockname()[1]}/silent"
    listener.close()


def test_a_server_that_never_answers_fails_within_seconds(silent_server, monkeypatch, encryption):
    from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
        SqlAlchemyThirdPartyIntegrationRepository,
    )
    from vexa_core.exception import DatabaseConnectionException

    monkeypatch.setattr(DatabaseAdapter, "engine", None)
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    store = SQLAlchemySQLDataStore(silent_server)
    repository = SqlAlchemyThirdPartyIntegrationRepository(store)
    calls = {
        "a repository call": lambda: repository.has_integration(uuid.uuid4(), uuid.uuid4(), "mail"),
        "the start-up": lambda: initialize_authentication_db(store),
    }
    outcomes = {}

    def run(name, call):
        try:
            call()
        except Exception as error:
            outcomes[name] = error

    threads = [threading.Thread(target=run, args=item, daemon=True) for item in calls.items()]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)  # far beyond the connect timeout, far below the system's own waits
    assert not any(thread.is_alive() for thread in threads), "still waiting for the server"
    assert type(outcomes["a repository call"]) is DatabaseConnectionException
    assert outcomes["a repository call"].status_code == 503
    assert "timeout" in str(outcomes["a repository call"])
    assert isinstance(outcomes["the start-up"], sa.exc.OperationalError)
    store.engine.dispose()


# What those bounds cannot see: a server whose host answers but that stops
# executing. The server's own time-outs end it, set in the URL in the authentication guide's form.
def server_timeouts(statement, lock):
    return f"?options=-c%20statement_timeout%3D{statement}%20-c%20lock_timeout%3D{lock}"


def test_the_authentication_guide_gives_the_server_timeouts_in_this_form():
    guide = (Path(__file__).resolve().parents[2] / "docs" / "authentication.md").read_text()
    assert f"@db:5432/auth{server_timeouts('5s', '2s')}\n" in guide


# A stall: statements made beforehand, then those another session holds open
# (the server ends that session after a minute, should the time-outs not work)
# -> the SQLSTATE and the text of the server's cancellation.
STALLS = {
    "a statement that runs on": (
        ["CREATE FUNCTION stall() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(60); RETURN NEW; END $$",
         "CREATE TRIGGER stall BEFORE UPDATE ON clients FOR EACH ROW EXECUTE FUNCTION stall()"],
        [], "57014", "canceling statement due to statement timeout"),
    "a row lock held by another session": (
        [], ["SELECT 1 FROM clients WHERE id = :id FOR UPDATE"], "55P03", "canceling statement due to lock timeout"),
}


@pytest.mark.parametrize("beforehand, held, sqlstate, message", STALLS.values(), ids=STALLS)
def test_server_timeouts_in_the_url_end_a_stalled_repository_call(database_url, engine, encryption, beforehand, held,
                                                                   sqlstate, message):
    from vexa_core.authentication.client.repository.models import ClientBasic
    from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vexa_core.exception import DatabaseConnectionException

    store = SQLAlchemySQLDataStore(database_url + server_timeouts("2s", "500ms"))
    initialize_authentication_db(store)
    repository = SqlAlchemyClientRepository(store)
    client = repository.create_client(ClientBasic(id=uuid.uuid4(), name="stalled", secret="s"))
    with engine.begin() as connection:
        for statement in beforehand:
            connection.execute(sa.text(statement))
    with engine.connect() as other:
        other.execute(sa.text("SET idle_in_transaction_session_timeout = '60s'"))
        for statement in held:
            other.execute(sa.text(statement), {"id": client.id})
        with pytest.raises(DatabaseConnectionException) as raised:
            repository.update_client(client)
        other.rollback()
    assert raised.value.status_code == 503 and message in str(raised.value)
    assert raised.value.__cause__.orig.sqlstate == sqlstate
    with store.db() as session:  # the server kept the connection: the next call goes through
        assert session.execute(sa.text("SHOW lock_timeout")).scalar() == "500ms"
    store.engine.dispose()


# ---------------------------------------------------------------- the start-up's one connection


@pytest.fixture(params=["psycopg", "psycopg2"])
def one_connection(request, database_url):
    """A host's engine on the test's database, through the driver of the parameter,
    whose pool holds one connection and waits 2 s for it."""
    url = sa.make_url(database_url).set(drivername=f"postgresql+{request.param}")
    engine = sa.create_engine(url, pool_size=1, max_overflow=0, pool_timeout=2)
    yield engine
    engine.dispose()


def advisory_locks(engine):
    """The advisory locks that any session holds on the engine's database."""
    with engine.connect() as connection:
        return connection.execute(sa.text(
            "SELECT objid FROM pg_locks WHERE locktype = 'advisory' AND granted "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")).all()


def schema_version(engine):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar()


@pytest.mark.parametrize("schema", ["a fresh database", "a database at version 7"])
def test_the_start_up_runs_on_the_one_connection_that_holds_its_lock(one_connection, engine, encryption, schema):
    store = SQLAlchemySQLDataStore(one_connection)
    if schema == "a database at version 7":
        initialize_authentication_db(store)
    checkouts, statements = [], []
    sa.event.listen(one_connection, "checkout", lambda dbapi_connection, record, proxy: checkouts.append(dbapi_connection))
    sa.event.listen(one_connection, "before_cursor_execute",
                    lambda connection, cursor, statement, *rest: statements.append(
                        (connection.connection.dbapi_connection, statement)))
    initialize_authentication_db(store)
    assert len(checkouts) == 1
    assert {connection for connection, _ in statements} == {checkouts[0]}
    assert "pg_advisory_lock" in statements[0][1] and "pg_advisory_unlock" in statements[-1][1]
    assert one_connection.pool.checkedout() == 0
    assert schema_version(engine) == 7
    assert advisory_locks(engine) == []


@pytest.mark.parametrize("ending", ["a step fails", "the connection is lost"])
def test_the_lock_is_released_however_the_start_up_ends(one_connection, engine, admin_engine, encryption, ending):
    """A migration that fails inside a transaction it began, and one whose connection
    the server ends: the start-up fails with the error, no lock stays held and no
    connection checked out, and the next start-up takes the lock and finishes."""
    from vexa_core.authentication.database_migration import migration

    def failing(self, connection):
        if ending == "the connection is lost":
            pid = connection.execute(sa.text("SELECT pg_backend_pid()")).scalar()
            with admin_engine.connect() as admin:
                admin.execute(sa.text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})
        connection.execute(sa.text("SELECT 1 / 0"))

    original = migration.V3AddIntegrationIndexes.__dict__["migrate"]
    migration.V3AddIntegrationIndexes.migrate = failing
    try:
        with pytest.raises(sa.exc.OperationalError if ending == "the connection is lost" else sa.exc.DataError):
            initialize_authentication_db(SQLAlchemySQLDataStore(one_connection))
    finally:
        migration.V3AddIntegrationIndexes.migrate = original
    assert one_connection.pool.checkedout() == 0
    assert advisory_locks(engine) == []
    assert schema_version(engine) == 2
    initialize_authentication_db(SQLAlchemySQLDataStore(one_connection))
    assert schema_version(engine) == 7 and advisory_locks(engine) == []


def test_a_start_up_on_another_database_is_refused_before_any_statement(monkeypatch, tmp_path):
    monkeypatch.setattr(DatabaseAdapter, "engine", None)
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    sqlite = sa.create_engine(f"sqlite:///{tmp_path / 'auth.db'}")
    connected = []
    sa.event.listen(sqlite, "connect", lambda *args: connected.append(args))
    with pytest.raises(ValueError) as raised:
        initialize_authentication_db(SQLAlchemySQLDataStore(sqlite))
    assert str(raised.value) == "The authentication database must be PostgreSQL: the engine's dialect is 'sqlite'"
    assert connected == [] and not (tmp_path / "auth.db").exists()
    sqlite.dispose()


class OwnStaticPool(sa.pool.StaticPool):
    """A host's own pool, on StaticPool."""


SINGLE_CONNECTION_POOLS = {
    "StaticPool": (sa.pool.StaticPool, "poolclass=StaticPool"),
    "SingletonThreadPool": (sa.pool.SingletonThreadPool, "poolclass=SingletonThreadPool"),
    "AssertionPool": (sa.pool.AssertionPool, "poolclass=AssertionPool"),
    "a subclass": (OwnStaticPool, "poolclass=OwnStaticPool (a StaticPool)"),
}


@pytest.mark.parametrize("pool, named", SINGLE_CONNECTION_POOLS.values(), ids=SINGLE_CONNECTION_POOLS)
def test_a_pool_that_never_hands_a_thread_a_second_connection_is_refused(database_url, monkeypatch, pool, named):
    """A token's reads and writes need a connection of their own beside the host's
    transaction: the data store refuses such an engine, and so does the start-up, the
    adapter left as it was and nothing sent to the database."""
    monkeypatch.setattr(DatabaseAdapter, "engine", None)
    monkeypatch.setattr(DatabaseAdapter, "db", None)
    engine = sa.create_engine(database_url, poolclass=pool)
    connected = []
    sa.event.listen(engine, "connect", lambda *args: connected.append(args))
    message = (f"The authentication database's engine cannot use {named}, which never hands a thread a second "
               "connection: a token's reads and writes run on a connection of their own beside the host's "
               "transaction")
    with pytest.raises(ValueError) as raised:
        SQLAlchemySQLDataStore(engine)
    assert str(raised.value) == message
    assert (DatabaseAdapter.engine, DatabaseAdapter.db) == (None, None)
    with pytest.raises(ValueError) as raised:
        initialize_authentication_db(SimpleNamespace(engine=engine))  # a host's own data store
    assert str(raised.value) == message
    assert connected == []
    engine.dispose()
