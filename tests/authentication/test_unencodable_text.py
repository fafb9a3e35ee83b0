"""Text that the database cannot encode (a lone surrogate) is bad input: every
repository operation that reports a value the database refuses as a ValueError
reports it the same way (its warning line, its text, the driver's error as the
cause), under psycopg and psycopg2, where it used to be a
DatabaseConnectionException (503) that made a caller's request look like an
outage."""

import logging
import uuid

import pytest

from tests.authentication.stock import contents, integration, repositories, stock, store  # noqa: F401 (a fixture)
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService

LONE = "x\ud800y"  # a lone surrogate: no encoding of the database's takes it


def query(entity):
    return "Invalid data format for %s query: %s", entity, f"Invalid {entity} query parameters."


def written(entity, action, template):
    return "%s constraint or data error: %s", f"{entity} {action}", template.format(entity=entity)


def creation(entity):
    return written(entity, "creation", "{entity} already exists or invalid data.")


def update(entity):
    return written(entity, "update", "{entity} update failed due to constraint or data error.")


DELETION = ("Invalid data format for %s deletion: %s", "integration", "Invalid integration deletion parameters.")
REVOCATION = ("Invalid data format for %s query: %s", "token revocation", "Invalid token revocation parameters.")


def changed(record, **values):
    """The record with these values assigned (assignments are not validated)."""
    for name, value in values.items():
        setattr(record, name, value)
    return record


# (entity, place, the call on the repositories and the stock, (log format, subject, text))
PLACES = [
    ("client", "create_client: name",
     lambda r, s: r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=LONE, secret="s")), creation("Client")),
    ("client", "update_client: name", lambda r, s: r.clients.update_client(s.client.model_copy(update={"name": LONE})),
     update("Client")),
    ("client", "get_client_by_id: id as text", lambda r, s: r.clients.get_client_by_id(LONE), query("client")),
    ("user", "create_user: identifier", lambda r, s: r.users.create_user(s.user.model_copy(
        update={"id": uuid.uuid4(), "identifier": LONE})), creation("User")),
    ("user", "get_user_by_identifier", lambda r, s: r.users.get_user_by_identifier(s.client.id, LONE), query("user")),
    ("user", "get_user: id as text", lambda r, s: r.users.get_user(s.client.id, LONE), query("user")),
    ("token", "get_token: id as text", lambda r, s: r.tokens.get_token(s.client.id, s.user.id, LONE), query("token")),
    ("token", "revoke_token: id as text", lambda r, s: r.tokens.revoke_token(s.client.id, s.user.id, LONE),
     REVOCATION),
    ("token", "update_token: id as text", lambda r, s: r.tokens.update_token(changed(s.token.model_copy(), id=LONE)),
     update("Token")),
    ("integration", "create_integration: connector",
     lambda r, s: r.integrations.create_integration(integration(s.client.id, s.user.id, connector=LONE)), creation("Integration")),
    ("integration", "create_integration: account",
     lambda r, s: r.integrations.create_integration(integration(s.client.id, s.user.id, user_identifier=LONE)), creation("Integration")),
    ("integration", "update_integration: scopes",
     lambda r, s: r.integrations.update_integration(changed(s.integration.model_copy(), auth_scopes=[LONE])),
     update("Integration")),
    ("integration", "delete_integration: connector",
     lambda r, s: r.integrations.delete_integration(s.client.id, s.user.id, LONE, "ada@example.org"), DELETION),
    ("integration", "delete_integration: account",
     lambda r, s: r.integrations.delete_integration(s.client.id, s.user.id, "mail", LONE), DELETION),
    ("integration", "delete_integrations: id as text", lambda r, s: r.integrations.delete_integrations([LONE]),
     DELETION),
    ("integration", "has_integration: connector",
     lambda r, s: r.integrations.has_integration(s.client.id, s.user.id, LONE), query("integration")),
    ("integration", "get_integration: account",
     lambda r, s: r.integrations.get_integration(s.client.id, s.user.id, "mail", LONE), query("integration")),
    ("integration", "get_selected_integration: connector",
     lambda r, s: r.integrations.get_selected_integration(s.client.id, s.user.id, LONE), query("integration")),
    ("integration", "get_latest_created_integration: connector",
     lambda r, s: r.integrations.get_latest_created_integration(s.client.id, s.user.id, LONE), query("integration")),
    ("integration", "get_integrations: connector",
     lambda r, s: r.integrations.get_integrations(s.client.id, s.user.id, LONE), query("integration")),
    ("integration", "get_integrations_by_connector",
     lambda r, s: r.integrations.get_integrations_by_connector(LONE), query("integration")),
]


@pytest.mark.parametrize("entity, place, call, mapping", PLACES, ids=[f"{p[0]}: {p[1]}" for p in PLACES])
def test_a_lone_surrogate_is_bad_input(store, caplog, entity, place, call, mapping):
    log_format, subject, text = mapping
    r, s = repositories(store), stock(store)
    before = contents(store.engine)
    caplog.clear()
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as raised:
        call(r, s)
    error = raised.value
    assert type(error) is ValueError and str(error) == text
    assert type(error.__cause__) is UnicodeEncodeError and error.__suppress_context__
    assert "surrogates not allowed" in str(error.__cause__)
    assert [(record.name, record.levelno, record.msg, record.args) for record in caplog.records] == [
        ("root", logging.WARNING, log_format, (subject, str(error.__cause__)))]
    assert contents(store.engine) == before
    assert store.engine.pool.checkedout() == 0


def test_the_integration_service_refuses_a_lone_surrogate_as_bad_input(store, caplog):
    """A selection change whose step meets the text fails with the step's ValueError
    and leaves nothing behind."""
    r, s = repositories(store), stock(store)
    service = ThirdPartyIntegrationService(r.integrations)
    before = contents(store.engine)
    with caplog.at_level(logging.WARNING), pytest.raises(ValueError) as raised:
        service.create_integration(integration(s.client.id, s.user.id, connector=LONE))
    assert type(raised.value) is ValueError and type(raised.value.__cause__) is UnicodeEncodeError
    assert [record.levelno for record in caplog.records] == [logging.WARNING]
    assert contents(store.engine) == before
    assert store.engine.pool.checkedout() == 0
