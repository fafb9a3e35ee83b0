"""Users, log-in and the authentication start-up against plain-Python services doing
the same steps on the same repositories, and the user key helper and user repository
against plain-Python equivalents, in one run. Needs the local PostgreSQL and Redis.

    python bench/users.py
"""

import base64
import logging
import os
import secrets
import sys
import timeit
import uuid

import sqlalchemy as sa
from sqlalchemy.exc import DataError, IntegrityError

from vexa_core.authentication import AuthenticationDbSettings, init_auth_services
from vexa_core.authentication import service as slots
from vexa_core.authentication.common.base64_helper import decode_base64, encode_base64
from vexa_core.authentication.constants import (
    ALREADY_EXISTS_OR_INVALID_DATA,
    CONSTRAINT_OR_DATA_ERROR,
    DB_CONNECTION_ERROR_MESSAGE,
    ERROR_LOG_MESSAGE,
    INVALID_DATA_FORMAT_QUERY,
    INVALID_QUERY_PARAMETERS,
)
from vexa_core.authentication.plugin.repository.models import ThirdPartyIntegrationAuth, ThirdPartyIntegrationAuthBasic
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.authentication.user.repository.models import UserBasic, UserComplete, UserModel
from vexa_core.authentication.user.repository.sqlalchemy.models import DBUser
from vexa_core.authentication.user.repository.sqlalchemy.repository import SqlAlchemyUserRepository
from vexa_core.cache.config import CacheSettings
from vexa_core.exception import DatabaseConnectionException, UnauthorizedException, UserAlreadyExistsException

SERVER = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")
REPEAT = 15
DUMMY_HASH = "$argon2id$v=19$m=65536,t=3,p=4$aR0TU6GenwzyEVtQR12Z5g$pNqbXhT28RMSSqjfalsnW1IjrPxAbHC8PhovmSFM8jA"


# ---------------------------------------------------------------- plain Python


class PyUserHelper:
    SECRET_PREFIX = UserHelper.SECRET_PREFIX
    SECRET_LENGTH = 32
    DELIMITER = "."

    def generate_secret(self):
        return secrets.token_urlsafe(self.SECRET_LENGTH)

    def build_api_key(self, user):
        segments = [encode_base64(user.id), encode_base64(user.identifier), user.secret]
        return self.SECRET_PREFIX + self.DELIMITER.join(segments)

    def to_user(self, secret_key):
        try:
            segment_items = self._segmentize(secret_key)
            id_ = decode_base64(segment_items[0])
            identifier = decode_base64(segment_items[1])
            secret = segment_items[2]
            return UserBasic(id=uuid.UUID(id_), identifier=identifier, secret=secret)
        except Exception as e:
            raise UnauthorizedException(str(e)) from e

    def _segmentize(self, api_key):
        segments = api_key[len(self.SECRET_PREFIX) :].split(self.DELIMITER)
        if len(segments) < 3:
            raise UnauthorizedException("Invalid token.")
        return segments


class PyUserRepository:
    def __init__(self, data_store):
        self.db = data_store.db

    def get_user(self, client_id, user_id):
        with self.db() as session:
            try:
                row = session.query(DBUser).filter(DBUser.id == user_id, DBUser.client_id == client_id).first()
                return None if row is None else UserModel.model_validate(row)
            except DataError as e:
                logging.warning(INVALID_DATA_FORMAT_QUERY, "user", e)
                raise ValueError(INVALID_QUERY_PARAMETERS.format(entity="user")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def get_user_by_identifier(self, client_id, identifier):
        with self.db() as session:
            try:
                row = session.query(DBUser).filter(DBUser.identifier == identifier, DBUser.client_id == client_id).first()
                return None if row is None else UserModel.model_validate(row)
            except DataError as e:
                logging.warning(INVALID_DATA_FORMAT_QUERY, "user", e)
                raise ValueError(INVALID_QUERY_PARAMETERS.format(entity="user")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    def create_user(self, user):
        with self.db() as session:
            try:
                row = DBUser(id=user.id, identifier=user.identifier, secret=user.secret, secret_preview=user.secret_preview,
                             is_active=user.is_active, client_id=user.client_id)
                session.add(row)
                session.commit()
                session.refresh(row)
                return UserModel.model_validate(row)
            except (IntegrityError, DataError) as e:
                logging.warning(CONSTRAINT_OR_DATA_ERROR, "User creation", e)
                raise ValueError(ALREADY_EXISTS_OR_INVALID_DATA.format(entity="User")) from e
            except Exception as e:
                logging.error(ERROR_LOG_MESSAGE, e)
                raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e


class PyGetUserService:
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


class PyCreateUserService:
    USER_SECRET_PREVIEW_LENGTH = 8

    def __init__(self, user_repository, client_aware_service):
        self.client_aware_service = client_aware_service
        self.user_repository = user_repository
        self.user_helper = PyUserHelper()
        self.hash_service = AuthenticationDbSettings().password_hash_service

    def create_user(self, api_key, identifier):
        client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
        if self.user_repository.get_user_by_identifier(client_id, identifier) is not None:
            raise UserAlreadyExistsException("User already exists.")
        secret = self.user_helper.generate_secret()
        preview = PyUserHelper.SECRET_PREFIX + "..." + secret[-self.USER_SECRET_PREVIEW_LENGTH :]
        user = UserModel(id=uuid.uuid4(), identifier=identifier, secret=self.hash_service.hash(secret),
                         secret_preview=preview, is_active=True, client_id=client_id)
        created = self.user_repository.create_user(user)
        user.secret = secret
        created.secret = self.user_helper.build_api_key(user)
        return created


class PyAuthenticateUserService:
    def __init__(self, create_token_service, user_service):
        self.user_service = user_service
        self.create_token_service = create_token_service
        self.user_helper = PyUserHelper()
        self.hash_service = AuthenticationDbSettings().password_hash_service

    def authenticate_user(self, api_key, identifier, secret):
        presented = self.user_helper.to_user(secret)
        user = self.user_service.get_user(api_key, presented.id)
        if user is None or user.identifier != identifier:
            self.hash_service.verify(presented.secret, DUMMY_HASH)
            raise UnauthorizedException("Identifier or password is incorrect.")
        if not self.hash_service.verify(presented.secret, user.secret) or not user.is_active:
            raise UnauthorizedException("Identifier or password is incorrect.")
        return self.create_token_service.create_token(user)


SLOT_NAMES = ["create_client_service", "client_aware_service", "verify_client_service", "create_user_service",
              "get_user_service", "authenticate_user_service", "create_token_service", "verify_token_service",
              "revoke_token_service", "third_party_integration_service"]


class PyServiceModule:
    """The service slots as a plain-Python module would hold them."""

    _initialized = False


def py_set_services(services_dict, initialized=True):
    for name in SLOT_NAMES:
        setattr(PyServiceModule, name, services_dict[name])
    PyServiceModule._initialized = initialized


def py_init_auth_services(settings, cache_settings):
    from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vexa_core.authentication.client.service import ClientAwareService, CreateClientService, VerifyClientService
    from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vexa_core.authentication.plugin.repository.sqlalchemy.repository import SqlAlchemyThirdPartyIntegrationRepository
    from vexa_core.authentication.plugin.service.third_party_integration_service import ThirdPartyIntegrationService
    from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
    from vexa_core.authentication.user.service import AuthenticateUserService, CreateUserService, GetUserService
    from vexa_core.cache.redis import RedisCacheService

    data_store = SQLAlchemySQLDataStore(engine_or_url=settings.database_authentication_url)
    initialize_authentication_db(data_store)
    cache_service = RedisCacheService(host=cache_settings.redis_host, port=cache_settings.redis_port,
                                      db=cache_settings.redis_db, password=cache_settings.redis_password,
                                      tls_enabled=cache_settings.redis_tls_enabled)
    client_repository = SqlAlchemyClientRepository(data_store)
    user_repository = SqlAlchemyUserRepository(data_store)
    integration_repository = SqlAlchemyThirdPartyIntegrationRepository(data_store)
    token_repository = SqlAlchemyTokenRepository(data_store)
    create_client_service = CreateClientService(client_repository)
    client_aware_service = ClientAwareService(client_repository)
    verify_client_service = VerifyClientService(client_repository)
    integration_service = ThirdPartyIntegrationService(integration_repository)
    create_token_service = CreateTokenService(cache_service, token_repository)
    verify_token_service = VerifyTokenService(client_aware_service, cache_service, create_token_service, token_repository)
    revoke_token_service = RevokeTokenService(client_aware_service, cache_service, token_repository)
    get_user_service = GetUserService(user_repository, client_aware_service, integration_service)
    create_user_service = CreateUserService(user_repository, client_aware_service)
    authenticate_user_service = AuthenticateUserService(create_token_service, get_user_service)
    py_set_services({
        "create_client_service": create_client_service, "client_aware_service": client_aware_service,
        "verify_client_service": verify_client_service, "create_user_service": create_user_service,
        "get_user_service": get_user_service, "authenticate_user_service": authenticate_user_service,
        "create_token_service": create_token_service, "verify_token_service": verify_token_service,
        "revoke_token_service": revoke_token_service, "third_party_integration_service": integration_service,
        "cache_service": cache_service})


# ---------------------------------------------------------------- measuring


def raises(call, error):
    def run():
        try:
            call()
        except error as e:
            return str(e)
        raise AssertionError("no error")

    return run


def measure(label, native_call, python_call, repeat=REPEAT, check=True):
    if check:
        assert native_call() == python_call(), label
    number = max(1, int(0.02 / max(timeit.timeit(python_call, number=1), 1e-7)))
    native_times, python_times = [], []
    for _ in range(repeat):  # interleaved, so that both see the same machine
        native_times.append(timeit.timeit(native_call, number=number))
        python_times.append(timeit.timeit(python_call, number=number))
    n, p = min(native_times) / number, min(python_times) / number
    print(f"{label:44} {n * 1e6:11.1f}us {p * 1e6:11.1f}us {p / n:7.2f}x")


def main():
    name = f"vexa_bench_{uuid.uuid4().hex[:12]}"
    admin = sa.create_engine(SERVER, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    with admin.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    url = sa.make_url(SERVER).set(database=name).render_as_string(hide_password=False)
    for variable in ["VEXA_AUTH_ENCRYPTION_PASSWORD", "VEXA_AUTH_ENCRYPTION_SALT"]:
        os.environ.setdefault(variable, base64.b32encode(secrets.token_bytes(20)).decode())
    try:
        run(url)
    finally:
        from vexa_core.authentication.database import DatabaseAdapter

        DatabaseAdapter.engine.dispose()
        with admin.connect() as connection:
            connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))


def run(url):
    settings = AuthenticationDbSettings(database_authentication_url=url, auth_secret_key="bench signing key")
    cache_settings = CacheSettings(redis_host="127.0.0.1", redis_port=6379, redis_db=11)
    init_auth_services(settings, cache_settings)
    s = slots
    data_store = s.create_client_service.client_repository  # its db is the data store's
    client = s.create_client_service.create_client("bench")
    key = client.api_key

    native_repository = s.get_user_service.user_repository
    py_repository = PyUserRepository(data_store)
    py_get = PyGetUserService(py_repository, s.client_aware_service, s.third_party_integration_service)
    py_create = PyCreateUserService(py_repository, s.client_aware_service)
    py_authenticate = PyAuthenticateUserService(s.create_token_service, py_get)

    user = s.create_user_service.create_user(key, "bench-user")
    for connector in ["mail", "calendar", "drive"]:
        s.third_party_integration_service.create_integration(ThirdPartyIntegrationAuth(
            client_id=client.id, user_id=user.id, connector=connector, user_identifier="bench@example.com",
            auth_string="credential", auth_scopes=["read"]))
    helper, py_helper = UserHelper(), PyUserHelper()
    record = UserModel(id=user.id, identifier="bench-user", secret=helper.generate_secret(), secret_preview="",
                       is_active=True, client_id=client.id)
    user_key = user.secret
    wrong_key = user_key[: user_key.rindex(".") + 1] + helper.generate_secret()
    unknown_key = user_key[:8] + encode_base64(uuid.uuid4()) + user_key[8 + 48 :]

    print(f"{'':44} {'native':>13} {'python':>13} {'ratio':>8}")
    print("user key helper")
    measure("generate_secret", lambda: len(helper.generate_secret()), lambda: len(py_helper.generate_secret()))
    measure("build_api_key", lambda: helper.build_api_key(record), lambda: py_helper.build_api_key(record))
    measure("to_user", lambda: helper.to_user(user_key), lambda: py_helper.to_user(user_key))
    measure("to_user, too few segments", raises(lambda: helper.to_user("12345678abc"), UnauthorizedException),
            raises(lambda: py_helper.to_user("12345678abc"), UnauthorizedException))
    measure("to_user, bad base64", raises(lambda: helper.to_user("12345678a.b.c"), UnauthorizedException),
            raises(lambda: py_helper.to_user("12345678a.b.c"), UnauthorizedException))

    print("user repository (PostgreSQL round trips included)")
    measure("get_user", lambda: native_repository.get_user(client.id, user.id),
            lambda: py_repository.get_user(client.id, user.id))
    measure("get_user, no such user", lambda: native_repository.get_user(client.id, uuid.UUID(int=1)),
            lambda: py_repository.get_user(client.id, uuid.UUID(int=1)))
    measure("get_user_by_identifier", lambda: native_repository.get_user_by_identifier(client.id, "bench-user"),
            lambda: py_repository.get_user_by_identifier(client.id, "bench-user"))
    logging.disable(logging.WARNING)
    measure("get_user_by_identifier, rejected value",
            raises(lambda: native_repository.get_user_by_identifier(client.id, "\x00"), ValueError),
            raises(lambda: py_repository.get_user_by_identifier(client.id, "\x00"), ValueError))
    count = iter(range(10**6))

    def new_user(repository):
        return lambda: repository.create_user(UserModel(id=uuid.uuid4(), identifier=f"r{next(count)}", secret="h",
                                                        secret_preview="p", is_active=True, client_id=client.id)).secret

    measure("create_user", new_user(native_repository), new_user(py_repository), repeat=5)
    taken = UserModel(id=uuid.uuid4(), identifier="bench-user", secret="h", secret_preview="p", is_active=True,
                      client_id=client.id)
    measure("create_user, identifier taken", raises(lambda: native_repository.create_user(taken), ValueError),
            raises(lambda: py_repository.create_user(taken), ValueError), repeat=5)
    logging.disable(logging.NOTSET)

    print("user services (client key check and PostgreSQL included)")
    measure("get_user", lambda: s.get_user_service.get_user(key, user.id), lambda: py_get.get_user(key, user.id))
    measure("get_user_by_client_id", lambda: s.get_user_service.get_user_by_client_id(client.id, user.id),
            lambda: py_get.get_user_by_client_id(client.id, user.id))
    measure("get_user_by_identifier", lambda: s.get_user_service.get_user_by_identifier(key, "bench-user"),
            lambda: py_get.get_user_by_identifier(key, "bench-user"))
    measure("get_user_complete (3 integrations)", lambda: s.get_user_service.get_user_complete(key, user.id),
            lambda: py_get.get_user_complete(key, user.id), check=False)
    measure("get_user_complete, no such user", lambda: s.get_user_service.get_user_complete(key, uuid.UUID(int=1)),
            lambda: py_get.get_user_complete(key, uuid.UUID(int=1)))
    measure("create_user (Argon2id hash)", lambda: s.create_user_service.create_user(key, f"c{next(count)}").identifier[:1],
            lambda: py_create.create_user(key, f"c{next(count)}").identifier[:1], repeat=3)
    measure("create_user, identifier taken",
            raises(lambda: s.create_user_service.create_user(key, "bench-user"), UserAlreadyExistsException),
            raises(lambda: py_create.create_user(key, "bench-user"), UserAlreadyExistsException))

    print("log-in (Argon2id verification included)")
    measure("authenticate_user", lambda: s.authenticate_user_service.authenticate_user(key, "bench-user", user_key).token_type,
            lambda: py_authenticate.authenticate_user(key, "bench-user", user_key).token_type, repeat=3)
    for label, arguments in [("wrong secret", (key, "bench-user", wrong_key)), ("unknown user", (key, "bench-user", unknown_key)),
                             ("wrong identifier", (key, "eve", user_key))]:
        measure(f"authenticate_user, {label}",
                raises(lambda: s.authenticate_user_service.authenticate_user(*arguments), UnauthorizedException),
                raises(lambda: py_authenticate.authenticate_user(*arguments), UnauthorizedException), repeat=3)
    measure("authenticate_user, malformed user key",
            raises(lambda: s.authenticate_user_service.authenticate_user(key, "x", "bad"), UnauthorizedException),
            raises(lambda: py_authenticate.authenticate_user(key, "x", "bad"), UnauthorizedException))

    print("start-up and slots")
    services = {name: getattr(s, name) for name in SLOT_NAMES}
    measure("set_services", lambda: s.set_services(services), lambda: py_set_services(services))
    measure("init_auth_services (schema up to date)", lambda: init_auth_services(settings, cache_settings),
            lambda: py_init_auth_services(settings, cache_settings), repeat=3, check=False)
    cache = s.create_token_service.cache_service
    for entry in cache.client.scan_iter(f"token::{client.id}::*"):
        cache.client.delete(entry)


if __name__ == "__main__":
    main()
