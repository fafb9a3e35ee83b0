"""Clean-up after a failure runs as Python runs an `except` or `finally` block:
an error of the clean-up keeps the failure (and its chain) as its context, and
an interrupt (KeyboardInterrupt, SystemExit) met while a connection is handed
back reaches the caller, after the connection has left the pool's count. A
failed selection change hands its connection back to the pool."""

import collections
import uuid

import psycopg
import pytest
import sqlalchemy as sa
from sqlalchemy import orm

from tests.authentication.stock import repositories, stock, store  # noqa: F401 (a fixture)
from tests.test_toolkit import context_chain
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.database import SQLAlchemySQLDataStore


@pytest.mark.parametrize("leaving", ["close", "__exit__"],
                         ids=["closing an idle session", "leaving the savepoint session of a host's transaction"])
def test_an_error_of_leaving_the_session_keeps_the_operations_error_in_the_chain(store, monkeypatch, leaving):
    r, s = repositories(store), stock(store)
    original, armed = getattr(orm.Session, leaving), []

    def hostile(self, *args):
        if armed:
            raise armed.pop()
        return original(self, *args)

    monkeypatch.setattr(orm.Session, leaving, hostile)
    if leaving == "__exit__":
        store.db().execute(sa.text("SELECT 1"))  # the host's own transaction on the thread's session
    taken = ClientBasic(id=s.client.id, name=uuid.uuid4().hex, secret="s")
    try:
        raise LookupError("the host's")
    except LookupError:
        armed.append(RuntimeError("leaving"))
        with pytest.raises(Exception) as raised:
            r.clients.create_client(taken)
        chain = [entry.split(":")[0] for entry in context_chain(raised.value)]
        if leaving == "close":
            assert chain[:3] == ["RuntimeError", "ValueError", "IntegrityError"] and chain[-1] == "LookupError"
            assert raised.value.__context__.__cause__ is raised.value.__context__.__context__
        else:
            # The savepoint was not rolled back to: the host's transaction cannot go
            # on, and the host is told so, from the error of leaving.
            assert str(raised.value) == "The host's transaction has failed and must be rolled back."
            assert chain[:3] == ["VexaException", "RuntimeError", "IntegrityError"] and chain[-1] == "LookupError"
            assert raised.value.__cause__ is raised.value.__context__
            with pytest.raises(sa.exc.PendingRollbackError):
                store.db().commit()
    store.db.remove()
    assert store.engine.pool.checkedout() == 0


@pytest.fixture
def hostile_store(data_store):
    """A data store on psycopg 3 whose connections raise the armed error once, as
    their autocommit flag is put back to False (psycopg 3's setter is Python code);
    `events` counts the pool's new and invalidated connections."""
    url = sa.make_url(data_store.engine.url).set(drivername="postgresql+psycopg")
    store = SQLAlchemySQLDataStore(url.render_as_string(hide_password=False))
    armed = []

    class Hostile(psycopg.Connection):
        @property
        def autocommit(self):
            return psycopg.Connection.autocommit.fget(self)

        @autocommit.setter
        def autocommit(self, value):
            if armed and not value:
                raise armed.pop()
            psycopg.Connection.autocommit.fset(self, value)

    events = collections.Counter()

    def connected(driver, record):
        driver.__class__ = Hostile
        events["connect"] += 1

    sa.event.listen(store.engine.pool, "connect", connected)
    sa.event.listen(store.engine.pool, "invalidate", lambda *_: events.update(["invalidate"]))
    store.armed, store.events = armed, events
    yield store
    store.db.remove()
    store.engine.dispose()


def change(r, s):
    """A selection change of the stock user's connector that does nothing."""
    with r.integrations._selection_change(s.client.id, s.user.id, "mail"):
        pass


@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("call", [
    lambda r, s: r.clients.get_client_by_id(s.client.id),
    change,
], ids=["a statement alone", "a selection change"])
def test_an_interrupt_while_the_autocommit_flag_is_put_back_reaches_the_caller(hostile_store, interrupt, call):
    store = hostile_store
    r, s = repositories(store), stock(store)
    store.events.clear()
    store.armed.append(interrupt("hostile"))
    with pytest.raises(interrupt, match="hostile"):
        call(r, s)
    assert not store.armed and store.engine.pool.checkedout() == 0
    assert store.events["invalidate"] == 1  # its flag unknown: the connection is not used again
    call(r, s)
    assert store.engine.pool.checkedout() == 0


def test_failed_selection_changes_hand_their_connections_back_to_the_pool(store):
    r, s = repositories(store), stock(store)
    pooled, events = store.engine.pool.checkedin(), collections.Counter()
    sa.event.listen(store.engine.pool, "connect", lambda *_: events.update(["connect"]))
    sa.event.listen(store.engine.pool, "invalidate", lambda *_: events.update(["invalidate"]))
    for _ in range(20):
        with pytest.raises(ZeroDivisionError):
            with r.integrations._selection_change(s.client.id, s.user.id, "mail"):
                1 / 0
    assert events == {} and store.engine.pool.checkedout() == 0 and store.engine.pool.checkedin() == pooled
