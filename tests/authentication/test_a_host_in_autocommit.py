"""A host whose thread's session runs in AUTOCOMMIT, set on the engine or on the
session's connection through `execution_options`, or whose thread's session is
bound to a connection in AUTOCOMMIT: once the host has run a statement on the
session (or on that connection), SQLAlchemy counts it as in a transaction, but
the server has none open, and every statement of the host's commits at once.
Every library call then works as it does on a session in no transaction: no
SAVEPOINT is sent (the server refuses one outside a transaction block), its
writes are committed when it returns, a log-in's token verifies at once, and the
host's session is left as it was."""

import uuid
from types import SimpleNamespace

import pytest
import sqlalchemy as sa

from tests.authentication.stock import integration
from vexa_core.authentication import init_auth_services
from vexa_core.authentication import service as slots
from vexa_core.exception import UnauthorizedException, UserAlreadyExistsException


def autocommit_engine(url):
    engine = sa.create_engine(url, isolation_level="AUTOCOMMIT")
    return engine, engine


def autocommit_option_engine(url):
    engine = sa.create_engine(url)
    return engine, engine.execution_options(isolation_level="AUTOCOMMIT")


def plain_engine(url):
    engine = sa.create_engine(url)
    return engine, engine


def the_sessions_statement(db, engine):
    """The thread's session as it is, with a statement of the host's run on it."""
    session = db()
    assert session.execute(sa.text("SELECT 1")).scalar() == 1
    assert session.in_transaction() and session.connection().connection.dbapi_connection.autocommit
    return session, lambda: None


def autocommit_connection(db, engine):
    db().connection(execution_options={"isolation_level": "AUTOCOMMIT"})
    return the_sessions_statement(db, engine)


def bound_to_an_autocommit_connection(db, engine):
    """The thread's session bound to a connection in AUTOCOMMIT, on which the host
    ran a statement (as a test suite binds the session to its own connection)."""
    connection = engine.connect().execution_options(isolation_level="AUTOCOMMIT")
    assert connection.execute(sa.text("SELECT 1")).scalar() == 1
    assert connection.in_transaction() and connection.connection.dbapi_connection.autocommit
    db.remove()
    db.configure(bind=connection)
    session = db()
    assert not session.in_transaction()

    def unbind():
        db.remove()
        db.configure(bind=engine)
        connection.close()

    return session, unbind


# How the host puts its session in AUTOCOMMIT: (its engine and the one it hands
# in, how it makes the thread's session and runs a statement of its own).
MODES = {
    "engine": (autocommit_engine, the_sessions_statement),
    "engine's execution_options": (autocommit_option_engine, the_sessions_statement),
    "connection's execution_options": (plain_engine, autocommit_connection),
    "bound to a connection in AUTOCOMMIT": (plain_engine, bound_to_an_autocommit_connection),
}


@pytest.fixture(params=["psycopg", "psycopg2"])
def driver(request):
    return request.param


@pytest.fixture(params=MODES.values(), ids=MODES)
def host(request, auth_settings, encryption, saved_slots, monkeypatch, database_url, forget_token_state, driver):
    """The services started on the host's engine, stock written through them on an
    idle session, then the thread's session in AUTOCOMMIT with a statement of the
    host's run on it."""
    make_engine, prepare = request.param
    settings, cache_settings = auth_settings
    url = sa.make_url(database_url).set(drivername=f"postgresql+{driver}")
    engine, handed_in = make_engine(url)
    monkeypatch.setattr(settings, "database_authentication_url", handed_in)
    try:
        init_auth_services(settings, cache_settings)
        db = slots.create_client_service.client_repository.db
        client = slots.create_client_service.create_client("shop")
        user = slots.create_user_service.create_user(client.api_key, "ada")
        token = slots.authenticate_user_service.authenticate_user(client.api_key, "ada", user.secret)
        account = slots.third_party_integration_service.create_integration(integration(client.id, user.id))
        db.remove()
        session, put_back = prepare(db, db.get_bind())
        yield SimpleNamespace(db=db, session=session, engine=engine, client=client, user=user, token=token,
                              account=account, cache=slots.verify_token_service.cache_service)
        put_back()
        db.remove()
    finally:
        forget_token_state(database_url, slots.create_token_service.cache_service.client)
        engine.dispose()


def committed(database_url, query, **parameters):
    """What a connection of its own reads: what is committed."""
    engine = sa.create_engine(database_url, poolclass=sa.pool.NullPool)
    try:
        with engine.connect() as connection:
            return connection.execute(sa.text(query), parameters).all()
    finally:
        engine.dispose()


def key_of(h):
    return f"token::{h.client.id}::{h.user.id}::{h.token.id}"


def log_in(h, database_url):
    token = slots.authenticate_user_service.authenticate_user(h.client.api_key, "ada", h.user.secret)
    assert committed(database_url, "SELECT is_revoked FROM tokens WHERE id = :id", id=token.id) == [(False,)]
    h.cache.client.delete(f"token::{h.client.id}::{h.user.id}::{token.id}")
    # Cached at the log-in (its row was committed at once), and verified from the row too.
    return slots.verify_token_service.verify_token_and_get_user_id(h.client.api_key, token.token) == h.user.id


def verified_from_the_row(h, database_url):
    h.cache.client.delete(key_of(h))
    return slots.verify_token_service.verify_token_and_get_user_id(h.client.api_key, h.token.token) == h.user.id


def revoked(h, database_url):
    assert slots.revoke_token_service.revoke_token(h.client.api_key, h.token.token) is True
    assert committed(database_url, "SELECT is_revoked FROM tokens WHERE id = :id", id=h.token.id) == [(True,)]
    h.cache.client.delete(key_of(h))
    with pytest.raises(UnauthorizedException, match=r"^Token not found\.$"):
        slots.verify_token_service.verify_token_and_get_user_id(h.client.api_key, h.token.token)
    return True


def user_refused(h, database_url):
    with pytest.raises(UserAlreadyExistsException):
        slots.create_user_service.create_user(h.client.api_key, "ada")
    return committed(database_url, "SELECT count(*) FROM users") == [(1,)]


def client_created(h, database_url):
    client = slots.create_client_service.create_client("another shop")
    return committed(database_url, "SELECT name FROM clients WHERE id = :id", id=client.id) == [("another shop",)]


def user_created(h, database_url):
    user = slots.create_user_service.create_user(h.client.api_key, "bob")
    return committed(database_url, "SELECT identifier FROM users WHERE id = :id", id=user.id) == [("bob",)]


def account_created(h, database_url):
    created = slots.third_party_integration_service.create_integration(
        integration(h.client.id, h.user.id, user_identifier="ada@work.org"))
    return created.selected is False and committed(
        database_url, "SELECT selected FROM third_party_integration_auths WHERE id = :id", id=created.id) == [(False,)]


def account_selected(h, database_url):
    service = slots.third_party_integration_service
    second = service.create_integration(integration(h.client.id, h.user.id, user_identifier="ada@work.org"))
    service.set_selected_integration(h.client.id, h.user.id, "mail", "ada@work.org")
    return committed(database_url, "SELECT id FROM third_party_integration_auths WHERE selected") == [(second.id,)]


def account_deleted(h, database_url):
    slots.third_party_integration_service.delete_integration(h.client.id, h.user.id, "mail", "ada@example.org")
    return committed(database_url, "SELECT count(*) FROM third_party_integration_auths") == [(0,)]


# Each call, given the host and the test's database URL: true when it did what it
# does on a session in no transaction.
CALLS = {
    "get_user": lambda h, _: slots.get_user_service.get_user(h.client.api_key, h.user.id).id == h.user.id,
    "get_user_by_identifier": lambda h, _: slots.get_user_service.get_user_by_identifier(
        h.client.api_key, "ada").id == h.user.id,
    "create_user": user_created,
    "create_user, the identifier taken": user_refused,
    "create_client": client_created,
    "get_client_by_api_key": lambda h, _: slots.client_aware_service.get_client_by_api_key(
        h.client.api_key).id == h.client.id,
    "is_api_key_valid": lambda h, _: slots.verify_client_service.is_api_key_valid(h.client.api_key) is True,
    "log-in": log_in,
    "verify": lambda h, _: slots.verify_token_service.verify_token_and_get_user_id(
        h.client.api_key, h.token.token) == h.user.id,
    "verify, the cached state lost": verified_from_the_row,
    "revoke": revoked,
    "get_integration": lambda h, _: slots.third_party_integration_service.get_integration(
        h.client.id, h.user.id, "mail", "ada@example.org").id == h.account.id,
    "get_integrations": lambda h, _: [i.id for i in slots.third_party_integration_service.get_integrations(
        h.client.id, h.user.id)] == [h.account.id],
    "create_integration": account_created,
    "set_selected_integration": account_selected,
    "delete_integration": account_deleted,
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS)
def test_every_call_works_as_outside_a_transaction(host, database_url, call):
    sent = []
    sa.event.listen(host.engine, "before_cursor_execute",
                    lambda conn, cursor, statement, *rest: sent.append(statement.split(None, 1)[0].upper()))
    assert call(host, database_url) is True
    assert "SAVEPOINT" not in sent
    # The host's session is as it left it: the thread's, and usable.
    assert host.db() is host.session and host.session.execute(sa.text("SELECT 2")).scalar() == 2
    assert host.session.connection().connection.dbapi_connection.autocommit
    assert host.engine.pool.checkedout() == 1  # the host's connection only
