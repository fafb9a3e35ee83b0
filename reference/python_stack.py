"""A complete plain-Python authentication stack: what a good developer would write
for the same rules with SQLAlchemy 2.0, redis-py, joserfc, argon2-cffi and
cryptography, for the benchmarks to measure the library against.

Nothing of the library is used here but its record classes (pydantic models), its
table models, its message templates and its exception classes: the repositories,
the key format, the cache access, the token signing and the services are this
module's own. Statements are built once with bound parameters (`session.get` where
a row is read by its primary key alone; one UPDATE where a row is only marked),
the settings' values are read once, the signing key is imported once, the password
hasher and the credential cipher are made once. The services take the steps the
rules give them, through the same methods (a host may replace any of them).

Each repository operation has the library's frame: the session factory called
once, the session entered as a context manager and closed on every way out, the
same error mapping, messages and log lines (the database error described as the
library describes it: the server's message, SQLSTATE and constraint, never the
DETAIL line or row values).

The integration service can take a transaction-scoped PostgreSQL advisory lock,
keyed on (client, user, connector), around each change of the selected account
(`selection_lock=True`), reading at READ COMMITTED on an engine of any level;
see `IntegrationRepository.selection_locked`.
"""

import base64
import functools
import hmac
import json
import logging
import os
import secrets
import threading
import uuid
from contextlib import contextmanager, nullcontext
from datetime import datetime, timedelta
from uuid import UUID

from argon2 import PasswordHasher
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
from joserfc import jwt
from joserfc.errors import ExpiredTokenError, InvalidTokenError, UnsupportedAlgorithmError
from joserfc.jwk import OctKey
from sqlalchemy import bindparam, delete, func, select, update
from sqlalchemy.exc import DataError, IntegrityError, StatementError

from vexa_core.authentication.client.repository.models import Client, ClientBasic, ClientModel
from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
from vexa_core.authentication.constants import (
    ALREADY_EXISTS_OR_INVALID_DATA, CONSTRAINT_OR_DATA_ERROR, DB_CONNECTION_ERROR_MESSAGE, ENTITY_NOT_FOUND,
    ERROR_LOG_MESSAGE, INVALID_DATA_FORMAT_DELETION, INVALID_DATA_FORMAT_QUERY, INVALID_DELETION_PARAMETERS,
    INVALID_QUERY_PARAMETERS, INVALID_REVOCATION_PARAMETERS, UPDATE_CONSTRAINT_OR_DATA_ERROR,
)
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vexa_core.authentication.plugin.repository.sqlalchemy.models import DBThirdPartyIntegrationAuth
from vexa_core.authentication.token.repository.models import Token, TokenComplete
from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken
from vexa_core.authentication.user.repository.models import UserBasic, UserComplete, UserModel
from vexa_core.authentication.user.repository.sqlalchemy.models import DBUser
from vexa_core.exception import (
    DatabaseConnectionException, InvalidClientException, UnauthorizedException, UserAlreadyExistsException,
)
from vexa_core.exception.base import NotFoundException

# ---------------------------------------------------------------- database errors


def _driver_text(error):
    diag = getattr(error, "diag", None)
    primary = None if diag is None else getattr(diag, "message_primary", None)
    text = str(error).split("\n", 1)[0] if primary is None else str(primary)
    sqlstate = getattr(error, "sqlstate", None)
    if sqlstate is None:
        sqlstate = getattr(error, "pgcode", None)
    if sqlstate is not None:
        text += f" [SQLSTATE {sqlstate}]"
    constraint = None if diag is None else getattr(diag, "constraint_name", None)
    if constraint is not None:
        text += f" [constraint {constraint}]"
    return text


def describe(error):
    """A database error's text without the server's DETAIL line or row values."""
    if isinstance(error, StatementError):
        orig = getattr(error, "orig", None)
        if orig is None:
            return str(error).split("\n", 1)[0]
        kind = type(orig)
        return f"({kind.__module__}.{kind.__qualname__}) {_driver_text(orig)}"
    if getattr(error, "diag", None) is not None:
        return _driver_text(error)
    return str(error)


# What the database refuses as bad input: a value it cannot take, and text that
# the driver cannot encode for it (a lone surrogate: psycopg raises
# UnicodeEncodeError, which SQLAlchemy does not wrap); and, for a write, a row
# that breaks a constraint.
BAD_VALUE = (DataError, UnicodeEncodeError)
BAD_ROW = (IntegrityError, DataError, UnicodeEncodeError)


def bad_input(error, log_format, subject, template, entity):
    """Logs a refused value and returns the ValueError to raise from it."""
    logging.warning(log_format, subject, describe(error))
    return ValueError(template.format(entity=entity))


def connection_failure(error):
    """Logs any other failure and returns the DatabaseConnectionException to raise from it."""
    described = describe(error)
    logging.error(ERROR_LOG_MESSAGE, described)
    return DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=described))


# ---------------------------------------------------------------- keys


def encode_base64(to_encode):
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode("utf-8").strip("=")


def decode_base64(to_decode):
    return base64.urlsafe_b64decode(to_decode + "=" * (4 - len(to_decode) % 4)).decode("utf-8")


# Client and user keys have one shape: a prefix, then the unpadded URL-safe base64 of
# the id and of a name, and the secret, joined by "."; parsing skips the prefix's
# length and needs three segments.


def _key(prefix, delimiter, record_id, name, secret):
    return prefix + delimiter.join([encode_base64(record_id), encode_base64(name), secret])


def _segments(key, prefix, delimiter, error, too_few):
    segments = key[len(prefix):].split(delimiter)
    if len(segments) < 3:
        raise error(too_few)
    return segments


def _parsed(helper, key, record, name_field, error, passes):
    """`record` of the key's id, name and secret; any failure raised as `error` with
    its text, chained to it, except `passes`, which leaves as it is."""
    try:
        segments = helper._segmentize(key)
        id_text = decode_base64(segments[0])
        name = decode_base64(segments[1])
        return record(**{"id": UUID(id_text), name_field: name, "secret": segments[2]})
    except passes:
        raise
    except Exception as failure:
        raise error(str(failure)) from failure


class ClientHelper:
    API_KEY_PREFIX = "vexa_ckey_"
    API_KEY_LENGTH = 32
    DELIMITER = "."

    def generate_secret(self):
        return secrets.token_urlsafe(self.API_KEY_LENGTH)

    def build_api_key(self, client):
        return _key(self.API_KEY_PREFIX, self.DELIMITER, client.id, client.name, client.secret)

    def to_client(self, api_key):
        return _parsed(self, api_key, ClientBasic, "name", InvalidClientException, InvalidClientException)

    def _segmentize(self, api_key):
        return _segments(api_key, self.API_KEY_PREFIX, self.DELIMITER, InvalidClientException, "Invalid API Key.")


class UserHelper:
    SECRET_PREFIX = "vexa_usr"
    SECRET_LENGTH = 32
    DELIMITER = "."

    def generate_secret(self):
        return secrets.token_urlsafe(self.SECRET_LENGTH)

    def build_api_key(self, user):
        return _key(self.SECRET_PREFIX, self.DELIMITER, user.id, user.identifier, user.secret)

    def to_user(self, secret_key):
        return _parsed(self, secret_key, UserBasic, "identifier", UnauthorizedException, ())

    def _segmentize(self, api_key):
        return _segments(api_key, self.SECRET_PREFIX, self.DELIMITER, UnauthorizedException, "Invalid token.")


# ---------------------------------------------------------------- repositories


class ClientRepository:
    _active_by_id = select(DBClient).where(DBClient.id == bindparam("client_id"), DBClient.is_active).limit(1)
    _active = select(DBClient).where(DBClient.is_active)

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
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Client creation", ALREADY_EXISTS_OR_INVALID_DATA,
                                "Client") from error
            except Exception as error:
                raise connection_failure(error) from error

    def get_client_by_id(self, client_id):
        with self.db() as session:
            try:
                row = session.scalars(self._active_by_id, {"client_id": client_id}).first()
                return None if row is None else ClientModel.model_validate(row)
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_QUERY, "client", INVALID_QUERY_PARAMETERS, "client") from error
            except Exception as error:
                raise connection_failure(error) from error

    def get_client_list(self):
        with self.db() as session:
            try:
                return [ClientModel.model_validate(row) for row in session.scalars(self._active).all()]
            except Exception as error:
                raise connection_failure(error) from error

    def update_client(self, client):
        with self.db() as session:
            try:
                row = session.get(DBClient, client.id)
                if row is None:
                    raise ValueError(ENTITY_NOT_FOUND.format(entity="Client"))
                row.name = client.name
                row.is_active = client.is_active
                row.can_get_integrations = client.can_get_integrations
                session.commit()
                session.refresh(row)
                return ClientModel.model_validate(row)
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Client update", UPDATE_CONSTRAINT_OR_DATA_ERROR,
                                "Client") from error
            except ValueError:
                raise
            except Exception as error:
                raise connection_failure(error) from error


class UserRepository:
    _by_id = select(DBUser).where(DBUser.id == bindparam("user_id"), DBUser.client_id == bindparam("client_id")).limit(1)
    _by_identifier = select(DBUser).where(DBUser.identifier == bindparam("identifier"),
                                          DBUser.client_id == bindparam("client_id")).limit(1)

    def __init__(self, data_store):
        self.db = data_store.db

    def _first(self, statement, parameters):
        with self.db() as session:
            try:
                row = session.scalars(statement, parameters).first()
                return None if row is None else UserModel.model_validate(row)
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_QUERY, "user", INVALID_QUERY_PARAMETERS, "user") from error
            except Exception as error:
                raise connection_failure(error) from error

    def get_user(self, client_id, user_id):
        for name, value in (("client_id", client_id), ("user_id", user_id)):
            if value is not None and not isinstance(value, (UUID, str)):
                raise TypeError(f"SqlAlchemyUserRepository.get_user() argument '{name}' must be UUID or str, "
                                f"not {type(value).__name__}")
        return self._first(self._by_id, {"user_id": user_id, "client_id": client_id})

    def get_user_by_identifier(self, client_id, identifier):
        return self._first(self._by_identifier, {"identifier": identifier, "client_id": client_id})

    def create_user(self, user):
        with self.db() as session:
            try:
                row = DBUser(id=user.id, identifier=user.identifier, secret=user.secret,
                             secret_preview=user.secret_preview, is_active=user.is_active, client_id=user.client_id)
                session.add(row)
                session.commit()
                session.refresh(row)
                return UserModel.model_validate(row)
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "User creation", ALREADY_EXISTS_OR_INVALID_DATA,
                                "User") from error
            except Exception as error:
                raise connection_failure(error) from error


class TokenRepository:
    _token = select(DBToken).where(DBToken.client_id == bindparam("client_id"), DBToken.user_id == bindparam("user_id"),
                                   DBToken.id == bindparam("token_id")).limit(1)
    # (An UPDATE's parameters cannot take the names of the table's columns.)
    _revoke = (update(DBToken)
               .where(DBToken.client_id == bindparam("client"), DBToken.id == bindparam("token"),
                      DBToken.user_id == bindparam("user"))
               .values(is_revoked=True)
               .execution_options(synchronize_session=False))
    # Only the expiry moves, and only while the token is not revoked.
    _extend = (update(DBToken)
               .where(DBToken.id == bindparam("token"), DBToken.client_id == bindparam("client"),
                      DBToken.user_id == bindparam("user"), DBToken.is_revoked.is_not(True))
               .values(expires_at=bindparam("new_expiry"))
               .execution_options(synchronize_session=False))

    def __init__(self, data_store):
        self.db = data_store.db

    def get_token(self, client_id, user_id, token_id):
        with self.db() as session:
            try:
                row = session.scalars(self._token, {"client_id": client_id, "user_id": user_id,
                                                    "token_id": token_id}).first()
                return None if row is None else Token.model_validate(row)
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_QUERY, "token", INVALID_QUERY_PARAMETERS, "token") from error
            except Exception as error:
                raise connection_failure(error) from error

    def create_token(self, token):
        with self.db() as session:
            try:
                row = DBToken(id=token.id, client_id=token.client_id, user_id=token.user_id, is_revoked=False,
                              expires_at=token.expires_at)
                session.add(row)
                session.commit()
                session.refresh(row)
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Token creation", ALREADY_EXISTS_OR_INVALID_DATA,
                                "Token") from error
            except Exception as error:
                raise connection_failure(error) from error

    def revoke_token(self, client_id, user_id, token_id):
        with self.db() as session:
            try:
                matched = session.execute(self._revoke, {"client": client_id, "token": token_id,
                                                         "user": user_id}).rowcount
                session.commit()
                return matched > 0
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_QUERY, "token revocation", INVALID_REVOCATION_PARAMETERS,
                                "token") from error
            except Exception as error:
                raise connection_failure(error) from error

    def update_token(self, token):
        with self.db() as session:
            try:
                matched = session.execute(self._extend, {"token": token.id, "client": token.client_id,
                                                         "user": token.user_id, "new_expiry": token.expires_at}).rowcount
                session.commit()
                return matched > 0
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Token update", UPDATE_CONSTRAINT_OR_DATA_ERROR,
                                "Token") from error
            except Exception as error:
                raise connection_failure(error) from error


T = DBThirdPartyIntegrationAuth


def _owned(*criteria, order_by=None, first=False):
    """The statement over one user's integrations, with and without a connector condition."""
    statements = []
    for connector in (True, False):
        where = [T.client_id == bindparam("client_id"), T.user_id == bindparam("user_id")]
        if connector:
            where.append(T.connector == bindparam("connector"))
        statement = select(T).where(*where, *criteria)
        if order_by is not None:
            statement = statement.order_by(order_by)
        statements.append(statement.limit(1) if first else statement)
    return statements


def _integration_record(row):
    return None if row is None else ThirdPartyIntegrationAuth.model_validate(row)


class IntegrationRepository:
    _any = _owned(first=True)
    _one = _owned(T.user_identifier == bindparam("user_identifier"), first=True)
    _selected = _owned(T.selected == True, first=True)  # noqa: E712
    _latest = _owned(order_by=T.created_at.desc(), first=True)
    _all = _owned()
    _by_connector = select(T).where(T.connector == bindparam("connector"))
    _delete_one = delete(T).where(T.client_id == bindparam("client_id"), T.user_id == bindparam("user_id"),
                                  T.connector == bindparam("connector"),
                                  T.user_identifier == bindparam("user_identifier"))
    _delete_ids = delete(T).where(T.id.in_(bindparam("ids", expanding=True)))
    _lock = select(func.pg_advisory_xact_lock(func.hashtext(bindparam("key"))))

    def __init__(self, data_store):
        self.db = data_store.db
        self._held = threading.local()  # the session of a selection change running in this thread

    # A selection change runs its steps in one transaction that holds the lock of its
    # (client, user, connector): the operations called inside join that session
    # (their writes flush), and the transaction commits when the change ends. It
    # reads at READ COMMITTED whatever the engine's own level (a snapshot taken
    # before the lock was granted would hide the commit of the change before it).

    _read_committed = {"isolation_level": "READ COMMITTED"}

    @contextmanager
    def selection_locked(self, client_id, user_id, connector):
        with self.db() as session:
            session.connection(execution_options=self._read_committed)
            session.execute(self._lock, {"key": f"{client_id}:{user_id}:{connector}"})
            self._held.session = session
            try:
                yield
                session.commit()
            finally:
                self._held.session = None

    def _session(self):
        held = getattr(self._held, "session", None)
        return self.db() if held is None else _Joined(held)

    def _done(self, session):
        """A write's end: its commit, or a flush inside a selection change (which commits at its end)."""
        if getattr(self._held, "session", None) is session:
            session.flush()
        else:
            session.commit()

    def _read(self, run):
        with self._session() as session:
            try:
                return run(session)
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_QUERY, "integration", INVALID_QUERY_PARAMETERS,
                                "integration") from error
            except Exception as error:
                raise connection_failure(error) from error

    @staticmethod
    def _owner(client_id, user_id, connector, **more):
        return 0 if connector else 1, {"client_id": client_id, "user_id": user_id, "connector": connector, **more}

    def has_integration(self, client_id, user_id, connector):
        which, parameters = self._owner(client_id, user_id, connector)
        return self._read(lambda s: s.scalars(self._any[which], parameters).first() is not None)

    def get_integration(self, client_id, user_id, connector, user_identifier):
        which, parameters = self._owner(client_id, user_id, connector, user_identifier=user_identifier)
        return self._read(lambda s: _integration_record(s.scalars(self._one[which], parameters).first()))

    def get_selected_integration(self, client_id, user_id, connector):
        which, parameters = self._owner(client_id, user_id, connector)
        return self._read(lambda s: _integration_record(s.scalars(self._selected[which], parameters).first()))

    def get_latest_created_integration(self, client_id, user_id, connector):
        which, parameters = self._owner(client_id, user_id, connector)
        return self._read(lambda s: _integration_record(s.scalars(self._latest[which], parameters).first()))

    def get_integrations(self, client_id, user_id, connector=None):
        which, parameters = self._owner(client_id, user_id, connector)
        return self._read(lambda s: [ThirdPartyIntegrationAuth.model_validate(row)
                                     for row in s.scalars(self._all[which], parameters).all()])

    def get_integrations_by_connector(self, connector):
        return self._read(lambda s: [ThirdPartyIntegrationAuth.model_validate(row)
                                     for row in s.scalars(self._by_connector, {"connector": connector}).all()])

    def create_integration(self, integration):
        with self._session() as session:
            try:
                row = T(client_id=integration.client_id, user_id=integration.user_id, connector=integration.connector,
                        user_identifier=integration.user_identifier, auth_string=integration.auth_string,
                        auth_scopes=integration.auth_scopes, selected=integration.selected)
                session.add(row)
                self._done(session)
                session.refresh(row)
                return ThirdPartyIntegrationAuth.model_validate(row)
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Integration creation", ALREADY_EXISTS_OR_INVALID_DATA,
                                "Integration") from error
            except Exception as error:
                raise connection_failure(error) from error

    def update_integration(self, integration):
        with self._session() as session:
            try:
                row = session.get(T, integration.id)
                if row is None:
                    return None
                row.auth_string = integration.auth_string
                row.auth_scopes = integration.auth_scopes
                row.selected = integration.selected
                self._done(session)
                session.refresh(row)
                return ThirdPartyIntegrationAuth.model_validate(row)
            except BAD_ROW as error:
                raise bad_input(error, CONSTRAINT_OR_DATA_ERROR, "Integration update", UPDATE_CONSTRAINT_OR_DATA_ERROR,
                                "Integration") from error
            except Exception as error:
                raise connection_failure(error) from error

    def _delete(self, statement, parameters):
        with self._session() as session:
            try:
                session.execute(statement, parameters)
                self._done(session)
            except BAD_VALUE as error:
                raise bad_input(error, INVALID_DATA_FORMAT_DELETION, "integration", INVALID_DELETION_PARAMETERS,
                                "integration") from error
            except Exception as error:
                raise connection_failure(error) from error

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        self._delete(self._delete_one, {"client_id": client_id, "user_id": user_id, "connector": connector,
                                        "user_identifier": user_identifier})

    def delete_integrations(self, integration_ids):
        if not integration_ids:
            return None
        self._delete(self._delete_ids, {"ids": list(integration_ids)})


class _Joined:
    """A session already entered by a selection change: entering it again neither opens nor closes it."""

    __slots__ = ("session",)

    def __init__(self, session):
        self.session = session

    def __enter__(self):
        return self.session

    def __exit__(self, *exc):
        return False


# ---------------------------------------------------------------- client services


def public_client(helper, client):
    return Client(id=client.id, name=client.name, api_key=helper.build_api_key(client), is_active=client.is_active,
                  created_at=client.created_at, can_get_integrations=client.can_get_integrations)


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
        except (AttributeError, UnicodeEncodeError):
            return False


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
        if can_get_integrations is not None and can_get_integrations != client.can_get_integrations:
            client.can_get_integrations = can_get_integrations
        self.client_repository.update_client(client)
        return public_client(self.client_helper, client)


class CreateClientService:
    def __init__(self, client_repository):
        self.client_repository = client_repository
        self.client_helper = ClientHelper()

    def create_client(self, client_name, can_get_integrations=False):
        client = ClientBasic(id=uuid.uuid4(), name=client_name, secret=self.client_helper.generate_secret(),
                             can_get_integrations=can_get_integrations)
        return public_client(self.client_helper, self.client_repository.create_client(client))


# ---------------------------------------------------------------- access tokens

# GET, compare and SET in one server-side step.
COMPARE_AND_SET = """if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
return 1"""


def now_seconds():
    return int(datetime.now().timestamp())


def state_key(client_id, user_id, token_id):
    return f"token::{client_id}::{user_id}::{token_id}"


def state_value(is_revoked, expires_at):
    return json.dumps({"is_revoked": is_revoked, "expires_at": expires_at})


def revoked_state(lifetime, now):
    """The revoked state's value and time to live: a lifetime and a second, longer than
    any state read from a row."""
    ttl = max(lifetime, 0) + 1
    return state_value(True, now + ttl), ttl


# A state read from the row lives in the cache at most this long from the start of
# that row read, until the row has been read again.
UNCHECKED_STATE_SECONDS = 5
STORED, REVOKED, OTHER = "stored", "revoked", "other"


class TokenSigner:
    """The signing key, algorithm and lifetime of access tokens, read from the settings once."""

    def __init__(self, settings):
        self.algorithm = settings.auth_algorithm
        self.key = OctKey.import_key(settings.auth_secret_key)
        self.lifetime = settings.auth_access_token_expire_minutes * 60
        self.algorithms = [self.algorithm]

    def allowed(self):
        if self.algorithm == "none":
            raise UnsupportedAlgorithmError("Algorithm of 'none' is not allowed")
        return self.algorithms

    def encode(self, claims):
        return jwt.encode({"alg": self.algorithm}, claims, self.key, self.allowed())

    def decode(self, access_token):
        return jwt.decode(access_token, self.key, self.allowed()).claims


class CreateTokenService:
    def __init__(self, cache, token_repository, signer):
        self.cache, self.token_repository, self.signer = cache, token_repository, signer

    def create_token(self, user):
        token_id = uuid.uuid4()
        claims = {"sub": str(user.id), "client_id": str(user.client_id), "identifier": user.identifier,
                  "jti": str(token_id)}
        expiry, _ = self.get_token_expiration()
        access_token = self._create_access_token(claims)
        expires_at = int(expiry.replace(tzinfo=None).timestamp())
        self._store_token(Token(id=token_id, user_id=user.id, client_id=user.client_id, is_revoked=False,
                                expires_at=expires_at))
        return TokenComplete(id=token_id, token=access_token, token_type="Bearer", expires_at=expiry, is_revoked=False,
                             user_id=user.id, client_id=user.client_id)

    def get_token_expiration(self):
        lifetime = self.signer.lifetime
        return datetime.now() + timedelta(seconds=lifetime), lifetime

    def _create_access_token(self, data):
        return self.signer.encode(data.copy())

    def _store_token(self, token):
        self.token_repository.create_token(token)
        ttl = token.expires_at - now_seconds()
        if ttl < 0:
            return
        self.cache.set(state_key(token.client_id, token.user_id, token.id),
                       state_value(token.is_revoked, token.expires_at), ex=max(ttl, 1))


def _state(cached, client_id, user_id, token_id):
    data = json.loads(cached)
    return Token(id=token_id, user_id=user_id, client_id=client_id, is_revoked=data["is_revoked"],
                 expires_at=data.get("expires_at"))


def _revoked(cached, client_id, user_id, token_id):
    return bool(cached) and _state(cached, client_id, user_id, token_id).is_revoked


class VerifyTokenService:
    def __init__(self, client_aware_service, cache, create_token_service, token_repository, signer):
        self.client_aware_service, self.cache = client_aware_service, cache
        self.create_token_service, self.token_repository, self.signer = create_token_service, token_repository, signer
        self._compare_and_set = cache.register_script(COMPARE_AND_SET)

    def verify_token_and_get_user_id(self, api_key, access_token):
        client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
        if not client_id:
            raise InvalidClientException("Client not found.")
        claims = self.signer.decode(access_token)
        user_text, token_text = claims.get("sub"), claims.get("jti")
        if not user_text or not token_text:
            raise InvalidTokenError("Invalid token claims.")
        user_id = UUID(user_text)
        state = self._get_token(client_id, user_id, UUID(token_text))
        if state is None or state.is_revoked:
            raise UnauthorizedException("Token not found.")
        if not state.expires_at:
            exp = claims.get("exp")
            if not exp:
                raise InvalidTokenError("Invalid token data: missing expiration.")
            state.expires_at = int(exp)
        now = now_seconds()
        if state.expires_at < now:
            raise ExpiredTokenError("Token has expired")
        self._extend_token_if_needed(state, now)
        return user_id

    def _extend_token_if_needed(self, token_data, current_timestamp):
        _, lifetime = self.create_token_service.get_token_expiration()
        if token_data.expires_at - current_timestamp >= lifetime * 0.5:
            return
        token_data.expires_at = current_timestamp + lifetime
        since = now_seconds()
        if not self.token_repository.update_token(token_data):
            return
        ids = token_data.client_id, token_data.user_id, token_data.id
        key = state_key(*ids)
        value = state_value(token_data.is_revoked, token_data.expires_at)
        current = self.cache.get(key)
        revoked = _revoked(current, *ids)
        if not revoked:
            settled = self._store_checked(key, ids, current, value, lifetime, since, now_seconds())
            if settled == OTHER:
                revoked = _revoked(self.cache.get(key), *ids)
            else:
                revoked = settled == REVOKED
        if revoked:
            raise UnauthorizedException("Token not found.")

    def _get_token(self, client_id, user_id, token_id):
        key = state_key(client_id, user_id, token_id)
        cached = self.cache.get(key)
        if cached:
            return _state(cached, client_id, user_id, token_id)
        since = now_seconds()
        row = self.token_repository.get_token(client_id, user_id, token_id)
        if row is None or row.is_revoked or not row.expires_at:
            return None
        now = now_seconds()
        if row.expires_at < now:
            return row
        value = state_value(row.is_revoked, row.expires_at)
        settled = self._store_checked(key, (client_id, user_id, token_id), None, value,
                                      max(row.expires_at - now, 1), since, now)
        if settled == STORED:
            return row
        if settled == REVOKED:
            return None
        cached = self.cache.get(key)
        return _state(cached, client_id, user_id, token_id) if cached else row

    def _store_checked(self, key, ids, expected, value, ttl, since, now):
        """Caches an unrevoked state derived from the row (in place of `expected`) so
        that it lives at most UNCHECKED_STATE_SECONDS from `since` until the row has been
        read again; then lengthens it to `ttl`, or puts the revoked state in its place."""
        brief = UNCHECKED_STATE_SECONDS - 1 - max(now - since, 0)
        if brief < 1:
            return STORED
        if ttl <= brief:
            return STORED if self._replace(key, expected, value, ttl) else OTHER
        if not self._replace(key, expected, value, brief):
            return OTHER
        row = self.token_repository.get_token(*ids)
        if row is None or row.is_revoked:
            self._replace(key, value, *revoked_state(self.signer.lifetime, now))
            return REVOKED
        return STORED if self._replace(key, value, value, ttl) else OTHER

    def _replace(self, key, expected, value, ttl):
        if expected is None:
            return self.cache.set(key, value, ex=ttl, nx=True)
        return self._compare_and_set(keys=[key], args=[expected, value, ttl])


class RevokeTokenService:
    def __init__(self, client_aware_service, cache, token_repository, signer):
        self.client_aware_service, self.cache = client_aware_service, cache
        self.token_repository, self.signer = token_repository, signer

    def revoke_token(self, api_key, access_token):
        client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
        if not client_id:
            raise InvalidClientException("Client not found.")
        claims = self.signer.decode(access_token)
        user_text, token_text = claims.get("sub"), claims.get("jti")
        if not user_text or not token_text:
            raise InvalidTokenError("Invalid token claims.")
        user_id, token_id = UUID(user_text), UUID(token_text)
        # The revoked state outlives any state a verification can write, and goes first;
        # it is written again once the row is marked (the first one may have been lost).
        key = state_key(client_id, user_id, token_id)
        value, ttl = revoked_state(self.signer.lifetime, now_seconds())
        self.cache.set(key, value, ex=ttl)
        self.token_repository.revoke_token(client_id, user_id, token_id)
        self.cache.set(key, value, ex=ttl)
        return True


# ---------------------------------------------------------------- users

# An Argon2id hash with the default costs of a text no key carries: a refusal before
# the password check verifies against it, so that it takes as long as a wrong password.
STAND_IN_HASH = "$argon2id$v=19$m=65536,t=3,p=4$aR0TU6GenwzyEVtQR12Z5g$pNqbXhT28RMSSqjfalsnW1IjrPxAbHC8PhovmSFM8jA"
_hasher = PasswordHasher()


def verify_password(password, hashed):
    try:
        return _hasher.verify(hashed, password)
    except Exception:
        return False


class GetUserService:
    def __init__(self, user_repository, client_aware_service, third_party_integration_service):
        self.client_aware_service = client_aware_service
        self.user_repository = user_repository
        self.third_party_integration_service = third_party_integration_service

    def get_user(self, api_key, user_id):
        client = self.client_aware_service.get_client_by_api_key(api_key)
        return self.get_user_by_client_id(client.id, user_id)

    def get_user_by_client_id(self, client_id, user_id):
        return self.user_repository.get_user(client_id, user_id)

    def get_user_by_identifier(self, api_key, identifier):
        client = self.client_aware_service.get_client_by_api_key(api_key)
        return self.user_repository.get_user_by_identifier(client.id, identifier)

    def get_user_complete(self, api_key, user_id):
        client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
        user = self.get_user_by_client_id(client_id, user_id)
        if user is None:
            return None
        integrations = [
            ThirdPartyIntegrationAuthBasic(id=i.id, client_id=i.client_id, user_id=i.user_id, connector=i.connector,
                                           user_identifier=i.user_identifier, selected=i.selected)
            for i in self.third_party_integration_service.get_integrations(client_id, user_id)
        ]
        return UserComplete(id=user.id, client_id=client_id, secret_preview=user.secret_preview,
                            identifier=user.identifier, is_active=user.is_active, integrations=integrations)


class CreateUserService:
    USER_SECRET_PREVIEW_LENGTH = 8

    def __init__(self, user_repository, client_aware_service):
        self.client_aware_service = client_aware_service
        self.user_repository = user_repository
        self.user_helper = UserHelper()

    def create_user(self, api_key, identifier):
        client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
        if self.user_repository.get_user_by_identifier(client_id, identifier) is not None:
            raise UserAlreadyExistsException("User already exists.")
        secret = self.user_helper.generate_secret()
        preview = UserHelper.SECRET_PREFIX + "..." + secret[-self.USER_SECRET_PREVIEW_LENGTH:]
        user = UserModel(id=uuid.uuid4(), identifier=identifier, secret=_hasher.hash(secret), secret_preview=preview,
                         is_active=True, client_id=client_id)
        created = self.user_repository.create_user(user)
        user.secret = secret
        created.secret = self.user_helper.build_api_key(user)
        return created


class AuthenticateUserService:
    REFUSED = "Identifier or password is incorrect."

    def __init__(self, create_token_service, user_service):
        self.user_service = user_service
        self.create_token_service = create_token_service
        self.user_helper = UserHelper()

    def authenticate_user(self, api_key, identifier, secret):
        presented = self.user_helper.to_user(secret)
        user = self.user_service.get_user(api_key, presented.id)
        if user is None or user.identifier != identifier:
            verify_password(presented.secret, STAND_IN_HASH)
            raise UnauthorizedException(self.REFUSED)
        if not verify_password(presented.secret, user.secret) or not user.is_active:
            raise UnauthorizedException(self.REFUSED)
        return self.create_token_service.create_token(user)


# ---------------------------------------------------------------- integration credentials

_encryption_log = logging.getLogger("vexa_core.authentication.security.encryption_manager")


@functools.cache
def credential_cipher():
    """AES-256-GCM with the key derived from the environment, once per process."""
    password = os.environ.get("VEXA_AUTH_ENCRYPTION_PASSWORD")
    salt = os.environ.get("VEXA_AUTH_ENCRYPTION_SALT")
    if not password or not salt:
        raise ValueError("VEXA_AUTH_ENCRYPTION_PASSWORD and VEXA_AUTH_ENCRYPTION_SALT are required")
    try:
        password_bytes, salt_bytes = base64.b32decode(password), base64.b32decode(salt)
    except Exception as error:
        raise ValueError(f"Invalid base32 encoding in password or salt: {error}") from error
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt_bytes, iterations=100000)
    return AESGCM(kdf.derive(password_bytes))


def encrypt(data):
    if not data:
        return ""
    try:
        text = json.dumps(data, sort_keys=True) if isinstance(data, dict) else str(data)
        nonce = secrets.token_bytes(12)
        return base64.urlsafe_b64encode(nonce + credential_cipher().encrypt(nonce, text.encode(), None)).decode()
    except Exception as error:
        _encryption_log.error(f"Failed to encrypt auth data: {error}")
        raise


def decrypt(encrypted_data):
    if not encrypted_data:
        return ""
    try:
        blob = base64.urlsafe_b64decode(encrypted_data.encode())
        return credential_cipher().decrypt(blob[:12], blob[12:], None).decode()
    except Exception as error:
        _encryption_log.error(f"Failed to decrypt auth data: {error}")
        raise


_UNLOCKED = nullcontext()


class IntegrationService:
    DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE = "Integration not found"

    def __init__(self, third_party_integration_repository, selection_lock=False):
        self.third_party_integration_repository = third_party_integration_repository
        self.selection_lock = selection_lock
        credential_cipher()

    def _selection(self, client_id, user_id, connector):
        """The selection change's transaction and lock, when the service takes one."""
        if not self.selection_lock:
            return _UNLOCKED
        return self.third_party_integration_repository.selection_locked(client_id, user_id, connector)

    @staticmethod
    def _need_connector(connector):
        if not connector:
            raise ValueError("A connector name is required.")

    def _not_found(self):
        return NotFoundException(self.DEFAULT_INTEGRATION_NOT_FOUND_MESSAGE)

    def has_integration(self, client_id, user_id, connector):
        return self.third_party_integration_repository.has_integration(client_id, user_id, connector)

    def get_integrations(self, client_id, user_id, connector=None):
        return self.third_party_integration_repository.get_integrations(client_id, user_id, connector)

    def delete_integrations(self, integration_ids):
        return self.third_party_integration_repository.delete_integrations(integration_ids)

    def get_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        integration = self.third_party_integration_repository.get_integration(client_id, user_id, connector,
                                                                              user_identifier)
        if integration is not None:
            integration.auth_string = decrypt(integration.auth_string)
        return integration

    def get_specific_or_default_integration(self, client_id, user_id, connector, user_identifier=None):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        if user_identifier is None:
            integration = repository.get_selected_integration(client_id, user_id, connector)
        else:
            integration = repository.get_integration(client_id, user_id, connector, user_identifier)
        if integration is not None:
            integration.auth_string = decrypt(integration.auth_string)
        return integration

    def create_integration(self, integration):
        client_id, user_id, connector = integration.client_id, integration.user_id, integration.connector
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        with self._selection(client_id, user_id, connector):
            if repository.get_integration(client_id, user_id, connector, integration.user_identifier) is not None:
                raise UserAlreadyExistsException("User already exists.")
            integration.selected = repository.get_selected_integration(client_id, user_id, connector) is None
            plain = integration.auth_string
            integration.auth_string = encrypt(plain)
            created = repository.create_integration(integration)
        created.auth_string = plain
        return created

    def update_integration_auth(self, integration, auth_string, auth_scopes):
        self._need_connector(integration.connector)
        repository = self.third_party_integration_repository
        # The row written back carries the `selected` read here: under the selection's lock.
        with self._selection(integration.client_id, integration.user_id, integration.connector):
            found = repository.get_integration(integration.client_id, integration.user_id, integration.connector,
                                               integration.user_identifier)
            if found is None:
                raise self._not_found()
            found.auth_string = encrypt(auth_string)
            found.auth_scopes = auth_scopes
            updated = repository.update_integration(found)
            if updated is None:
                raise self._not_found()
            updated.auth_string = auth_string
            return updated

    def delete_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        with self._selection(client_id, user_id, connector):
            found = repository.get_integration(client_id, user_id, connector, user_identifier)
            if found is None:
                raise self._not_found()
            repository.delete_integration(client_id, user_id, connector, user_identifier)
            if found.selected:
                latest = repository.get_latest_created_integration(client_id, user_id, connector)
                if latest is not None:
                    latest.selected = True
                    repository.update_integration(latest)

    def set_selected_integration(self, client_id, user_id, connector, user_identifier):
        self._need_connector(connector)
        repository = self.third_party_integration_repository
        with self._selection(client_id, user_id, connector):
            target = repository.get_integration(client_id, user_id, connector, user_identifier)
            if target is None:
                raise self._not_found()
            current = repository.get_selected_integration(client_id, user_id, connector)
            if current is not None:
                current.selected = False
                repository.update_integration(current)
            target.selected = True
            if repository.update_integration(target) is None:
                raise self._not_found()

    def get_integrations_by_connector(self, connector):
        integrations = self.third_party_integration_repository.get_integrations_by_connector(connector)
        for integration in integrations:
            integration.auth_string = decrypt(integration.auth_string)
        return integrations


# ---------------------------------------------------------------- the whole stack


class PythonStack:
    """Every repository and service of the stack, built on a data store's session
    registry (`data_store.db`), a Redis client of its own and the settings' values."""

    def __init__(self, data_store, settings, redis_client, selection_lock=False):
        self.cache = redis_client
        self.client_repository = ClientRepository(data_store)
        self.user_repository = UserRepository(data_store)
        self.token_repository = TokenRepository(data_store)
        self.integration_repository = IntegrationRepository(data_store)
        self.signer = TokenSigner(settings)
        self.create_client_service = CreateClientService(self.client_repository)
        self.client_aware_service = ClientAwareService(self.client_repository)
        self.verify_client_service = VerifyClientService(self.client_repository)
        self.third_party_integration_service = IntegrationService(self.integration_repository, selection_lock)
        self.create_token_service = CreateTokenService(redis_client, self.token_repository, self.signer)
        self.verify_token_service = VerifyTokenService(self.client_aware_service, redis_client,
                                                       self.create_token_service, self.token_repository, self.signer)
        self.revoke_token_service = RevokeTokenService(self.client_aware_service, redis_client, self.token_repository,
                                                       self.signer)
        self.get_user_service = GetUserService(self.user_repository, self.client_aware_service,
                                               self.third_party_integration_service)
        self.create_user_service = CreateUserService(self.user_repository, self.client_aware_service)
        self.authenticate_user_service = AuthenticateUserService(self.create_token_service, self.get_user_service)
