"""The integration service on the SQL repository: encrypted storage, one record per
account, and at most one selected account per client, user and connector."""

import base64
import hashlib
import inspect
import logging
import os
import threading
import uuid

import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
from vexa_core.exception.base import DatabaseConnectionException, NotFoundException, UserAlreadyExistsException


@pytest.fixture
def service(repository):
    return ThirdPartyIntegrationService(repository)


def open_stored(stored):
    """The plaintext of a stored credential, with a key derived here from the environment."""
    key = hashlib.pbkdf2_hmac("sha256", base64.b32decode(os.environ["VEXA_AUTH_ENCRYPTION_PASSWORD"]),
                              base64.b32decode(os.environ["VEXA_AUTH_ENCRYPTION_SALT"]), 100000, 32)
    blob = base64.urlsafe_b64decode(stored)
    return AESGCM(key).decrypt(blob[:12], blob[12:], None).decode()


def selected(rows, owner, connector="mail"):
    return [r["user_identifier"] for r in rows.all()
            if (r["client_id"], r["user_id"], r["connector"]) == (owner.client_id, owner.user_id, connector)
            and r["selected"]]


def at_most_one_selected(rows):
    groups = {}
    for r in rows.all():
        key = (r["client_id"], r["user_id"], r["connector"])
        groups[key] = groups.get(key, 0) + bool(r["selected"])
    return all(count <= 1 for count in groups.values())


# ---------------------------------------------------------------- the class as a host sees it

def test_the_class_and_its_package():
    import vexa_core.authentication.plugin.service as package
    from vexa_core.authentication.plugin.service import third_party_integration_service as module

    assert ThirdPartyIntegrationService.__bases__ == (object,)
    assert ThirdPartyIntegrationService.__module__ == module.__name__
    assert ThirdPartyIntegrationService.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE == "Integration not found"
    signatures = {name: str(inspect.signature(getattr(ThirdPartyIntegrationService, name))) for name in (
        "__init__", "get_specific_or_default_integration", "get_integrations", "update_integration_auth",
        "delete_integrations")}
    record = "vexa_core.authentication.plugin.repository.models.ThirdPartyIntegrationAuth"
    assert signatures == {
        "__init__": "(self, third_party_integration_repository: "
                    "vexa_core.authentication.plugin.repository.base_repository.BaseRepository) -> None",
        "get_specific_or_default_integration": "(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: str, "
                                               f"user_identifier: Optional[str] = None) -> {record} | None",
        "get_integrations": f"(self, client_id: uuid.UUID, user_id: uuid.UUID, connector: Optional[str] = None) "
                            f"-> list[{record}]",
        "update_integration_auth": f"(self, integration: {record}, auth_string: str, auth_scopes: list[str]) -> {record}",
        "delete_integrations": "(self, integration_ids: list[uuid.UUID]) -> None",
    }


def test_the_attributes_and_the_shared_encryption_manager(repository):
    from vexa_core.authentication.security import EncryptionManager

    service = ThirdPartyIntegrationService(repository)
    assert list(vars(service)) == ["third_party_integration_repository", "encryption_manager"]
    assert service.third_party_integration_repository is repository
    assert service.encryption_manager is EncryptionManager() is ThirdPartyIntegrationService(repository).encryption_manager


def test_importing_builds_no_encryption_manager_and_a_missing_key_builds_no_service(run_python):
    run_python("""
        import os
        os.environ.pop("VEXA_AUTH_ENCRYPTION_PASSWORD", None)
        from vexa_core.authentication.plugin.service import ThirdPartyIntegrationService
        from vexa_core.authentication.security import EncryptionManager
        assert EncryptionManager._instance is None
        try:
            ThirdPartyIntegrationService(object())
        except ValueError as error:
            assert str(error) == "VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required"
        else:
            raise AssertionError("built")
    """)


# ---------------------------------------------------------------- selection

def test_the_selection_rules_step_by_step(service, owners, rows):
    a, b = owners[0], owners[1]
    ids = {}

    def create(account, passed_selected, owner=a, connector="mail"):
        def step():
            record = owner.record(connector=connector, account=account, auth=f"secret-{account}",
                                  selected=passed_selected)
            ids[account] = service.create_integration(record).id
        return step

    def select(account):
        return lambda: service.set_selected_integration(a.client_id, a.user_id, "mail", account)

    def delete(account):
        return lambda: service.delete_integration(a.client_id, a.user_id, "mail", account)

    def update(account):
        return lambda: service.update_integration_auth(a.record(account=account), "rotated", ["read"])

    # (what happens, the step, a's selected mail account afterwards, a's mail accounts afterwards)
    steps = [
        ("first account, passed unselected", create("one", False), ["one"], {"one"}),
        ("second account, passed selected", create("two", True), ["one"], {"one", "two"}),
        ("third account", create("three", True), ["one"], {"one", "two", "three"}),
        ("select the second", select("two"), ["two"], {"one", "two", "three"}),
        ("select it again", select("two"), ["two"], {"one", "two", "three"}),
        ("update an unselected one", update("three"), ["two"], {"one", "two", "three"}),
        ("update the selected one", update("two"), ["two"], {"one", "two", "three"}),
        ("delete an unselected one", delete("one"), ["two"], {"two", "three"}),
        ("a newer account", create("four", False), ["two"], {"two", "three", "four"}),
        ("delete the selected one", delete("two"), ["four"], {"three", "four"}),
        ("delete the selected one by id", lambda: service.delete_integrations([ids["four"]]), [], {"three"}),
        ("an account while none is selected", create("five", False), ["five"], {"three", "five"}),
        ("delete the selected one", delete("five"), ["three"], {"three"}),
        ("delete the last one", delete("three"), [], set()),
        ("a first account again", create("six", False), ["six"], {"six"}),
    ]
    # Neighbours whose selection no step may touch: another user's, another connector's.
    create("other", False, owner=b)()
    create("cal", False, connector="calendar")()
    for what, step, expected_selected, expected_accounts in steps:
        step()
        assert selected(rows, a) == expected_selected, what
        assert {r["user_identifier"] for r in rows.all()
                if (r["user_id"], r["connector"]) == (a.user_id, "mail")} == expected_accounts, what
        assert at_most_one_selected(rows), what
        assert selected(rows, b) == ["other"] and selected(rows, a, "calendar") == ["cal"], what


def test_creation_overrides_the_passed_selection(service, owner):
    first = owner.record(account="first", selected=False)
    second = owner.record(account="second", selected=True)
    assert service.create_integration(first).selected is True
    assert service.create_integration(second).selected is False
    assert (first.selected, second.selected) == (True, False)


def test_a_selection_lost_to_a_concurrent_delete(data_store, owner, rows):
    """The account to select vanishes between its lookup and its write: deleted by
    id on another connection, which takes no selection lock. The selection change
    fails and leaves the selection it found (it used to leave none selected)."""

    class Racing(SqlAlchemyThirdPartyIntegrationRepository):
        vanishing = None

        def get_selected_integration(self, client_id, user_id, connector):
            current = super().get_selected_integration(client_id, user_id, connector)
            if self.vanishing:
                deleting = threading.Thread(target=super().delete_integrations, args=([self.vanishing],))
                deleting.start()
                deleting.join()
            return current

    repository = Racing(data_store)
    service = ThirdPartyIntegrationService(repository)
    service.create_integration(owner.record(account="current"))
    repository.vanishing = service.create_integration(owner.record(account="target")).id
    with pytest.raises(NotFoundException) as raised:
        service.set_selected_integration(owner.client_id, owner.user_id, "mail", "target")
    assert (str(raised.value), raised.value.status_code) == ("Integration not found", 404)
    assert selected(rows, owner) == ["current"] and [r["user_identifier"] for r in rows.all()] == ["current"]


# ---------------------------------------------------------------- encryption

def test_what_is_stored_and_what_comes_back(service, owners, rows):
    a, other = owners[0], owners[3]
    given = a.record(account="acc", auth="plain credential")
    created = service.create_integration(given)
    [row] = rows.all()
    assert row["auth_string"] != "plain credential" and open_stored(row["auth_string"]) == "plain credential"
    assert row["is_encrypted"] is False
    assert created.auth_string == "plain credential"
    assert given.auth_string == row["auth_string"]  # the caller's record keeps the ciphertext
    service.create_integration(other.record(account="acc", auth="plain credential"))
    first, second = (r["auth_string"] for r in rows.all())
    assert first != second and open_stored(first) == open_stored(second)

    keys = (a.client_id, a.user_id, "mail")
    # operation -> the auth_string it hands back
    assert service.get_integration(*keys, "acc").auth_string == "plain credential"
    assert service.get_specific_or_default_integration(*keys).auth_string == "plain credential"
    assert service.get_specific_or_default_integration(*keys, "acc").auth_string == "plain credential"
    assert [r.auth_string for r in service.get_integrations(*keys[:2])] == [row["auth_string"]]
    assert sorted(r.auth_string for r in service.get_integrations_by_connector("mail")) == ["plain credential"] * 2
    assert service.get_integration(*keys, "absent") is None


def test_empty_credentials_stay_empty(service, owner, rows):
    created = service.create_integration(owner.record(auth=""))
    assert created.auth_string == "" and rows.all()[0]["auth_string"] == ""
    assert service.get_integration(owner.client_id, owner.user_id, "mail", created.user_identifier).auth_string == ""


def test_an_update_replaces_credential_and_scopes_only(service, owner, rows):
    created = service.create_integration(owner.record(account="acc", auth="old", scopes=["read"]))
    service.create_integration(owner.record(account="other"))
    caller = owner.record(account="acc", auth="ignored", scopes=["ignored"], id=uuid.uuid4(), selected=False)
    before = caller.model_dump()
    updated = service.update_integration_auth(caller, "new", ["read", "send"])
    assert (updated.id, updated.auth_string, updated.auth_scopes, updated.selected) == (
        created.id, "new", ["read", "send"], True)
    row = next(r for r in rows.all() if r["id"] == created.id)
    assert open_stored(row["auth_string"]) == "new" and row["auth_scopes"] == ["read", "send"] and row["selected"]
    assert caller.model_dump() == before


def test_write_backs_keep_the_stored_ciphertext(service, owner, rows):
    for account in ("one", "two", "three"):
        service.create_integration(owner.record(account=account, auth=f"secret-{account}"))
    service.get_integration(owner.client_id, owner.user_id, "mail", "two")  # decrypts a record it does not store
    service.set_selected_integration(owner.client_id, owner.user_id, "mail", "two")
    service.delete_integration(owner.client_id, owner.user_id, "mail", "two")  # reselects "three"
    service.update_integration_auth(owner.record(account="one"), "rotated", ["read"])
    assert {r["user_identifier"]: open_stored(r["auth_string"]) for r in rows.all()} == {
        "one": "rotated", "three": "secret-three"}
    assert selected(rows, owner) == ["three"]


def test_the_default_account(service, owner, rows):
    keys = (owner.client_id, owner.user_id, "mail")
    assert service.get_specific_or_default_integration(*keys) is None
    service.create_integration(owner.record(account="acc"))
    rows.add(owner, "mail", "", auth="")
    assert service.get_specific_or_default_integration(*keys).user_identifier == "acc"
    assert service.get_specific_or_default_integration(*keys, "").user_identifier == ""
    service.delete_integrations([r["id"] for r in rows.all() if r["user_identifier"] == "acc"])
    assert len(rows.all()) == 1 and service.get_specific_or_default_integration(*keys) is None


def test_an_undecryptable_record_fails_the_listing(service, owners, rows, caplog):
    service.create_integration(owners[0].record(account="good"))
    rows.add(owners[1], "mail", "bad", auth=base64.urlsafe_b64encode(os.urandom(40)).decode())
    with caplog.at_level(logging.ERROR):
        with pytest.raises(InvalidTag):
            service.get_integrations_by_connector("mail")
    assert [r.getMessage() for r in caplog.records] == ["Failed to decrypt auth data: "]


# ---------------------------------------------------------------- refusals

def test_a_duplicate_account(service, owner, rows):
    service.create_integration(owner.record(account="acc"))
    duplicate = owner.record(account="acc", auth="other", selected=True)
    before = duplicate.model_dump()
    with pytest.raises(UserAlreadyExistsException) as raised:
        service.create_integration(duplicate)
    assert (str(raised.value), raised.value.status_code) == ("User already exists.", 409)
    assert duplicate.model_dump() == before
    assert len(rows.all()) == 1


MISSING = [
    ("update_integration_auth", lambda s, o: s.update_integration_auth(o.record(account="absent"), "x", [])),
    ("delete_integration", lambda s, o: s.delete_integration(o.client_id, o.user_id, "mail", "absent")),
    ("set_selected_integration", lambda s, o: s.set_selected_integration(o.client_id, o.user_id, "mail", "absent")),
]


@pytest.mark.parametrize("name, call", MISSING, ids=[m[0] for m in MISSING])
def test_a_missing_account(service, owner, rows, name, call):
    service.create_integration(owner.record(account="acc", connector="mail"))
    rows.add(owner, "calendar", "absent")
    before = rows.all()
    with pytest.raises(NotFoundException) as raised:
        call(service, owner)
    assert (str(raised.value), raised.value.status_code) == ("Integration not found", 404)
    assert rows.all() == before

    class Renamed(ThirdPartyIntegrationService):
        DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE = "No such account"

    with pytest.raises(NotFoundException, match="^No such account$"):
        call(Renamed(service.third_party_integration_repository), owner)


NEED_A_CONNECTOR = [
    ("get_integration", lambda s, o, c: s.get_integration(o.client_id, o.user_id, c, "acc")),
    ("get_specific_or_default_integration", lambda s, o, c: s.get_specific_or_default_integration(o.client_id, o.user_id, c)),
    ("create_integration", lambda s, o, c: s.create_integration(o.record(connector=c, account="new"))),
    ("update_integration_auth", lambda s, o, c: s.update_integration_auth(o.record(connector=c, account="acc"), "x", [])),
    ("delete_integration", lambda s, o, c: s.delete_integration(o.client_id, o.user_id, c, "acc")),
    ("set_selected_integration", lambda s, o, c: s.set_selected_integration(o.client_id, o.user_id, c, "acc")),
]


# A record's connector is always text; the other operations take None as well.
CONNECTOR_CASES = [(name, call, connector) for name, call in NEED_A_CONNECTOR
                   for connector in (["", None] if "integration_auth" not in name and "create" not in name else [""])]


@pytest.mark.parametrize("name, call, connector", CONNECTOR_CASES, ids=[f"{c[0]}-{c[2]!r}" for c in CONNECTOR_CASES])
def test_an_operation_on_one_account_needs_a_connector(service, owner, rows, name, call, connector):
    service.create_integration(owner.record(account="acc", connector="mail"))
    service.create_integration(owner.record(account="acc", connector="calendar"))
    before = rows.all()
    with pytest.raises(ValueError, match="^A connector name is required.$"):
        call(service, owner, connector)
    assert rows.all() == before


def test_listings_keep_spanning_connectors(service, owner, rows):
    service.create_integration(owner.record(account="m", connector="mail"))
    service.create_integration(owner.record(account="c", connector="calendar"))
    rows.add(owner, "", "e", auth="")
    assert service.has_integration(owner.client_id, owner.user_id, "") is True
    assert service.has_integration(owner.client_id, owner.user_id, None) is True
    assert sorted(r.user_identifier for r in service.get_integrations(owner.client_id, owner.user_id)) == ["c", "e", "m"]
    assert sorted(r.user_identifier for r in service.get_integrations(owner.client_id, owner.user_id, "")) == ["c", "e", "m"]
    assert [r.user_identifier for r in service.get_integrations_by_connector("")] == ["e"]


def test_repository_errors_pass_unchanged(owner):
    failure = DatabaseConnectionException("Database connection error: down")

    class Down:
        def __getattr__(self, name):
            def fail(*args):
                raise failure
            return fail

    service = ThirdPartyIntegrationService(Down())
    keys = (owner.client_id, owner.user_id, "mail")
    calls = [lambda: service.has_integration(*keys), lambda: service.get_integration(*keys, "a"),
             lambda: service.get_specific_or_default_integration(*keys), lambda: service.get_integrations(*keys),
             lambda: service.create_integration(owner.record()),
             lambda: service.update_integration_auth(owner.record(), "x", []),
             lambda: service.delete_integration(*keys, "a"), lambda: service.set_selected_integration(*keys, "a"),
             lambda: service.get_integrations_by_connector("mail"), lambda: service.delete_integrations([uuid.uuid4()])]
    for call in calls:
        with pytest.raises(DatabaseConnectionException) as raised:
            call()
        assert raised.value is failure
