"""The SQL integration-credential repository on a database at schema version 7."""

import datetime
import logging
import types
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy import orm

from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.exception.base import DatabaseConnectionException

T0 = datetime.datetime(2026, 1, 1, 12, 0, 0)
FIELDS = ["id", "client_id", "user_id", "connector", "user_identifier", "selected", "auth_string", "auth_scopes"]


def at(minutes):
    return T0 + datetime.timedelta(minutes=minutes)


@pytest.fixture
def stocked(owners, rows):
    """Rows of three users; returns the owners and the row ids by account name."""
    a, b, _, other = owners
    ids = {
        "a1": rows.add(a, "mail", "a1", auth="ct-a1", selected=True, created_at=at(1)),
        "a2": rows.add(a, "mail", "a2", auth="ct-a2", created_at=at(3)),
        "c1": rows.add(a, "calendar", "c1", auth="ct-c1", selected=True, created_at=at(2)),
        "e1": rows.add(a, "", "e1", auth="ct-e1", created_at=at(0)),
        "b1": rows.add(b, "mail", "b1", auth="ct-b1", created_at=at(4)),
        "o1": rows.add(other, "mail", "o1", auth="ct-o1", selected=True, created_at=at(5)),
    }
    return a, b, other, ids


def accounts(result):
    if result is None:
        return None
    if isinstance(result, list):
        return sorted(record.user_identifier for record in result)
    return result.user_identifier


# (operation, arguments with A for the first user and B for the second, expected)
READS = [
    ("has_integration", ("A", "mail"), True),
    ("has_integration", ("A", "chat"), False),
    ("has_integration", ("A", None), True),
    ("has_integration", ("A", ""), True),
    ("has_integration", ("NOBODY", None), False),
    ("get_integration", ("A", "mail", "a2"), "a2"),
    ("get_integration", ("A", "calendar", "a1"), None),
    ("get_integration", ("A", None, "c1"), "c1"),
    ("get_integration", ("A", "", "c1"), "c1"),
    ("get_integration", ("B", "mail", "a1"), None),
    ("get_selected_integration", ("A", "mail"), "a1"),
    ("get_selected_integration", ("A", "calendar"), "c1"),
    ("get_selected_integration", ("B", "mail"), None),
    ("get_latest_created_integration", ("A", "mail"), "a2"),
    ("get_latest_created_integration", ("A", None), "a2"),
    ("get_latest_created_integration", ("A", "calendar"), "c1"),
    ("get_latest_created_integration", ("A", "chat"), None),
    ("get_integrations", ("A", "mail"), ["a1", "a2"]),
    ("get_integrations", ("A",), ["a1", "a2", "c1", "e1"]),
    ("get_integrations", ("A", ""), ["a1", "a2", "c1", "e1"]),
    ("get_integrations", ("A", "chat"), []),
    ("get_integrations_by_connector", ("mail",), ["a1", "a2", "b1", "o1"]),
    ("get_integrations_by_connector", ("",), ["e1"]),
    ("get_integrations_by_connector", ("chat",), []),
]


@pytest.mark.parametrize("name, arguments, expected", READS, ids=[f"{r[0]}{r[1]}" for r in READS])
def test_reads(repository, stocked, checked_out, name, arguments, expected):
    a, b, _, _ = stocked
    who = {"A": a, "B": b, "NOBODY": types.SimpleNamespace(client_id=uuid.uuid4(), user_id=uuid.uuid4())}
    if name != "get_integrations_by_connector":
        owner = who[arguments[0]]
        arguments = (owner.client_id, owner.user_id, *arguments[1:])
    result = getattr(repository, name)(*arguments)
    if name == "has_integration":
        assert result is expected
    else:
        assert accounts(result) == expected
    assert checked_out() == 0


def test_records_are_the_rows_as_stored(repository, stocked, rows):
    a, _, _, ids = stocked
    record = repository.get_integration(a.client_id, a.user_id, "mail", "a1")
    assert type(record) is ThirdPartyIntegrationAuth
    assert list(record.model_dump()) == FIELDS
    stored = rows.get(ids["a1"])
    assert record.model_dump() == {field: stored[field] for field in FIELDS}
    assert not hasattr(record, "created_at")
    listed = repository.get_integrations(a.client_id, a.user_id, "mail")
    assert type(listed) is list and {r.auth_string for r in listed} == {"ct-a1", "ct-a2"}


def test_construction_keeps_the_session_registry_only(data_store, checked_out):
    repository = SqlAlchemyThirdPartyIntegrationRepository(data_store)
    assert repository.db is data_store.db
    assert vars(repository) == {"db": data_store.db}
    assert checked_out() == 0


def test_the_base_query_is_built_not_run(repository, stocked):
    a, _, _, _ = stocked
    with repository.db() as session:
        spanning = repository._get_integration_base_query(session, a.client_id, a.user_id)
        narrowed = repository._get_integration_base_query(session, a.client_id, a.user_id, "mail")
        assert isinstance(spanning, orm.Query)
        assert sorted(r.user_identifier for r in spanning) == ["a1", "a2", "c1", "e1"]
        assert sorted(r.user_identifier for r in narrowed) == ["a1", "a2"]


# ---------------------------------------------------------------- writes

def test_create_takes_a_new_id_and_the_table_defaults(repository, owner, rows, checked_out):
    given = owner.record(account="new", auth="ciphertext", scopes=["read", "send"], id=uuid.uuid4(), selected=False)
    created = repository.create_integration(given)
    assert created.id != given.id and isinstance(created.id, uuid.UUID)
    assert {f: getattr(created, f) for f in FIELDS if f != "id"} == {f: getattr(given, f) for f in FIELDS if f != "id"}
    stored = rows.get(created.id)
    assert stored["selected"] is False and stored["is_encrypted"] is False
    assert stored["auth_string"] == "ciphertext" and stored["created_at"] is not None
    assert not hasattr(created, "created_at")
    assert checked_out() == 0


def test_a_duplicate_account_is_refused(repository, owner, rows, caplog, checked_out):
    repository.create_integration(owner.record(account="dup"))
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError) as raised:
            repository.create_integration(owner.record(account="dup", auth="other"))
    assert str(raised.value) == "Integration already exists or invalid data."
    assert isinstance(raised.value.__cause__, sa.exc.IntegrityError)
    [record] = caplog.records
    assert (record.name, record.levelno, record.msg) == ("root", logging.WARNING, "%s constraint or data error: %s")
    assert record.args[0] == "Integration creation"
    assert "uix_client_user_connector_user_identifier" in record.getMessage()
    assert "DETAIL" not in record.getMessage()
    assert [r["auth_string"] for r in rows.all()] == ["secret"]
    assert checked_out() == 0


def test_update_writes_the_credential_scopes_and_selection_only(repository, owners, rows, caplog):
    a, b = owners[0], owners[1]
    created = repository.create_integration(a.record(account="acc", auth="old", scopes=["read"], selected=False))
    changed = b.record(connector="other", account="moved", auth="new", scopes=["write"], selected=True, id=created.id)
    updated = repository.update_integration(changed)
    assert (updated.client_id, updated.user_id, updated.connector, updated.user_identifier) == (
        a.client_id, a.user_id, "mail", "acc")
    assert (updated.auth_string, updated.auth_scopes, updated.selected) == ("new", ["write"], True)
    stored = rows.get(created.id)
    assert (stored["user_id"], stored["connector"], stored["auth_string"], stored["selected"]) == (
        a.user_id, "mail", "new", True)
    with caplog.at_level(logging.DEBUG, logger="root"):
        assert repository.update_integration(a.record(id=uuid.uuid4())) is None
        assert repository.update_integration(a.record()) is None
    assert caplog.records == []
    assert rows.get(created.id)["auth_string"] == "new"


def test_delete_matches_all_four_keys(repository, owner, rows, caplog):
    for connector, account in [("mail", "x"), ("mail", "y"), ("", "x"), ("calendar", "x")]:
        rows.add(owner, connector, account)
    with caplog.at_level(logging.DEBUG, logger="root"):
        assert repository.delete_integration(owner.client_id, owner.user_id, "mail", "absent") is None
        assert repository.delete_integration(owner.client_id, owner.user_id, "", "x") is None
    assert caplog.records == []
    assert sorted((r["connector"], r["user_identifier"]) for r in rows.all()) == [
        ("calendar", "x"), ("mail", "x"), ("mail", "y")]
    repository.delete_integration(owner.client_id, owner.user_id, "mail", "x")
    assert sorted((r["connector"], r["user_identifier"]) for r in rows.all()) == [("calendar", "x"), ("mail", "y")]


def test_delete_many_by_id(repository, owner, rows, checked_out):
    ids = [rows.add(owner, "mail", f"acc-{i}") for i in range(3)]
    assert repository.delete_integrations([ids[0], uuid.uuid4(), ids[2]]) is None
    assert [r["id"] for r in rows.all()] == [ids[1]]
    assert checked_out() == 0


class Registry:
    """A session registry that counts its calls and refuses to hand out sessions."""

    def __init__(self):
        self.calls = 0

    def __call__(self):
        self.calls += 1
        raise ConnectionRefusedError("no session here")


@pytest.mark.parametrize("ids", [[], None])
def test_deleting_nothing_opens_no_session(ids):
    repository = SqlAlchemyThirdPartyIntegrationRepository(types.SimpleNamespace(db=Registry()))
    assert repository.delete_integrations(ids) is None
    assert repository.db.calls == 0
    with pytest.raises(ConnectionRefusedError):  # obtaining the session is outside the mapping
        repository.delete_integrations([uuid.uuid4()])
    assert repository.db.calls == 1


# ---------------------------------------------------------------- errors

NOT_A_UUID = "not-a-uuid"
QUERY = ("Invalid data format for %s query: %s", "integration", "Invalid integration query parameters.")
DELETION = ("Invalid data format for %s deletion: %s", "integration", "Invalid integration deletion parameters.")
CREATION = ("%s constraint or data error: %s", "Integration creation", "Integration already exists or invalid data.")
UPDATE = ("%s constraint or data error: %s", "Integration update",
          "Integration update failed due to constraint or data error.")


def with_id(record, value):
    record.id = value  # assignments are not validated
    return record


# (operation, arguments made from an owner, (log format, log subject, value error))
DATA_ERRORS = [
    ("has_integration", lambda o: (NOT_A_UUID, o.user_id, "mail"), QUERY),
    ("get_integration", lambda o: (NOT_A_UUID, o.user_id, "mail", "x"), QUERY),
    ("get_selected_integration", lambda o: (o.client_id, NOT_A_UUID, "mail"), QUERY),
    ("get_latest_created_integration", lambda o: (NOT_A_UUID, o.user_id, None), QUERY),
    ("get_integrations", lambda o: (o.client_id, NOT_A_UUID), QUERY),
    ("get_integrations_by_connector", lambda o: ("nul\x00byte",), QUERY),
    ("create_integration", lambda o: (o.record(connector="nul\x00byte"),), CREATION),
    ("update_integration", lambda o: (with_id(o.record(), NOT_A_UUID),), UPDATE),
    ("delete_integration", lambda o: (NOT_A_UUID, o.user_id, "mail", "x"), DELETION),
    ("delete_integrations", lambda o: ([NOT_A_UUID],), DELETION),
]


@pytest.mark.parametrize("name, arguments, mapping", DATA_ERRORS, ids=[d[0] for d in DATA_ERRORS])
def test_a_malformed_value(repository, owner, rows, caplog, checked_out, name, arguments, mapping):
    log_format, subject, message = mapping
    with caplog.at_level(logging.WARNING):
        with pytest.raises(ValueError) as raised:
            getattr(repository, name)(*arguments(owner))
    assert str(raised.value) == message
    assert isinstance(raised.value.__cause__, sa.exc.DataError)
    [record] = caplog.records
    assert (record.name, record.levelno, record.msg, record.args[0]) == ("root", logging.WARNING, log_format, subject)
    assert record.getMessage() == log_format % (subject, record.args[1])
    assert rows.all() == []
    assert checked_out() == 0


@pytest.fixture
def unreachable():
    engine = sa.create_engine("postgresql://postgres@127.0.0.1:1/nowhere", hide_parameters=True)
    yield SqlAlchemyThirdPartyIntegrationRepository(
        types.SimpleNamespace(db=orm.scoped_session(orm.sessionmaker(bind=engine))))
    engine.dispose()


def every_operation(owner):
    record = owner.record(id=uuid.uuid4())
    keys = (owner.client_id, owner.user_id, "mail")
    return [("has_integration", keys), ("get_integration", (*keys, "x")), ("get_selected_integration", keys),
            ("get_latest_created_integration", keys), ("get_integrations", keys[:2]),
            ("create_integration", (record,)), ("update_integration", (record,)),
            ("delete_integration", (*keys, "x")), ("get_integrations_by_connector", ("mail",)),
            ("delete_integrations", ([record.id],))]


def test_an_unreachable_database(unreachable, owner, caplog):
    for name, arguments in every_operation(owner):
        caplog.clear()
        with caplog.at_level(logging.WARNING):
            with pytest.raises(DatabaseConnectionException) as raised:
                getattr(unreachable, name)(*arguments)
        error = raised.value
        assert str(error).startswith("Database connection error: "), name
        assert error.status_code == 503
        assert isinstance(error.__cause__, sa.exc.OperationalError)
        [record] = caplog.records
        assert (record.name, record.levelno, record.msg) == ("root", logging.ERROR, "An error occurred: %s")
        assert str(error) == "Database connection error: " + str(record.args[0])


class Session:
    """A session whose every method raises `error`."""

    def __init__(self, error):
        self.error, self.closed = error, False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.closed = True

    def __getattr__(self, name):
        def fail(*args, **kwargs):
            raise self.error
        return fail


@pytest.mark.parametrize("error, mapped", [
    (ValueError("bad row"), DatabaseConnectionException),
    (RuntimeError("lost"), DatabaseConnectionException),
    (KeyboardInterrupt(), KeyboardInterrupt),
])
def test_errors_outside_the_database(owner, caplog, error, mapped):
    session = Session(error)
    repository = SqlAlchemyThirdPartyIntegrationRepository(types.SimpleNamespace(db=lambda: session))
    for name, arguments in every_operation(owner):
        caplog.clear()
        session.closed = False
        with caplog.at_level(logging.WARNING):
            with pytest.raises(mapped) as raised:
                getattr(repository, name)(*arguments)
        assert session.closed, name
        if mapped is KeyboardInterrupt:
            assert raised.value is error and caplog.records == []
        else:
            assert raised.value.__cause__ is error
            assert [r.getMessage() for r in caplog.records] == [f"An error occurred: {error}"]


def test_a_repository_module_executed_again_keeps_the_own_reads(run_python, database_url, stocked):
    """A reload executes the repository module again and makes a new class: the
    repositories of either class run the reads the class made first runs, and a
    subclass that replaces the base query still starts them from its own."""
    a = stocked[0]
    out = run_python(
        f"""
        import importlib, uuid
        import sqlalchemy as sa
        from vexa_core.authentication.database import SQLAlchemySQLDataStore
        import vexa_core.authentication.plugin.repository.sqlalchemy.repository as module

        store = SQLAlchemySQLDataStore({database_url!r})
        statements = []
        sa.event.listen(store.engine, "before_cursor_execute",
                        lambda conn, cursor, statement, *_: statements.append(statement))

        def read(cls):
            statements.clear()
            found = cls(store).get_integration(uuid.UUID({str(a.client_id)!r}), uuid.UUID({str(a.user_id)!r}),
                                               "mail", "a2")
            return found.user_identifier, list(statements)

        class Replaced(module.SqlAlchemyThirdPartyIntegrationRepository):
            def _get_integration_base_query(self, session, client_id, user_id, connector=None):
                return super()._get_integration_base_query(session, client_id, user_id, connector)

        first, replaced = read(module.SqlAlchemyThirdPartyIntegrationRepository), read(Replaced)
        before = module.SqlAlchemyThirdPartyIntegrationRepository
        assert importlib.reload(module) is module and module.SqlAlchemyThirdPartyIntegrationRepository is not before
        print(first[0], replaced[0], first != replaced, read(module.SqlAlchemyThirdPartyIntegrationRepository) == first,
              read(before) == first, read(Replaced) == replaced)
        """
    ).stdout.split()
    assert out == ["a2", "a2", "True", "True", "True", "True"]
