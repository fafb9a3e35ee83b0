"""One selected account per client, user and connector, whatever runs at the same
time: the selection changes of the integration service take their turns on the
connector's lock, and one that fails leaves nothing behind."""

import logging
import random
import threading
import time
import uuid

import pytest
import sqlalchemy as sa

from reference.integration_memory import MemoryRepository
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.exception.base import DatabaseConnectionException, NotFoundException, UserAlreadyExistsException

STEPS = ["get_integration", "get_selected_integration", "get_latest_created_integration", "create_integration",
         "update_integration", "delete_integration"]


class Pausing(SqlAlchemyThirdPartyIntegrationRepository):
    """The SQL repository, stopping one chosen thread after one chosen step until
    it is told to go on."""

    def __init__(self, data_store):
        super().__init__(data_store)
        self.stop_at = None  # (thread ident, step name)
        self.stopped, self.go_on = threading.Event(), threading.Event()

    def _after(self, step, result):
        if self.stop_at == (threading.get_ident(), step):
            self.stop_at = None
            self.stopped.set()
            assert self.go_on.wait(60)
        return result


def _stepping(step):
    def method(self, *args):
        return self._after(step, getattr(SqlAlchemyThirdPartyIntegrationRepository, step)(self, *args))
    method.__name__ = step
    return method


for _step in STEPS:
    setattr(Pausing, _step, _stepping(_step))


@pytest.fixture
def pausing(data_store):
    return Pausing(data_store)


@pytest.fixture
def service(pausing):
    return ThirdPartyIntegrationService(pausing)


def selected(rows, owner, connector="mail"):
    return sorted(r["user_identifier"] for r in rows.all()
                  if (r["client_id"], r["user_id"], r["connector"]) == (owner.client_id, owner.user_id, connector)
                  and r["selected"])


def accounts(rows, owner, connector="mail"):
    return sorted(r["user_identifier"] for r in rows.all()
                  if (r["client_id"], r["user_id"], r["connector"]) == (owner.client_id, owner.user_id, connector))


def operation(owner, name, account):
    keys = (owner.client_id, owner.user_id, "mail")
    return {
        "create": lambda s: s.create_integration(owner.record(account=account)),
        "select": lambda s: s.set_selected_integration(*keys, account),
        "delete": lambda s: s.delete_integration(*keys, account),
        "update": lambda s: s.update_integration_auth(owner.record(account=account), "rotated", ["read"]),
    }[name]


def waiting_for_a_lock(engine):
    """Whether a session of this database waits for an advisory lock."""
    with engine.connect() as connection:
        return connection.execute(sa.text(
            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())")).scalar() > 0


def in_thread(call):
    outcome = {}

    def run():
        try:
            outcome["result"] = call()
        except Exception as error:  # part of the outcome
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, outcome


# (case, accounts before (the first selected), A's operation, the step after which
#  A stops, B's operation, then A's accounts and A's selected account)
INTERLEAVINGS = [
    ("two first accounts", [], ("create", "one"), "get_selected_integration", ("create", "two"),
     ["one", "two"], ["one"]),
    ("two selections", ["one", "two", "three"], ("select", "two"), "get_selected_integration", ("select", "three"),
     ["one", "three", "two"], ["three"]),
    ("a selection after the unselect", ["one", "two", "three"], ("select", "two"), "update_integration",
     ("select", "three"), ["one", "three", "two"], ["three"]),
    ("the selected one deleted while another is created", ["one", "two"], ("delete", "one"),
     "get_latest_created_integration", ("create", "three"), ["three", "two"], ["two"]),
    ("the selected one deleted while the selection moves", ["one", "two", "three"], ("delete", "one"),
     "get_latest_created_integration", ("select", "two"), ["three", "two"], ["two"]),
    ("an update of the selected one while the selection moves", ["one", "two"], ("update", "one"),
     "get_integration", ("select", "two"), ["one", "two"], ["two"]),
    ("an update of another while the selection moves to it", ["one", "two"], ("update", "two"),
     "get_integration", ("select", "two"), ["one", "two"], ["two"]),
    ("the same account created twice", ["one"], ("create", "two"), "get_integration", ("create", "two"),
     ["one", "two"], ["one"]),
]


@pytest.mark.parametrize("before, a, stop, b, expected_accounts, expected_selected",
                         [case[1:] for case in INTERLEAVINGS], ids=[case[0] for case in INTERLEAVINGS])
def test_a_change_that_starts_while_another_runs_waits_for_it(service, pausing, owner, rows, engine, before, a,
                                                               stop, b, expected_accounts, expected_selected):
    """A stops after one of its steps; B starts then. B must wait for A to finish,
    and the outcome is that of A, then B."""
    for account in before:
        service.create_integration(owner.record(account=account))
    def run_a():
        pausing.stop_at = (threading.get_ident(), stop)
        return operation(owner, *a)(service)

    first, outcome_a = in_thread(run_a)
    assert pausing.stopped.wait(60)
    second, outcome_b = in_thread(lambda: operation(owner, *b)(service))
    deadline = time.monotonic() + 60
    while second.is_alive() and not waiting_for_a_lock(engine):  # B finished, or waits for A
        assert time.monotonic() < deadline, "B neither waits nor finishes"
        time.sleep(0.01)
    pausing.go_on.set()
    first.join(60)
    second.join(60)
    assert not first.is_alive() and not second.is_alive()
    assert "error" not in outcome_a, outcome_a
    if b[0] == "create" and b[1] == a[1]:  # the same account: B finds it, as it would after A
        assert type(outcome_b["error"]) is UserAlreadyExistsException
    else:
        assert "error" not in outcome_b, outcome_b
    assert accounts(rows, owner) == expected_accounts
    assert selected(rows, owner) == expected_selected


# (case, the failing step, how many of its calls pass first, the operation)
FAILURES = [
    ("the reselection of a deletion", "get_latest_created_integration", 0, ("delete", "one")),
    ("the write of a deletion's reselection", "update_integration", 0, ("delete", "one")),
    ("the select after the unselect", "update_integration", 1, ("select", "two")),
    ("the insert of a creation", "create_integration", 0, ("create", "three")),
]


@pytest.mark.parametrize("step, passing, call", [f[1:] for f in FAILURES], ids=[f[0] for f in FAILURES])
def test_a_change_that_fails_halfway_leaves_nothing(data_store, owner, rows, caplog, checked_out, step, passing,
                                                    call):
    failure = DatabaseConnectionException("Database connection error: gone")

    class Failing(SqlAlchemyThirdPartyIntegrationRepository):
        passes = None  # calls of the step that pass before it fails; None: all

    def fail(self, *args):
        if self.passes is not None:
            if self.passes == 0:
                raise failure
            self.passes -= 1
        return getattr(SqlAlchemyThirdPartyIntegrationRepository, step)(self, *args)

    setattr(Failing, step, fail)
    repository = Failing(data_store)
    service = ThirdPartyIntegrationService(repository)
    for account in ("one", "two"):
        service.create_integration(owner.record(account=account, auth=f"secret-{account}"))
    stored = rows.all()
    repository.passes = passing
    with caplog.at_level(logging.WARNING):
        with pytest.raises(DatabaseConnectionException) as raised:
            operation(owner, *call)(service)
    assert raised.value is failure and caplog.records == []
    assert rows.all() == stored  # what the change wrote before the failure is gone with it
    assert selected(rows, owner) == ["one"] and checked_out() == 0


def test_a_lock_that_cannot_be_taken_fails_before_any_step(data_store, service, pausing, owner, rows, caplog,
                                                           checked_out):
    service.create_integration(owner.record(account="one"))
    stored = rows.all()
    own = data_store.db()
    steps = []
    pausing._after = lambda step, result: steps.append(step) or result

    def refuse(connection, cursor, statement, *rest):
        if "pg_advisory_xact_lock" in statement:
            raise RuntimeError("lock refused")

    sa.event.listen(data_store.engine, "before_cursor_execute", refuse)
    try:
        with caplog.at_level(logging.WARNING):
            with pytest.raises(DatabaseConnectionException) as raised:
                service.set_selected_integration(owner.client_id, owner.user_id, "mail", "one")
    finally:
        sa.event.remove(data_store.engine, "before_cursor_execute", refuse)
    assert str(raised.value) == "Database connection error: lock refused"
    assert type(raised.value.__cause__) is RuntimeError
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [(logging.ERROR, "An error occurred: lock refused")]
    assert steps == [] and rows.all() == stored
    assert data_store.db() is own and checked_out() == 0  # the thread's session back, the change's connection too


def test_a_step_that_starts_another_change_of_the_connector_does_not_wait_for_itself(data_store, owner, rows):
    class Reentrant(SqlAlchemyThirdPartyIntegrationRepository):
        inner = None

        def get_selected_integration(self, client_id, user_id, connector):
            if self.inner:
                inner, self.inner = self.inner, None
                inner()
            return super().get_selected_integration(client_id, user_id, connector)

    repository = Reentrant(data_store)
    service = ThirdPartyIntegrationService(repository)
    service.create_integration(owner.record(account="one"))
    service.create_integration(owner.record(account="two"))
    repository.inner = lambda: service.create_integration(owner.record(account="three"))
    thread, outcome = in_thread(lambda: service.set_selected_integration(owner.client_id, owner.user_id, "mail", "two"))
    thread.join(60)
    assert not thread.is_alive() and outcome == {"result": None}
    assert accounts(rows, owner) == ["one", "three", "two"] and selected(rows, owner) == ["two"]


def test_the_threads_session_is_its_own_again_afterwards(data_store, service, owner):
    own = data_store.db()
    service.create_integration(owner.record(account="one"))
    service.set_selected_integration(owner.client_id, owner.user_id, "mail", "one")
    assert data_store.db() is own
    data_store.db.remove()
    service.delete_integration(owner.client_id, owner.user_id, "mail", "one")
    assert not data_store.db.registry.has()


def test_an_unreachable_database_fails_before_any_step(owner, caplog):
    from sqlalchemy import orm
    import types

    engine = sa.create_engine("postgresql://postgres@127.0.0.1:1/nowhere", hide_parameters=True)
    registry = orm.scoped_session(orm.sessionmaker(bind=engine))
    service = ThirdPartyIntegrationService(
        SqlAlchemyThirdPartyIntegrationRepository(types.SimpleNamespace(db=registry)))
    keys = (owner.client_id, owner.user_id, "mail")
    for call in (lambda: service.create_integration(owner.record()), lambda: service.set_selected_integration(*keys, "a"),
                 lambda: service.delete_integration(*keys, "a"),
                 lambda: service.update_integration_auth(owner.record(), "x", [])):
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            with pytest.raises(DatabaseConnectionException) as raised:
                call()
        assert str(raised.value).startswith("Database connection error: ") and raised.value.status_code == 503
        assert isinstance(raised.value.__cause__, sa.exc.OperationalError)
        assert [(r.levelno, r.msg) for r in caplog.records] == [(logging.ERROR, "An error occurred: %s")]
        assert not registry.registry.has()
    engine.dispose()


def test_a_hosts_own_repository_keeps_the_rules(owner):
    service = ThirdPartyIntegrationService(MemoryRepository())
    keys = (owner.client_id, owner.user_id, "mail")
    for account in ("one", "two", "three"):
        service.create_integration(owner.record(account=account))
    service.set_selected_integration(*keys, "two")
    service.delete_integration(*keys, "two")
    assert [r.user_identifier for r in service.get_integrations(*keys) if r.selected] == ["three"]


# ---------------------------------------------------------------- real threads

THREADS = 8
ROUNDS = 10


def together(calls):
    """Runs every call in a thread of its own, all released at once; their errors."""
    barrier = threading.Barrier(len(calls))
    errors = []

    def run(call):
        barrier.wait()
        try:
            call()
        except Exception as error:  # collected
            errors.append(error)

    threads = [threading.Thread(target=run, args=(call,)) for call in calls]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return errors


@pytest.fixture
def new_owner(engine, owner):
    """Another user of the first client, for each round."""

    def make():
        user_id = uuid.uuid4()
        with engine.begin() as connection:
            connection.execute(sa.text(
                "INSERT INTO users (id, identifier, secret, secret_preview, is_active, client_id) "
                "VALUES (:id, :identifier, 'hash', 'pre', TRUE, :client_id)"),
                {"id": user_id, "identifier": f"user-{user_id}", "client_id": owner.client_id})
        return type(owner)(owner.client_id, user_id)

    return make


@pytest.fixture(params=[None, "REPEATABLE READ", "AUTOCOMMIT"],
                ids=["the library's engine", "a host's engine at REPEATABLE READ", "a host's engine in AUTOCOMMIT"])
def any_store(request, data_store, database_url):
    """The data store of the test database, on the library's engine or on one a host
    made with its own isolation level."""
    from vexa_core.authentication.database import SQLAlchemySQLDataStore

    if request.param is None:
        yield data_store
        return
    engine = sa.create_engine(database_url, isolation_level=request.param)
    yield SQLAlchemySQLDataStore(engine)
    engine.dispose()
    data_store.engine.dispose()  # no longer the adapter's, which the database's teardown disposes


def test_threads_creating_the_first_accounts(any_store, new_owner, rows):
    service = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(any_store))
    for _ in range(ROUNDS):
        owner = new_owner()
        errors = together([lambda i=i: service.create_integration(owner.record(account=f"acc-{i}"))
                           for i in range(THREADS)])
        assert errors == []
        assert len(accounts(rows, owner)) == THREADS and len(selected(rows, owner)) == 1


def test_threads_moving_the_selection(any_store, new_owner, rows):
    service = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(any_store))
    for _ in range(ROUNDS):
        owner = new_owner()
        for i in range(THREADS):
            service.create_integration(owner.record(account=f"acc-{i}"))
        errors = together([lambda i=i: service.set_selected_integration(owner.client_id, owner.user_id, "mail",
                                                                        f"acc-{i}") for i in range(THREADS)])
        assert errors == [] and len(selected(rows, owner)) == 1


def test_threads_mixing_every_selection_change(any_store, new_owner, rows):
    service = ThirdPartyIntegrationService(SqlAlchemyThirdPartyIntegrationRepository(any_store))
    rng = random.Random(17)
    names = [f"acc-{i}" for i in range(6)]
    for _ in range(ROUNDS):
        owner = new_owner()
        for account in names[:3]:
            service.create_integration(owner.record(account=account))
        calls = [operation(owner, rng.choice(["create", "select", "delete", "update"]), rng.choice(names))
                 for _ in range(2 * THREADS)]
        errors = together([lambda c=c: c(service) for c in calls])
        assert all(type(e) in (NotFoundException, UserAlreadyExistsException) for e in errors), errors
        existing = accounts(rows, owner)
        assert len(selected(rows, owner)) == (1 if existing else 0), (existing, selected(rows, owner))
