"""Calls made while the thread's session is in a transaction of the host's: an
integration's writes and its selection change run in that transaction, and see
the host's uncommitted work; a call on a host's transaction that has failed
already says that the host must roll it back (not an outage)."""

import threading
import time
import uuid

import pytest
import sqlalchemy as sa

from tests.authentication.stock import contents, integration, repositories, stock, store  # noqa: F401
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.exception import DatabaseConnectionException, UserAlreadyExistsException, VexaException


@pytest.fixture
def begin(store):  # noqa: F811
    """Begins the host's transaction on the thread's session of the store, by a read
    of its own, and returns the session; put away after the test."""

    def begun():
        session = store.db()
        session.execute(sa.text("SELECT 1"))
        assert session.in_transaction()
        return session

    yield begun
    store.db.remove()


def new_user(r):
    """A client and its user "ada", created through the repositories."""
    client = r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret=uuid.uuid4().hex))
    return r.users.create_user(UserModel(id=uuid.uuid4(), identifier="ada", secret="hash", secret_preview="h",
                                         is_active=True, client_id=client.id))


def owned(engine, table, user_id):
    with engine.connect() as connection:
        return connection.execute(sa.text(f"SELECT user_identifier, selected FROM {table} WHERE user_id = :id "
                                          "ORDER BY user_identifier"), {"id": user_id}).all()


@pytest.mark.parametrize("commits", [True, False], ids=["host commits", "host rolls back"])
def test_an_integration_of_a_user_created_in_the_same_transaction(store, begin, engine, commits):  # noqa: F811
    """Two accounts of one connector, for a user the host's transaction created: the
    first selected, the second not; both rows are the host's to commit or roll back."""
    r = repositories(store)
    service = ThirdPartyIntegrationService(r.integrations)
    host = begin()
    user = new_user(r)
    first = service.create_integration(integration(user.client_id, user.id, user_identifier="ada@example.org"))
    second = service.create_integration(integration(user.client_id, user.id, user_identifier="ada@work.org"))
    assert (first.selected, second.selected) == (True, False)
    assert [i.user_identifier for i in r.integrations.get_integrations(user.client_id, user.id, "mail")] == [
        "ada@example.org", "ada@work.org"]
    assert store.db() is host and host.in_transaction()
    assert owned(engine, "third_party_integration_auths", user.id) == []  # uncommitted: not seen outside
    host.commit() if commits else host.rollback()
    expected = [("ada@example.org", True), ("ada@work.org", False)] if commits else []
    assert owned(engine, "third_party_integration_auths", user.id) == expected
    with engine.connect() as connection:
        assert connection.execute(sa.text("SELECT count(*) FROM users WHERE id = :id"), {"id": user.id}).scalar() == (
            1 if commits else 0)
    assert store.engine.pool.checkedout() == 0


class FailingAfterWrite(SqlAlchemyThirdPartyIntegrationRepository):
    """The SQL repository, whose creation fails after its row is written."""

    def create_integration(self, integration):
        super().create_integration(integration)
        raise RuntimeError("after the write")


def test_a_selection_change_that_fails_leaves_the_hosts_work(store, begin, engine):  # noqa: F811
    """A change that fails is rolled back to its SAVEPOINT, what it wrote with it:
    the host's transaction keeps its own work and stays usable."""
    r = repositories(store)
    host = begin()
    user = new_user(r)
    with pytest.raises(RuntimeError, match="^after the write$"):
        ThirdPartyIntegrationService(FailingAfterWrite(store)).create_integration(
            integration(user.client_id, user.id, user_identifier="ada@work.org"))
    service = ThirdPartyIntegrationService(r.integrations)
    with pytest.raises(ValueError, match="^Integration already exists or invalid data.$"):  # the server refused a step
        service.create_integration(integration(user.client_id, uuid.uuid4()))
    assert r.integrations.get_integrations(user.client_id, user.id) == []
    service.create_integration(integration(user.client_id, user.id))
    with pytest.raises(UserAlreadyExistsException, match="^User already exists.$"):
        service.create_integration(integration(user.client_id, user.id))
    service.set_selected_integration(user.client_id, user.id, "mail", "ada@example.org")
    host.commit()
    assert owned(engine, "third_party_integration_auths", user.id) == [("ada@example.org", True)]


def test_the_changes_lock_is_held_until_the_hosts_transaction_ends(store, begin, engine):  # noqa: F811
    r = repositories(store)
    host = begin()
    user = new_user(r)
    ThirdPartyIntegrationService(r.integrations).create_integration(integration(user.client_id, user.id))
    with engine.connect() as connection:
        locks = "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = " \
                "(SELECT oid FROM pg_database WHERE datname = current_database())"
        assert connection.execute(sa.text(locks)).scalar() == 1
        host.rollback()
        assert connection.execute(sa.text(locks)).scalar() == 0


FAILURES = {
    # The server refuses any statement after one that failed (SQLSTATE 25P02).
    "statement failed": (lambda host: host.execute(sa.text("SELECT 1 / 0")), sa.exc.InternalError),
    # SQLAlchemy refuses a session whose flush failed until it is rolled back.
    "flush failed": (lambda host: (host.add(stock_row()), host.flush()), sa.exc.PendingRollbackError),
}

CALLS = {
    "read": lambda r, s: r.clients.get_client_by_id(s.client.id),
    "write": lambda r, s: r.clients.create_client(ClientBasic(id=uuid.uuid4(), name="shop", secret="x")),
    "selection change": lambda r, s: ThirdPartyIntegrationService(r.integrations).create_integration(
        integration(s.client.id, s.user.id, user_identifier="ada@work.org")),
}


def stock_row():
    """A row whose flush fails: a user of no client (a foreign-key violation)."""
    from vexa_core.authentication.user.repository.sqlalchemy.models import DBUser

    return DBUser(id=uuid.uuid4(), identifier="nobody", secret="hash", secret_preview="h", is_active=True,
                  client_id=uuid.uuid4())


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
@pytest.mark.parametrize("failure, cause", FAILURES.values(), ids=FAILURES)
def test_a_call_on_a_failed_host_transaction(store, begin, caplog, failure, cause, call):  # noqa: F811
    r, s = repositories(store), stock(store)
    host = begin()
    with pytest.raises(sa.exc.SQLAlchemyError):
        failure(host)
    with pytest.raises(VexaException) as raised:
        call(r, s)
    assert type(raised.value) is VexaException and not isinstance(raised.value, DatabaseConnectionException)
    assert str(raised.value) == "The host's transaction has failed and must be rolled back."
    assert raised.value.status_code == 500
    assert isinstance(raised.value.__cause__, cause)
    assert [r for r in caplog.records if r.levelname == "ERROR"] == []
    host.rollback()
    assert call(r, s) is not None  # usable again once rolled back


@pytest.mark.parametrize("first_commits", [True, False], ids=["first host commits", "first host rolls back"])
def test_two_hosts_transactions_take_turns_on_the_lock(store, engine, first_commits):  # noqa: F811
    """Two threads, each in a transaction of its own host, create an account of one
    connector: the second change waits on the lock that the first one's
    transaction holds, then finds what that transaction left. One account is
    selected either way."""
    r, s = repositories(store), stock(store)
    service = ThirdPartyIntegrationService(r.integrations)
    created, go_on, failures = threading.Event(), threading.Event(), []

    def host(account, before_end=None):
        try:
            session = store.db()
            session.execute(sa.text("SELECT 1"))
            service.create_integration(integration(s.client.id, s.user.id, connector="chat", user_identifier=account))
            if before_end:
                before_end()
            session.commit() if account == "b" or first_commits else session.rollback()
        except BaseException as error:
            failures.append(error)
        finally:
            store.db.remove()

    first = threading.Thread(target=host, args=("a", lambda: (created.set(), go_on.wait(60))))
    first.start()
    assert created.wait(60)
    second = threading.Thread(target=host, args=("b",))
    second.start()
    with engine.connect() as connection:  # the second waits on the lock of the first's transaction
        waiting = sa.text("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
                          "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")
        deadline = time.monotonic() + 30
        while connection.execute(waiting).scalar() == 0 and time.monotonic() < deadline and second.is_alive():
            time.sleep(0.01)
        assert connection.execute(waiting).scalar() == 1
    go_on.set()
    first.join(), second.join()
    assert failures == []
    expected = [("a", True), ("b", False)] if first_commits else [("b", True)]
    with engine.connect() as connection:
        assert connection.execute(sa.text(
            "SELECT user_identifier, selected FROM third_party_integration_auths WHERE connector = 'chat' "
            "ORDER BY user_identifier")).all() == expected
