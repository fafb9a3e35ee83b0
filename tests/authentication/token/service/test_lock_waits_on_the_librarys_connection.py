"""A statement on a connection of the library's own waits at most 5 s for a lock,
whichever lock it waits for, then the call raises DatabaseConnectionException (503).

The worst case is a lock that the host's own transaction holds on the same
thread: the host cannot release it while the library's statement waits, so
without a bound the thread would wait for ever (the server's deadlock detector
cannot see a wait that runs through the client). The host's transaction is left
intact: it goes on, and its commit keeps its work. A lock that another
transaction holds is bounded in the same way."""

import json
import threading
import time
import uuid

import pytest
import sqlalchemy as sa

from tests.authentication.stock import store  # noqa: F401  (fixture: either driver)
from tests.authentication.token.service.test_revocation_in_a_hosts_transaction import kept, own_work, services_on
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vexa_core.exception import DatabaseConnectionException

BOUND = 5
# Far beyond the bound, for a machine under load; a wait that is still going on then
# is taken for one without a bound (the test ends it by ending the lock holder's
# backend).
PATIENCE = 60


@pytest.fixture
def on_store(store, settings, cache, parties):  # noqa: F811
    yield services_on(store, cache, parties)
    store.db.remove()


def key_of(issued):
    return f"token::{issued.client_id}::{issued.user_id}::{issued.id}"


def revoke(s, issued):
    return s.revoke.revoke_token(s.parties.api_key, issued.token)


def verify_from_the_row(s, issued):
    s.cache.delete(key_of(issued))
    return s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token)


def verify_and_extend(s, issued):
    """A verification of a token whose cached state has less than half its lifetime
    left: it moves the expiry in the row."""
    s.cache.client.set(key_of(issued), json.dumps({"is_revoked": False, "expires_at": int(time.time()) + 60}), ex=3600)
    return s.verify.verify_token_and_get_user_id(s.parties.api_key, issued.token)


# The host's lock on `tokens`, taken in its transaction on the thread's session, then
# the call on the same thread.
HOSTS_LOCKS = {
    "SHARE mode, then a revocation": ("LOCK TABLE tokens IN SHARE MODE", revoke),
    "CREATE INDEX, then a revocation": ("CREATE INDEX hosts_index ON tokens (expires_at)", revoke),
    "ALTER TABLE, then a revocation": ("ALTER TABLE tokens ADD COLUMN hosts_note text", revoke),
    "LOCK TABLE, then a verification from the row": ("LOCK TABLE tokens", verify_from_the_row),
    "TRUNCATE, then a verification from the row": ("TRUNCATE tokens", verify_from_the_row),
    "SHARE mode, then a verification that extends the token": ("LOCK TABLE tokens IN SHARE MODE", verify_and_extend),
}


def ended_by_the_bound(work, holder_backend, engine):
    """Runs `work` in a thread of its own and returns its error and how long it took.
    A wait still going on after PATIENCE seconds fails the test, once the lock's
    holder (its backend's pid) has been ended, so that the thread can finish."""
    outcome = {}

    def run():
        started = time.monotonic()
        try:
            work()
        except BaseException as error:  # noqa: B036 (the test looks at every error)
            outcome["error"] = error
        outcome["took"] = time.monotonic() - started

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(PATIENCE)
    if thread.is_alive():
        with engine.connect() as admin:
            admin.execute(sa.text("SELECT pg_terminate_backend(:pid)"), {"pid": holder_backend()})
        thread.join(PATIENCE)
        pytest.fail(f"still waiting after {PATIENCE} s")
    return outcome.get("error"), outcome["took"]


def assert_the_bound(error, took):
    assert isinstance(error, DatabaseConnectionException) and error.status_code == 503, repr(error)
    assert "canceling statement due to lock timeout" in str(error)
    driver_error = error.__cause__.orig
    assert (getattr(driver_error, "sqlstate", None) or driver_error.pgcode) == "55P03"
    assert BOUND - 0.1 <= took < PATIENCE


@pytest.mark.parametrize("lock, call", HOSTS_LOCKS.values(), ids=HOSTS_LOCKS)
def test_a_table_lock_of_the_hosts_own_transaction(on_store, engine, lock, call):
    s = on_store
    issued = s.create.create_token(s.parties.user)
    backend = []

    def host():
        """The host's transaction on the thread's session, then the call."""
        session = s.store.db()
        try:
            mine = own_work(session)
            backend.append(session.execute(sa.text("SELECT pg_backend_pid()")).scalar())
            session.execute(sa.text(lock))
            try:
                call(s, issued)
            finally:
                # The host's transaction goes on as it was: its statements run, and
                # its commit keeps its own work.
                assert session.in_transaction() and s.store.db() is session
                session.execute(sa.text("SELECT count(*) FROM tokens")).scalar()
                session.commit()
                assert kept(engine, mine)
        finally:
            s.store.db.remove()

    error, took = ended_by_the_bound(host, lambda: backend[0], engine)
    assert_the_bound(error, took)
    assert s.store.engine.pool.checkedout() == 0


# ---------------------------------------------------------------- locks of other transactions


def get_user(store, s):  # noqa: F811
    return SqlAlchemyUserRepository(store).get_user(s.parties.client_id, s.parties.user.id)


def change_selection(store, s):  # noqa: F811
    service = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(store))
    return service.create_integration(ThirdPartyIntegrationAuth(
        client_id=s.parties.client_id, user_id=s.parties.user.id, connector="mail", user_identifier="ada@example.org",
        auth_string="secret", auth_scopes=["read"]))


def selection_lock(store, s):  # noqa: F811
    """The lock of the user's "mail" connector, as a selection change takes it."""
    change = SqlAlchemyThirdPartyIntegrationRepository(store)._selection_change(
        s.parties.client_id, s.parties.user.id, "mail")
    return "SELECT pg_advisory_xact_lock(:key)", {"key": change._key}


# A lock that another transaction holds (begun on a connection of its own), and a
# call on an idle session: (the other transaction's statement and its parameters,
# the call).
OTHERS_LOCKS = {
    "LOCK TABLE users, then a lookup alone": (lambda store, s: ("LOCK TABLE users", {}), get_user),
    "a connector's lock, then a selection change": (selection_lock, change_selection),
}


@pytest.mark.parametrize("lock, call", OTHERS_LOCKS.values(), ids=OTHERS_LOCKS)
def test_a_lock_of_another_transaction(on_store, engine, lock, call):
    s = on_store
    statement, parameters = lock(s.store, s)
    other = engine.connect()
    try:
        other.execute(sa.text(statement), parameters)  # its transaction holds the lock
        backend = other.execute(sa.text("SELECT pg_backend_pid()")).scalar()
        error, took = ended_by_the_bound(lambda: call(s.store, s), lambda: backend, engine)
        assert_the_bound(error, took)
        assert other.execute(sa.text("SELECT 1")).scalar() == 1  # the holder goes on
    finally:
        other.close()
        s.store.db.remove()
    assert call(s.store, s) is not None  # once the lock is free
    assert s.store.engine.pool.checkedout() == 0
