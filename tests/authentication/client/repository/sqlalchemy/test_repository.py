"""The client repository on a migrated database: reads, writes, and its error table
with the exact log lines, no row values in them, and every session closed."""

import datetime
import inspect
import logging
import uuid

import pytest
import sqlalchemy as sa

from vexa_core.authentication.client.repository.base_repository import BaseRepository
from vexa_core.authentication.client.repository.models import ClientBasic, ClientModel
from vexa_core.authentication.client.repository.sqlalchemy import repository as module
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.exception import DatabaseConnectionException


@pytest.fixture
def repository(data_store, checked_out):
    repository = SqlAlchemyClientRepository(data_store)
    yield repository
    assert checked_out() == 0  # every call gave its connection back, error paths included


def basic(name=None, secret=None, **values):
    return ClientBasic(id=values.pop("id", uuid.uuid4()), name=name or f"client-{uuid.uuid4().hex[:8]}",
                       secret=secret or uuid.uuid4().hex, **values)


def root_records(caplog):
    return [(r.levelname, r.msg, r.args) for r in caplog.records if r.name == "root"]


def set_active(data_store, client_id, value):
    with data_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET is_active = :v WHERE id = :id"), {"v": value, "id": client_id})


def test_the_interface():
    assert inspect.isabstract(BaseRepository)
    assert sorted(BaseRepository.__abstractmethods__) == ["create_client", "get_client_by_id", "get_client_list",
                                                          "update_client"]
    assert list(vars(BaseRepository)).index("create_client") < list(vars(BaseRepository)).index("update_client")
    assert issubclass(SqlAlchemyClientRepository, BaseRepository) and not inspect.isabstract(SqlAlchemyClientRepository)
    assert module.DataError is sa.exc.DataError and module.IntegrityError is sa.exc.IntegrityError
    assert module.logging is logging


def test_construction_keeps_only_the_session_registry(data_store):
    repository = SqlAlchemyClientRepository(data_store)
    assert vars(repository) == {"db": data_store.db}


def test_create_and_read(repository, caplog):
    client = basic(can_get_integrations=True)
    before = datetime.datetime.now()
    created = repository.create_client(client)
    assert type(created) is ClientModel and created.is_active is True and created.can_get_integrations is True
    assert (created.id, created.name, created.secret) == (client.id, client.name, client.secret)
    assert before <= created.created_at <= datetime.datetime.now()
    assert repository.get_client_by_id(client.id) == created
    assert repository.get_client_by_id(uuid.uuid4()) is None
    assert root_records(caplog) == []


@pytest.mark.parametrize("flag", [False, None])
def test_inactive_clients_are_absent(repository, data_store, flag):
    kept, hidden = repository.create_client(basic()), repository.create_client(basic())
    set_active(data_store, hidden.id, flag)
    assert repository.get_client_by_id(hidden.id) is None
    assert [c.id for c in repository.get_client_list()] == [kept.id]
    set_active(data_store, kept.id, False)
    assert repository.get_client_list() == []


def test_update_writes_name_and_flags_only(repository, data_store):
    created = repository.create_client(basic())
    set_active(data_store, created.id, False)
    changed = created.model_copy(update={"name": " renamed ", "secret": "other", "is_active": True,
                                         "can_get_integrations": True})
    updated = repository.update_client(changed)
    assert (updated.name, updated.secret, updated.is_active, updated.can_get_integrations) == (
        " renamed ", created.secret, True, True)
    assert updated.created_at == created.created_at


def test_update_of_a_missing_client(repository, caplog):
    missing = ClientModel(id=uuid.uuid4(), name="n", secret="s", is_active=True)
    with pytest.raises(ValueError) as error:
        repository.update_client(missing)
    assert str(error.value) == "Client not found." and error.value.__cause__ is None
    assert root_records(caplog) == []


UNIQUE = "(psycopg.errors.UniqueViolation) duplicate key value violates unique constraint"


def test_a_second_client_with_a_stored_secret(repository, caplog):
    first = repository.create_client(basic(secret="the-one-secret-value"))
    with pytest.raises(ValueError) as error:
        repository.create_client(basic(secret="the-one-secret-value"))
    assert str(error.value) == "Client already exists or invalid data."
    assert isinstance(error.value.__cause__, sa.exc.IntegrityError)
    assert root_records(caplog) == [("WARNING", "%s constraint or data error: %s", (
        "Client creation", f'{UNIQUE} "ix_clients_secret" [SQLSTATE 23505] [constraint ix_clients_secret]'))]
    assert "the-one-secret-value" not in caplog.text and "the-one-secret-value" not in str(error.value)
    assert "Key (secret)=(the-one-secret-value)" in str(error.value.__cause__)  # the host's to inspect
    assert repository.get_client_list() == [first]


def test_renaming_to_a_taken_name(repository, caplog):
    taken, other = repository.create_client(basic("taken")), repository.create_client(basic())
    with pytest.raises(ValueError) as error:
        repository.update_client(other.model_copy(update={"name": "taken"}))
    assert str(error.value) == "Client update failed due to constraint or data error."
    assert isinstance(error.value.__cause__, sa.exc.IntegrityError)
    assert root_records(caplog) == [("WARNING", "%s constraint or data error: %s", (
        "Client update", f'{UNIQUE} "ix_clients_name" [SQLSTATE 23505] [constraint ix_clients_name]'))]
    assert repository.get_client_by_id(other.id) == other and repository.get_client_by_id(taken.id) == taken


def test_an_id_the_database_cannot_read(repository, caplog):
    with pytest.raises(ValueError) as error:
        repository.get_client_by_id("not-a-uuid")
    assert str(error.value) == "Invalid client query parameters."
    assert isinstance(error.value.__cause__, sa.exc.DataError)
    assert root_records(caplog) == [("WARNING", "Invalid data format for %s query: %s", (
        "client", '(psycopg.errors.InvalidTextRepresentation) invalid input syntax for type uuid: "not-a-uuid" '
                  "[SQLSTATE 22P02]"))]


def test_other_errors_become_connection_errors(repository, data_store, caplog):
    with data_store.engine.begin() as connection:  # the deployment's fault, not the caller's
        connection.execute(sa.text("ALTER TABLE clients RENAME TO clients_elsewhere"))
    with pytest.raises(DatabaseConnectionException) as error:
        repository.get_client_by_id(uuid.uuid4())
    text = '(psycopg.errors.UndefinedTable) relation "clients" does not exist [SQLSTATE 42P01]'
    assert str(error.value) == f"Database connection error: {text}" and error.value.status_code == 503
    assert isinstance(error.value.__cause__, sa.exc.ProgrammingError) and error.value.__suppress_context__
    assert root_records(caplog) == [("ERROR", "An error occurred: %s", (text,))]


def test_an_id_of_another_type_is_refused_before_the_database(repository, caplog):
    """`uuid = integer` would be the server's refusal of the statement, which reads as an outage."""
    with pytest.raises(TypeError, match=r"^SqlAlchemyClientRepository\.get_client_by_id\(\) argument 'client_id' "
                                        r"must be UUID or str, not int$"):
        repository.get_client_by_id(5)
    assert root_records(caplog) == []


@pytest.fixture
def unreachable(admin_engine):
    store = SQLAlchemySQLDataStore("postgresql://postgres@127.0.0.1:1/nothing")
    yield SqlAlchemyClientRepository(store)
    store.engine.dispose()


@pytest.mark.parametrize("call", [
    lambda r: r.create_client(basic()),
    lambda r: r.get_client_by_id(uuid.uuid4()),
    lambda r: r.get_client_list(),
    lambda r: r.update_client(ClientModel(id=uuid.uuid4(), name="n", secret="s", is_active=True)),
])
def test_the_database_unreachable(unreachable, caplog, call):
    with pytest.raises(DatabaseConnectionException) as error:
        call(unreachable)
    assert isinstance(error.value.__cause__, sa.exc.OperationalError)
    [(level, template, (text,))] = root_records(caplog)
    assert (level, template) == ("ERROR", "An error occurred: %s") and "\n" not in text
    assert str(error.value) == f"Database connection error: {text}" and text.startswith("(psycopg.OperationalError)")


def test_a_record_that_cannot_be_built_is_a_connection_error(repository, data_store, caplog):
    created = repository.create_client(basic())
    with data_store.engine.begin() as connection:
        connection.execute(sa.text("UPDATE clients SET name = NULL WHERE id = :id"), {"id": created.id})
    with pytest.raises(DatabaseConnectionException) as error:
        repository.get_client_by_id(created.id)
    assert type(error.value.__cause__).__name__ == "ValidationError"
    assert [r[0] for r in root_records(caplog)] == ["ERROR"]


def test_interruptions_pass_and_the_session_closes(repository, caplog):
    class Interrupting:
        @property
        def id(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        repository.create_client(Interrupting())
    assert root_records(caplog) == []


def test_an_error_while_opening_the_session_is_not_mapped(repository, caplog):
    def refuse():
        raise RuntimeError("no session")

    repository.db = refuse
    with pytest.raises(RuntimeError, match="^no session$"):
        repository.get_client_list()
    assert root_records(caplog) == []
