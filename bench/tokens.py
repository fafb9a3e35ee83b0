"""The access-token services and repository against the plain-Python stack
(reference/python_stack.py: its own repositories, Redis access, key parsing, signing and
services), over the same PostgreSQL database and Redis server, with the floors of
a warm verification, and throughput under threads, in one run.

    python -m bench.tokens

Needs PostgreSQL on 127.0.0.1:5432 (VEXA_TEST_POSTGRES overrides the
administration URL) and Redis on 127.0.0.1:6379; makes a database of its own and
drops it afterwards.
"""

import uuid
from functools import partial

from joserfc import jwt
from joserfc.errors import BadSignatureError, ExpiredTokenError, InvalidTokenError
from joserfc.jwk import OctKey
from sqlalchemy import bindparam, select

from bench.timing import Table, interleaved, throughputs, us
from reference.environment import SECRET_KEY, scratch_world
from reference.python_stack import now_seconds, state_value

SECONDS = 0.04  # per side and round, on the database-bound rows


def issued(token):
    """What two issues of a token to one user have in common."""
    claims = jwt.decode(token.token, OctKey.import_key(SECRET_KEY), ["HS256"]).claims
    return (token.token_type, token.is_revoked, token.user_id, token.client_id, sorted(claims),
            claims["jti"] == str(token.id), type(token.expires_at).__name__)


def main():
    from vexa_core.authentication.client.repository.sqlalchemy.models import DBClient
    from vexa_core.authentication.token.repository.models import Token
    from vexa_core.exception import InvalidClientException, UnauthorizedException

    with scratch_world() as world:
        lib, py = world.library, world.python
        client, api_key = world.client, world.client.api_key
        user = lib.create_user_service.create_user(api_key, "bench-user")
        user_id = user.id
        wrong_key = api_key[:-1] + ("A" if api_key[-1] != "A" else "B")
        token = lib.create_token_service.create_token(user)
        key = f"token::{client.id}::{user_id}::{token.id}"
        signing_key = OctKey.import_key(SECRET_KEY)
        missing_claims = jwt.encode({"alg": "HS256"}, {"sub": str(user_id)}, signing_key)
        unknown = jwt.encode({"alg": "HS256"}, {"sub": str(user_id), "jti": str(uuid.uuid4())}, signing_key)
        forged = jwt.encode({"alg": "HS256"}, {"sub": str(user_id), "jti": str(token.id)},
                            OctKey.import_key("another-signing-key-0123456789abcdefghij"))
        expired = lib.create_token_service.create_token(user)
        world.redis.set(f"token::{client.id}::{user_id}::{expired.id}", state_value(False, 1), ex=3600)
        record = lib.token_repository.get_token(client.id, user_id, token.id)
        library_verify = lib.verify_token_service.verify_token_and_get_user_id
        python_verify = py.verify_token_service.verify_token_and_get_user_id

        def warm(verify):
            return lambda: verify(api_key, token.token)

        # The floors of a warm verification: one Redis GET, one SELECT of the client
        # through the same session registry, one HS256 decode.
        clients = DBClient.__table__.c
        core_select = select(clients.secret, clients.is_active).where(clients.id == bindparam("client_id"))

        def orm_floor():
            world.redis.get(key)
            with world.db() as session:
                session.get(DBClient, client.id)
            jwt.decode(token.token, signing_key, ["HS256"])

        def core_floor():
            world.redis.get(key)
            with world.db() as session:
                session.execute(core_select, {"client_id": client.id}).first()
            jwt.decode(token.token, signing_key, ["HS256"])

        autocommit = {"isolation_level": "AUTOCOMMIT"}

        def alone_floor():
            # The Core floor with the SELECT alone: no BEGIN, no ROLLBACK.
            world.redis.get(key)
            with world.db() as session:
                session.connection(execution_options=autocommit)
                session.execute(core_select, {"client_id": client.id}).first()
            jwt.decode(token.token, signing_key, ["HS256"])

        for _ in range(100):  # both warmed: pools, caches, compiled statements
            warm(library_verify)(), warm(python_verify)(), orm_floor(), core_floor(), alone_floor()

        table = Table("warm verification (cache hit), with its floors")
        assert warm(library_verify)() == warm(python_verify)() == user_id
        times = interleaved(warm(library_verify), warm(python_verify), orm_floor, core_floor, alone_floor,
                            seconds=SECONDS)
        table.row("verify_token_and_get_user_id, warm cache", times[0], times[1])
        for name, floor in (("ORM floor (GET, session.get, HS256)", times[2]),
                            ("Core floor (GET, Core SELECT of 2 columns, HS256)", times[3]),
                            ("the same, the SELECT alone in autocommit mode", times[4])):
            print(f"  {name:50} {us(floor)}   library/floor {times[0] / floor:5.2f}"
                  f"   Python/floor {times[1] / floor:5.2f}")

        table = Table("verification: refusals, cache miss, extension")
        for label, presented, access_token, error in [
            ("verify, bad signature", api_key, forged, BadSignatureError),
            ("verify, unknown token (cache miss, no row)", api_key, unknown, UnauthorizedException),
            ("verify, wrong API key", wrong_key, token.token, InvalidClientException),
            ("verify, missing claims", api_key, missing_claims, InvalidTokenError),
            ("verify, expired", api_key, expired.token, ExpiredTokenError),
        ]:
            table.compare(label, partial(library_verify, presented, access_token),
                          partial(python_verify, presented, access_token), raises=error, seconds=SECONDS)

        def miss(verify):
            def call():
                world.redis.delete(key)
                return verify(api_key, token.token)
            return call

        table.compare("verify, cache miss (row read, SET NX, row read, CAS)", miss(library_verify), miss(python_verify),
                      seconds=SECONDS)

        def sliding(verify):
            # Less than half of the lifetime left: the row moves, then the entry (compare-and-set
            # for a few seconds, the row read again, compare-and-set for the lifetime).
            def call():
                world.redis.set(key, state_value(False, now_seconds() + 60), ex=3600)
                return verify(api_key, token.token)
            return call

        table.compare("verify, sliding extension (UPDATE, CAS, row read, CAS; Python: a GET before the CAS)",
                      sliding(library_verify), sliding(python_verify),
                      seconds=SECONDS)

        table = Table("issuing and revoking")
        table.compare("get_token_expiration", lib.create_token_service.get_token_expiration,
                      py.create_token_service.get_token_expiration,
                      check=lambda pair: (type(pair[0]).__name__, pair[1]))
        claims = {"sub": "x", "jti": "y"}
        table.compare("_create_access_token", lambda: lib.create_token_service._create_access_token(claims),
                      lambda: py.create_token_service._create_access_token(claims))
        table.compare("create_token (row insert, cache SET)", lambda: lib.create_token_service.create_token(user),
                      lambda: py.create_token_service.create_token(user), check=issued, seconds=SECONDS)
        calls, rounds = 10, 15  # a fresh token for every call
        pools = [[lib.create_token_service.create_token(user).token for _ in range(calls * rounds + 8)] for _ in "lp"]

        def revoking(service, pool):
            return lambda: service.revoke_token(api_key, pool.pop())

        table.compare("revoke_token (cache SET, row UPDATE, cache SET)", revoking(lib.revoke_token_service, pools[0]),
                      revoking(py.revoke_token_service, pools[1]), calls=calls, rounds=rounds)
        revoked = lib.create_token_service.create_token(user)
        lib.revoke_token_service.revoke_token(api_key, revoked.token)
        table.compare("verify, revoked token (cache hit)", partial(library_verify, api_key, revoked.token),
                      partial(python_verify, api_key, revoked.token), raises=UnauthorizedException, seconds=SECONDS)

        table = Table("cache compare-and-set")
        cas_key = f"token::{client.id}::bench-compare-and-set"
        world.redis.set(cas_key, "a")
        script = py.verify_token_service._compare_and_set
        table.compare("compare_and_set, refused", lambda: lib.cache.compare_and_set(cas_key, "b", "c", ttl=60),
                      lambda: bool(script(keys=[cas_key], args=["b", "c", 60])))
        table.compare("compare_and_set, nothing stored: SET NX refused",
                      lambda: lib.cache.compare_and_set(cas_key, None, "c", ttl=60),
                      lambda: bool(world.redis.set(cas_key, "c", ex=60, nx=True)))

        table = Table("token repository (each stack its own)")
        repository, python_repository = lib.token_repository, py.token_repository
        table.compare("get_token", lambda: repository.get_token(client.id, user_id, token.id),
                      lambda: python_repository.get_token(client.id, user_id, token.id), seconds=SECONDS)
        table.compare("get_token, no such token", lambda: repository.get_token(client.id, user_id, uuid.uuid4()),
                      lambda: python_repository.get_token(client.id, user_id, uuid.uuid4()), seconds=SECONDS)
        table.compare("get_token, malformed id (ValueError)", partial(repository.get_token, client.id, user_id, "x"),
                      partial(python_repository.get_token, client.id, user_id, "x"), raises=ValueError, seconds=SECONDS)
        table.compare("update_token", lambda: repository.update_token(record),
                      lambda: python_repository.update_token(record), seconds=SECONDS)

        def new_row(target):
            return lambda: target.create_token(Token(id=uuid.uuid4(), user_id=user_id, client_id=client.id,
                                                     is_revoked=False, expires_at=now_seconds() + 3600))

        table.compare("create_token", new_row(repository), new_row(python_repository), seconds=SECONDS)
        table.compare("create_token, duplicate id (ValueError)", partial(repository.create_token, record),
                      partial(python_repository.create_token, record), raises=ValueError, seconds=SECONDS)
        table.compare("revoke_token, no such token", lambda: repository.revoke_token(client.id, user_id, uuid.uuid4()),
                      lambda: python_repository.revoke_token(client.id, user_id, uuid.uuid4()), seconds=SECONDS)
        rows = [[uuid.uuid4() for _ in range(calls * rounds + 8)] for _ in "lp"]
        for pool in rows:
            for row_id in pool:
                repository.create_token(Token(id=row_id, user_id=user_id, client_id=client.id, is_revoked=False,
                                              expires_at=now_seconds() + 3600))

        def revoking_row(target, pool):
            return lambda: target.revoke_token(client.id, user_id, pool.pop())

        table.compare("revoke_token", revoking_row(repository, rows[0]), revoking_row(python_repository, rows[1]),
                      calls=calls, rounds=rounds)

        threads(warm(library_verify), warm(python_verify))
        services_in_memory(world)


class MemoryCache:
    """Cached states in a dict, answering both stacks' cache calls: the services'
    own cost, without Redis's."""

    def __init__(self):
        self.entries = {}

    def get(self, key):
        return self.entries.get(key)

    def set(self, key, value, ttl=None, ex=None, nx=False):
        if nx and key in self.entries:
            return None
        self.entries[key] = value
        return True

    def compare_and_set(self, key, expected, value, ttl=None):
        if self.entries.get(key) != expected:
            return False
        self.entries[key] = value
        return True

    def register_script(self, script):
        return lambda keys, args: self.compare_and_set(keys[0], args[0], args[1])


class MemoryTokens:
    """Token rows in a dict."""

    def __init__(self):
        self.rows = {}

    def get_token(self, client_id, user_id, token_id):
        row = self.rows.get(token_id)
        return row if row is not None and (row.client_id, row.user_id) == (client_id, user_id) else None

    def create_token(self, token):
        self.rows[token.id] = token

    def update_token(self, token):
        self.rows[token.id] = token
        return True


def services_in_memory(world):
    """Both stacks' token services over the same in-memory clients, cache and token
    rows: what the services themselves cost on each code path."""
    from reference import python_stack as python
    from bench.clients import MemoryRepository
    from vexa_core.authentication.client.helper.helper import ClientHelper
    from vexa_core.authentication.client.repository.models import ClientModel
    from vexa_core.authentication.client.service import ClientAwareService
    from vexa_core.authentication.token.service import CreateTokenService, VerifyTokenService
    from vexa_core.authentication.user.repository.models import User
    from vexa_core.exception import InvalidClientException, UnauthorizedException

    helper = ClientHelper()
    stored = ClientModel(id=uuid.uuid4(), name="Billing", secret=helper.generate_secret(), is_active=True)
    clients, cache, rows = MemoryRepository([stored]), MemoryCache(), MemoryTokens()
    api_key = helper.build_api_key(stored)
    wrong_key = api_key[:-1] + ("A" if api_key[-1] != "A" else "B")
    user = User(id=uuid.uuid4(), identifier="bench", secret_preview="p", is_active=True, client_id=stored.id)
    create = CreateTokenService(cache, rows)
    library = VerifyTokenService(ClientAwareService(clients), cache, create, rows)
    signer = python.TokenSigner(world.settings)
    python_create = python.CreateTokenService(cache, rows, signer)
    reference = python.VerifyTokenService(python.ClientAwareService(clients), cache, python_create, rows, signer)
    token = create.create_token(user).token
    revoked = create.create_token(user)
    cache.entries[f"token::{stored.id}::{user.id}::{revoked.id}"] = python.state_value(True, now_seconds() + 3600)
    signing_key = OctKey.import_key(SECRET_KEY)
    unknown = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(uuid.uuid4())}, signing_key)
    forged = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(uuid.uuid4())},
                        OctKey.import_key("another-signing-key-0123456789abcdefghij"))
    missing_claims = jwt.encode({"alg": "HS256"}, {"sub": str(user.id)}, signing_key)
    table = Table("token services over in-memory clients, cache and rows")
    for label, presented, access_token, error in [
        ("verify, warm cache", api_key, token, None),
        ("verify, bad signature", api_key, forged, BadSignatureError),
        ("verify, unknown token (cache miss, no row)", api_key, unknown, UnauthorizedException),
        ("verify, wrong API key", wrong_key, token, InvalidClientException),
        ("verify, missing claims", api_key, missing_claims, InvalidTokenError),
        ("verify, revoked token (cache hit)", api_key, revoked.token, UnauthorizedException),
    ]:
        table.compare(label, partial(library.verify_token_and_get_user_id, presented, access_token),
                      partial(reference.verify_token_and_get_user_id, presented, access_token), raises=error)


def threads(library, python, seconds=1.0, rounds=3):
    """Warm verifications per second from 1, 4 and 16 threads, the two stacks in
    alternating rounds; the medians."""
    print(f"\n{'warm verification under threads':52} {'library':>12} {'Python':>12} {'library/Python':>15}")
    for count in (1, 4, 16):
        mine, theirs = throughputs(library, python, threads=count, seconds=seconds, rounds=rounds)
        print(f"{f'{count} thread(s), calls per second':52} {mine:12.0f} {theirs:12.0f} {mine / theirs:15.2f}")


if __name__ == "__main__":
    main()
