"""A connection that drops at any step of a repository call: the call returns or
raises `DatabaseConnectionException` (503), every pooled connection comes back
(`checkedout()` is 0 when the calls end), and the next call works, after at most
one 503 for a connection that died while it sat in the pool.

The server side of the call's own connection is ended (as a server restart or a
failover ends it) from the engine's events: just before a statement is sent,
just after it ran, just before the COMMIT, or as the pool takes the connection
back. Both drivers, on the engine the library builds from a URL and on a host's
engine."""

import threading
import time
import uuid

import pytest
import sqlalchemy as sa

from tests.authentication.stock import repositories, stock
from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.exception import DatabaseConnectionException

DRIVERS = ["psycopg", "psycopg2"]
POOL = {"pool_size": 4, "max_overflow": 0, "pool_timeout": 5}


def backend_pid(driver):
    return driver.info.backend_pid if hasattr(driver, "info") else driver.get_backend_pid()


def terminate(admin_engine, pid):
    """Ends a server process and waits until it is gone."""
    with admin_engine.connect() as admin:
        admin.execute(sa.text("SELECT pg_terminate_backend(:pid, 10000)"), {"pid": pid})


class Killer:
    """Ends the server side of the connection that is about to send (`before`) or
    has just run (`after`) the first statement starting with `word`, that is
    about to COMMIT (`word` "COMMIT"), or that the pool is taking back ("returning",
    `word` "POOL"), once armed."""

    def __init__(self, engine, admin_engine):
        self.admin_engine, self.armed, self.killed = admin_engine, None, 0
        sa.event.listen(engine, "before_cursor_execute", self._before)
        sa.event.listen(engine, "after_cursor_execute", self._after)
        sa.event.listen(engine, "commit", self._commit)
        sa.event.listen(engine.pool, "reset", self._returning)

    def arm(self, step, word):
        self.armed, self.killed = (step, word), 0

    def _strike(self, driver, step, word):
        if self.armed == (step, word):
            self.armed = None
            self.killed += 1
            terminate(self.admin_engine, backend_pid(driver))

    def _before(self, connection, cursor, statement, *_):
        self._strike(connection.connection.dbapi_connection, "before", statement.split(None, 1)[0].upper())

    def _after(self, connection, cursor, statement, *_):
        self._strike(connection.connection.dbapi_connection, "after", statement.split(None, 1)[0].upper())

    def _commit(self, connection):
        self._strike(connection.connection.dbapi_connection, "before", "COMMIT")

    def _returning(self, driver, record, state):
        self._strike(driver, "returning", "POOL")


@pytest.fixture(params=DRIVERS)
def driver(request):
    return request.param


@pytest.fixture(params=["library's engine", "host's engine"])
def store(request, data_store, driver):
    url = sa.make_url(data_store.engine.url).set(drivername=f"postgresql+{driver}")
    if request.param == "library's engine":
        opened = SQLAlchemySQLDataStore(url.render_as_string(hide_password=False), pool_size=4, max_overflow=0)
    else:
        opened = SQLAlchemySQLDataStore(sa.create_engine(url, **POOL))
    yield opened
    opened.engine.dispose()


def read_alone(r, s, service):
    return r.clients.get_client_by_id(s.client.id) == s.client


def extension(r, s, service):
    return r.tokens.update_token(s.token.model_copy(update={"expires_at": s.token.expires_at + 60})) is True


def write(r, s, service):
    return r.clients.update_client(s.client) == s.client


def selection_change(r, s, service):
    service.set_selected_integration(s.client.id, s.user.id, "mail", "ada@example.org")
    return r.integrations.get_selected_integration(s.client.id, s.user.id, "mail").user_identifier == "ada@example.org"


# (call, the step and statement at which its connection drops)
CASES = [
    (read_alone, "before", "SELECT"), (read_alone, "after", "SELECT"), (read_alone, "returning", "POOL"),
    (extension, "before", "UPDATE"), (extension, "after", "UPDATE"), (extension, "returning", "POOL"),
    (write, "before", "UPDATE"), (write, "after", "UPDATE"), (write, "before", "COMMIT"), (write, "returning", "POOL"),
    (selection_change, "after", "SET"), (selection_change, "after", "SELECT"),
    (selection_change, "before", "COMMIT"), (selection_change, "returning", "POOL"),
]


def call_once(call, r, s, service):
    """The call's outcome: True when it did its work, or the 503."""
    try:
        return call(r, s, service)
    except DatabaseConnectionException as error:
        assert error.status_code == 503
        return error


def works_again(call, r, s, service):
    """The next call works, after at most one 503."""
    if call_once(call, r, s, service) is not True:
        assert call_once(call, r, s, service) is True


@pytest.mark.parametrize("call, step, word", CASES, ids=[f"{c[0].__name__}-{c[1]}-{c[2]}" for c in CASES])
def test_a_connection_that_drops_at_any_step(store, admin_engine, call, step, word):
    r, s = repositories(store), stock(store)
    service = ThirdPartyIntegrationService(r.integrations)
    killer = Killer(store.engine, admin_engine)
    for _ in range(3):  # warm connections, which carry the state a pool must put back
        assert call(r, s, service) is True
    killer.arm(step, word)
    outcome = call_once(call, r, s, service)
    assert killer.killed == 1
    assert outcome is True or isinstance(outcome, DatabaseConnectionException)
    assert store.engine.pool.checkedout() == 0
    works_again(call, r, s, service)
    assert store.engine.pool.checkedout() == 0


def test_threads_while_connections_drop(store, admin_engine):
    """Twelve threads on a pool of four, reads alone, extensions, writes and
    selection changes, while the database's connections are ended one after
    another: no call fails but with the 503, no connection stays checked out, and
    every call works afterwards."""
    r, s = repositories(store), stock(store)
    service = ThirdPartyIntegrationService(r.integrations)
    calls = [read_alone, extension, write, selection_change]
    database = store.engine.url.database
    stop, failures = threading.Event(), []

    def work(offset):
        try:
            for n in range(40):
                call_once(calls[(offset + n) % len(calls)], r, s, service)
        except BaseException as error:  # anything but the call's result or the 503
            failures.append(error)

    def kill():
        query = sa.text("SELECT pid FROM pg_stat_activity WHERE datname = :db AND pid <> pg_backend_pid()")
        while not stop.is_set():
            with admin_engine.connect() as admin:
                pids = admin.execute(query, {"db": database}).scalars().all()
            for pid in pids[:2]:
                terminate(admin_engine, pid)
            time.sleep(0.02)

    killer = threading.Thread(target=kill)
    killer.start()
    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(12)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    stop.set()
    killer.join()
    assert failures == []
    assert store.engine.pool.checkedout() == 0
    for call in calls:
        works_again(call, r, s, service)
    assert store.engine.pool.checkedout() == 0


# ---------------------------------------------------------------- a host's transaction


INSERT_CLIENT = sa.text("INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations) "
                        "VALUES (:id, :id, :id, TRUE, now(), FALSE)")


def user_of(client_id, identifier="ada"):
    from vexa_core.authentication.user.repository.models import UserModel

    return UserModel(id=uuid.uuid4(), identifier=identifier, secret="hash", secret_preview="h", is_active=True,
                     client_id=client_id)


@pytest.mark.parametrize("ending", ["commit", "rollback"])
def test_calls_in_a_hosts_transaction_leave_it_open(store, data_store, ending):
    """The host begins a transaction on the thread's session and writes a client;
    a read, a write and a refused write of the library's run in it; the host's
    transaction is still open afterwards, with its own work and the library's
    write in it, and ends as the host ends it."""
    r = repositories(store)
    host = store.db()
    mine = uuid.uuid4()
    host.execute(INSERT_CLIENT, {"id": mine})
    assert r.clients.get_client_by_id(mine).id == mine  # sees the host's row
    created = r.users.create_user(user_of(mine))  # its client exists only in the host's transaction
    assert r.users.get_user(mine, created.id) == created
    with pytest.raises(ValueError):  # a taken identifier: the savepoint rolls back, the host's work stays
        r.users.create_user(user_of(mine))
    assert host.in_transaction() and store.db() is host
    assert store.engine.pool.checkedout() == 1  # the host's own connection
    outside = repositories(data_store)  # another engine: sees committed rows only
    assert outside.clients.get_client_by_id(mine) is None
    getattr(host, ending)()
    host.close()
    kept = ending == "commit"
    assert (outside.clients.get_client_by_id(mine) is not None) is kept
    assert (outside.users.get_user(mine, created.id) == created) is kept
    assert store.engine.pool.checkedout() == 0
