"""The four SQL repositories of a data store, a stock of rows written through them, the
data store of either driver and what its tables hold."""

import threading
import uuid
from types import SimpleNamespace

import pytest
import sqlalchemy as sa

from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
from vexa_core.authentication.database import SQLAlchemySQLDataStore
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)
from vexa_core.authentication.token.repository.models import Token
from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
from vexa_core.authentication.user.repository.models import UserModel
from vexa_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository


def repositories(store):
    return SimpleNamespace(clients=SqlAlchemyClientRepository(store), users=SqlAlchemyUserRepository(store),
                           tokens=SqlAlchemyTokenRepository(store),
                           integrations=SqlAlchemyThirdPartyIntegrationRepository(store))


def integration(client_id, user_id, **values):
    """A record of the user's "ada@example.org" account of "mail", with these values instead."""
    return ThirdPartyIntegrationAuth(**{"client_id": client_id, "user_id": user_id, "connector": "mail",
                                        "user_identifier": "ada@example.org", "auth_string": "ciphertext",
                                        "auth_scopes": ["read"], **values})


def stock(store):
    """A client, its user "ada", a token and the user's selected integration, written
    through the repositories of the store."""
    r = repositories(store)
    client = r.clients.create_client(ClientBasic(id=uuid.uuid4(), name=uuid.uuid4().hex, secret=uuid.uuid4().hex))
    user = r.users.create_user(UserModel(id=uuid.uuid4(), identifier="ada", secret="hash", secret_preview="h",
                                         is_active=True, client_id=client.id))
    token = Token(id=uuid.uuid4(), user_id=user.id, client_id=client.id, is_revoked=False, expires_at=2_000_000_000)
    r.tokens.create_token(token)
    integration_record = r.integrations.create_integration(integration(client.id, user.id, selected=True))
    return SimpleNamespace(client=client, user=user, token=token, integration=integration_record)


def in_thread(work, store=None):
    """Runs `work` in a thread of its own (as a request of its own: the thread's
    session of `store`, if given, is put away when it ends); returns the thread and
    the list that its error lands in."""
    failures = []

    def run():
        try:
            work()
        except BaseException as error:  # noqa: B036 (the test looks at every error)
            failures.append(error)
        finally:
            if store is not None:
                store.db.remove()

    thread = threading.Thread(target=run)
    thread.start()
    return thread, failures


def bind_thread_session(store, join_transaction_mode="conditional_savepoint"):
    """A connection of the store's engine, to which the thread's session of the store
    (and every session it makes) is bound, as test suites bind it to run each test
    in a transaction that they roll back afterwards: the connection."""
    store.db.remove()
    connection = store.engine.connect()
    store.db.configure(bind=connection, join_transaction_mode=join_transaction_mode)
    return connection


def unbind_thread_session(store, connection):
    """Undoes `bind_thread_session`: the thread's session put away, the store's
    sessions bound to its engine again, and the connection closed (which rolls back
    what it has not committed)."""
    store.db.remove()
    store.db.configure(bind=store.engine, join_transaction_mode="conditional_savepoint")
    connection.close()


TABLES = ["clients", "users", "tokens", "third_party_integration_auths"]


@pytest.fixture(params=["psycopg", "psycopg2"])
def store(request, data_store):
    """A data store on the test's migrated database, through the driver of the parameter
    (a fixture: import it into the test module)."""
    url = sa.make_url(data_store.engine.url).set(drivername=f"postgresql+{request.param}")
    store = SQLAlchemySQLDataStore(url.render_as_string(hide_password=False))
    yield store
    store.engine.dispose()


def contents(engine):
    """Every row of the library's tables, by table, in a fixed order."""
    with engine.connect() as connection:
        return {table: sorted(map(tuple, connection.execute(sa.text(f"SELECT * FROM {table}")).all()), key=str)
                for table in TABLES}
