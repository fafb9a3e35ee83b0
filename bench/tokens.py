"""The access-token services and repository against plain-Python equivalents of the
same rules, over the same PostgreSQL database, Redis server and collaborators, and
warm verification against its floor, in one run.

    python bench/tokens.py

Needs PostgreSQL on 127.0.0.1:5432 (VEXA_TEST_POSTGRES overrides the
administration URL) and Redis on 127.0.0.1:6379; makes a database of its own and
drops it afterwards.
"""

import base64
import json
import logging
import os
import secrets
import statistics
import time
import uuid
from datetime import datetime, timedelta

import sqlalchemy as sa
from joserfc import jwt
from joserfc.errors import ExpiredTokenError, InvalidTokenError, UnsupportedAlgorithmError
from joserfc.jwk import OctKey

ADMIN_URL = os.environ.get("VEXA_TEST_POSTGRES", "postgresql://postgres@127.0.0.1:5432/postgres")
SECRET_KEY = "bench-signing-key-0123456789abcdefghijkl"
ROUNDS, CALLS = 15, 40
COMPARE_AND_SET = """if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
return 1"""


# ---------------------------------------------------------------- plain-Python equivalents


def py_equivalents():
    from vexa_core.authentication.config import AuthenticationDbSettings
    from vexa_core.authentication.constants import (
        ALREADY_EXISTS_OR_INVALID_DATA, CONSTRAINT_OR_DATA_ERROR, DB_CONNECTION_ERROR_MESSAGE, ERROR_LOG_MESSAGE,
        INVALID_DATA_FORMAT_QUERY, INVALID_QUERY_PARAMETERS, UPDATE_CONSTRAINT_OR_DATA_ERROR,
    )
    from vexa_core.authentication.token.repository.models import Token, TokenComplete
    from vexa_core.authentication.token.repository.sqlalchemy.models import DBToken
    from vexa_core.cache import CacheService
    from vexa_core.exception import DatabaseConnectionException, InvalidClientException, UnauthorizedException
    from sqlalchemy.exc import DataError, IntegrityError

    def algorithms(settings):
        if settings.auth_algorithm == "none":
            raise UnsupportedAlgorithmError("Algorithm of 'none' is not allowed")
        return [settings.auth_algorithm]

    def now():
        return int(datetime.now().timestamp())

    class PyTokenRepository:
        def __init__(self, data_store):
            self.db = data_store.db

        def get_token(self, client_id, user_id, token_id):
            with self.db() as session:
                try:
                    row = session.query(DBToken).filter(
                        DBToken.client_id == client_id, DBToken.user_id == user_id, DBToken.id == token_id).first()
                    return None if row is None else Token.model_validate(row)
                except DataError as e:
                    logging.warning(INVALID_DATA_FORMAT_QUERY, "token", e)
                    raise ValueError(INVALID_QUERY_PARAMETERS.format(entity="token")) from e
                except Exception as e:
                    logging.error(ERROR_LOG_MESSAGE, e)
                    raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

        def update_token(self, token):
            with self.db() as session:
                try:
                    matched = session.query(DBToken).filter(
                        DBToken.id == token.id, DBToken.client_id == token.client_id, DBToken.user_id == token.user_id,
                        DBToken.is_revoked.is_not(True)).update({"expires_at": token.expires_at})
                    session.commit()
                    return matched > 0
                except (IntegrityError, DataError) as e:
                    logging.warning(CONSTRAINT_OR_DATA_ERROR, "Token update", e)
                    raise ValueError(UPDATE_CONSTRAINT_OR_DATA_ERROR.format(entity="Token")) from e
                except Exception as e:
                    logging.error(ERROR_LOG_MESSAGE, e)
                    raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

        def create_token(self, token):
            with self.db() as session:
                try:
                    row = DBToken(id=token.id, client_id=token.client_id, user_id=token.user_id, is_revoked=False,
                                  expires_at=token.expires_at)
                    session.add(row)
                    session.commit()
                    session.refresh(row)
                except (IntegrityError, DataError) as e:
                    logging.warning(CONSTRAINT_OR_DATA_ERROR, "Token creation", e)
                    raise ValueError(ALREADY_EXISTS_OR_INVALID_DATA.format(entity="Token")) from e
                except Exception as e:
                    logging.error(ERROR_LOG_MESSAGE, e)
                    raise DatabaseConnectionException(DB_CONNECTION_ERROR_MESSAGE.format(error=e)) from e

    class PyCreateTokenService:
        def __init__(self, cache_service, token_repository):
            self.cache_service, self.token_repository = cache_service, token_repository

        def create_token(self, user):
            token_id = uuid.uuid4()
            claims = {"sub": str(user.id), "client_id": str(user.client_id), "identifier": user.identifier,
                      "jti": str(token_id)}
            expiry, _ = self.get_token_expiration()
            access_token = self._create_access_token(claims)
            expires_at = int(expiry.replace(tzinfo=None).timestamp())
            token = Token(id=token_id, user_id=user.id, client_id=user.client_id, is_revoked=False, expires_at=expires_at)
            self._store_token(token)
            return TokenComplete(id=token_id, token=access_token, token_type="Bearer", expires_at=expiry,
                                 is_revoked=False, user_id=user.id, client_id=user.client_id)

        def get_token_expiration(self):
            lifetime = AuthenticationDbSettings().auth_access_token_expire_minutes * 60
            return datetime.now() + timedelta(seconds=lifetime), lifetime

        def _create_access_token(self, data):
            to_encode = data.copy()
            settings = AuthenticationDbSettings()
            key = OctKey.import_key(settings.auth_secret_key)
            return jwt.encode({"alg": settings.auth_algorithm}, to_encode, key, algorithms(settings))

        def _store_token(self, token):
            self.token_repository.create_token(token)
            key = CacheService.build_key("token", str(token.client_id), str(token.user_id), str(token.id))
            value = json.dumps({"is_revoked": token.is_revoked, "expires_at": token.expires_at})
            ttl = token.expires_at - now()
            if ttl < 0:
                return
            self.cache_service.set(key, value, ttl=max(ttl, 1))

    def decode_claims(access_token):
        settings = AuthenticationDbSettings()
        key = OctKey.import_key(settings.auth_secret_key)
        return jwt.decode(access_token, key, algorithms(settings)).claims

    class PyVerifyTokenService:
        def __init__(self, client_aware_service, cache_service, create_token_service, token_repository):
            self.client_aware_service, self.cache_service = client_aware_service, cache_service
            self.create_token_service, self.token_repository = create_token_service, token_repository

        def verify_token_and_get_user_id(self, api_key, access_token):
            client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
            if not client_id:
                raise InvalidClientException("Client not found.")
            claims = decode_claims(access_token)
            user_id, token_id = claims.get("sub"), claims.get("jti")
            if not user_id or not token_id:
                raise InvalidTokenError("Invalid token claims.")
            token_data = self._get_token(client_id, uuid.UUID(user_id), uuid.UUID(token_id))
            if not token_data or token_data.is_revoked:
                raise UnauthorizedException("Token not found.")
            if not token_data.expires_at:
                exp = claims.get("exp")
                if not exp:
                    raise InvalidTokenError("Invalid token data: missing expiration.")
                token_data.expires_at = int(exp)
            current = now()
            if token_data.expires_at < current:
                raise ExpiredTokenError("Token has expired")
            self._extend_token_if_needed(token_data, current)
            return uuid.UUID(user_id)

        def _state(self, cached, client_id, user_id, token_id):
            data = json.loads(cached)
            return Token(id=token_id, user_id=user_id, client_id=client_id, is_revoked=data["is_revoked"],
                         expires_at=data.get("expires_at"))

        def _revoked(self, cached, *ids):
            return bool(cached) and self._state(cached, *ids).is_revoked

        def _extend_token_if_needed(self, token_data, current_timestamp):
            _, lifetime = self.create_token_service.get_token_expiration()
            if token_data.expires_at - current_timestamp < lifetime * 0.5:
                token_data.expires_at = current_timestamp + lifetime
                if not self.token_repository.update_token(token_data):
                    return
                ids = token_data.client_id, token_data.user_id, token_data.id
                key = CacheService.build_key("token", *map(str, ids))
                value = json.dumps({"is_revoked": token_data.is_revoked, "expires_at": token_data.expires_at})
                redis = self.cache_service.client
                current = redis.get(key)
                if not self._revoked(current, *ids):
                    stored = (redis.set(key, value, ex=lifetime, nx=True) if current is None
                              else redis.eval(COMPARE_AND_SET, 1, key, current, value, lifetime))
                    if not stored:
                        current = redis.get(key)
                if self._revoked(current, *ids):
                    raise UnauthorizedException("Token not found.")

        def _get_token(self, client_id, user_id, token_id):
            key = CacheService.build_key("token", str(client_id), str(user_id), str(token_id))
            redis = self.cache_service.client
            cached = redis.get(key)
            if cached:
                return self._state(cached, client_id, user_id, token_id)
            row = self.token_repository.get_token(client_id, user_id, token_id)
            if not row or row.is_revoked or not row.expires_at:
                return None
            current = now()
            if row.expires_at >= current:
                value = json.dumps({"is_revoked": row.is_revoked, "expires_at": row.expires_at})
                if not redis.set(key, value, ex=max(row.expires_at - current, 1), nx=True):
                    cached = redis.get(key)
                    if cached:
                        return self._state(cached, client_id, user_id, token_id)
            return row

    class PyRevokeTokenService:
        def __init__(self, client_aware_service, cache_service, token_repository):
            self.client_aware_service, self.cache_service = client_aware_service, cache_service
            self.token_repository = token_repository

        def revoke_token(self, api_key, access_token):
            client_id = self.client_aware_service.get_client_id_by_api_key(api_key)
            if not client_id:
                raise InvalidClientException("Client not found.")
            claims = decode_claims(access_token)
            user_id, token_id = claims.get("sub"), claims.get("jti")
            if not user_id or not token_id:
                raise InvalidTokenError("Invalid token claims.")
            user_id, token_id = uuid.UUID(user_id), uuid.UUID(token_id)
            ttl = max(AuthenticationDbSettings().auth_access_token_expire_minutes * 60, 0) + 1
            key = self.cache_service.build_key("token", str(client_id), str(user_id), str(token_id))
            self.cache_service.client.set(key, json.dumps({"is_revoked": True, "expires_at": now() + ttl}), ex=ttl)
            self.token_repository.revoke_token(client_id, user_id, token_id)
            return True

    return PyTokenRepository, PyCreateTokenService, PyVerifyTokenService, PyRevokeTokenService


# ---------------------------------------------------------------- set-up


def encode(text):
    return base64.urlsafe_b64encode(text.encode()).decode().rstrip("=")


def per_call(function, calls=CALLS):
    start = time.perf_counter()
    for _ in range(calls):
        function()
    return (time.perf_counter() - start) / calls


def compare(label, native, python, note=""):
    """Interleaved rounds, so that both see the same machine; the median of each."""
    n, p = [], []
    for _ in range(ROUNDS):
        n.append(per_call(native))
        p.append(per_call(python))
    n, p = statistics.median(n) * 1e6, statistics.median(p) * 1e6
    print(f"{label:44} {n:9.1f}us {p:9.1f}us {p / n:7.2f}  {note}")
    return n


def raises(function, error):
    def call():
        try:
            function()
        except error:
            return
        raise AssertionError(f"{function} did not raise {error}")

    return call


def main():
    admin = sa.create_engine(ADMIN_URL, isolation_level="AUTOCOMMIT", poolclass=sa.pool.NullPool)
    name = f"vexa_bench_{uuid.uuid4().hex[:12]}"
    with admin.connect() as connection:
        connection.execute(sa.text(f'CREATE DATABASE "{name}"'))
    url = sa.make_url(ADMIN_URL).set(database=name).render_as_string(hide_password=False)
    try:
        run(url)
    finally:
        from vexa_core.authentication.database import DatabaseAdapter

        if DatabaseAdapter.engine is not None:
            DatabaseAdapter.engine.dispose()
        with admin.connect() as connection:
            connection.execute(sa.text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))


def run(url):
    os.environ.setdefault("VEXA_AUTH_ENCRYPTION_PASSWORD", base64.b32encode(b"bench password").decode())
    os.environ.setdefault("VEXA_AUTH_ENCRYPTION_SALT", base64.b32encode(b"bench salt").decode())
    from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vexa_core.authentication.client.repository.sqlalchemy.repository import SqlAlchemyClientRepository
    from vexa_core.authentication.client.service.client_aware_service import ClientAwareService
    from vexa_core.authentication.config import AuthenticationDbSettings
    from vexa_core.authentication.database import SQLAlchemySQLDataStore, initialize_authentication_db
    from vexa_core.authentication.token.repository.sqlalchemy.repository import SqlAlchemyTokenRepository
    from vexa_core.authentication.token.service import CreateTokenService, RevokeTokenService, VerifyTokenService
    from vexa_core.authentication.user.repository.models import User
    from vexa_core.cache import RedisCacheService
    from vexa_core.exception import UnauthorizedException

    AuthenticationDbSettings(database_authentication_url=url, auth_secret_key=SECRET_KEY)
    store = SQLAlchemySQLDataStore(engine_or_url=url)
    initialize_authentication_db(store)
    client_id, user_id, secret = uuid.uuid4(), uuid.uuid4(), secrets.token_urlsafe(32)
    with store.engine.begin() as connection:
        connection.execute(sa.text("INSERT INTO clients (id, name, secret, is_active, created_at, can_get_integrations)"
                                   " VALUES (:id, 'bench', :secret, true, now(), false)"), {"id": client_id, "secret": secret})
        connection.execute(sa.text("INSERT INTO users (id, identifier, secret, secret_preview, is_active, client_id)"
                                   " VALUES (:id, 'bench-user', 'h', 'p', true, :client)"), {"id": user_id, "client": client_id})
    api_key = f"vexa-bench{encode(str(client_id))}.{encode('bench')}.{secret}"
    user = User(id=user_id, identifier="bench-user", secret_preview="p", is_active=True, client_id=client_id)

    cache = RedisCacheService(host="127.0.0.1", port=6379, db=13)
    repository = SqlAlchemyTokenRepository(store)
    client_aware = ClientAwareService(SqlAlchemyClientRepository(store))
    create = CreateTokenService(cache, repository)
    verify = VerifyTokenService(client_aware, cache, create, repository)
    revoke = RevokeTokenService(client_aware, cache, repository)

    PyRepository, PyCreate, PyVerify, PyRevoke = py_equivalents()
    py_repository = PyRepository(store)
    py_create = PyCreate(cache, repository)
    py_verify = PyVerify(client_aware, cache, py_create, repository)
    py_revoke = PyRevoke(client_aware, cache, repository)

    issued = create.create_token(user)
    key = f"token::{client_id}::{user_id}::{issued.id}"
    signing_key = OctKey.import_key(SECRET_KEY)
    missing_claims = jwt.encode({"alg": "HS256"}, {"sub": str(user_id)}, signing_key)
    unknown = jwt.encode({"alg": "HS256"}, {"sub": str(user_id), "jti": str(uuid.uuid4())}, signing_key)
    expired = create.create_token(user)
    cache.set(f"token::{client_id}::{user_id}::{expired.id}", json.dumps({"is_revoked": False, "expires_at": 1}), ttl=3600)
    token_record = repository.get_token(client_id, user_id, issued.id)

    # The floor of a warm verification: what it cannot do without.
    select_client = sa.select(DBClient).where(DBClient.id == client_id)

    def floor():
        cache.client.get(key)
        with store.db() as session:
            session.execute(select_client).first()
        jwt.decode(issued.token, signing_key, algorithms=["HS256"])

    def warm():
        return verify.verify_token_and_get_user_id(api_key, issued.token)

    assert warm() == py_verify.verify_token_and_get_user_id(api_key, issued.token) == user_id
    for _ in range(50):  # warm the pools and caches of both
        floor(), warm()
    f, v = [], []
    for _ in range(ROUNDS):
        f.append(per_call(floor))
        v.append(per_call(warm))
    f, v = statistics.median(f) * 1e6, statistics.median(v) * 1e6
    print(f"warm verification (cache hit)                {v:9.1f}us")
    print(f"its floor (Redis GET + client SELECT + HS256 decode) {f:7.1f}us")
    print(f"verification / floor                         {v / f:9.2f}   (target: at most 1.2)\n")

    print(f"{'call':44} {'C++':>11} {'Python':>11} {'ratio':>7}  (Python time / C++ time)")
    compare("verify, cache hit", warm, lambda: py_verify.verify_token_and_get_user_id(api_key, issued.token))
    compare("verify, missing claims", raises(lambda: verify.verify_token_and_get_user_id(api_key, missing_claims), InvalidTokenError),
            raises(lambda: py_verify.verify_token_and_get_user_id(api_key, missing_claims), InvalidTokenError))
    compare("verify, token not found (cache and row)", raises(lambda: verify.verify_token_and_get_user_id(api_key, unknown), UnauthorizedException),
            raises(lambda: py_verify.verify_token_and_get_user_id(api_key, unknown), UnauthorizedException))
    compare("verify, expired", raises(lambda: verify.verify_token_and_get_user_id(api_key, expired.token), ExpiredTokenError),
            raises(lambda: py_verify.verify_token_and_get_user_id(api_key, expired.token), ExpiredTokenError))

    def miss(service):
        def call():
            cache.delete(key)
            service.verify_token_and_get_user_id(api_key, issued.token)
        return call

    compare("verify, cache miss (row read, re-cached)", miss(verify), miss(py_verify))
    compare("get_token_expiration", create.get_token_expiration, py_create.get_token_expiration)
    compare("_create_access_token", lambda: create._create_access_token({"sub": "x", "jti": "y"}),
            lambda: py_create._create_access_token({"sub": "x", "jti": "y"}))
    compare("create_token (row insert + cache write)", lambda: create.create_token(user), lambda: py_create.create_token(user))

    def revoking(service):
        def call():
            service.revoke_token(api_key, create.create_token(user).token)
        return call

    compare("create_token + revoke_token", revoking(revoke), revoking(py_revoke))
    cas_key = f"token::{client_id}::bench-compare-and-set"
    cache.set(cas_key, "a")
    compare("cache compare_and_set, refused", lambda: cache.compare_and_set(cas_key, "b", "c", ttl=60),
            lambda: bool(cache.client.eval(COMPARE_AND_SET, 1, cas_key, "b", "c", 60)))
    compare("cache compare_and_set, nothing stored", lambda: cache.compare_and_set(cas_key, None, "c", ttl=60),
            lambda: bool(cache.client.set(cas_key, "c", ex=60, nx=True)))
    compare("repository get_token", lambda: repository.get_token(client_id, user_id, issued.id),
            lambda: py_repository.get_token(client_id, user_id, issued.id))
    compare("repository update_token", lambda: repository.update_token(token_record),
            lambda: py_repository.update_token(token_record))
    for client in (cache.client,):
        for stale in client.scan_iter(f"token::{client_id}::*"):
            client.delete(stale)


if __name__ == "__main__":
    main()
