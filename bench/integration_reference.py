"""Plain-Python equivalents of the integration-credential repository and service,
written as a good developer would, for the benchmark to compare against."""

import contextlib
import hashlib
import logging
import uuid
from typing import Optional
from uuid import UUID

from sqlalchemy import text
from sqlalchemy.exc import DataError, IntegrityError
from sqlalchemy.orm import scoped_session

from vexa_core.authentication.constants import (
    ALREADY_EXISTS_OR_INVALID_DATA, CONSTRAINT_OR_DATA_ERROR, DB_CONNECTION_ERROR_MESSAGE, ERROR_LOG_MESSAGE,
    INVALID_DATA_FORMAT_DELETION, INVALID_DATA_FORMAT_QUERY, INVALID_DELETION_PARAMETERS, INVALID_QUERY_PARAMETERS,
    UPDATE_CONSTRAINT_OR_DATA_ERROR,
)
from vexa_core.authentication.plugin.repository.base_repository import BaseRepository
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth
from vexa_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth
from vexa_core.authentication.security.encryption_manager import EncryptionManager
from vexa_core.exception.base import DatabaseConnectionException, NotFoundException, UserAlreadyExistsException

T = DBThirdPartyIntegrationAuth


LOCK = text("SELECT pg_advisory_xact_lock(:key)")
MARK = "vexa_core.selection_change"


def _connection_error(e):
    logging.error(ERROR_LOG_MESSAGE, e)
    return DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e))


class PythonRepository(BaseRepository):
    def __init__(self, data_store):
        self.db = data_store.db

    @staticmethod
    def _lock(connection, client_id, user_id, connector):
        if connection.dialect.name == "postgresql":
            digest = hashlib.blake2b(f"{client_id}\0{user_id}\0{connector}".encode("utf-8", "surrogatepass"),
                                     digest_size=8).digest()
            connection.execute(LOCK, {"key": int.from_bytes(digest, signed=True)})

    @contextlib.contextmanager
    def _selection_change(self, client_id, user_id, connector):
        """The steps inside as one transaction holding the connector's advisory lock;
        the thread's session joins it while they run."""
        db = self.db
        if not isinstance(db, scoped_session):
            yield
            return
        registry = db.registry
        previous = registry() if registry.has() else None
        if previous is not None and previous.info.get(MARK):
            self._lock(previous.connection(), client_id, user_id, connector)
            yield
            return
        outer = db.session_factory()
        try:
            if outer.get_bind().dialect.name == "postgresql":  # steps see what the change before committed
                connection = outer.connection(execution_options={"isolation_level": "READ COMMITTED"})
            else:
                connection = outer.connection()
            self._lock(connection, client_id, user_id, connector)
        except Exception as e:
            outer.close()
            raise _connection_error(e) from e
        joined = db.session_factory(bind=connection, join_transaction_mode="rollback_only")
        joined.info[MARK] = True
        registry.set(joined)
        try:
            yield
        except BaseException:
            registry.set(previous) if previous is not None else registry.clear()
            joined.close()
            outer.close()
            raise
        registry.set(previous) if previous is not None else registry.clear()
        joined.close()
        try:
            outer.commit()
        except Exception as e:
            outer.close()
            raise _connection_error(e) from e
        outer.close()

    def _read(self, run):
        with self.db() as session:
            try:
                return run(session)
            except DataError as e:
                logging.warning(INVALID_DATA_FORMAT_QUERY, "integration", e)
                raise ValueError(INVALID_QUERY_PARAMETERS.format(entity="integration")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def _base(self, session, client_id, user_id, connector=None):
        query = session.query(T).filter(T.client_id == client_id, T.user_id == user_id)
        if connector:
            query = query.filter(T.connector == connector)
        return query

    def has_integration(self, client_id, user_id, connector):
        return self._read(lambda s: self._base(s, client_id, user_id, connector).first() is not None)

    def get_integration(self, client_id, user_id, connector, user_identifier):
        def run(s):
            row = self._base(s, client_id, user_id, connector).filter(T.user_identifier == user_identifier).first()
            return ThirdPartyIntegrationAuth.model_validate(row) if row is not None else None
        return self._read(run)

    def get_selected_integration(self, client_id, user_id, connector):
        def run(s):
            row = self._base(s, client_id, user_id, connector).filter(T.selected == True).first()  # noqa: E712
            return ThirdPartyIntegrationAuth.model_validate(row) if row is not None else None
        return self._read(run)

    def get_latest_created_integration(self, client_id, user_id, connector):
        def run(s):
            row = self._base(s, client_id, user_id, connector).order_by(T.created_at.desc()).first()
            return ThirdPartyIntegrationAuth.model_validate(row) if row is not None else None
        return self._read(run)

    def get_integrations(self, client_id, user_id, connector: Optional[str] = None):
        return self._read(lambda s: [ThirdPartyIntegrationAuth.model_validate(r)
                                     for r in self._base(s, client_id, user_id, connector).all()])

    def get_integrations_by_connector(self, connector):
        return self._read(lambda s: [ThirdPartyIntegrationAuth.model_validate(r)
                                     for r in s.query(T).filter(T.connector == connector).all()])

    def create_integration(self, integration):
        with self.db() as session:
            try:
                row = T(client_id=integration.client_id, user_id=integration.user_id, connector=integration.connector,
                        user_identifier=integration.user_identifier, auth_string=integration.auth_string,
                        auth_scopes=integration.auth_scopes, selected=integration.selected)
                session.add(row)
                session.commit()
                session.refresh(row)
                return ThirdPartyIntegrationAuth.model_validate(row)
            except (IntegrityError, DataError) as e:
                logging.warning(CONSTRAINT_OR_DATA_ERROR, "Integration creation", e)
                raise ValueError(ALREADY_EXISTS_OR_INVALID_DATA.format(entity="Integration")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def update_integration(self, integration):
        with self.db() as session:
            try:
                row = session.query(T).filter(T.id == integration.id).first()
                if row is None:
                    return None
                row.auth_string = integration.auth_string
                row.auth_scopes = integration.auth_scopes
                row.selected = integration.selected
                session.commit()
                session.refresh(row)
                return ThirdPartyIntegrationAuth.model_validate(row)
            except (IntegrityError, DataError) as e:
                logging.warning(CONSTRAINT_OR_DATA_ERROR, "Integration update", e)
                raise ValueError(UPDATE_CONSTRAINT_OR_DATA_ERROR.format(entity="Integration")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def _delete(self, criterion):
        with self.db() as session:
            try:
                session.query(T).filter(*criterion).delete()
                session.commit()
            except DataError as e:
                logging.warning(INVALID_DATA_FORMAT_DELETION, "integration", e)
                raise ValueError(INVALID_DELETION_PARAMETERS.format(entity="integration")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        self._delete((T.client_id == client_id, T.user_id == user_id, T.connector == connector,
                      T.user_identifier == user_identifier))

    def delete_integrations(self, integration_ids):
        if not integration_ids:
            return None
        self._delete((T.id.in_(integration_ids),))


class PythonService:
    DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE = "Integration not found"

    def __init__(self, third_party_integration_repository: BaseRepository):
        self.third_party_integration_repository = third_party_integration_repository
        self.encryption_manager = EncryptionManager()

    @staticmethod
    def _need_connector(connector):
        if not connector:
            raise ValueError("A connector name is required.")

    def _selection_change(self, client_id, user_id, connector):
        change = getattr(self.third_party_integration_repository, "_selection_change", None)
        return contextlib.nullcontext() if change is None else change(client_id, user_id, connector)

    def has_integration(self, client_id: UUID, user_id: UUID, connector: str) -> bool:
        return self.third_party_integration_repository.has_integration(client_id, user_id, connector)

    def get_integrations(self, client_id, user_id, connector=None):
        return self.third_party_integration_repository.get_integrations(client_id, user_id, connector)

    def delete_integrations(self, integration_ids):
        return self.third_party_integration_repository.delete_integrations(integration_ids)

    def get_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        integration = self.third_party_integration_repository.get_integration(client_id, user_id, connector,
                                                                              user_identifier)
        if integration is None:
            return None
        integration.auth_string = self.encryption_manager.decrypt(integration.auth_string)
        return integration

    def get_specific_or_default_integration(self, client_id, user_id, connector, user_identifier=None):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        if user_identifier is None:
            integration = repository.get_selected_integration(client_id, user_id, connector)
        else:
            integration = repository.get_integration(client_id, user_id, connector, user_identifier)
        if integration is None:
            return None
        integration.auth_string = self.encryption_manager.decrypt(integration.auth_string)
        return integration

    def create_integration(self, integration):
        self._need_connector(integration.connector)
        repository = self.third_party_integration_repository
        with self._selection_change(integration.client_id, integration.user_id, integration.connector):
            if repository.get_integration(integration.client_id, integration.user_id, integration.connector,
                                          integration.user_identifier) is not None:
                raise UserAlreadyExistsException("User already exists.")
            current = repository.get_selected_integration(integration.client_id, integration.user_id,
                                                          integration.connector)
            integration.selected = current is None
            plain = integration.auth_string
            integration.auth_string = self.encryption_manager.encrypt(plain)
            created = repository.create_integration(integration)
            created.auth_string = plain
            return created

    def update_integration_auth(self, integration, auth_string, auth_scopes):
        self._need_connector(integration.connector)
        repository = self.third_party_integration_repository
        with self._selection_change(integration.client_id, integration.user_id, integration.connector):
            found = repository.get_integration(integration.client_id, integration.user_id, integration.connector,
                                               integration.user_identifier)
            if found is None:
                raise NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)
            found.auth_string = self.encryption_manager.encrypt(auth_string)
            found.auth_scopes = auth_scopes
            updated = repository.update_integration(found)
            if updated is None:
                raise NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)
            updated.auth_string = auth_string
            return updated

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        with self._selection_change(client_id, user_id, connector):
            found = repository.get_integration(client_id, user_id, connector, user_identifier)
            if found is None:
                raise NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)
            was_selected = found.selected
            repository.delete_integration(client_id, user_id, connector, user_identifier)
            if was_selected:
                latest = repository.get_latest_created_integration(client_id, user_id, connector)
                if latest is not None:
                    latest.selected = True
                    repository.update_integration(latest)

    def set_selected_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        with self._selection_change(client_id, user_id, connector):
            target = repository.get_integration(client_id, user_id, connector, user_identifier)
            if target is None:
                raise NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)
            current = repository.get_selected_integration(client_id, user_id, connector)
            if current is not None:
                current.selected = False
                repository.update_integration(current)
            target.selected = True
            if repository.update_integration(target) is None:
                raise NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)

    def get_integrations_by_connector(self, connector):
        integrations = self.third_party_integration_repository.get_integrations_by_connector(connector)
        for integration in integrations:
            integration.auth_string = self.encryption_manager.decrypt(integration.auth_string)
        return integrations


class MemoryRepository(BaseRepository):
    """Records kept in dicts, for timing the services without a database."""

    def __init__(self):
        self.groups = {}  # (client, user, connector) -> {account: record}, in creation order
        self.by_id = {}

    @staticmethod
    def _copy(record):
        return None if record is None else record.model_copy()

    def _group(self, client_id, user_id, connector):
        return self.groups.get((client_id, user_id, connector), {})

    def has_integration(self, client_id, user_id, connector):
        return bool(self._group(client_id, user_id, connector))

    def get_integration(self, client_id, user_id, connector, user_identifier):
        return self._copy(self._group(client_id, user_id, connector).get(user_identifier))

    def get_selected_integration(self, client_id, user_id, connector):
        return self._copy(next((r for r in self._group(client_id, user_id, connector).values() if r.selected), None))

    def get_latest_created_integration(self, client_id, user_id, connector):
        group = self._group(client_id, user_id, connector)
        return self._copy(next(reversed(group.values()), None))

    def get_integrations(self, client_id, user_id, connector=None):
        return [self._copy(r) for key, group in self.groups.items() if key[:2] == (client_id, user_id)
                and (not connector or key[2] == connector) for r in group.values()]

    def create_integration(self, integration):
        record = integration.model_copy(update={"id": uuid.uuid4()})
        key = (record.client_id, record.user_id, record.connector)
        self.groups.setdefault(key, {})[record.user_identifier] = record
        self.by_id[record.id] = record
        return self._copy(record)

    def update_integration(self, integration):
        record = self.by_id.get(integration.id)
        if record is None:
            return None
        record.auth_string, record.auth_scopes, record.selected = (
            integration.auth_string, integration.auth_scopes, integration.selected)
        return self._copy(record)

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        record = self._group(client_id, user_id, connector).pop(user_identifier, None)
        if record is not None:
            del self.by_id[record.id]

    def get_integrations_by_connector(self, connector):
        return [self._copy(r) for key, group in self.groups.items() if key[2] == connector for r in group.values()]

    def delete_integrations(self, integration_ids):
        for integration_id in integration_ids or ():
            record = self.by_id.pop(integration_id, None)
            if record is not None:
                del self.groups[(record.client_id, record.user_id, record.connector)][record.user_identifier]
