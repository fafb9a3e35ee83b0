"""The library's lock bound on the connections of an engine that it builds from a
URL: `lock_timeout` 5 s, given in each connection's start-up message (nothing sent
per statement), unless the URL's `options` or PGOPTIONS set lock_timeout
themselves. A server that refuses libpq's `options` (a connection pooler, as
PgBouncer does) is connected to without it. The schema start-up waits without
it, for as long as another process's start-up holds the start-up lock, and its
connection gets it back."""

import logging
import threading
import time

import pytest
import sqlalchemy as sa

from tests.authentication.wire import Wire, postgres
from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db

DRIVERS = ["psycopg", "psycopg2"]
START_UP_LOCK = 0x7665786141757468

# (the URL's query, PGOPTIONS) -> (lock_timeout, statement_timeout) of a pooled connection
SETTINGS = {
    "nothing set": ({}, None, ("5s", "0")),
    "the URL's options, another setting": ({"options": "-c statement_timeout=2s"}, None, ("5s", "2s")),
    "the URL's options, lock_timeout": ({"options": "-c statement_timeout=2s -c lock_timeout=500ms"}, None,
                                        ("500ms", "2s")),
    "PGOPTIONS, another setting": ({}, "-c statement_timeout=3s", ("5s", "3s")),
    "PGOPTIONS, lock_timeout": ({}, "--Lock-Timeout=1s", ("1s", "0")),
    "the URL's options over PGOPTIONS": ({"options": "-c statement_timeout=2s"}, "-c lock_timeout=1s", ("5s", "2s")),
}


def url_of(database_url, driver, query=None, port=None):
    url = sa.make_url(database_url).set(drivername=f"postgresql+{driver}").update_query_dict(query or {})
    if port is not None:  # through a proxy that reads the start-up message: no TLS or GSS negotiation
        url = url.set(port=port).update_query_dict({"sslmode": "disable", "gssencmode": "disable"})
    return url.render_as_string(hide_password=False)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("query, pgoptions, expected", SETTINGS.values(), ids=SETTINGS)
def test_the_lock_timeout_of_the_connections(database_url, env, driver, query, pgoptions, expected):
    env(PGOPTIONS=pgoptions)
    store = SQLAlchemySQLDataStore(url_of(database_url, driver, query))
    try:
        with store.engine.connect() as connection:
            assert tuple(connection.execute(sa.text(
                "SELECT current_setting('lock_timeout'), current_setting('statement_timeout')")).one()) == expected
    finally:
        store.engine.dispose()


def waiters_for(engine, seconds):
    """How many sessions have waited for the start-up lock for more than `seconds`,
    by the server's clock."""
    with engine.connect() as connection:
        return connection.execute(sa.text(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database()) "
            "AND clock_timestamp() - waitstart > make_interval(secs => :seconds)"), {"seconds": seconds}).scalar()


@pytest.mark.parametrize("driver", DRIVERS)
def test_the_start_up_waits_for_another_one_beyond_the_bound(database_url, encryption, engine, driver):
    """Another process's start-up holds the start-up lock for longer than the bound:
    this one waits until it is released, then brings the schema up; its connection
    goes back to the pool with the bound it was made with."""
    other = engine.connect()
    other.execute(sa.text("SELECT pg_advisory_lock(:key)"), {"key": START_UP_LOCK})
    other.commit()
    store = SQLAlchemySQLDataStore(url_of(database_url, driver))
    failures = []

    def start_up():
        try:
            initialize_authentication_db(store)
        except BaseException as error:  # noqa: B036 (the test looks at every error)
            failures.append(error)

    thread = threading.Thread(target=start_up)
    thread.start()
    try:
        deadline = time.monotonic() + 60
        while thread.is_alive() and waiters_for(engine, 6) == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        assert thread.is_alive() and failures == []  # still waiting, past the bound
    finally:
        other.execute(sa.text("SELECT pg_advisory_unlock(:key)"), {"key": START_UP_LOCK})
        other.close()
        thread.join(60)
    try:
        assert not thread.is_alive() and failures == []
        with store.engine.connect() as connection:
            assert connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar() == 7
            assert tuple(connection.execute(sa.text(
                "SELECT setting, source FROM pg_settings WHERE name = 'lock_timeout'")).one()) == ("5000", "client")
        assert store.engine.pool.checkedin() == 1  # the start-up's one connection
    finally:
        store.engine.dispose()


def read_exactly(client, count):
    data = b""
    while len(data) < count:
        chunk = client.recv(count - len(data))
        if not chunk:
            raise ConnectionError("the client left")
        data += chunk
    return data


@pytest.fixture
def pooler():
    """A proxy in front of the local server that answers a start-up message carrying
    libpq's `options` as PgBouncer does (FATAL, "unsupported startup parameter:
    options") and passes any other connection through; `refused` counts the
    refusals. (Reached with neither TLS nor GSS negotiation.)"""

    def admit(client):
        header = read_exactly(client, 8)
        message = header + read_exactly(client, int.from_bytes(header[:4]) - 8)
        if b"options" not in message[8:].split(b"\0")[0::2]:
            return message
        wire.refused += 1
        fields = b"SFATAL\0VFATAL\0C08P01\0Munsupported startup parameter: options\0\0"
        client.sendall(b"E" + (len(fields) + 4).to_bytes(4) + fields)
        return None

    wire = Wire(5432, postgres, admit=admit)
    wire.refused = 0
    yield wire
    wire.close()


@pytest.mark.parametrize("driver", DRIVERS)
def test_a_server_that_refuses_the_options_is_connected_to_without_them(database_url, encryption, pooler, caplog,
                                                                         driver):
    """The first connection is refused once, then made without the bound; so is
    every later one, without another refusal; a warning says so once. The start-up
    and the calls work as they did before the bound."""
    store = SQLAlchemySQLDataStore(url_of(database_url, driver, port=pooler.port))
    try:
        with caplog.at_level(logging.WARNING, logger=""):
            initialize_authentication_db(store)
            connections = [store.engine.connect() for _ in range(3)]
        try:
            assert [c.execute(sa.text("SHOW lock_timeout")).scalar() for c in connections] == ["0"] * 3
        finally:
            for connection in connections:
                connection.close()
        assert pooler.refused == 1
        assert [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "root"] == [(
            "WARNING", "The database refused libpq's options (a connection pooler such as PgBouncer refuses them): "
                       "the engine's connections are made without the library's lock bound of 5s, and wait for locks "
                       "as the server's settings say")]
        with store.engine.connect() as connection:
            assert connection.execute(sa.text("SELECT version FROM vexa_auth_database_versions")).scalar() == 7
    finally:
        store.engine.dispose()
