"""Verifying client API keys."""

import uuid

import pytest

from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.client.service.verify_client_service import VerifyClientService
from vexa_core.exception import InvalidClientException

HELPER = ClientHelper()


@pytest.fixture
def client(create):
    return create("verified")


def variant(client, secret=None, name=None, prefix=None):
    parsed = HELPER.to_client(client.api_key)
    key = HELPER.build_api_key(ClientBasic(id=parsed.id, name=parsed.name if name is None else name,
                                           secret=parsed.secret if secret is None else secret))
    return key if prefix is None else prefix + key[10:]


def test_construction(repository):
    service = VerifyClientService(repository)
    assert service.client_repository is repository and type(service.client_helper) is ClientHelper


@pytest.mark.parametrize("change", [
    lambda c: c.api_key,
    lambda c: variant(c, name="another name"),
    lambda c: variant(c, prefix="!!!!!!!!!!"),
    lambda c: c.api_key + ".extra.parts",
])
def test_valid_keys(verify, client, change):
    assert verify.is_api_key_valid(change(client)) is True
    assert verify.verify_api_key(change(client)) is None


@pytest.mark.parametrize("change", [
    lambda c: c.api_key[:-1] + ("A" if c.api_key[-1] != "A" else "B"),   # last character changed
    lambda c: c.api_key + "x",                                            # secret extended
    lambda c: c.api_key[:-1],                                             # secret shortened
    lambda c: variant(c, secret=""),
    lambda c: variant(c, secret="\ud800" + c.api_key[-42:]),              # not UTF-8: refused, not raised
    lambda c: HELPER.build_api_key(ClientBasic(id=uuid.uuid4(), name="n", secret=c.api_key.split(".")[2])),
])
def test_refused_keys(verify, client, change):
    assert verify.is_api_key_valid(change(client)) is False
    with pytest.raises(InvalidClientException) as error:
        verify.verify_api_key(change(client))
    assert str(error.value) == "Invalid API Key." and error.value.status_code == 404


def test_an_inactive_client(verify, client, deactivate):
    deactivate(client.id)
    assert verify.is_api_key_valid(client.api_key) is False


@pytest.mark.parametrize("api_key, message", [("short", "Invalid API Key."),
                                              ("0123456789..", "badly formed hexadecimal UUID string")])
def test_malformed_keys_raise_the_parser_error(verify, api_key, message):
    for check in (verify.is_api_key_valid, verify.verify_api_key):
        with pytest.raises(InvalidClientException, match=f"^{message}$"):
            check(api_key)


def test_the_comparison_is_the_same_as_the_python_one(verify, client):
    from reference import client_reference as python

    reference = python.VerifyClientService(verify.client_repository)
    keys = [client.api_key, client.api_key + "x", client.api_key[:-1], variant(client, secret="\udcff"),
            variant(client, secret="é" * 43)]
    assert [verify.is_api_key_valid(k) for k in keys] == [reference.is_api_key_valid(k) for k in keys]


def test_the_check_reads_only_the_secret_of_the_librarys_own_repository(data_store, verify, client):
    """On the library's own repository, the check selects the secret alone (no whole
    row, no record); a repository whose `get_client_by_id` is another's (a subclass,
    an instance's own) is asked for the record, as before."""
    import sqlalchemy as sa

    from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository

    selected = []
    sa.event.listen(data_store.engine, "before_cursor_execute",
                    lambda conn, cursor, statement, *_: selected.append(statement.split("FROM")[0].split()))
    assert verify.is_api_key_valid(client.api_key) is True
    assert selected == [["SELECT", "clients.secret"]]

    asked = []

    class Counting(SqlAlchemyClientRepository):
        def get_client_by_id(self, client_id):
            asked.append(client_id)
            return super().get_client_by_id(client_id)

    shadowed = SqlAlchemyClientRepository(data_store)
    shadowed.get_client_by_id = lambda client_id: asked.append(client_id) or None
    for repository, expected in [(Counting(data_store), True), (shadowed, False)]:
        asked.clear()
        assert VerifyClientService(repository).is_api_key_valid(client.api_key) is expected
        assert asked == [HELPER.to_client(client.api_key).id]


def test_a_repository_module_executed_again_keeps_the_own_reads(run_python, database_url, data_store, client):
    """A reload executes the repository module again and makes a new class: the
    repositories of either class still have the check read the secret alone."""
    out = run_python(
        f"""
        import importlib
        import sqlalchemy as sa
        from vexa_core.authentication.database import SQLAlchemySQLDataStore
        from vexa_core.authentication.client.service.verify_client_service import VerifyClientService
        import vexa_core.authentication.client.repository.sqlalchemy.repository as module

        before = module.SqlAlchemyClientRepository
        assert importlib.reload(module) is module and module.SqlAlchemyClientRepository is not before
        store = SQLAlchemySQLDataStore({database_url!r})
        selected = []
        sa.event.listen(store.engine, "before_cursor_execute",
                        lambda conn, cursor, statement, *_: selected.append(statement.split("FROM")[0].split()))
        for cls in (module.SqlAlchemyClientRepository, before):
            selected.clear()
            print(VerifyClientService(cls(store)).is_api_key_valid({client.api_key!r}), selected)
        """
    ).stdout.splitlines()
    assert out == ["True [['SELECT', 'clients.secret']]"] * 2
