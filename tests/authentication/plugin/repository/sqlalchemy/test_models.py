"""The stored integration credentials' table model."""

import uuid

import sqlalchemy as sa
from sqlalchemy.orm import Session

from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
from vexa_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth


def test_columns_and_relationship(table_columns, table_relationships):
    assert table_columns(DBThirdPartyIntegrationAuth) == [
        ("id", "UUID", True, True, False, False, [], ("callable", uuid.uuid4)),
        ("client_id", "UUID", False, False, False, False, ["clients.id"], None),
        ("user_id", "UUID", False, False, False, False, ["users.id"], None),
        ("connector", "String", False, False, False, False, [], None),
        ("user_identifier", "String", False, False, False, False, [], None),
        ("auth_string", "String", False, False, False, False, [], None),
        ("auth_scopes", "ARRAY", False, False, False, False, [], None),
        ("selected", "Boolean", False, False, False, False, [], ("value", False)),
        ("created_at", "DateTime", False, False, False, False, [], ("sql", "now()")),
    ]
    assert DBThirdPartyIntegrationAuth.__table__.c.created_at.server_default is None
    assert table_relationships(DBThirdPartyIntegrationAuth) == [("client", "DBClient", "integrations", "select")]


def test_defaults_at_insert_come_from_the_model_and_the_server_clock(data_store):
    with Session(data_store.engine) as session:
        client = DBClient(name="c", secret="s")
        session.add(client)
        session.flush()
        rows = [DBThirdPartyIntegrationAuth(client_id=client.id, user_id=None, connector="mail", user_identifier=f"u{i}",
                                            auth_string="x", auth_scopes=["read"]) for i in range(2)]
        session.add_all(rows)
        session.commit()
        server_now = session.execute(sa.text("SELECT now()")).scalar()
        for row in rows:
            session.refresh(row)
        assert rows[0].id != rows[1].id and rows[0].selected is False and rows[0].client is client
        assert rows[0].created_at.tzinfo is None and rows[0].created_at <= server_now.replace(tzinfo=None)
        flags = session.execute(sa.text("SELECT DISTINCT is_encrypted FROM third_party_integration_auths")).scalars()
        assert list(flags) == [False]
