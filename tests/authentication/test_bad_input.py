"""Bad input is never reported as an outage. Every public call of the SQL
repositories and of the services over them, given a value of a type it does not
take, raises TypeError before any statement runs; given text too large for the
table's index, the ValueError of its entity. Nothing is written either way, under
psycopg and psycopg2, where such input used to come back as a
DatabaseConnectionException (503), or an AttributeError."""

import random
import uuid
from types import SimpleNamespace

import pytest

from tests.authentication.stock import contents, integration, repositories, stock, store  # noqa: F401 (a fixture)
from vexa_core.authentication import AuthenticationDbSettings
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.client.service import ClientAwareService, CreateClientService
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.authentication.token.repository.models import Token
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.authentication.user.service import CreateUserService, GetUserService
from vexa_core.cache.config import CacheSettings
from vexa_core.exception import DatabaseConnectionException

# Values of the wrong type, by what the place takes.
WRONG = {
    "text": [5, b"mail", {"name": "mail"}, uuid.UUID("12345678-1234-5678-1234-567812345678")],
    "id": [5, b"\x12" * 16, {"id": 5}],
    "flag": [5, "yes"],
    "texts": [5, "read", [5], ["read", b"write"]],
}
# About 3,000 random characters: more than a btree index entry holds, whatever the encoding.
LARGE = "".join(random.Random(31).choices([chr(c) for c in range(0x4E00, 0x9FA0)], k=3000))

CREATED = {entity: f"{entity} already exists or invalid data." for entity in ("Client", "User", "Integration")}
UPDATED = "Client update failed due to constraint or data error."


def changed(record, **values):
    """The record with these values assigned (assignments are not validated)."""
    for name, value in values.items():
        setattr(record, name, value)
    return record


def new_client(**values):
    return changed(ClientBasic(id=uuid.uuid4(), name="new client", secret=uuid.uuid4().hex), **values)


def new_user(e, **values):
    return changed(UserModel(id=uuid.uuid4(), identifier="bob", secret="hash", secret_preview="h", is_active=True,
                             client_id=e.s.client.id), **values)


def new_token(e, **values):
    return changed(Token(id=uuid.uuid4(), user_id=e.s.user.id, client_id=e.s.client.id, is_revoked=False,
                         expires_at=2_000_000_000), **values)


def new_integration(e, **values):
    return changed(integration(e.s.client.id, e.s.user.id, user_identifier="bob@example.org"), **values)


def account(e, **values):
    """client_id, user_id, connector, user_identifier of the stock integration, with these instead."""
    named = {"client_id": e.s.client.id, "user_id": e.s.user.id, "connector": "mail",
             "user_identifier": "ada@example.org", **values}
    return list(named.values())


def owner(e, **values):
    return account(e, **values)[:3]


# (call, the argument or field given the value, what it takes, the call with the value v
# on the environment e, the ValueError's text for LARGE or None where LARGE is no error)
CALLS = [
    # The repositories, called directly.
    ("SqlAlchemyClientRepository.create_client", "client.id", "id",
     lambda e, v: e.r.clients.create_client(new_client(id=v)), None),
    ("SqlAlchemyClientRepository.create_client", "client.name", "text",
     lambda e, v: e.r.clients.create_client(new_client(name=v)), CREATED["Client"]),
    ("SqlAlchemyClientRepository.create_client", "client.secret", "text",
     lambda e, v: e.r.clients.create_client(new_client(secret=v)), CREATED["Client"]),
    ("SqlAlchemyClientRepository.create_client", "client.can_get_integrations", "flag",
     lambda e, v: e.r.clients.create_client(new_client(can_get_integrations=v)), None),
    ("SqlAlchemyClientRepository.get_client_by_id", "client_id", "id",
     lambda e, v: e.r.clients.get_client_by_id(v), None),
    ("SqlAlchemyClientRepository.update_client", "client.id", "id",
     lambda e, v: e.r.clients.update_client(changed(e.s.client.model_copy(), id=v)), None),
    ("SqlAlchemyClientRepository.update_client", "client.name", "text",
     lambda e, v: e.r.clients.update_client(changed(e.s.client.model_copy(), name=v)), UPDATED),
    ("SqlAlchemyClientRepository.update_client", "client.is_active", "flag",
     lambda e, v: e.r.clients.update_client(changed(e.s.client.model_copy(), is_active=v)), None),
    ("SqlAlchemyClientRepository.update_client", "client.can_get_integrations", "flag",
     lambda e, v: e.r.clients.update_client(changed(e.s.client.model_copy(), can_get_integrations=v)), None),
    ("SqlAlchemyUserRepository.get_user", "client_id", "id", lambda e, v: e.r.users.get_user(v, e.s.user.id), None),
    ("SqlAlchemyUserRepository.get_user", "user_id", "id", lambda e, v: e.r.users.get_user(e.s.client.id, v), None),
    ("SqlAlchemyUserRepository.get_user_by_identifier", "client_id", "id",
     lambda e, v: e.r.users.get_user_by_identifier(v, "ada"), None),
    ("SqlAlchemyUserRepository.get_user_by_identifier", "identifier", "text",
     lambda e, v: e.r.users.get_user_by_identifier(e.s.client.id, v), None),
    *[("SqlAlchemyUserRepository.create_user", f"user.{field}", kind,
       lambda e, v, field=field: e.r.users.create_user(new_user(e, **{field: v})), large)
      for field, kind, large in [("id", "id", None), ("identifier", "text", CREATED["User"]),
                                 ("secret", "text", None), ("secret_preview", "text", None),
                                 ("is_active", "flag", None), ("client_id", "id", None)]],
    *[(f"SqlAlchemyTokenRepository.{name}", argument, "id",
       lambda e, v, name=name, i=i: getattr(e.r.tokens, name)(*[v if j == i else x for j, x in enumerate(
           [e.s.client.id, e.s.user.id, e.s.token.id])]), None)
      for name in ("get_token", "revoke_token") for i, argument in enumerate(["client_id", "user_id", "token_id"])],
    *[("SqlAlchemyTokenRepository.create_token", f"token.{field}", "id",
       lambda e, v, field=field: e.r.tokens.create_token(new_token(e, **{field: v})), None)
      for field in ("id", "user_id", "client_id")],
    *[("SqlAlchemyTokenRepository.update_token", f"token.{field}", "id",
       lambda e, v, field=field: e.r.tokens.update_token(changed(e.s.token.model_copy(), **{field: v})), None)
      for field in ("id", "user_id", "client_id")],
    *[(f"SqlAlchemyThirdPartyIntegrationRepository.{name}", argument, kind,
       lambda e, v, name=name, argument=argument, size=size: getattr(e.r.integrations, name)(
           *(account if size == 4 else owner)(e, **{argument: v})), None)
      for name, size in [("has_integration", 3), ("get_integration", 4), ("get_selected_integration", 3),
                         ("get_latest_created_integration", 3), ("get_integrations", 3), ("delete_integration", 4)]
      for argument, kind in [("client_id", "id"), ("user_id", "id"), ("connector", "text"),
                             ("user_identifier", "text")][:size]],
    *[("SqlAlchemyThirdPartyIntegrationRepository.create_integration", f"integration.{field}", kind,
       lambda e, v, field=field: e.r.integrations.create_integration(new_integration(e, **{field: v})), large)
      for field, kind, large in [("client_id", "id", None), ("user_id", "id", None),
                                 ("connector", "text", CREATED["Integration"]),
                                 ("user_identifier", "text", CREATED["Integration"]),
                                 ("auth_string", "text", None), ("selected", "flag", None)]],
    *[(f"SqlAlchemyThirdPartyIntegrationRepository.{name}", "integration.auth_scopes", "texts",
       lambda e, v, name=name: getattr(e.r.integrations, name)(changed(e.s.integration.model_copy(), auth_scopes=v)),
       None) for name in ("create_integration", "update_integration")],
    *[("SqlAlchemyThirdPartyIntegrationRepository.update_integration", f"integration.{field}", kind,
       lambda e, v, field=field: e.r.integrations.update_integration(changed(e.s.integration.model_copy(),
                                                                             **{field: v})), None)
      for field, kind in [("id", "id"), ("auth_string", "text"), ("selected", "flag")]],
    ("SqlAlchemyThirdPartyIntegrationRepository.get_integrations_by_connector", "connector", "text",
     lambda e, v: e.r.integrations.get_integrations_by_connector(v), None),
    ("SqlAlchemyThirdPartyIntegrationRepository.delete_integrations", "integration_ids", "id",
     lambda e, v: e.r.integrations.delete_integrations([e.s.integration.id, v]), None),
    # The services.
    # (The client's record validates what this one is given: only the size is left.)
    ("CreateClientService.create_client", "client_name", None, lambda e, v: e.create_client.create_client(v),
     CREATED["Client"]),
    ("ClientAwareService.get_client_by_id", "client_id", "id", lambda e, v: e.clients.get_client_by_id(v), None),
    ("ClientAwareService.update_client", "name", "text", lambda e, v: e.clients.update_client(e.key, v, None), UPDATED),
    ("ClientAwareService.update_client", "can_get_integrations", "flag",
     lambda e, v: e.clients.update_client(e.key, None, v), None),
    ("CreateUserService.create_user", "identifier", "text", lambda e, v: e.create_user.create_user(e.key, v),
     CREATED["User"]),
    ("GetUserService.get_user", "user_id", "id", lambda e, v: e.users.get_user(e.key, v), None),
    ("GetUserService.get_user_by_client_id", "client_id", "id",
     lambda e, v: e.users.get_user_by_client_id(v, e.s.user.id), None),
    ("GetUserService.get_user_by_client_id", "user_id", "id",
     lambda e, v: e.users.get_user_by_client_id(e.s.client.id, v), None),
    ("GetUserService.get_user_by_identifier", "identifier", "text",
     lambda e, v: e.users.get_user_by_identifier(e.key, v), None),
    ("GetUserService.get_user_complete", "user_id", "id", lambda e, v: e.users.get_user_complete(e.key, v), None),
    *[(f"ThirdPartyIntegrationService.{name}", argument, kind,
       lambda e, v, name=name, argument=argument, size=size: getattr(e.integrations, name)(
           *(account if size == 4 else owner)(e, **{argument: v})), None)
      for name, size in [("has_integration", 3), ("get_integration", 4), ("get_specific_or_default_integration", 4),
                         ("get_integrations", 3), ("delete_integration", 4), ("set_selected_integration", 4)]
      for argument, kind in [("client_id", "id"), ("user_id", "id"), ("connector", "text"),
                             ("user_identifier", "text")][:size]],
    *[("ThirdPartyIntegrationService.create_integration", f"integration.{field}", kind,
       lambda e, v, field=field: e.integrations.create_integration(new_integration(e, **{field: v})), large)
      for field, kind, large in [("client_id", "id", None), ("user_id", "id", None),
                                 ("connector", "text", CREATED["Integration"]),
                                 ("user_identifier", "text", CREATED["Integration"]),
                                 ("auth_string", "text", None)]],
    *[("ThirdPartyIntegrationService.update_integration_auth", f"integration.{field}", kind,
       lambda e, v, field=field: e.integrations.update_integration_auth(
           changed(e.s.integration.model_copy(), **{field: v}), "new secret", ["read"]), None)
      for field, kind in [("client_id", "id"), ("user_id", "id"), ("connector", "text"), ("user_identifier", "text")]],
    ("ThirdPartyIntegrationService.update_integration_auth", "auth_string", "text",
     lambda e, v: e.integrations.update_integration_auth(e.s.integration, v, ["read"]), None),
    ("ThirdPartyIntegrationService.update_integration_auth", "auth_scopes", "texts",
     lambda e, v: e.integrations.update_integration_auth(e.s.integration, "new secret", v), None),
    ("ThirdPartyIntegrationService.get_integrations_by_connector", "connector", "text",
     lambda e, v: e.integrations.get_integrations_by_connector(v), None),
    ("ThirdPartyIntegrationService.delete_integrations", "integration_ids", "id",
     lambda e, v: e.integrations.delete_integrations([e.s.integration.id, v]), None),
]

TYPE_CASES = [(call, argument, kind, make) for call, argument, kind, make, _ in CALLS if kind]
LARGE_CASES = [(call, argument, make, text) for call, argument, _, make, text in CALLS if text]


@pytest.fixture
def env(store, monkeypatch, database_url):
    """The repositories and the services on the store, its stock, and the stock client's API key."""
    monkeypatch.setattr(AuthenticationDbSettings, "_instance", None)
    monkeypatch.setattr(CacheSettings, "_instance", None)
    AuthenticationDbSettings(database_authentication_url=database_url, auth_secret_key="bad input tests' key")
    r, s = repositories(store), stock(store)
    clients = ClientAwareService(r.clients)
    integrations = ThirdPartyIntegrationService(r.integrations)
    return SimpleNamespace(r=r, s=s, key=ClientHelper().build_api_key(s.client), clients=clients,
                           create_client=CreateClientService(r.clients), integrations=integrations,
                           create_user=CreateUserService(r.users, clients),
                           users=GetUserService(r.users, clients, integrations))


def refused(env, store, call, value):
    """What `call` raised on `value`, after checking that nothing was written."""
    before = contents(store.engine)
    with pytest.raises(Exception) as raised:
        call(env, value)
    assert contents(store.engine) == before
    assert store.engine.pool.checkedout() == 0
    return raised.value


@pytest.mark.parametrize("name, argument, kind, call", TYPE_CASES, ids=[f"{c[0]}: {c[1]}" for c in TYPE_CASES])
def test_a_value_of_a_wrong_type_is_a_type_error(env, store, name, argument, kind, call):
    parameter, _, field = argument.partition(".")
    for value in WRONG[kind]:
        error = refused(env, store, call, value)
        assert type(error) is TypeError, f"{value!r}: {type(error).__name__}: {error}"
        text = str(error)
        assert text.startswith(f"{name}() argument '{parameter}'"), text
        assert " must be " in text and (not field or f" field '{field}' " in text), text
        if isinstance(value, list):  # the item refused
            value = next(item for item in value if not isinstance(item, str))
        assert text.endswith(f", not {type(value).__name__}"), text


@pytest.mark.parametrize("name, argument, call, message", LARGE_CASES, ids=[f"{c[0]}: {c[1]}" for c in LARGE_CASES])
def test_text_too_large_for_the_index_is_a_value_error(env, store, name, argument, call, message):
    error = refused(env, store, call, LARGE)
    assert type(error) is ValueError and str(error) == message, f"{type(error).__name__}: {error}"
    assert not isinstance(error, DatabaseConnectionException)
    driver_error = error.__cause__.orig  # the server's program limit is the cause
    assert (getattr(driver_error, "sqlstate", None) or driver_error.pgcode) == "54000"
