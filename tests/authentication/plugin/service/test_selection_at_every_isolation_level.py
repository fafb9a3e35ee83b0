"""One selected account per connector whatever the isolation level of the host's
transaction. At REPEATABLE READ and SERIALIZABLE the host's transaction reads a
snapshot taken before another request changed the connector: its selection
change then gets the error that says its transaction must be rolled back (and run
again), never a connector with two or no accounts selected."""

import uuid

import pytest
import sqlalchemy as sa

from tests.authentication.stock import in_thread, integration, repositories, store  # noqa: F401
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.exception import VexaException

HOST_FAILED = "The host's transaction has failed and must be rolled back."


@pytest.fixture
def user(store):  # noqa: F811
    r = repositories(store)
    client = r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret=uuid.uuid4().hex))
    return r.users.create_user(UserModel(id=uuid.uuid4(), identifier=uuid.uuid4().hex, secret="hash",
                                         secret_preview="h", is_active=True, client_id=client.id))


def account(user, identifier):
    return integration(user.client_id, user.id, user_identifier=identifier)


def another_request(store, work):  # noqa: F811
    """`work` done by a request of another thread, with a session of its own, to its end."""
    thread, failures = in_thread(work, store)
    thread.join(60)
    assert not thread.is_alive() and failures == []


def selected(engine, user):
    with engine.connect() as connection:
        return connection.execute(sa.text(
            "SELECT user_identifier FROM third_party_integration_auths WHERE user_id = :id AND selected "
            "ORDER BY user_identifier"), {"id": user.id}).scalars().all()


def one_selected(engine, user):
    """Whether one account of the user's connector is selected, if it has any."""
    with engine.connect() as connection:
        accounts, chosen = connection.execute(sa.text(
            "SELECT count(*), count(*) FILTER (WHERE selected) FROM third_party_integration_auths "
            "WHERE user_id = :id"), {"id": user.id}).one()
    return chosen == min(accounts, 1)


# Each case: what exists first, what the other request does once the host's
# snapshot is taken, and what the host then does.
CASES = {
    "host creates after another request created the first": (
        [], lambda s, u: s.create_integration(account(u, "a")),
        lambda s, u: s.create_integration(account(u, "b"))),
    "host creates after another request deleted the only one": (
        ["a"], lambda s, u: s.delete_integration(u.client_id, u.id, "mail", "a"),
        lambda s, u: s.create_integration(account(u, "b"))),
    "host deletes the selected one after another request added one": (
        ["a"], lambda s, u: s.create_integration(account(u, "b")),
        lambda s, u: s.delete_integration(u.client_id, u.id, "mail", "a")),
    "host selects one after another request deleted the selected one": (
        ["a", "b"], lambda s, u: s.delete_integration(u.client_id, u.id, "mail", "a"),
        lambda s, u: s.set_selected_integration(u.client_id, u.id, "mail", "b")),
    "host deletes an account that another request selected": (
        ["a", "b"], lambda s, u: s.set_selected_integration(u.client_id, u.id, "mail", "b"),
        lambda s, u: s.delete_integration(u.client_id, u.id, "mail", "b")),
}


@pytest.mark.parametrize("level", ["REPEATABLE READ", "SERIALIZABLE"])
@pytest.mark.parametrize("existing, other, own", CASES.values(), ids=CASES)
def test_a_stale_snapshot_makes_the_host_run_its_transaction_again(store, engine, user, level, existing, other,
                                                                   own):  # noqa: F811
    service = ThirdPartyIntegrationService(repositories(store).integrations)
    for identifier in existing:
        service.create_integration(account(user, identifier))
    host = store.db()
    host.connection(execution_options={"isolation_level": level})
    host.execute(sa.text("SELECT 1"))  # the snapshot
    another_request(store, lambda: other(service, user))
    with pytest.raises(VexaException) as raised:
        own(service, user)
    assert (type(raised.value), str(raised.value), raised.value.status_code) == (VexaException, HOST_FAILED, 500)
    assert raised.value.__cause__ is not None
    host.rollback()
    assert one_selected(engine, user)
    own(service, user)  # run again, on a fresh snapshot
    host.commit()
    store.db.remove()
    assert one_selected(engine, user)


@pytest.mark.parametrize("level", ["READ COMMITTED", "REPEATABLE READ", "SERIALIZABLE"])
def test_at_any_level_changes_that_see_each_other_keep_one_selected(store, engine, user, level):  # noqa: F811
    service = ThirdPartyIntegrationService(repositories(store).integrations)
    for identifier in "abc":  # each in a transaction of its own: "newest" is by the time a transaction began
        service.create_integration(account(user, identifier))
    host = store.db()
    host.connection(execution_options={"isolation_level": level})
    service.create_integration(account(user, "d"))
    service.set_selected_integration(user.client_id, user.id, "mail", "b")
    service.delete_integration(user.client_id, user.id, "mail", "b")
    service.delete_integration(user.client_id, user.id, "mail", "d")
    host.commit()
    store.db.remove()
    assert selected(engine, user) == ["c"]


def test_the_database_refuses_a_second_selected_account(store, engine, user):  # noqa: F811
    service = ThirdPartyIntegrationService(repositories(store).integrations)
    service.create_integration(account(user, "a"))
    service.create_integration(account(user, "b"))
    with engine.connect() as connection, pytest.raises(sa.exc.IntegrityError,
                                                       match="uix_third_party_integration_auths_selected"):
        connection.execute(sa.text("UPDATE third_party_integration_auths SET selected = true WHERE user_id = :id"),
                           {"id": user.id})
