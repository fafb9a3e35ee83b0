"""A revocation is final in a host's transaction too, and a token exists only once
its row is committed.

A token's row read, its revocation and its sliding extension run on a connection
of their own beside the transaction of the thread's session: the read sees only
committed rows, and each write commits before the call returns, so no later action
of the host (a rollback, a `session.remove()` without a commit) undoes it, and a
host's transaction that holds the token row's lock makes the write fail after a
bounded wait instead of waiting for ever on its own thread. The one row that a
connection of its own cannot see, that of a token issued in the host's transaction
itself, is revoked in that transaction, and written again just before its commit,
whatever savepoints of its own the host has rolled back to; its state is cached
only once the host has committed it.

The host holds its transaction on the thread's session, or on a connection of its
own to which the thread's session is bound (as test suites do, to roll each test
back); its token repository is the SQL one, or a subclass of it."""

import threading
import time
import uuid
from functools import partial
from types import SimpleNamespace

import pytest
import sqlalchemy as sa

from tests.authentication.stock import bind_thread_session, store, unbind_thread_session  # noqa: F401
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.client.service.client_aware_service import ClientAwareService
from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.authentication.token.repository.models import Token
from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
from vexa_core.authentication.token.service import create_token_service
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vexa_core.exception import DatabaseConnectionException, UnauthorizedException, VexaException

LIFETIME = 43200 * 60


def services_on(store, cache, parties, repository_class=SqlAlchemyTokenRepository):  # noqa: F811
    """The token services over a data store, with the thread's session of that store
    (`host`)."""
    repository = repository_class(store)
    client_aware = ClientAwareService(SqlAlchemyClientRepository(store))
    create = CreateTokenService(cache, repository)
    return SimpleNamespace(
        repository=repository, create=create, cache=cache, parties=parties, store=store, host=store.db(),
        verify=VerifyTokenService(client_aware, cache, create, repository),
        revoke=RevokeTokenService(client_aware, cache, repository))


@pytest.fixture
def on_store(store, settings, cache, parties):  # noqa: F811
    """The token services over the store of the driver; the thread's session is put
    away after the test."""
    yield services_on(store, cache, parties)
    store.db.remove()


def begin(host):
    """The host's own transaction on the thread's session, begun by a read of its own."""
    host.execute(sa.text("SELECT 1"))
    assert host.in_transaction()


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


# ---------------------------------------------------------------- the ways a host holds its transaction


class SessionHost:
    """The host's transaction on the thread's session, begun by a statement of its own."""

    def __init__(self, store):
        self.store, self.session = store, store.db()

    def begin(self, level=None):
        if level:
            self.session.connection(execution_options={"isolation_level": level})
        self.execute(sa.text("SELECT 1"))
        assert self.in_transaction()

    def execute(self, statement, parameters=None):
        return self.session.execute(statement, parameters)

    def connection(self):
        return self.session.connection()

    def in_transaction(self):
        return self.session.in_transaction()

    def savepoint(self):
        return self.session.begin_nested()

    def commit(self):
        self.session.commit()

    def rollback(self):
        self.session.rollback()

    def abandon(self):
        """The request ends without a commit."""
        self.store.db.remove()

    def checked_out(self):
        """The pool's connections that the host holds once its transaction has ended."""
        return 0

    def end(self):
        self.store.db.remove()


class BoundHost:
    """The host's transaction on a connection of its own, with the thread's session
    bound to that connection (`join_transaction_mode` as given), as a test suite runs
    each test in a transaction that it rolls back afterwards. The host's statements
    go on the connection, and the session stays idle; or, `through_session`, they go
    on the session, which keeps them in a SAVEPOINT of its own."""

    def __init__(self, store, join_transaction_mode, through_session=False):
        self.store, self.through_session = store, through_session
        self.bound = bind_thread_session(store, join_transaction_mode)
        self.session = store.db()

    def begin(self, level=None):
        if level:
            self.bound.execution_options(isolation_level=level)
        self.execute(sa.text("SELECT 1"))
        assert self.in_transaction()

    def execute(self, statement, parameters=None):
        return (self.session if self.through_session else self.bound).execute(statement, parameters)

    def connection(self):
        return self.bound

    def in_transaction(self):
        return self.bound.in_transaction()

    def savepoint(self):
        return (self.session if self.through_session else self.bound).begin_nested()

    def commit(self):
        if self.through_session:
            self.session.commit()
        self.bound.commit()

    def rollback(self):
        if self.through_session:
            self.session.rollback()
        self.bound.rollback()

    def abandon(self):
        self.end()

    def checked_out(self):
        return 0 if self.bound.closed else 1

    def end(self):
        unbind_thread_session(self.store, self.bound)


HOSTS = {
    "the session's own transaction": SessionHost,
    "a session bound to the host's connection": partial(BoundHost, join_transaction_mode="conditional_savepoint"),
    "a session bound to the host's connection, savepoint mode": partial(
        BoundHost, join_transaction_mode="create_savepoint"),
    "a session bound to the host's connection, in a savepoint of its own": partial(
        BoundHost, join_transaction_mode="create_savepoint", through_session=True),
}


class SubclassedTokens(SqlAlchemyTokenRepository):
    """A host's token repository: the SQL one, whose creation it extends."""

    def create_token(self, token):
        self.created = token.id
        return super().create_token(token)


REPOSITORIES = {"the SQL repository": SqlAlchemyTokenRepository, "a subclass of it": SubclassedTokens}


@pytest.fixture
def repository_class():
    return SqlAlchemyTokenRepository


@pytest.fixture(params=HOSTS.values(), ids=HOSTS)
def in_host(request, store, settings, cache, parties, repository_class):  # noqa: F811
    """The token services over the store of the driver, and the host (`host`), which
    holds its transaction in the way of the parameter; put away after the test."""
    host = request.param(store)
    s = services_on(store, cache, parties, repository_class)
    s.host = host
    yield s
    host.end()


ENDINGS = {
    "rollback": lambda host, store: host.rollback(),
    "remove without a commit": lambda host, store: store.db.remove(),
}


@pytest.mark.parametrize("ending", ENDINGS.values(), ids=ENDINGS)
def test_a_revocation_outlives_the_hosts_transaction(on_store, row, ending):
    s = on_store
    issued = s.create.create_token(s.parties.user)
    begin(s.host)
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    assert row(issued.id).is_revoked is True  # committed: another connection sees it at once
    assert s.host.in_transaction() and s.store.db() is s.host
    ending(s.host, s.store)
    assert row(issued.id).is_revoked is True
    s.cache.delete(key_of(issued))  # the revoked state lost: the row answers
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token)
    assert s.store.engine.pool.checkedout() == 0


def test_an_extension_commits_on_its_own(on_store, row):
    s = on_store
    issued = s.create.create_token(s.parties.user)
    stored = s.repository.get_token(s.parties.client_id, s.parties.user.id, issued.id)
    moved = stored.model_copy(update={"expires_at": stored.expires_at + 3600})
    begin(s.host)
    assert s.repository.update_token(moved) is True
    assert row(issued.id).expires_at == moved.expires_at
    # The extension holds no lock in the host's transaction: a revocation later in
    # the same request, on this thread, goes through at once.
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    s.host.rollback()
    assert (row(issued.id).expires_at, row(issued.id).is_revoked) == (moved.expires_at, True)


def test_the_repositorys_revocation_on_a_failed_host_transaction_still_commits(on_store, row):
    """The row's write does not touch the host's transaction at all (the service's
    check of the API key, a read, joins it, and says that it failed)."""
    s = on_store
    issued = s.create.create_token(s.parties.user)
    begin(s.host)
    with pytest.raises(sa.exc.DataError):
        s.host.execute(sa.text("SELECT 1 / 0"))
    assert s.repository.revoke_token(s.parties.client_id, s.parties.user.id, issued.id) is True
    s.host.rollback()
    assert row(issued.id).is_revoked is True


WRITES = {
    "revoke_token": lambda s, issued, stored: s.revoke.revoke_token(s.parties.api_key, issued.token),
    "update_token": lambda s, issued, stored: s.repository.update_token(stored),
}


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES)
def test_a_row_lock_of_the_hosts_own_transaction_ends_the_wait(on_store, row, write):
    """The host locked the token's row in its transaction on this very thread: the
    write gives up after the lock timeout (no hang), with the server's lock
    error as the cause, and the pooled connection goes back; once the host's
    transaction ends, the write goes through."""
    s = on_store
    issued = s.create.create_token(s.parties.user)
    stored = s.repository.get_token(s.parties.client_id, s.parties.user.id, issued.id)
    begin(s.host)
    s.host.execute(sa.text("SELECT id FROM tokens WHERE id = :id FOR UPDATE"), {"id": issued.id})
    with pytest.raises(DatabaseConnectionException) as raised:
        write(s, issued, stored)
    assert raised.value.status_code == 503
    assert "canceling statement due to lock timeout" in str(raised.value)
    assert isinstance(raised.value.__cause__, sa.exc.OperationalError)
    assert s.store.engine.pool.checkedout() == 1  # the host's connection only
    assert row(issued.id).is_revoked is False
    s.host.rollback()
    assert write(s, issued, stored) is True
    s.store.db.remove()
    # The writes' own setting lasted for their statements only: every pooled
    # connection keeps the bound it was made with (the library's, given in the
    # connection's start-up message on its engine).
    connections = [s.store.engine.connect() for _ in range(s.store.engine.pool.checkedin())]
    try:
        assert len(connections) >= 2  # the host's and the writes'
        assert {tuple(c.execute(sa.text("SELECT setting, source FROM pg_settings WHERE name = 'lock_timeout'")).one())
                for c in connections} == {("5000", "client")}
    finally:
        for connection in connections:
            connection.close()


# ---------------------------------------------------------------- a token of the host's own transaction


def own_work(host):
    """A row of the host's own (a client) in its transaction, which it begins: the id."""
    client_id = uuid.uuid4()
    host.execute(sa.text("INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations) "
                         "VALUES (:id, :id, :id, TRUE, now(), FALSE)"), {"id": client_id})
    assert host.in_transaction()
    return client_id


def kept(engine, client_id):
    with engine.connect() as connection:
        return connection.execute(sa.text("SELECT count(*) FROM clients WHERE id = :id"), {"id": client_id}).scalar() == 1


def refused(s, access_token):
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        s.verify.verify_token_and_get_user_id(s.parties.api_key, access_token)
    return True


def signed(s, token_id):
    """An access token of the user under the client, as issuing signs it, for any id."""
    user = s.parties.user
    return s.create._create_access_token({"sub": str(user.id), "client_id": str(user.client_id),
                                          "identifier": user.identifier, "jti": str(token_id)})


def insert_token(connection, s, token_id):
    connection.execute(sa.text("INSERT INTO tokens (id, user_id, client_id, is_revoked, expires_at) "
                               "VALUES (:id, :user_id, :client_id, FALSE, 2000000000)"),
                       {"id": token_id, "user_id": s.parties.user.id, "client_id": s.parties.client_id})


HOST_ENDINGS = {
    "commit": lambda host: host.commit(),
    "rollback": lambda host: host.rollback(),
    "remove without a commit": lambda host: host.abandon(),
}


@pytest.mark.parametrize("repository_class", REPOSITORIES.values(), ids=REPOSITORIES)
@pytest.mark.parametrize("ending", HOST_ENDINGS)
def test_a_log_in_and_out_in_one_host_transaction(in_host, row, engine, ending):
    """The token issued and revoked in the host's transaction: True, and the row is
    revoked there, so whatever the host does next (its commit keeps the revoked row,
    its rollback removes it) and whatever Redis loses, no verification accepts the
    token; the host keeps its own work."""
    s = in_host
    mine = own_work(s.host)
    issued = s.create.create_token(s.parties.user)
    assert row(issued.id) is None  # the host's, uncommitted
    assert s.cache.get(key_of(issued)) is None
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    assert s.host.in_transaction() and s.store.db() is s.host.session
    HOST_ENDINGS[ending](s.host)
    committed = ending == "commit"
    assert kept(engine, mine) is committed
    assert (row(issued.id).is_revoked if committed else row(issued.id)) == (True if committed else None)
    s.cache.delete(key_of(issued))  # the revoked state lost
    assert refused(s, issued.token)
    assert s.cache.get(key_of(issued)) is None
    assert s.store.engine.pool.checkedout() == s.host.checked_out()


def new_user(s):
    return SqlAlchemyUserRepository(s.store).create_user(UserModel(
        id=uuid.uuid4(), identifier="ada", secret="hash", secret_preview="h", is_active=True,
        client_id=s.parties.client_id))


@pytest.mark.parametrize("repository_class", REPOSITORIES.values(), ids=REPOSITORIES)
@pytest.mark.parametrize("user_of", [lambda s: s.parties.user, new_user],
                         ids=["user committed before", "user created in the transaction"])
def test_a_token_of_a_transaction_that_rolls_back_never_verifies(in_host, row, user_of):
    """Its state is not cached while its row is the host's, uncommitted: once the host
    has rolled back, nothing holds the token, and no verification accepts it (nor
    names a user that does not exist), also after Redis has lost whatever it held;
    a revocation finds nothing to revoke."""
    s = in_host
    s.host.begin()
    issued = s.create.create_token(user_of(s))
    assert s.cache.get(key_of(issued)) is None
    assert refused(s, issued.token)
    s.host.rollback()
    assert row(issued.id) is None
    for _ in range(2):
        assert refused(s, issued.token)
        assert s.cache.get(key_of(issued)) is None
        s.cache.delete(key_of(issued))
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is False


@pytest.mark.parametrize("repository_class", REPOSITORIES.values(), ids=REPOSITORIES)
def test_a_token_of_a_transaction_verifies_once_committed(in_host, row):
    """Before the host's commit no committed row holds it; the first verification
    after the commit caches its state from the row."""
    s = in_host
    s.host.begin()
    issued = s.create.create_token(s.parties.user)
    assert s.cache.get(key_of(issued)) is None
    assert refused(s, issued.token)
    s.host.commit()
    assert s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token) == s.parties.user.id
    stored = row(issued.id)
    assert (stored.is_revoked, s.cache.get(key_of(issued))) == (
        False, f'{{"is_revoked": false, "expires_at": {stored.expires_at}}}')


UNMATCHED = {
    "another client's key": lambda s, issued: (s.parties.other_api_key, issued.token),
    "a token that no row holds": lambda s, issued: (s.parties.api_key, signed(s, uuid.uuid4())),
}


@pytest.mark.parametrize("in_transaction", [False, True], ids=["idle", "in the host's transaction"])
@pytest.mark.parametrize("presented", UNMATCHED.values(), ids=UNMATCHED)
def test_a_revocation_that_matches_no_token_is_false(in_host, row, engine, presented, in_transaction):
    s = in_host
    issued = s.create.create_token(s.parties.user)
    mine = own_work(s.host) if in_transaction else None
    assert s.revoke.revoke_token(*presented(s, issued)) is False
    if in_transaction:
        assert s.host.in_transaction()
        s.host.commit()
        assert kept(engine, mine)
    assert row(issued.id).is_revoked is False
    assert s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token) == s.parties.user.id


def test_a_revocation_that_must_look_in_a_failed_host_transaction(in_host):
    """No committed row holds the token, and the host's transaction, where its row
    might be, has failed: the revocation says that the host must roll it back (a
    token of that transaction goes with the rollback); afterwards it answers False."""
    s = in_host
    s.host.begin()
    with pytest.raises(sa.exc.DataError):
        s.host.execute(sa.text("SELECT 1 / 0"))
    token_id = uuid.uuid4()
    with pytest.raises(VexaException) as raised:
        s.repository.revoke_token(s.parties.client_id, s.parties.user.id, token_id)
    assert type(raised.value) is VexaException and raised.value.status_code == 500
    assert str(raised.value) == "The host's transaction has failed and must be rolled back."
    s.host.rollback()
    assert s.repository.revoke_token(s.parties.client_id, s.parties.user.id, token_id) is False


def revoked_row(s):
    issued = s.create.create_token(s.parties.user)
    assert s.repository.revoke_token(s.parties.client_id, s.parties.user.id, issued.id) is True
    return issued.id


def row_of_the_hosts_transaction(s):
    begin(s.host)
    return s.create.create_token(s.parties.user).id


NO_ROW_MOVES = {
    "revoked": revoked_row,
    "issued in the host's transaction": row_of_the_hosts_transaction,
    "no row": lambda s: uuid.uuid4(),
}


@pytest.mark.parametrize("token_of", NO_ROW_MOVES.values(), ids=NO_ROW_MOVES)
def test_an_extension_that_moves_no_row_reports_no_new_expiry(on_store, clock, row, token_of):
    """Less than half of its lifetime left, the token is due to be extended, but no
    committed row of it moves: its state keeps its expiry, and the cache is left
    alone."""
    s = on_store
    token_id, expires_at = token_of(s), clock.seconds + 60
    state = Token(id=token_id, user_id=s.parties.user.id, client_id=s.parties.client_id, is_revoked=False,
                  expires_at=expires_at)
    key = key_of(state)
    cached = s.cache.get(key)
    assert s.verify._extend_token_if_needed(state, clock.seconds) is None
    assert state.expires_at == expires_at
    assert s.cache.get(key) == cached
    if s.host.in_transaction():
        s.host.commit()
    stored = row(token_id)
    assert stored is None or stored.expires_at == clock.seconds + LIFETIME  # as issued


@pytest.mark.parametrize("commits", [True, False], ids=["host commits", "host rolls back"])
def test_a_row_committed_between_the_revocations_two_steps(in_host, row, engine, commits):
    """The token's row is another transaction's, uncommitted, when the revocation's
    UPDATE alone runs; that transaction commits right before the UPDATE in the host's
    transaction, which then matches the row. The revocation tells it from a row of
    the host's own, rolls back to its SAVEPOINT and revokes the row alone: True, and
    committed, whatever the host does; the host keeps its own work."""
    s = in_host
    token_id = uuid.uuid4()
    other = engine.connect()
    insert_token(other, s, token_id)  # other's transaction, not committed
    mine = own_work(s.host)
    host_connection = s.host.connection()
    sent = []

    def before(connection, cursor, statement, parameters, context, executemany):
        on_host = connection is host_connection
        sent.append(("host" if on_host else "own", statement.split()[0]))
        if on_host and statement.startswith("UPDATE tokens") and other.in_transaction():
            other.commit()

    sa.event.listen(s.store.engine, "before_cursor_execute", before)
    try:
        assert s.repository.revoke_token(s.parties.client_id, s.parties.user.id, token_id) is True
    finally:
        sa.event.remove(s.store.engine, "before_cursor_execute", before)
        other.close()
    assert sent == [("own", "UPDATE"), ("host", "SAVEPOINT"), ("host", "UPDATE"), ("own", "SELECT"),
                    ("host", "ROLLBACK"), ("own", "UPDATE")]
    assert row(token_id).is_revoked is True  # committed: another connection sees it at once
    assert s.host.in_transaction() and s.store.engine.pool.checkedout() == 1  # the host's connection only
    s.host.commit() if commits else s.host.rollback()
    assert row(token_id).is_revoked is True
    assert kept(engine, mine) is commits
    assert refused(s, signed(s, token_id))


# ---------------------------------------------------------------- the host's own savepoints


SAVEPOINTS = {
    "begin_nested": (lambda host: host.savepoint(), lambda host, savepoint: savepoint.rollback()),
    "plain SAVEPOINT": (lambda host: host.execute(sa.text("SAVEPOINT host_savepoint")),
                        lambda host, savepoint: host.execute(sa.text("ROLLBACK TO SAVEPOINT host_savepoint"))),
}

# (isolation level, the host's savepoint, whether the log-in comes inside it)
SAVEPOINT_CASES = [
    *[(level, savepoint, False) for level in ["READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE"]
      for savepoint in SAVEPOINTS],
    ("READ COMMITTED", "begin_nested", True),
]


@pytest.mark.parametrize("level, savepoint, inside", SAVEPOINT_CASES,
                         ids=[f"{level}, {savepoint}{', log-in inside' if inside else ''}"
                              for level, savepoint, inside in SAVEPOINT_CASES])
def test_a_revocation_outlives_the_hosts_savepoint(in_host, row, engine, level, savepoint, inside):
    """The host logs in, opens a savepoint, revokes the token there (True), rolls back
    to the savepoint and commits: the committed row is revoked (or, for a log-in
    inside the savepoint, there is none), and no verification accepts the token,
    also once Redis has lost its revoked state. The host keeps its own work."""
    s = in_host
    open_savepoint, roll_back = SAVEPOINTS[savepoint]
    s.host.begin(level)
    mine = own_work(s.host)
    issued = None if inside else s.create.create_token(s.parties.user)
    point = open_savepoint(s.host)
    issued = issued or s.create.create_token(s.parties.user)
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    roll_back(s.host, point)
    s.host.commit()
    assert kept(engine, mine)
    assert row(issued.id) is None if inside else row(issued.id).is_revoked is True
    s.cache.delete(key_of(issued))  # the revoked state lost
    assert refused(s, issued.token)
    assert s.cache.get(key_of(issued)) is None


def test_every_revocation_of_the_transaction_outlives_its_savepoints(in_host, row, monkeypatch):
    """Two tokens revoked in two savepoints, each rolled back to, and a third token
    revoked and left so: all three rows are committed revoked. A token revoked in a
    transaction that then rolls back goes with it, and nothing of that revocation
    reaches the next transaction: a token of the same id that the next one issues
    is committed unrevoked."""
    s = in_host
    s.host.begin()
    issued = [s.create.create_token(s.parties.user) for _ in range(3)]
    for token in issued[:2]:
        point = s.host.savepoint()
        assert s.revoke.revoke_token(s.parties.api_key, token.token) is True
        point.rollback()
    assert s.revoke.revoke_token(s.parties.api_key, issued[2].token) is True
    s.host.commit()
    assert [row(token.id).is_revoked for token in issued] == [True, True, True]
    reused = uuid.uuid4()
    monkeypatch.setattr(create_token_service, "uuid4", lambda: reused)
    s.host.begin()
    gone = s.create.create_token(s.parties.user)
    assert s.revoke.revoke_token(s.parties.api_key, gone.token) is True
    s.host.rollback()
    s.host.begin()
    again = s.create.create_token(s.parties.user)
    s.host.commit()
    assert again.id == gone.id and row(reused).is_revoked is False
    s.cache.delete(key_of(again))  # the first revocation's cached state
    assert s.verify.verify_token_and_get_user_id(s.parties.api_key, again.token) == s.parties.user.id


def refuse_with(sqlstate):
    """Sends, in place of the statement, one that the server refuses with this SQLSTATE."""
    return lambda host, backend, parameters: (
        f"DO $$BEGIN RAISE EXCEPTION 'injected' USING ERRCODE = '{sqlstate}'; END$$",
        {} if isinstance(parameters, dict) else ())


def kill_backend(host, backend, parameters):
    with host.store.engine.connect() as admin:
        admin.execute(sa.text("SELECT pg_terminate_backend(:pid, 10000)"), {"pid": backend})


def interrupt(host, backend, parameters):
    raise KeyboardInterrupt


# How the revocation's write at the host's commit fails, and what the commit raises.
COMMIT_FAILURES = {
    "statement timeout": (refuse_with("57014"), VexaException),
    "serialization failure": (refuse_with("40001"), VexaException),
    "killed backend": (kill_backend, VexaException),
    "interrupt": (interrupt, KeyboardInterrupt),
}


@pytest.mark.parametrize("failure, raised", COMMIT_FAILURES.values(), ids=COMMIT_FAILURES)
def test_a_revocation_that_cannot_be_written_again_fails_the_hosts_commit(in_host, row, engine, failure, raised):
    """The revocation is written again, in the host's transaction, just before its
    COMMIT. When that write fails, the COMMIT is not sent: the host's commit raises
    (the error that says the transaction must be rolled back, or the interrupt),
    nothing of the transaction is committed, and the token, whose row was in it,
    never verifies."""
    s = in_host
    s.host.begin()
    mine = own_work(s.host)
    backend = s.host.execute(sa.text("SELECT pg_backend_pid()")).scalar()
    issued = s.create.create_token(s.parties.user)
    point = s.host.savepoint()
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    point.rollback()
    host_connection, armed = s.host.connection(), [True]

    def before(connection, cursor, statement, parameters, context, executemany):
        # The next UPDATE of a token on the host's connection is the one at its commit.
        if connection is host_connection and armed and statement.startswith("UPDATE tokens"):
            armed.clear()
            return failure(s.host, backend, parameters) or (statement, parameters)
        return statement, parameters

    sa.event.listen(s.store.engine, "before_cursor_execute", before, retval=True)
    try:
        with pytest.raises(raised) as failed:
            s.host.commit()
    finally:
        sa.event.remove(s.store.engine, "before_cursor_execute", before)
    assert not armed
    if raised is VexaException:
        assert type(failed.value) is VexaException and failed.value.status_code == 500
        assert str(failed.value) == "The host's transaction has failed and must be rolled back."
        assert isinstance(failed.value.__cause__, sa.exc.DBAPIError)
    with pytest.raises(sa.exc.SQLAlchemyError):  # never a commit that returns as if it had committed
        s.host.commit()
    s.host.rollback()
    assert not kept(engine, mine)
    assert row(issued.id) is None
    s.cache.delete(key_of(issued))
    assert refused(s, issued.token)


def test_a_transaction_that_failed_before_its_commit_is_not_written_to(in_host, row, engine):
    """A statement of the host's failed after the revocation: the transaction can
    commit nothing, and nothing is sent for the revocation at its commit (which
    would only fail). Nothing is committed; the token never verifies."""
    s = in_host
    s.host.begin()
    mine = own_work(s.host)
    issued = s.create.create_token(s.parties.user)
    assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True
    with pytest.raises(sa.exc.DataError):
        s.host.execute(sa.text("SELECT 1 / 0"))
    host_connection, sent = s.host.connection(), []

    def before(connection, cursor, statement, parameters, context, executemany):
        if connection is host_connection:
            sent.append(statement.split()[0])

    sa.event.listen(s.store.engine, "before_cursor_execute", before)
    try:
        try:
            s.host.commit()
        except sa.exc.SQLAlchemyError:  # the driver may report the transaction's failure at its COMMIT
            s.host.rollback()
    finally:
        sa.event.remove(s.store.engine, "before_cursor_execute", before)
    assert sent == []
    assert not kept(engine, mine)
    assert row(issued.id) is None
    s.cache.delete(key_of(issued))
    assert refused(s, issued.token)


@pytest.mark.parametrize("driver", ["psycopg", "psycopg2"])
def test_an_exhausted_pool_makes_a_revocation_wait_its_timeout(settings, cache, parties, data_store, engine, row,
                                                               driver):
    """The pool's one connection is in the host's transaction: the revocation waits the
    pool's timeout for another, fails with the clear 503, and leaves the host's
    transaction as it was, its commit keeping the host's work."""
    url = sa.make_url(data_store.engine.url).set(drivername=f"postgresql+{driver}")
    one = sa.create_engine(url, pool_size=1, max_overflow=0, pool_timeout=0.1)
    store = SQLAlchemySQLDataStore(one)
    try:
        s = services_on(store, cache, parties)
        issued = s.create.create_token(s.parties.user)
        mine = own_work(s.host)
        with pytest.raises(DatabaseConnectionException) as raised:
            s.revoke.revoke_token(s.parties.api_key, issued.token)
        assert raised.value.status_code == 503
        assert isinstance(raised.value.__cause__, sa.exc.TimeoutError)
        assert s.host.in_transaction() and store.db() is s.host
        s.host.commit()
        assert kept(engine, mine)
        assert row(issued.id).is_revoked is False  # a revocation that raised promises nothing
        assert s.revoke.revoke_token(s.parties.api_key, issued.token) is True  # the connection back in the pool
    finally:
        store.db.remove()
        one.dispose()


def test_threads_logging_in_and_out_in_their_hosts_transactions(on_store, row, engine):
    """Threads, each in transactions of its own host, issue and revoke tokens while
    another thread keeps deleting their cached states; the hosts commit or roll back.
    Every revocation returned True, and no token verifies afterwards."""
    s = on_store
    issued, failures, done = [], [], threading.Event()

    def host(number):
        try:
            for round_ in range(6):
                session = s.store.db()
                mine = own_work(session)
                token = s.create.create_token(s.parties.user)
                assert s.revoke.revoke_token(s.parties.api_key, token.token) is True
                commits = (number + round_) % 2 == 0
                session.commit() if commits else session.rollback()
                s.store.db.remove()
                issued.append((token, mine, commits))
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    def loser():
        while not done.is_set():
            for token, _, _ in list(issued):
                s.cache.delete(key_of(token))
            time.sleep(0.001)

    threads = [threading.Thread(target=host, args=(number,)) for number in range(6)]
    losing = threading.Thread(target=loser)
    losing.start()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    done.set()
    losing.join()
    assert failures == []
    assert len(issued) == 36
    for token, mine, commits in issued:
        assert kept(engine, mine) is commits
        assert (row(token.id).is_revoked if commits else row(token.id)) == (True if commits else None)
        s.cache.delete(key_of(token))
        assert refused(s, token.token)
