"""The users table model."""

import uuid

import pytest
import sqlalchemy as sa
from sqlalchemy.orm import Session

from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken
from vexa_core.authentication.user.repository.sqlalchemy import models
from vexa_core.authentication.user.repository.sqlalchemy.models import DBUser


def test_columns_and_relationships(table_columns, table_relationships):
    assert table_columns(DBUser) == [
        ("id", "UUID", True, True, False, False, [], ("callable", uuid.uuid4)),
        ("identifier", "String", False, True, False, True, [], None),
        ("secret", "String", False, False, False, True, [], None),
        ("secret_preview", "String", False, False, False, True, [], None),
        ("is_active", "Boolean", False, False, False, True, [], ("value", True)),
        ("client_id", "UUID", False, False, False, True, ["clients.id"], None),
    ]
    assert table_relationships(DBUser) == [("client", "DBClient", "users", "select"),
                                           ("tokens", "DBToken", "user", "select")]
    assert DBUser.__tablename__ == "users" and models.DBToken is DBToken


def test_defaults_relationships_and_the_unique_identifier_per_client(data_store):
    with Session(data_store.engine) as session:
        client = DBClient(name="c", secret="s")
        session.add(client)
        session.flush()
        user = DBUser(identifier="ada", client_id=client.id)
        session.add(user)
        session.commit()
        assert user.is_active is True and user.client is client and user.tokens == []
        session.add(DBToken(user_id=user.id, client_id=client.id))
        session.commit()
        assert [t.user for t in user.tokens] == [user]
        assert DBUser(identifier="x").client is None
        session.add(DBUser(identifier="ada", client_id=client.id))
        with pytest.raises(sa.exc.IntegrityError):
            session.commit()
