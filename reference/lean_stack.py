"""The fastest plain Python for the request paths: what a good developer writes for
the client-key check and the access-token verification alone, with the library's
checks and outcomes, for the benchmarks to measure the library against.

Nothing of the library is imported here, not even its exception classes or table
models: the exceptions below have the library's names, messages and status codes,
and the two tables are declared with the columns that the request paths read.
Everything is made once: the SQLAlchemy Core statements, the engine (autocommit:
a read or an UPDATE that runs alone is sent alone, without BEGIN and COMMIT, and
psycopg prepares each statement after its first runs on a connection), the Redis
client (redis-py, with hiredis when it is installed), the compare-and-set script,
and the signing key (HS256 only).

What the request paths check, in the library's order:
- the client key: parsed (prefix skipped; id, name and secret unpadded base64 and
  text), the client's secret and active flag read by id, the secrets compared in
  constant time; a malformed key raises InvalidClientException with the parser's
  text, a wrong secret or an unknown or inactive client "Invalid API Key.";
- the token: decoded and its signature checked (HS256), "sub" and "jti" required
  and parsed as UUIDs; its state read from the cache first, from the row on a miss
  (a revoked row, or one without expiry, is no state); refused when missing or
  revoked ("Token not found."), when it has no expiry and no "exp" claim, and when
  it has expired; extended to now + lifetime (row, then cache) once less than half
  of the lifetime is left, and only while the row is not revoked.

With `checked` (the default) a state read from the row never outlives a
revocation, as in the library: a revocation writes the revoked state to the cache
before and after it marks the row, and verification caches a state read from the
row only in place of what it saw there (SET NX, or compare-and-set), for a few
seconds, then reads the row again and keeps the state for its lifetime only if the
row is still unrevoked. Without it, the request paths write the cache as a plain
SET of the state read (fewer round trips, and a state read just before a
revocation can be written just after it and outlive it).
"""

import base64
import hmac
import json
import time
import uuid

import redis
import sqlalchemy as sa
from joserfc import jwt
from joserfc.errors import ExpiredTokenError, InvalidTokenError
from joserfc.jwk import OctKey


class ServiceError(Exception):
    status_code = 500


class InvalidClientException(ServiceError):
    status_code = 404


class UnauthorizedException(ServiceError):
    status_code = 401


class DatabaseConnectionException(ServiceError):
    status_code = 503


metadata = sa.MetaData()
clients = sa.Table("clients", metadata, sa.Column("id", sa.Uuid, primary_key=True), sa.Column("secret", sa.String),
                   sa.Column("is_active", sa.Boolean))
tokens = sa.Table("tokens", metadata, sa.Column("id", sa.Uuid, primary_key=True), sa.Column("user_id", sa.Uuid),
                  sa.Column("client_id", sa.Uuid), sa.Column("is_revoked", sa.Boolean),
                  sa.Column("expires_at", sa.Integer))

CLIENT = sa.select(clients.c.secret, clients.c.is_active).where(clients.c.id == sa.bindparam("id"))
# (An UPDATE's parameters cannot take the names of the table's columns: the token's
# three ids are "token", "client" and "user" in both statements.)
TOKEN = sa.select(tokens.c.is_revoked, tokens.c.expires_at).where(
    tokens.c.id == sa.bindparam("token"), tokens.c.client_id == sa.bindparam("client"),
    tokens.c.user_id == sa.bindparam("user"))
EXTEND = sa.update(tokens).where(
    tokens.c.id == sa.bindparam("token"), tokens.c.client_id == sa.bindparam("client"),
    tokens.c.user_id == sa.bindparam("user"), tokens.c.is_revoked.is_not(True)).values(
    expires_at=sa.bindparam("new_expiry"))

# GET, compare and SET with a time to live, in one server-side step.
COMPARE_AND_SET = """if redis.call('GET', KEYS[1]) ~= ARGV[1] then return 0 end
redis.call('SET', KEYS[1], ARGV[2], 'EX', ARGV[3])
return 1"""

KEY_PREFIX = "vexa_ckey_"
ALGORITHMS = ["HS256"]
PREPARE_THRESHOLD = 5  # psycopg's own: a statement is prepared on its sixth run on a connection
CHECK_SECONDS = 4  # how long a state read from the row lives in the cache before the row is read again


def engine(database_url, pool_size=10, max_overflow=10):
    """An engine on psycopg 3 in autocommit mode, with the library's pool size."""
    url = sa.make_url(database_url).set(drivername="postgresql+psycopg")
    return sa.create_engine(url, isolation_level="AUTOCOMMIT", pool_size=pool_size, max_overflow=max_overflow,
                            connect_args={"prepare_threshold": PREPARE_THRESHOLD})


def redis_client(host, port, db):
    """A Redis client whose replies are text (redis-py reads them with hiredis when it is installed)."""
    return redis.Redis(host=host, port=port, db=db, decode_responses=True)


def _text(segment):
    return base64.urlsafe_b64decode(segment + "=" * (4 - len(segment) % 4)).decode("utf-8")


def client_key(api_key):
    """The client id and secret that an API key carries."""
    segments = api_key[len(KEY_PREFIX):].split(".")
    if len(segments) < 3:
        raise InvalidClientException("Invalid API Key.")
    try:
        client_id, _name = _text(segments[0]), _text(segments[1])
        return uuid.UUID(client_id), segments[2]
    except Exception as error:
        raise InvalidClientException(str(error)) from error


def state(is_revoked, expires_at):
    return json.dumps({"is_revoked": is_revoked, "expires_at": expires_at})


class FastestStack:
    def __init__(self, database_engine, cache, secret_key, lifetime_seconds, checked=True):
        self.engine, self.cache = database_engine, cache
        self.key = OctKey.import_key(secret_key)
        self.lifetime, self.checked = lifetime_seconds, checked
        self._compare_and_set = cache.register_script(COMPARE_AND_SET)

    # ------------------------------------------------------------ the database

    def _run(self, statement, parameters, outcome):
        """`outcome` of the statement's result, the statement run alone on a pooled connection."""
        try:
            with self.engine.connect() as connection:
                return outcome(connection.execute(statement, parameters))
        except sa.exc.DBAPIError as error:
            raise DatabaseConnectionException(f"Database connection error: {error.orig}") from error

    def _first(self, statement, parameters):
        return self._run(statement, parameters, sa.CursorResult.first)

    def _matched(self, statement, parameters):
        return self._run(statement, parameters, lambda result: result.rowcount > 0)

    # ------------------------------------------------------------ the client key

    def _client_valid(self, client_id, secret):
        row = self._first(CLIENT, {"id": client_id})
        if row is None or not row.is_active:
            return False
        try:
            return hmac.compare_digest(secret.encode("utf-8"), row.secret.encode("utf-8"))
        except (AttributeError, UnicodeEncodeError):  # no stored secret, or a key's secret that is no text
            return False

    def is_api_key_valid(self, api_key):
        return self._client_valid(*client_key(api_key))

    def client_id(self, api_key):
        client_id, secret = client_key(api_key)
        if not self._client_valid(client_id, secret):
            raise InvalidClientException("Invalid API Key.")
        return client_id

    # ------------------------------------------------------------ the token

    def verify_token_and_get_user_id(self, api_key, access_token):
        client_id = self.client_id(api_key)
        claims = jwt.decode(access_token, self.key, ALGORITHMS).claims
        user_text, token_text = claims.get("sub"), claims.get("jti")
        if not user_text or not token_text:
            raise InvalidTokenError("Invalid token claims.")
        ids = {"client": client_id, "user": uuid.UUID(user_text), "token": uuid.UUID(token_text)}
        key = f"token::{client_id}::{ids['user']}::{ids['token']}"
        seen = self.cache.get(key) or self._state_from_row(key, ids)
        if seen is None:
            raise UnauthorizedException("Token not found.")
        cached = json.loads(seen)
        if cached["is_revoked"]:
            raise UnauthorizedException("Token not found.")
        expires_at = cached.get("expires_at")
        if not expires_at:
            expires_at = claims.get("exp")
            if not expires_at:
                raise InvalidTokenError("Invalid token data: missing expiration.")
            expires_at = int(expires_at)
        now = int(time.time())
        if expires_at < now:
            raise ExpiredTokenError("Token has expired")
        if expires_at - now < self.lifetime * 0.5:
            self._extend(key, ids, seen, now + self.lifetime)
        return ids["user"]

    def _state_from_row(self, key, ids):
        """The token's state read from its row, as cached text (None: no usable row);
        cached when it has not expired."""
        row = self._first(TOKEN, ids)
        if row is None or row.is_revoked or not row.expires_at:
            return None
        value = state(False, row.expires_at)
        ttl = row.expires_at - int(time.time())
        if ttl < 0:
            return value  # expired: refused by the caller, not cached
        # The cache's entry, if another verification or a revocation wrote one meanwhile.
        return self._cache_unrevoked(key, ids, None, value, max(ttl, 1)) or value

    def _extend(self, key, ids, seen, expires_at):
        if not self._matched(EXTEND, {**ids, "new_expiry": expires_at}):
            return  # revoked or gone meanwhile: the row is not extended
        settled = self._cache_unrevoked(key, ids, seen, state(False, expires_at), self.lifetime)
        if settled is not None and json.loads(settled)["is_revoked"]:
            raise UnauthorizedException("Token not found.")

    def _cache_unrevoked(self, key, ids, seen, value, ttl):
        """Caches `value`, an unrevoked state read from or written to the row, and
        returns the state in force afterwards: `value`, or what a revocation or
        another verification wrote in its place (None: nothing)."""
        if not self.checked:
            self.cache.set(key, value, ex=ttl)
            return value
        if not self._replace(key, seen, value, min(ttl, CHECK_SECONDS)):
            return self.cache.get(key)
        if ttl <= CHECK_SECONDS:
            return value
        row = self._first(TOKEN, ids)
        if row is None or row.is_revoked:
            revoked = state(True, int(time.time()) + self.lifetime + 1)
            self._replace(key, value, revoked, self.lifetime + 1)
            return revoked
        return value if self._replace(key, value, value, ttl) else self.cache.get(key)

    def _replace(self, key, seen, value, ttl):
        """Writes `value` in place of `seen` (None: only where there is no entry)."""
        if seen is None:
            return self.cache.set(key, value, ex=ttl, nx=True)
        return self._compare_and_set(keys=[key], args=[seen, value, ttl])
