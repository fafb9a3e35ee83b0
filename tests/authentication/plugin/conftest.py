"""A database at schema version 7 holding two clients with two users each, written
directly, for the integration-credential repository and service."""

import dataclasses
import uuid

import pytest
import sqlalchemy as sa

from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.repository import (
    SqlAlchemyThirdPartyIntegrationRepository,
)


@dataclasses.dataclass(frozen=True)
class Owner:
    client_id: uuid.UUID
    user_id: uuid.UUID

    def record(self, connector="mail", account="a@example.com", auth="secret", scopes=("read",), **fields):
        """A record of this user's account, as a host builds it."""
        return ThirdPartyIntegrationAuth(client_id=self.client_id, user_id=self.user_id, connector=connector,
                                         user_identifier=account, auth_string=auth, auth_scopes=list(scopes),
                                         **fields)


@pytest.fixture
def owners(data_store, engine):
    """[client A user 1, client A user 2, client B user 1, client B user 2]."""
    found = []
    with engine.begin() as connection:
        for c in range(2):
            client_id = uuid.uuid4()
            connection.execute(sa.text(
                "INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations) "
                "VALUES (:id, :name, :secret, TRUE, now(), FALSE)"),
                {"id": client_id, "name": f"client-{c}", "secret": uuid.uuid4().hex})
            for u in range(2):
                user_id = uuid.uuid4()
                connection.execute(sa.text(
                    "INSERT INTO users (id, identifier, secret, secret_preview, is_active, client_id) "
                    "VALUES (:id, :identifier, 'hash', 'pre', TRUE, :client_id)"),
                    {"id": user_id, "identifier": f"user-{c}-{u}", "client_id": client_id})
                found.append(Owner(client_id, user_id))
    return found


@pytest.fixture
def owner(owners):
    return owners[0]


@pytest.fixture
def repository(data_store):
    return SqlAlchemyThirdPartyIntegrationRepository(data_store)


@pytest.fixture
def rows(engine):
    """Writes integration rows directly and reads the table back."""

    class Rows:
        def add(self, owner, connector="mail", account="a@example.com", auth="stored", scopes=("read",),
                selected=False, created_at=None):
            row_id = uuid.uuid4()
            with engine.begin() as connection:
                connection.execute(sa.text(
                    "INSERT INTO third_party_integration_auths (id, client_id, user_id, connector, user_identifier, "
                    "auth_string, auth_scopes, selected, created_at) VALUES (:id, :client_id, :user_id, :connector, "
                    ":account, :auth, :scopes, :selected, COALESCE(CAST(:created_at AS TIMESTAMP), now()))"),
                    {"id": row_id, "client_id": owner.client_id, "user_id": owner.user_id, "connector": connector,
                     "account": account, "auth": auth, "scopes": list(scopes), "selected": selected,
                     "created_at": created_at})
            return row_id

        def all(self):
            """Every row, as dicts keyed by column, ordered by creation time and account."""
            with engine.connect() as connection:
                return [dict(row._mapping) for row in connection.execute(sa.text(
                    "SELECT * FROM third_party_integration_auths ORDER BY created_at, user_identifier"))]

        def get(self, row_id):
            return next((row for row in self.all() if row["id"] == row_id), None)

    return Rows()
