"""What the repositories send to the database, read off the wire (tests/authentication/wire.py).

A read that is its operation's only statement runs alone on a pooled connection
in autocommit mode: the SELECT, with neither BEGIN nor ROLLBACK, nor anything
sent when the connection goes back to the pool (one round trip with either
driver). A read made inside a transaction (a host's own on the thread's session,
in a savepoint, or a selection change's) stays in it, but for a token's row read,
which reads what is committed, alone, whatever the session is in. Every connection goes back
to the pool as it came: not in autocommit mode, at the engine's own isolation
level, after a read that succeeded and after one that failed."""

import itertools
import json
import threading
import time
import uuid

import pytest
import sqlalchemy as sa

from tests.authentication.stock import integration, repositories, stock
from tests.authentication.wire import Wire, kinds, postgres, redis
from vexa_core.authentication import AuthenticationDbSettings
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.cache.config import CacheSettings
from vexa_core.exception import DatabaseConnectionException

DRIVERS = ["psycopg", "psycopg2"]
# What a read alone sends with either driver: the SELECT, and nothing else.
ALONE = [["SELECT"]]
# Runs of a call before its round trips are read: by then every statement has run
# often enough for psycopg to have prepared it (after its fifth run on a
# connection), so each call shows what it sends from then on.
WARM = 8


@pytest.fixture
def postgres_wire():
    wire = Wire(5432, postgres)
    yield wire
    wire.close()


@pytest.fixture
def redis_wire():
    wire = Wire(6379, redis)
    yield wire
    wire.close()


def through(database_url, wire, driver="psycopg"):
    """The URL of the test's database through the wire, with the driver given (no
    TLS negotiation, so that the wire sees the protocol)."""
    url = sa.make_url(database_url).set(drivername=f"postgresql+{driver}", port=wire.port)
    return url.update_query_dict({"sslmode": "disable", "gssencmode": "disable"}).render_as_string(hide_password=False)


@pytest.fixture
def opened():
    """Makes data stores on engines or URLs; their engines are disposed at the end."""
    engines = []

    def open_store(engine_or_url):
        store = SQLAlchemySQLDataStore(engine_or_url)
        engines.append(store.engine)
        return store

    yield open_store
    for engine in engines:
        engine.dispose()


# (read, call on the repositories and the stock, a check of its result)
READS = [
    ("get_client_by_id", lambda r, s: r.clients.get_client_by_id(s.client.id), lambda found, s: found == s.client),
    ("get_client_list", lambda r, s: r.clients.get_client_list(), lambda found, s: found == [s.client]),
    ("get_user", lambda r, s: r.users.get_user(s.client.id, s.user.id), lambda found, s: found == s.user),
    ("get_user_by_identifier", lambda r, s: r.users.get_user_by_identifier(s.client.id, "ada"),
     lambda found, s: found == s.user),
    ("get_token", lambda r, s: r.tokens.get_token(s.client.id, s.user.id, s.token.id),
     lambda found, s: found.id == s.token.id),
    ("has_integration", lambda r, s: r.integrations.has_integration(s.client.id, s.user.id, "mail"),
     lambda found, s: found is True),
    ("get_integration", lambda r, s: r.integrations.get_integration(s.client.id, s.user.id, "mail", "ada@example.org"),
     lambda found, s: found == s.integration),
    ("get_selected_integration", lambda r, s: r.integrations.get_selected_integration(s.client.id, s.user.id, "mail"),
     lambda found, s: found == s.integration),
    ("get_latest_created_integration",
     lambda r, s: r.integrations.get_latest_created_integration(s.client.id, s.user.id, None),
     lambda found, s: found == s.integration),
    ("get_integrations", lambda r, s: r.integrations.get_integrations(s.client.id, s.user.id),
     lambda found, s: found == [s.integration]),
    ("get_integrations_by_connector", lambda r, s: r.integrations.get_integrations_by_connector("mail"),
     lambda found, s: found == [s.integration]),
]


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("name, read, check", READS, ids=[r[0] for r in READS])
def test_a_read_alone_sends_neither_begin_nor_rollback(data_store, postgres_wire, opened, driver, name, read, check):
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire, driver))
    r, s = repositories(store), stock(store)
    for _ in range(WARM):
        read(r, s)
    postgres_wire.take()
    assert check(read(r, s), s)
    assert kinds(postgres_wire.take()) == ALONE


@pytest.mark.parametrize("driver", DRIVERS)
def test_a_write_after_reads_alone_is_a_transaction_again(data_store, postgres_wire, opened, driver):
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire, driver))
    r, s = repositories(store), stock(store)
    for _ in range(WARM):
        r.clients.get_client_by_id(s.client.id)
    postgres_wire.take()
    assert r.clients.update_client(s.client) == s.client
    assert kinds(postgres_wire.take()) == [["BEGIN"], ["UPDATE"], ["COMMIT"]]


@pytest.fixture
def auth_settings(auth_settings, monkeypatch, database_url, postgres_wire, redis_wire):
    """The start-up's settings of the authentication tests, with the database and
    Redis reached through the wires."""
    settings, cache_settings = auth_settings
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.setattr(CacheSettings, "_instance", None)
    return (AuthenticationDbSettings(database_authentication_url=through(database_url, postgres_wire),
                                     auth_secret_key=settings.auth_secret_key),
            CacheSettings(redis_host="127.0.0.1", redis_port=redis_wire.port, redis_db=cache_settings.redis_db))


def test_a_warm_token_verification_is_a_get_and_a_select(auth, postgres_wire, redis_wire):
    client = auth.create_client_service.create_client("shop")
    user = auth.create_user_service.create_user(client.api_key, "ada")
    token = auth.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)

    def verify():
        return auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)

    for _ in range(WARM):
        verify()
    postgres_wire.take(), redis_wire.take()
    assert verify() == user.id
    assert redis_wire.take() == ["GET"]
    assert kinds(postgres_wire.take()) == [["SELECT"]]


def test_the_rarer_verification_paths(auth, postgres_wire, redis_wire):
    """A sliding extension: the token's UPDATE runs alone (no BEGIN, no COMMIT) and
    the cache entry is replaced where it still holds the state read at the start
    (no second GET): six round trips in all where it took nine; a cache miss: six,
    as before. The revocation guarantee's row read and compare-and-sets stay, the
    script sent by its digest."""
    client = auth.create_client_service.create_client("shop")
    user = auth.create_user_service.create_user(client.api_key, "ada")
    token = auth.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)
    cache = auth.verify_token_service.cache_service.client
    [key] = cache.keys(f"token::{client.id}::*")
    state = json.loads(cache.get(key))

    def verify():
        return auth.verify_token_service.verify_token_and_get_user_id(client.api_key, token.token)

    def extension():
        cache.set(key, json.dumps({**state, "expires_at": int(time.time()) + 60}), ex=3600)  # little lifetime left
        redis_wire.take()
        return verify()

    def miss():
        cache.delete(key)
        redis_wire.take()
        return verify()

    for call in [extension, miss]:
        for _ in range(WARM):
            call()
    postgres_wire.take(), redis_wire.take()
    assert extension() == user.id
    assert kinds(postgres_wire.take()) == [["SELECT"], ["UPDATE"], ["SELECT"]]
    assert redis_wire.take() == ["GET", "EVALSHA", "EVALSHA"]
    assert miss() == user.id
    assert kinds(postgres_wire.take()) == [["SELECT"], ["SELECT"], ["SELECT"]]
    assert redis_wire.take() == ["GET", "SET", "EVALSHA"]


# ---------------------------------------------------------------- reads inside a transaction


def test_a_read_in_the_hosts_own_transaction_stays_in_it(database_url, data_store, opened, postgres_wire):
    """On a host's engine at REPEATABLE READ, with the thread's session in a
    transaction of the host's: the read does not see a row that another connection
    committed after the transaction's snapshot, sees the host's own uncommitted
    row, and leaves the transaction open (in a savepoint of its own)."""
    store = opened(sa.create_engine(through(database_url, postgres_wire), isolation_level="REPEATABLE READ"))
    clients = SqlAlchemyClientRepository(store)
    mine, theirs = uuid.uuid4(), uuid.uuid4()
    insert = sa.text("INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations) "
                     "VALUES (:id, :id, :id, TRUE, now(), FALSE)")
    host = store.db()
    host.execute(insert, {"id": mine})  # the host's transaction, and its snapshot
    with data_store.engine.begin() as other:
        other.execute(insert, {"id": theirs})
    postgres_wire.take()
    assert clients.get_client_by_id(theirs) is None
    assert kinds(postgres_wire.take()) == [["SAVEPOINT"], ["SELECT"], ["ROLLBACK"]]  # ROLLBACK TO SAVEPOINT
    assert clients.get_client_by_id(mine) is not None
    assert host.in_transaction() and store.db() is host
    host.commit()
    assert clients.get_client_by_id(theirs) is not None and clients.get_client_by_id(mine) is not None


def test_reads_in_a_selection_change_join_its_transaction(data_store, opened, postgres_wire):
    """The thread's session inside a selection change is joined to the change's
    connection: a read there sees what the change wrote and has not committed."""
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire))
    r, s = repositories(store), stock(store)
    c, u = s.client.id, s.user.id
    added = integration(c, u, connector="chat", user_identifier="ada@chat", selected=True)
    outside = repositories(data_store).integrations  # another engine: sees committed rows only
    with r.integrations._selection_change(c, u, "chat"):
        created = r.integrations.create_integration(added)
        postgres_wire.take()
        assert r.integrations.has_integration(c, u, "chat") is True
        assert r.integrations.get_integration(c, u, "chat", "ada@chat") == created
        assert r.integrations.get_selected_integration(c, u, "chat") == created
        assert r.integrations.get_latest_created_integration(c, u, None) == created
        assert r.integrations.get_integrations(c, u, "chat") == [created]
        assert created in r.integrations.get_integrations_by_connector("chat")
        assert kinds(postgres_wire.take()) == [["SELECT"]] * 6  # on the change's connection, no BEGIN of their own
        assert outside.get_integrations(c, u, "chat") == []
    assert outside.get_integrations(c, u, "chat") == [created]


@pytest.mark.parametrize("driver", DRIVERS)
def test_the_tokens_writes_in_a_hosts_transaction_run_alone(data_store, opened, postgres_wire, driver):
    """The revocation and the extension never join a host's transaction: each is its
    UPDATE alone, committed on a pooled connection of its own, as on an idle
    session (the bound on its lock wait rides in the statement)."""
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire, driver))
    r, s = repositories(store), stock(store)
    host = store.db()
    host.execute(sa.text("SELECT 1"))

    def writes():  # (once revoked, the token's extension matches no row: the same UPDATE)
        assert r.tokens.update_token(s.token) in (True, False)
        assert r.tokens.revoke_token(s.client.id, s.user.id, s.token.id) is True

    for _ in range(WARM):
        writes()
    postgres_wire.take()
    writes()
    assert kinds(postgres_wire.take()) == [["UPDATE"], ["UPDATE"]]
    assert host.in_transaction()
    store.db.remove()


@pytest.mark.parametrize("driver", DRIVERS)
def test_a_token_read_in_a_hosts_transaction_is_a_select_of_its_own(data_store, opened, postgres_wire, driver):
    """A token's row is read from what is committed only: its SELECT alone on a pooled
    connection of its own, nothing on the host's connection (no SAVEPOINT); a token
    that the host's transaction issued is not there to read until the host commits."""
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire, driver))
    r, s = repositories(store), stock(store)
    host = store.db()
    host.execute(sa.text("SELECT 1"))
    mine = s.token.model_copy(update={"id": uuid.uuid4()})
    r.tokens.create_token(mine)  # in the host's transaction

    def reads():
        assert r.tokens.get_token(s.client.id, s.user.id, s.token.id).id == s.token.id
        assert r.tokens.get_token(s.client.id, s.user.id, mine.id) is None

    for _ in range(WARM):
        reads()
    postgres_wire.take()
    reads()
    assert kinds(postgres_wire.take()) == [["SELECT"], ["SELECT"]]
    assert host.in_transaction()
    host.commit()
    assert r.tokens.get_token(s.client.id, s.user.id, mine.id).id == mine.id
    store.db.remove()


@pytest.mark.parametrize("driver", DRIVERS)
def test_the_revocation_of_a_token_of_the_hosts_transaction(data_store, opened, postgres_wire, driver):
    """Its UPDATE alone matches nothing; the UPDATE runs again in the host's transaction,
    in a SAVEPOINT, and a read on a connection of its own finds no committed row: the
    savepoint is released. A token that neither holds: the savepoint is rolled back to.
    The host's commit writes the revocation again just before its COMMIT (a savepoint
    of the host's may have undone it): one more UPDATE, for that commit only."""
    store = opened(through(data_store.engine.url.render_as_string(hide_password=False), postgres_wire, driver))
    r, s = repositories(store), stock(store)
    host = store.db()
    host.execute(sa.text("SELECT 1"))
    mine = s.token.model_copy(update={"id": uuid.uuid4()})
    r.tokens.create_token(mine)
    postgres_wire.take()
    assert r.tokens.revoke_token(s.client.id, s.user.id, mine.id) is True
    assert kinds(postgres_wire.take()) == [["UPDATE"], ["SAVEPOINT"], ["UPDATE"], ["SELECT"], ["RELEASE"]]
    assert r.tokens.revoke_token(s.client.id, s.user.id, uuid.uuid4()) is False
    assert kinds(postgres_wire.take()) == [["UPDATE"], ["SAVEPOINT"], ["UPDATE"], ["ROLLBACK"]]
    assert host.in_transaction()
    host.commit()
    assert kinds(postgres_wire.take()) == [["UPDATE"], ["COMMIT"]]
    host.execute(sa.text("SELECT 1"))
    host.commit()
    assert kinds(postgres_wire.take()) == [["BEGIN"], ["SELECT"], ["COMMIT"]]  # the next transaction: nothing more
    assert r.tokens.get_token(s.client.id, s.user.id, mine.id).is_revoked is True
    store.db.remove()


# ---------------------------------------------------------------- the pool after a read


def pooled(engine):
    """What the next checkout of the engine's pool gets: (autocommit, isolation level)."""
    with engine.connect() as connection:
        return connection.connection.dbapi_connection.autocommit, connection.get_isolation_level()


def root_records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "root"]


def terminate(admin_engine, engine):
    """Ends the server side of the engine's pooled connection, as a server restart
    would, and waits until it is gone."""
    with engine.connect() as connection:
        pid = connection.execute(sa.text("SELECT pg_backend_pid()")).scalar()
    with admin_engine.connect() as admin:
        admin.execute(sa.text("SELECT pg_terminate_backend(:pid)"), {"pid": pid})
        deadline = time.monotonic() + 60
        while admin.execute(sa.text("SELECT count(*) FROM pg_stat_activity WHERE pid = :pid"), {"pid": pid}).scalar():
            assert time.monotonic() < deadline
            time.sleep(0.01)


@pytest.mark.parametrize("driver", DRIVERS)
@pytest.mark.parametrize("level", [None, "REPEATABLE READ"], ids=["library's engine", "host's engine"])
def test_the_connection_goes_back_as_it_came(data_store, admin_engine, opened, caplog, driver, level):
    url = sa.make_url(data_store.engine.url).set(drivername=f"postgresql+{driver}").render_as_string(
        hide_password=False)
    store = opened(url if level is None else sa.create_engine(url, isolation_level=level))
    engine, clients = store.engine, SqlAlchemyClientRepository(store)
    normal = (False, level or "READ COMMITTED")
    created = clients.create_client(ClientBasic(id=uuid.uuid4(), name="shop", secret=uuid.uuid4().hex))
    assert clients.get_client_by_id(created.id) == created
    assert engine.pool.checkedout() == 0 and pooled(engine) == normal

    with pytest.raises(ValueError) as bad_input:  # mapped as before
        clients.get_client_by_id("not-a-uuid")
    assert str(bad_input.value) == "Invalid client query parameters."
    assert isinstance(bad_input.value.__cause__, sa.exc.DataError)
    [(level_name, log_format, (subject, _))] = root_records(caplog)
    assert (level_name, log_format, subject) == ("WARNING", "Invalid data format for %s query: %s", "client")
    assert engine.pool.checkedout() == 0 and pooled(engine) == normal

    caplog.clear()
    terminate(admin_engine, engine)
    with pytest.raises(DatabaseConnectionException) as dropped:
        clients.get_client_by_id(created.id)
    assert dropped.value.status_code == 503 and isinstance(dropped.value.__cause__, sa.exc.OperationalError)
    [(level_name, log_format, (text,))] = root_records(caplog)
    assert (level_name, log_format) == ("ERROR", "An error occurred: %s")
    assert str(dropped.value) == f"Database connection error: {text}"
    assert engine.pool.checkedout() == 0
    assert clients.get_client_by_id(created.id) == created  # on a new connection
    assert pooled(engine) == normal


@pytest.mark.parametrize("driver", DRIVERS)
def test_threads_mixing_reads_alone_writes_and_failures(data_store, opened, driver):
    url = sa.make_url(data_store.engine.url).set(drivername=f"postgresql+{driver}")
    store = opened(url.render_as_string(hide_password=False))
    engine, clients = store.engine, SqlAlchemyClientRepository(store)
    created = [clients.create_client(ClientBasic(id=uuid.uuid4(), name=f"client-{n}", secret=uuid.uuid4().hex))
               for n in range(4)]
    created.sort(key=lambda c: c.id)
    failures = []
    # The threads' first two checkouts wait for each other: two connections are out
    # at once, so the pool holds more than one to check afterwards, however the
    # threads are scheduled.
    meeting, checkouts = threading.Barrier(2), itertools.count()
    sa.event.listen(engine.pool, "checkout", lambda *_: next(checkouts) < 2 and meeting.wait(60))

    def work(offset):
        try:
            for n in range(30):
                client = created[(offset + n) % len(created)]
                assert clients.get_client_by_id(client.id) == client
                assert clients.update_client(client) == client  # a write: a transaction of its own
                with pytest.raises(ValueError, match="^Invalid client query parameters.$"):
                    clients.get_client_by_id("not-a-uuid")
                assert sorted(clients.get_client_list(), key=lambda c: c.id) == created
        except BaseException as error:
            failures.append(error)

    threads = [threading.Thread(target=work, args=(offset,)) for offset in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    assert engine.pool.checkedout() == 0
    connections = [engine.connect() for _ in range(engine.pool.checkedin())]  # every pooled connection at once
    try:
        assert len(connections) > 1
        assert {(c.connection.dbapi_connection.autocommit, c.get_isolation_level()) for c in connections} == {
            (False, "READ COMMITTED")}
    finally:
        for connection in connections:
            connection.close()
