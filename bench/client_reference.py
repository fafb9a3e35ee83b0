"""Plain-Python equivalents of the API-client key format and services: what a
good developer would write for the same rules. The tests prove the native code
equal to these, and the benchmarks compare against them."""

import base64
import hmac
import logging
import secrets
from uuid import UUID, uuid4

from sqlalchemy.exc import DataError, IntegrityError

from vexa_core.authentication.client.repository.models import Client, ClientBasic, ClientModel
from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
from vexa_core.authentication.constants import (
    ALREADY_EXISTS_OR_INVALID_DATA, CONSTRAINT_OR_DATA_ERROR, DB_CONNECTION_ERROR_MESSAGE, ENTITY_NOT_FOUND,
    ERROR_LOG_MESSAGE, INVALID_DATA_FORMAT_QUERY, INVALID_QUERY_PARAMETERS, UPDATE_CONSTRAINT_OR_DATA_ERROR,
)
from vexa_core.exception import DatabaseConnectionException, InvalidClientException


def encode_base64(to_encode):
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode("utf-8").strip("=")


def decode_base64(to_decode):
    padding = "=" * (4 - len(to_decode) % 4)
    return base64.urlsafe_b64decode(to_decode + padding).decode("utf-8")


class ClientHelper:
    API_KEY_PREFIX = "vexa_ckey_"
    API_KEY_LENGTH = 32
    DELIMITER = "."

    def generate_secret(self):
        return secrets.token_urlsafe(self.API_KEY_LENGTH)

    def build_api_key(self, client):
        segments = [encode_base64(client.id), encode_base64(client.name), client.secret]
        return self.API_KEY_PREFIX + self.DELIMITER.join(segments)

    def to_client(self, api_key):
        try:
            segments = self._segmentize(api_key)
            id_text = decode_base64(segments[0])
            name = decode_base64(segments[1])
            secret = segments[2]
            return ClientBasic(id=UUID(id_text), name=name, secret=secret)
        except InvalidClientException:
            raise
        except Exception as error:
            raise InvalidClientException(str(error)) from error

    def _segmentize(self, api_key):
        segments = api_key[len(self.API_KEY_PREFIX):].split(self.DELIMITER)
        if len(segments) < 3:
            raise InvalidClientException("Invalid API Key.")
        return segments


class VerifyClientService:
    def __init__(self, client_repository):
        self.client_repository = client_repository
        self.client_helper = ClientHelper()

    def verify_api_key(self, client_api_key):
        if not self.is_api_key_valid(client_api_key):
            raise InvalidClientException("Invalid API Key.")

    def is_api_key_valid(self, client_api_key):
        client = self.client_helper.to_client(client_api_key)
        stored = self.client_repository.get_client_by_id(client.id)
        if stored is None or not stored.is_active:
            return False
        try:
            return hmac.compare_digest(client.secret.encode("utf-8"), stored.secret.encode("utf-8"))
        except UnicodeEncodeError:
            return False


class SqlAlchemyClientRepository:
    def __init__(self, data_store):
        self.db = data_store.db

    def create_client(self, client):
        with self.db() as session:
            try:
                row = DBClient(id=client.id, name=client.name, secret=client.secret, is_active=True,
                               can_get_integrations=client.can_get_integrations)
                session.add(row)
                session.commit()
                session.refresh(row)
                return ClientModel.model_validate(row)
            except (IntegrityError, DataError) as error:
                logging.warning(CONSTRAINT_OR_DATA_ERROR, "Client creation", error)
                raise ValueError(ALREADY_EXISTS_OR_INVALID_DATA.format(entity="Client")) from error
            except Exception as error:
                logging.error(ERROR_LOG_MESSAGE, error)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=error)) from error

    def get_client_by_id(self, client_id):
        with self.db() as session:
            try:
                row = session.query(DBClient).filter(DBClient.id == client_id, DBClient.is_active).first()
                return None if row is None else ClientModel.model_validate(row)
            except DataError as error:
                logging.warning(INVALID_DATA_FORMAT_QUERY, "client", error)
                raise ValueError(INVALID_QUERY_PARAMETERS.format(entity="client")) from error
            except Exception as error:
                logging.error(ERROR_LOG_MESSAGE, error)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=error)) from error

    def get_client_list(self):
        with self.db() as session:
            try:
                return [ClientModel.model_validate(row) for row in session.query(DBClient).filter(DBClient.is_active).all()]
            except Exception as error:
                logging.error(ERROR_LOG_MESSAGE, error)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=error)) from error

    def update_client(self, client):
        with self.db() as session:
            try:
                row = session.query(DBClient).filter(DBClient.id == client.id).first()
                if row is None:
                    raise ValueError(ENTITY_NOT_FOUND.format(entity="Client"))
                row.name = client.name
                row.is_active = client.is_active
                row.can_get_integrations = client.can_get_integrations
                session.commit()
                session.refresh(row)
                return ClientModel.model_validate(row)
            except (IntegrityError, DataError) as error:
                logging.warning(CONSTRAINT_OR_DATA_ERROR, "Client update", error)
                raise ValueError(UPDATE_CONSTRAINT_OR_DATA_ERROR.format(entity="Client")) from error
            except ValueError:
                raise
            except Exception as error:
                logging.error(ERROR_LOG_MESSAGE, error)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=error)) from error


def public_client(helper, client):
    return Client(id=client.id, name=client.name, api_key=helper.build_api_key(client), is_active=client.is_active,
                  created_at=client.created_at, can_get_integrations=client.can_get_integrations)


class ClientAwareService:
    ERROR_CLIENT_NOT_FOUND = "Client not found."

    def __init__(self, client_repository):
        self.client_repository = client_repository
        self.verify_client_service = VerifyClientService(client_repository)
        self.client_helper = ClientHelper()

    def get_client_by_api_key(self, api_key):
        client = self.client_repository.get_client_by_id(self.get_client_id_by_api_key(api_key))
        if client is None:
            raise InvalidClientException(self.ERROR_CLIENT_NOT_FOUND)
        return client

    def get_client_id_by_api_key(self, api_key):
        self.verify_client_service.verify_api_key(api_key)
        return self.client_helper.to_client(api_key).id

    def get_client_by_id(self, client_id):
        client = self.client_repository.get_client_by_id(client_id)
        if client is None:
            raise InvalidClientException(self.ERROR_CLIENT_NOT_FOUND)
        return client

    def get_client_list(self):
        return [public_client(self.client_helper, client) for client in self.client_repository.get_client_list()]

    def update_client(self, x_api_key, name, can_get_integrations):
        client = self.get_client_by_api_key(x_api_key)
        if name != client.name and name is not None and name.strip():
            client.name = name
        if can_get_integrations != client.can_get_integrations and can_get_integrations is not None:
            client.can_get_integrations = can_get_integrations
        self.client_repository.update_client(client)
        return public_client(self.client_helper, client)


class CreateClientService:
    def __init__(self, client_repository):
        self.client_repository = client_repository
        self.client_helper = ClientHelper()

    def create_client(self, client_name, can_get_integrations=False):
        client = ClientBasic(id=uuid4(), name=client_name, secret=self.client_helper.generate_secret(),
                             can_get_integrations=can_get_integrations)
        return public_client(self.client_helper, self.client_repository.create_client(client))
