"""A library statement that fails inside a host's transaction: whatever fails, at
whichever statement of a call that joins the host's transaction, the host either
commits its own work afterwards or has been told that its transaction failed and
must be rolled back; a commit that returns normally never loses the host's work.

Each call runs once to list the statements it sends on the host's connection;
then, for each of those statements and each failure, the call runs again on a new
host transaction with that statement failing: the server refusing it (a lock that
could not be had, a deadlock, a cancelled statement, a constraint, a serialization
failure), the host's backend killed just before it, or an interrupt just before or
just after it."""

import threading
import uuid

import pytest
import sqlalchemy as sa

from types import SimpleNamespace

from tests.authentication.stock import (  # noqa: F401
    bind_thread_session,
    in_thread,
    integration,
    repositories,
    store,
    unbind_thread_session,
)
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.token.repository.models import Token
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.exception import DatabaseConnectionException, VexaException

HOST_FAILED = "The host's transaction has failed and must be rolled back."


def new_user(r, client_id):
    return UserModel(id=uuid.uuid4(), identifier=uuid.uuid4().hex, secret="hash", secret_preview="h",
                     is_active=True, client_id=client_id)


def service(r):
    return ThirdPartyIntegrationService(r.integrations)


def stock(store):  # noqa: F811
    """A client, a user of its own and the user's selected account of "mail"."""
    r = repositories(store)
    client = r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret=uuid.uuid4().hex))
    user = r.users.create_user(new_user(r, client.id))
    r.integrations.create_integration(integration(client.id, user.id, selected=True))
    return SimpleNamespace(client=client, user=user)


def revoked_in_its_transaction(r, s):
    """A token issued in the host's transaction, then revoked: the revocation finds
    no committed row and marks the host's own."""
    token = Token(id=uuid.uuid4(), user_id=s.user.id, client_id=s.client.id, is_revoked=False,
                  expires_at=2_000_000_000)
    r.tokens.create_token(token)
    return r.tokens.revoke_token(s.client.id, s.user.id, token.id)


# The calls that join a host's transaction, each given the repositories and the stock.
CALLS = {
    "read": lambda r, s: r.clients.get_client_by_id(s.client.id),
    "listing": lambda r, s: r.integrations.get_integrations(s.client.id, s.user.id, "mail"),
    "client": lambda r, s: r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret="x")),
    "user": lambda r, s: r.users.create_user(new_user(r, s.client.id)),
    "token": lambda r, s: r.tokens.create_token(Token(id=uuid.uuid4(), user_id=s.user.id, client_id=s.client.id,
                                                      is_revoked=False, expires_at=2_000_000_000)),
    "token revoked in its transaction": revoked_in_its_transaction,
    "account created": lambda r, s: service(r).create_integration(
        integration(s.client.id, s.user.id, user_identifier="ada@work.org")),
    "account selected": lambda r, s: service(r).set_selected_integration(
        s.client.id, s.user.id, "mail", "ada@example.org"),
    "account deleted": lambda r, s: service(r).delete_integration(s.client.id, s.user.id, "mail", "ada@example.org"),
}

# The server's refusals, by SQLSTATE.
REFUSALS = {
    "lock timeout": "55P03",
    "deadlock": "40P01",
    "statement timeout": "57014",
    "constraint": "23505",
    "serialization failure": "40001",
}


class Host:
    """The host's transaction on the thread's session of the store: a row of its own
    written first (and its backend's pid read), then the call."""

    def __init__(self, store, engine):
        self.store, self.engine = store, engine
        self.session = store.db()
        self.note = uuid.uuid4().hex
        self.session.execute(sa.text("INSERT INTO host_work (note) VALUES (:note)"), {"note": self.note})
        self.backend = self.session.execute(sa.text("SELECT pg_backend_pid()")).scalar()
        self.connection = self.session.connection()
        self.interrupted = False

    def commit(self):
        self.session.commit()

    def rollback(self):
        self.session.rollback()

    def end(self):
        self.store.db.remove()

    def kept(self):
        with self.engine.connect() as connection:
            return connection.execute(sa.text("SELECT count(*) FROM host_work WHERE note = :note"),
                                      {"note": self.note}).scalar()


class BoundHost(Host):
    """The host's transaction on a connection of its own, with the thread's session
    bound to that connection and left idle, as a test suite runs each test in a
    transaction that it rolls back afterwards."""

    def __init__(self, store, engine):
        self.store, self.engine = store, engine
        self.connection = bind_thread_session(store)
        self.session = store.db()
        self.note = uuid.uuid4().hex
        self.connection.execute(sa.text("INSERT INTO host_work (note) VALUES (:note)"), {"note": self.note})
        self.backend = self.connection.execute(sa.text("SELECT pg_backend_pid()")).scalar()
        self.interrupted = False

    def commit(self):
        self.connection.commit()

    def rollback(self):
        self.connection.rollback()

    def end(self):
        unbind_thread_session(self.store, self.connection)


HOSTS = {"the session's own transaction": Host, "a session bound to the host's connection": BoundHost}


@pytest.fixture
def host_kind():
    return Host


@pytest.fixture
def host(store, engine, host_kind):  # noqa: F811
    with engine.begin() as connection:
        connection.execute(sa.text("CREATE TABLE host_work (id serial PRIMARY KEY, note text)"))
    made = []
    yield lambda: made.append(host_kind(store, engine)) or made[-1]
    for each in made:
        each.end()
    store.db.remove()


def listen(engine, name, function, **options):
    sa.event.listen(engine, name, function, **options)
    return lambda: sa.event.remove(engine, name, function)


def statements_of(call, store, host):  # noqa: F811
    """The statements that `call` sends on the host's connection, in order."""
    r, s = repositories(store), stock(store)
    h, sent = host(), []

    def record(connection, cursor, statement, parameters, context, executemany):
        if connection is h.connection:
            sent.append(statement)

    stop = listen(store.engine, "before_cursor_execute", record)
    try:
        call(r, s)
    finally:
        stop()
    h.rollback()
    h.end()
    return sent


# How a statement fails: each takes the host and the statement's number among those
# the call sends on the host's connection (0 for the one that fails, 1 for the next,
# ...), and the statement and its parameters, and gives what the server is sent.


def refused(sqlstate):
    """The server refuses it, with this SQLSTATE."""
    def inject(h, number, statement, parameters):
        if number != 0:
            return statement, parameters
        return (f"DO $$BEGIN RAISE EXCEPTION 'injected' USING ERRCODE = '{sqlstate}'; END$$",
                {} if isinstance(parameters, dict) else ())
    return inject


def killed(h, number, statement, parameters):
    """The host's backend is gone when it is sent."""
    if number == 0:
        with h.engine.connect() as admin:
            admin.execute(sa.text("SELECT pg_terminate_backend(:pid, 10000)"), {"pid": h.backend})
    return statement, parameters


def interrupted(h, number, statement, parameters):
    """An interrupt arrives before it is sent."""
    if number == 0:
        h.interrupted = True
        raise KeyboardInterrupt
    return statement, parameters


def interrupted_after_refusal(h, number, statement, parameters):
    """The server refuses it (a serialization failure), and an interrupt arrives
    before the next statement (the one that would roll back to the SAVEPOINT)."""
    if number == 1:
        h.interrupted = True
        raise KeyboardInterrupt
    return refused("40001")(h, number, statement, parameters)


INJECTIONS = {**{name: refused(sqlstate) for name, sqlstate in REFUSALS.items()},
              "killed backend": killed,
              "interrupt before": interrupted,
              "interrupt after": "after",
              "refusal, then interrupt": interrupted_after_refusal}


def failing(store, host, call, at, inject):  # noqa: F811
    """Runs `call` in a new host transaction with its statement number `at` failing
    as `inject` makes it ("after": an interrupt once the statement has run); then the
    host commits. The call's error (or None), and what the commit did: "kept" (it
    returned, and the host's row is there), "lost" (it returned, and the row is gone)
    or the class name of what it raised."""
    r, s = repositories(store), stock(store)
    h, seen = host(), [0]

    def before(connection, cursor, statement, parameters, context, executemany):
        if connection is h.connection:
            seen[0] += 1
            if inject != "after":
                return inject(h, seen[0] - 1 - at, statement, parameters)
        return statement, parameters

    def after(connection, cursor, statement, parameters, context, executemany):
        if connection is h.connection and inject == "after" and seen[0] == at + 1:
            seen[0] += 1  # once
            h.interrupted = True
            raise KeyboardInterrupt

    stops = [listen(store.engine, "before_cursor_execute", before, retval=True),
             listen(store.engine, "after_cursor_execute", after)]
    error = None
    try:
        call(r, s)
    except BaseException as raised:  # noqa: B036 (interrupts are among the failures)
        error = raised
    finally:
        for stop in stops:
            stop()
    try:
        h.commit()
        ending = "kept" if h.kept() == 1 else "lost"
    except Exception as raised:
        ending = type(raised).__name__
    h.rollback()
    h.end()
    return error, ending, h.interrupted


def told_failed(error):
    return type(error) is VexaException and str(error) == HOST_FAILED and error.status_code == 500


@pytest.mark.parametrize("host_kind", HOSTS.values(), ids=HOSTS)
@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_no_failure_at_any_statement_loses_the_hosts_work(store, host, call):  # noqa: F811
    statements = statements_of(call, store, host)
    assert statements, "the call joins the host's transaction"
    wrong = []
    for at, statement in enumerate(statements):
        for name, inject in INJECTIONS.items():
            error, ending, interrupted = failing(store, host, call, at, inject)
            if (error is None or ending == "lost"
                    or (interrupted and not isinstance(error, KeyboardInterrupt))  # never swallowed
                    or (ending != "kept" and not (told_failed(error) or isinstance(error, KeyboardInterrupt)))):
                wrong.append(f"{name} at statement {at} ({statement.split()[0]}): {error!r}, the commit: {ending}")
    assert wrong == [], "\n".join(wrong)
    assert store.engine.pool.checkedout() == 0


# ---------------------------------------------------------------- the server's own refusals


@pytest.mark.parametrize("setting", ["lock_timeout", "statement_timeout"])
def test_a_lock_wait_that_the_server_ends_keeps_the_hosts_work(store, host, setting):  # noqa: F811
    """The connector's lock is held by another host's transaction; this host's own
    time-out ends the selection change's wait for it, and the host's transaction
    goes on: its commit keeps its own row."""
    r, s = repositories(store), stock(store)
    holding, release = threading.Event(), threading.Event()

    def other_host():
        store.db().execute(sa.text("SELECT 1"))
        service(r).create_integration(integration(s.client.id, s.user.id, user_identifier="other@example.org"))
        holding.set()
        release.wait(60)
        store.db().commit()

    other, failures = in_thread(other_host, store)
    try:
        assert holding.wait(60)
        h = host()
        h.session.execute(sa.text(f"SET LOCAL {setting} = '200ms'"))
        with pytest.raises(DatabaseConnectionException, match="canceling statement due to"):
            service(r).create_integration(integration(s.client.id, s.user.id, user_identifier="ada@work.org"))
        h.session.commit()
        assert h.kept() == 1
    finally:
        release.set()
        other.join(60)
    assert failures == []


def test_a_deadlock_between_two_hosts_tells_one_to_roll_back(store, engine):  # noqa: F811
    """Two hosts' transactions change two connectors in opposite orders: the server
    ends the deadlock by refusing one of the waits, and that host is told to roll its
    transaction back; the other one goes on and commits. One account of each
    connector is selected."""
    r, s = repositories(store), stock(store)
    ready = {"mail": threading.Event(), "chat": threading.Event()}
    outcomes = {}

    def host(first, second):
        store.db().execute(sa.text("SELECT 1"))
        service(r).create_integration(integration(s.client.id, s.user.id, connector=first,
                                                  user_identifier=f"{first}-first@example.org"))
        ready[first].set()
        assert ready[second].wait(60)
        try:
            service(r).create_integration(integration(s.client.id, s.user.id, connector=second,
                                                      user_identifier=f"{first}-then@example.org"))
        except VexaException as error:
            outcomes[first] = error
            store.db().rollback()
        else:
            outcomes[first] = None
            store.db().commit()

    threads = [in_thread(lambda: host("mail", "chat"), store), in_thread(lambda: host("chat", "mail"), store)]
    for thread, failures in threads:
        thread.join(120)
        assert not thread.is_alive() and failures == []
    refused = [error for error in outcomes.values() if error is not None]
    assert len(refused) == 1 and told_failed(refused[0])
    driver_error = refused[0].__cause__.orig
    assert (getattr(driver_error, "sqlstate", None) or driver_error.pgcode) == "40P01"
    with engine.connect() as connection:
        rows = connection.execute(sa.text(
            "SELECT connector, count(*) FILTER (WHERE selected) FROM third_party_integration_auths "
            "WHERE user_id = :id GROUP BY connector"), {"id": s.user.id}).all()
    assert sorted(rows) == [("chat", 1), ("mail", 1)]
