"""The clients table model, and the relationships that pair it with the users and credentials."""

import datetime
import time
import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session

from vexa_core.authentication.client.repository.sqlalchemy import models
from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
from vexa_core.authentication.database import DatabaseAdapter
from vexa_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth
from vexa_core.authentication.user.repository.sqlalchemy.models import DBUser


def test_columns(table_columns):
    assert table_columns(DBClient) == [
        ("id", "UUID", True, True, False, False, [], ("callable", uuid.uuid4)),
        ("name", "String", False, True, True, True, [], None),
        ("secret", "String", False, True, True, True, [], None),
        ("is_active", "Boolean", False, False, False, True, [], ("value", True)),
        ("created_at", "DateTime", False, False, False, True, [], ("callable", datetime.datetime.now)),
        ("can_get_integrations", "Boolean", False, False, False, True, [], ("value", False)),
    ]
    assert DBClient.__table__.c.id.type.as_uuid and not DBClient.__table__.c.created_at.type.timezone


def test_the_class_and_its_module():
    assert DBClient.__tablename__ == "clients" and DBClient.__bases__ == (DatabaseAdapter.base,)
    assert DBClient.__module__ == models.__name__ and DBClient.__qualname__ == "DBClient"
    assert models.DBUser is DBUser and models.DBThirdPartyIntegrationAuth is DBThirdPartyIntegrationAuth
    assert models.datetime is datetime.datetime and models.uuid4 is uuid.uuid4


def test_relationships_pair_up(table_relationships):
    assert table_relationships(DBClient) == [("users", "DBUser", "client", "dynamic"),
                                             ("integrations", "DBThirdPartyIntegrationAuth", "client", "dynamic")]
    assert sa.inspect(DBClient).relationships["users"].argument is DBUser
    assert sa.inspect(DBUser).relationships["client"].argument == "DBClient"


@pytest.fixture
def session(data_store):
    with Session(data_store.engine) as session:
        yield session


def add_client(session, **values):
    client = DBClient(name=values.pop("name", f"client-{uuid.uuid4()}"), secret=f"secret-{uuid.uuid4()}", **values)
    session.add(client)
    session.commit()
    session.refresh(client)
    return client


def test_defaults_at_insert(session):
    before = datetime.datetime.now()
    first = add_client(session)
    time.sleep(0.01)
    second = add_client(session)
    assert first.is_active is True and first.can_get_integrations is False
    assert before <= first.created_at < second.created_at <= datetime.datetime.now()
    assert first.created_at.tzinfo is None and first.id != second.id and first.id.version == 4
    fixed = add_client(session, created_at=datetime.datetime(2001, 2, 3), is_active=False)
    assert fixed.created_at == datetime.datetime(2001, 2, 3) and fixed.is_active is False


def test_dynamic_sides_are_queries(session):
    client, other = add_client(session), add_client(session)
    session.add_all([DBUser(identifier=name, client_id=client.id) for name in ("ada", "bob")])
    session.add(DBUser(identifier="eve", client_id=other.id))
    session.add(DBThirdPartyIntegrationAuth(client_id=client.id, user_id=None, connector="mail", user_identifier="a",
                                            auth_string="x", auth_scopes=[]))
    session.commit()
    assert isinstance(client.users, sa.orm.Query) and client.users.count() == 2
    assert [u.identifier for u in client.users.filter(DBUser.identifier == "bob")] == ["bob"]
    assert client.integrations.count() == 1 and other.integrations.count() == 0
    assert client.users.first().client is client


def test_a_second_client_with_a_stored_name_is_refused(session):
    first = add_client(session, name="taken")
    session.add(DBClient(name="taken", secret="another"))
    with pytest.raises(sa.exc.IntegrityError):
        session.commit()
    session.rollback()
    assert session.get(DBClient, first.id).secret == first.secret
