"""The tokens table model, which loads on its own all four tables' mapping."""

import uuid

from sqlalchemy.orm import Session


def test_columns_and_relationship(table_columns, table_relationships):
    from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken

    assert table_columns(DBToken) == [
        ("id", "UUID", True, True, False, False, [], ("callable", uuid.uuid4)),
        ("user_id", "UUID", False, False, False, True, ["users.id"], None),
        ("client_id", "UUID", False, False, False, True, ["clients.id"], None),
        ("is_revoked", "Boolean", False, False, False, True, [], ("value", False)),
        ("expires_at", "Integer", False, False, False, True, [], None),
    ]
    assert table_relationships(DBToken) == [("user", "DBUser", "tokens", "select")]
    assert DBToken.__tablename__ == "tokens"


def test_defaults_at_insert(data_store):
    from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken

    with Session(data_store.engine) as session:
        token = DBToken()
        session.add(token)
        session.commit()
        session.refresh(token)
        assert (token.is_revoked, token.expires_at, token.user) == (False, None, None)


def test_loading_the_token_table_alone_maps_all_four(run_python):
    run_python("""
        import sys
        import sqlalchemy as sa
        from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken
        sa.orm.configure_mappers()
        names = sorted(m.class_.__name__ for m in DBToken.registry.mappers)
        assert names == ["DBClient", "DBThirdPartyIntegrationAuth", "DBToken", "DBUser"], names
    """)
