"""The request paths of the library against two plain-Python stacks, in one
process, interleaved: today's stack (reference/python_stack.py: an ORM session for
each repository call) and the fastest plain-Python stack (reference/lean_stack.py:
Core statements made once on an engine in autocommit mode, redis-py with hiredis,
the key imported once); with the floor of a warm verification, the bare I/O that
every stack over SQLAlchemy Core and redis-py pays and SQLAlchemy's Connection's
share of it, throughput under threads, and the round trips of each request path
counted off the wire.
All three stacks run on psycopg 3.

    python -m bench.lean

Measures whichever vexa_core is installed in the environment it runs with. Needs
PostgreSQL on 127.0.0.1:5432 (VEXA_TEST_POSTGRES overrides the administration URL)
and Redis on 127.0.0.1:6379; makes a database of its own and drops it afterwards.
"""

import sys
import time
import uuid
from contextlib import contextmanager
from functools import partial
from types import SimpleNamespace

import psycopg
import redis
import sqlalchemy as sa
from joserfc import jwt
from joserfc.jwk import OctKey

from bench.timing import interleaved, refused, same_outcome, throughputs, us, verdict
from reference import lean_stack
from reference.environment import REDIS_DB, REDIS_HOST, REDIS_PORT, SECRET_KEY, scratch_world
from reference.python_stack import state_value
from tests.authentication.wire import Wire, kinds, postgres, redis as redis_reader

SECONDS = 0.04  # per side and round
ROUNDS = 31  # more than the other benchmarks' 15: round trips to two servers spread widely on a busy machine
THREADS = (1, 4, 16)
THREAD_SECONDS = 1.0
WARM = 8  # runs of a request path before it is measured: every statement prepared by then (psycopg: after 5)
SIDES = ("library", "ORM Python", "fastest Python")
DRIVER = "postgresql+psycopg"  # the fastest stack's driver, psycopg 3, for the library too


def fastest_stack(world, **options):
    """The fastest plain-Python stack over the world's database and Redis."""
    lifetime = world.settings.auth_access_token_expire_minutes * 60
    cache = lean_stack.redis_client(REDIS_HOST, world.cache_settings.redis_port, REDIS_DB)
    return lean_stack.FastestStack(lean_stack.engine(world.url), cache, SECRET_KEY, lifetime, **options)


def request_paths(world, fastest, plain):
    """Each request path: (label, the library's call, today's stack's, the fastest
    stack's, whether it raises, the target of fastest/library). `plain` is the
    fastest stack without the revocation check, for the paths that write the cache."""
    lib, py = world.library, world.python
    client, api_key = world.client, world.client.api_key
    user = lib.create_user_service.create_user(api_key, f"bench-{uuid.uuid4().hex[:8]}")
    token = lib.create_token_service.create_token(user)
    key = f"token::{client.id}::{user.id}::{token.id}"
    signing_key = OctKey.import_key(SECRET_KEY)
    unknown = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(uuid.uuid4())}, signing_key)
    forged = jwt.encode({"alg": "HS256"}, {"sub": str(user.id), "jti": str(token.id)},
                        OctKey.import_key("another-signing-key-0123456789abcdefghij"))
    wrong_key = api_key[:-1] + ("A" if api_key[-1] != "A" else "B")
    verifiers = (lib.verify_token_service.verify_token_and_get_user_id,
                 py.verify_token_service.verify_token_and_get_user_id, fastest.verify_token_and_get_user_id)
    validators = (lib.verify_client_service.is_api_key_valid, py.verify_client_service.is_api_key_valid,
                  fastest.is_api_key_valid)

    def each(functions, *arguments):
        return [partial(function, *arguments) for function in functions]

    def missed(verify):
        def call():
            world.redis.delete(key)
            return verify(api_key, token.token)
        return call

    def sliding(verify):
        # Less than half of the lifetime left: the row's and the cache's expiry move.
        def call():
            world.redis.set(key, state_value(False, int(time.time()) + 60), ex=3600)
            return verify(api_key, token.token)
        return call

    writing = (*verifiers, plain.verify_token_and_get_user_id)
    return [
        ("verify, warm cache", *each(verifiers, api_key, token.token), False, 1.10),
        ("verify, bad signature", *each(verifiers, api_key, forged), True, 1.10),
        ("verify, unknown token (cache miss, no row)", *each(verifiers, api_key, unknown), True, 1.10),
        ("verify, wrong API key", *each(verifiers, wrong_key, token.token), True, 1.10),
        ("is_api_key_valid", *each(validators, api_key), False, 1.10),
        ("is_api_key_valid, wrong secret (False)", *each(validators, wrong_key), False, 1.10),
        ("verify, cache miss", *map(missed, writing[:3]), False, 0.8),
        ("verify, cache miss (fastest: no revocation check)", missed(writing[0]), missed(writing[1]),
         missed(writing[3]), False, None),
        ("verify, sliding extension", *map(sliding, writing[:3]), False, 0.8),
        ("verify, sliding extension (fastest: no revocation check)", sliding(writing[0]), sliding(writing[1]),
         sliding(writing[3]), False, None),
    ], SimpleNamespace(key=key, token=token, client=client, api_key=api_key)


def agreement(world, fastest):
    """Checks that the fastest stack ends as the library does (the same result, or
    an error of the same class and text) on the refusals that no timed request path
    takes."""
    lib = world.library
    api_key = world.client.api_key
    user = lib.create_user_service.create_user(api_key, f"agree-{uuid.uuid4().hex[:8]}")
    signing_key = OctKey.import_key(SECRET_KEY)
    inactive = lib.create_client_service.create_client(f"inactive-{uuid.uuid4().hex[:8]}")
    stored = lib.client_aware_service.get_client_by_id(inactive.id)
    stored.is_active = False
    lib.client_repository.update_client(stored)

    def token():
        return lib.create_token_service.create_token(user)

    def key_of(issued):
        return f"token::{world.client.id}::{user.id}::{issued.id}"

    expired, revoked, revoked_row = token(), token(), token()
    world.redis.set(key_of(expired), state_value(False, 1), ex=3600)
    for issued in (revoked, revoked_row):
        lib.revoke_token_service.revoke_token(api_key, issued.token)
    world.redis.delete(key_of(revoked_row))
    valid = token().token
    cases = [
        ("key with too few parts", "vexa_ckey_abc.def", valid),
        ("key with bad base64", "vexa_ckey_a.b.c", valid),
        ("key whose id is no UUID", lean_stack.KEY_PREFIX + "bm90LWEtdXVpZA.bmFtZQ.secret", valid),
        ("key of an inactive client", inactive.api_key, valid),
        ("token with no jti", api_key, jwt.encode({"alg": "HS256"}, {"sub": str(user.id)}, signing_key)),
        ("token whose sub is no UUID", api_key,
         jwt.encode({"alg": "HS256"}, {"sub": "x", "jti": str(uuid.uuid4())}, signing_key)),
        ("token signed with HS512", api_key,
         jwt.encode({"alg": "HS512"}, {"sub": str(user.id), "jti": str(uuid.uuid4())}, signing_key, ["HS512"])),
        ("token that is no JWT", api_key, "not.a.token"),
        ("expired (cached state)", api_key, expired.token),
        ("revoked (cached state)", api_key, revoked.token),
        ("revoked (row, cache miss)", api_key, revoked_row.token),
    ]
    for label, presented, access_token in cases:
        same_outcome(partial(lib.verify_token_service.verify_token_and_get_user_id, presented, access_token),
                     partial(fastest.verify_token_and_get_user_id, presented, access_token), label=label)
    for label, presented, _ in cases[:4]:
        same_outcome(partial(lib.verify_client_service.is_api_key_valid, presented),
                     partial(fastest.is_api_key_valid, presented), label=f"is_api_key_valid, {label}")
    print(f"the fastest stack ends as the library does on {len(cases) + 4} further refusals")


def heading(title, width=56):
    print(f"\n{title:{width}} {SIDES[0]:>14} {SIDES[1]:>14} {SIDES[2]:>14} {'ORM/lib':>11} {'fastest/lib':>11}")


def show(label, times, target=None, width=56):
    """A row of times per call; the ratios are each stack's time over the library's
    (above 1: the library is faster)."""
    library, orm, fastest = times
    ratios = f"{orm / library:11.2f} {fastest / library:11.2f}"
    print(f"{label:{width}} {us(library):>14} {us(orm):>14} {us(fastest):>14} {ratios}"
          f"  {verdict(fastest / library, target)}".rstrip())


def in_one_process():
    with scratch_world(driver=DRIVER) as world:
        fastest, plain = fastest_stack(world), fastest_stack(world, checked=False)
        agreement(world, fastest)
        table, state = request_paths(world, fastest, plain)
        print("Redis reply parsers: " + ", ".join(f"{side} {parser(client)}" for side, client in zip(
            SIDES, (world.library.cache.client, world.redis, fastest.cache))))
        heading("the request paths, in one process (time per call)")
        for label, library, orm, fastest_call, raises, target in table:
            for other in (orm, fastest_call):
                same_outcome(library, other, label=label)
            calls = [refused(call) if raises else call for call in (library, orm, fastest_call)]
            for _ in range(WARM):
                for call in calls:
                    call()
            show(label, interleaved(*calls, rounds=ROUNDS, seconds=SECONDS), target)

        # The floor of a warm verification: one Redis GET, one prepared SELECT by
        # primary key on a connection held open, one HS256 decode.
        key = OctKey.import_key(SECRET_KEY)
        cache = lean_stack.redis_client(REDIS_HOST, REDIS_PORT, REDIS_DB)
        held = fastest.engine.connect()
        raw = psycopg.connect(sa.make_url(world.url).set(drivername="postgresql").render_as_string(hide_password=False),
                              autocommit=True)
        select = "SELECT secret, is_active FROM clients WHERE id = %s"

        def psycopg_floor():
            cache.get(state.key)
            raw.execute(select, (state.client.id,), prepare=True).fetchone()
            jwt.decode(state.token.token, key, ["HS256"])

        def core_floor():
            cache.get(state.key)
            held.execute(lean_stack.CLIENT, {"id": state.client.id}).first()
            jwt.decode(state.token.token, key, ["HS256"])

        def bare():
            # What every stack that runs its statements through SQLAlchemy's Connection
            # (where a host engine's events see them) and reads the cache through
            # redis-py pays at the least on a warm verification: the client's SELECT on
            # a pooled connection of an AUTOCOMMIT engine and the GET, with no key
            # parsing, no token decoding and no checks.
            with fastest.engine.connect() as connection:
                connection.execute(lean_stack.CLIENT, {"id": state.client.id}).first()
            cache.get(state.key)

        def bare_driver():
            # The same, with the SELECT sent on the pooled connection's driver (psycopg,
            # prepared) instead of through SQLAlchemy's Connection: no engine event sees it.
            pooled = fastest.engine.raw_connection()
            try:
                pooled.driver_connection.execute(select, (state.client.id,), prepare=True).fetchone()
            finally:
                pooled.close()
            cache.get(state.key)

        warm = [partial(verify, state.api_key, state.token.token) for verify in (
            world.library.verify_token_service.verify_token_and_get_user_id,
            world.python.verify_token_service.verify_token_and_get_user_id, fastest.verify_token_and_get_user_id)]
        for _ in range(100):
            for call in (*warm, psycopg_floor, core_floor, bare, bare_driver):
                call()
        *sides, floor, core, least, driver = interleaved(*warm, psycopg_floor, core_floor, bare, bare_driver,
                                                         rounds=ROUNDS, seconds=SECONDS)
        print(f"\nthe floor (GET; prepared SELECT by id, psycopg, connection held; HS256): {us(floor)}")
        print(f"the same with the SELECT through SQLAlchemy Core on a held connection:   {us(core)}")
        print("warm verification / floor:  " + "   ".join(f"{side} {time_ / floor:.2f}"
                                                         for side, time_ in zip(SIDES, sides)))
        print(f"  (measured apart from the table above: library {us(sides[0])}, fastest {us(sides[2])},"
              f" fastest/library {sides[2] / sides[0]:.2f})")
        print(f"the bare I/O through SQLAlchemy Core and redis-py (SELECT on engine.connect(), GET; nothing else): "
              f"{us(least)}")
        print(f"  fastest / bare I/O: {sides[2] / least:.2f}, the most by which a stack over the same Core execution"
              f" and redis-py can lead the fastest stack")
        print(f"the same with the SELECT on the pooled driver connection, past SQLAlchemy's Connection: {us(driver)}")
        print(f"  SQLAlchemy's Connection costs {us(least - driver).strip()} of a statement; without it the library would"
              f" take {us(sides[0] - (least - driver)).strip()}, fastest / that: {sides[2] / (sides[0] - (least - driver)):.2f}")
        held.close(), raw.close(), cache.close()

        print(f"\nthroughput of a warm verification under threads ({THREAD_SECONDS:g} s per side and round)")
        heading("threads: time per call from the calls per second")
        for threads in THREADS:
            rates = throughputs(*warm, threads=threads, seconds=THREAD_SECONDS)
            show(f"{threads} thread{'s' if threads > 1 else ''} ({rates[0]:,.0f}, {rates[1]:,.0f}, {rates[2]:,.0f} calls/s)",
                 [1 / rate_ for rate_ in rates], target=1.0)
        fastest.engine.dispose(), plain.engine.dispose()


@contextmanager
def wires():
    postgres_wire, redis_wire = Wire(5432, postgres), Wire(REDIS_PORT, redis_reader)
    try:
        yield postgres_wire, redis_wire
    finally:
        postgres_wire.close(), redis_wire.close()


def round_trips():
    """Each request path's round trips, read off the wire after the path has run WARM times:
    PostgreSQL's (the first word of each statement; "+" joins statements sent in one
    round trip) and Redis's (one command each)."""
    with wires() as (postgres_wire, redis_wire), scratch_world(postgres_wire.port, redis_wire.port, DRIVER) as world:
        fastest, plain = fastest_stack(world), fastest_stack(world, checked=False)
        table, _ = request_paths(world, fastest, plain)
        direct = redis.Redis(host=REDIS_HOST, port=REDIS_PORT, db=REDIS_DB, decode_responses=True)
        world.redis = direct  # the paths' set-up (a deleted or aged entry) does not go through the wire
        print("\nround trips of each request path (PostgreSQL + Redis), warm")
        print(f"{'':52} {SIDES[0]:>14} {SIDES[1]:>14} {SIDES[2]:>14}")
        details = []
        for label, *calls, raises, _target in table:
            counts = []
            details.append(f"{label}:")
            for side, call in zip(SIDES, calls):
                call = refused(call) if raises else call
                for _ in range(WARM):
                    call()
                postgres_wire.take(), redis_wire.take()
                call()
                sent = ["+".join(trip) for trip in kinds(postgres_wire.take())]
                commands = redis_wire.take()
                counts.append(f"{len(sent)}+{len(commands)}={len(sent) + len(commands)}")
                details.append(f"  {side:14} {', '.join(sent) or '-'} | {' '.join(commands) or '-'}")
            print(f"{label:52} {counts[0]:>14} {counts[1]:>14} {counts[2]:>14}")
        print("\nwhat each sends (PostgreSQL's round trips | Redis's commands):")
        print("\n".join(details))
        direct.close()
        fastest.engine.dispose(), plain.engine.dispose()


def parser(client):
    """The reply parser of a redis-py client's connections (_HiredisParser: hiredis)."""
    connection = client.connection_pool.get_connection()
    try:
        return type(connection._parser).__name__
    finally:
        client.connection_pool.release(connection)


if __name__ == "__main__":
    print(f"python {sys.version.split()[0]}, SQLAlchemy {sa.__version__}, psycopg {psycopg.__version__},"
          f" redis-py {redis.__version__}")
    in_one_process()
    round_trips()
