"""The SQL repositories' statements are made once per process, and still every
repository works on its own data store: another database on another engine, or a
host's own session factory whose engine translates the schema."""

import uuid
from types import SimpleNamespace

import pytest
import sqlalchemy as sa
from sqlalchemy import orm

from tests.authentication.stock import repositories, stock
from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.exception import DatabaseConnectionException

TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]


@pytest.fixture
def other_database_url(admin_engine, database_dropper, database_url):
    """A second fresh database beside the test's own."""
    name = f"vexa_test_{uuid.uuid4().hex[:16]}"
    with admin_engine.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    yield sa.make_url(database_url).set(database=name).render_as_string(hide_password=False)
    database_dropper.drop(name)


@pytest.fixture
def stores(database_url, other_database_url, encryption):
    """Three data stores: one per database, and a host's own on the second database
    whose engine puts every table in the schema "mirror" (a copy of the tables)."""
    first = SQLAlchemySQLDataStore(engine_or_url=database_url)
    initialize_authentication_db(first)
    second = SQLAlchemySQLDataStore(engine_or_url=other_database_url)
    initialize_authentication_db(second)
    with second.engine.begin() as connection:
        connection.execute(sa.text("CREATE SCHEMA mirror"))
        for table in TABLES:
            connection.execute(sa.text(f"CREATE TABLE mirror.{table} (LIKE public.{table} INCLUDING ALL)"))
    translated = sa.create_engine(other_database_url).execution_options(schema_translate_map={None: "mirror"})
    host = SimpleNamespace(db=orm.scoped_session(orm.sessionmaker(bind=translated)))
    yield {"first": first, "second": second, "mirror": host}
    host.db.remove()
    for engine in (first.engine, second.engine, translated):
        engine.dispose()


def client_updated(r, client):
    """Whether the client repository finds the client to update (it raises ValueError when not)."""
    try:
        return r.clients.update_client(client) is not None
    except ValueError:
        return False


def found(store, s):
    """What each repository of `store` finds of the stock `s`."""
    r = repositories(store)
    c, u = s.client.id, s.user.id
    return {
        "get_client_by_id": r.clients.get_client_by_id(c) is not None,
        "get_client_list": s.client.id in [client.id for client in r.clients.get_client_list()],
        "update_client": client_updated(r, s.client),
        "get_user": r.users.get_user(c, u) is not None,
        "get_user_by_identifier": r.users.get_user_by_identifier(c, "ada") is not None,
        "get_token": r.tokens.get_token(c, u, s.token.id) is not None,
        "update_token": r.tokens.update_token(s.token),
        "has_integration": r.integrations.has_integration(c, u, "mail"),
        "get_integration": r.integrations.get_integration(c, u, "mail", "ada@example.org") is not None,
        "get_selected_integration": r.integrations.get_selected_integration(c, u, None) is not None,
        "get_latest_created_integration": r.integrations.get_latest_created_integration(c, u, "mail") is not None,
        "get_integrations": [i.id for i in r.integrations.get_integrations(c, u)] == [s.integration.id],
        "get_integrations_by_connector": s.integration.id in [i.id for i in r.integrations.get_integrations_by_connector("mail")],
        "update_integration": r.integrations.update_integration(s.integration) is not None,
    }


EVERYTHING = {name: True for name in [
    "get_client_by_id", "get_client_list", "update_client", "get_user", "get_user_by_identifier", "get_token", "update_token",
    "has_integration", "get_integration", "get_selected_integration", "get_latest_created_integration",
    "get_integrations", "get_integrations_by_connector", "update_integration"]}
NOTHING = {name: False for name in EVERYTHING}


def test_every_store_sees_its_own_rows_only(stores):
    stocked = {name: stock(store) for name, store in stores.items()}
    for name, store in stores.items():
        for other, stock_of_other in stocked.items():
            expected = EVERYTHING if other == name else NOTHING
            assert found(store, stock_of_other) == expected, (name, other)
    # The writes went where their store points, and the deletes and the revocation act there only.
    for name, store in stores.items():
        s, r = stocked[name], repositories(store)
        assert r.tokens.revoke_token(s.client.id, s.user.id, s.token.id) is True
        r.integrations.delete_integrations([s.integration.id])
    second = sa.create_engine(stores["second"].engine.url)
    with second.connect() as connection:
        for schema, name in [("public", "second"), ("mirror", "mirror")]:
            s = stocked[name]
            assert connection.execute(sa.text(f"SELECT is_revoked FROM {schema}.tokens")).all() == [(True,)]
            assert connection.execute(sa.text(f"SELECT count(*) FROM {schema}.third_party_integration_auths")).scalar() == 0
            assert connection.execute(sa.text(f"SELECT id FROM {schema}.clients")).all() == [(s.client.id,)]
    second.dispose()


def test_a_replaced_base_query_still_starts_the_integration_reads(stores):
    s = stock(stores["first"])

    class Unselected(SqlAlchemyThirdPartyIntegrationRepository):
        def _get_integration_base_query(self, session, client_id, user_id, connector=None):
            query = super()._get_integration_base_query(session, client_id, user_id, connector)
            return query.filter(sa.literal_column("selected").is_(False))

    plain, replaced = repositories(stores["first"]).integrations, Unselected(stores["first"])
    c, u = s.client.id, s.user.id
    for read in [lambda r: r.has_integration(c, u, "mail"), lambda r: r.get_integration(c, u, "mail", "ada@example.org"),
                 lambda r: r.get_selected_integration(c, u, "mail"), lambda r: r.get_latest_created_integration(c, u, None),
                 lambda r: r.get_integrations(c, u)]:
        assert read(plain) not in (None, False, [])
        assert read(replaced) in (None, False, [])


def test_none_compares_as_a_query_compares_it(stores):
    """`column == None` is IS NULL: a row whose compared column is null is found by None
    (and then refused by the record, which needs a text)."""
    s = stock(stores["first"])
    r = repositories(stores["first"])
    assert r.users.get_user_by_identifier(s.client.id, None) is None
    with stores["first"].engine.begin() as connection:
        connection.execute(sa.text("UPDATE users SET identifier = NULL"))
    assert r.users.get_user_by_identifier(s.client.id, "ada") is None
    with pytest.raises(DatabaseConnectionException, match="validation error for UserModel"):
        r.users.get_user_by_identifier(s.client.id, None)
