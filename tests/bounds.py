"""Bounds on the waits that end a test when something hangs.

Such a bound proves only that the wait ends. It stands far above what the wait
takes on a loaded machine (two test suites and other builds beside it, where a
child process that starts in a second may take minutes), so that load never
reaches it. What a wait must take, where a test says so, is asserted apart from
it, on a clock that the test drives or with a margin of several times the
expected value.
"""

# A child process: an interpreter that loads the library, a type checker, pip, a
# compiler.
PROCESS_SECONDS = 1800

# A reply of the Redis server that the tests share with every other suite on the
# machine: redis-py's default of 5 s was overrun while the machine ran out of memory
# and CPU, with the server idle in between.
REDIS_REPLY_SECONDS = 60


def patient_redis(service):
    """Gives a Redis cache service of the library a client of its own, as a host gives
    it other bounds: the same server, database and decoding, with REDIS_REPLY_SECONDS
    for connecting and for each reply. Every call of the service then uses it.
    Returns the service."""
    import redis

    made = service.client.connection_pool.connection_kwargs
    service.client = redis.Redis(
        host=made["host"], port=made["port"], db=made.get("db") or 0, password=made.get("password"),
        decode_responses=True, socket_timeout=REDIS_REPLY_SECONDS, socket_connect_timeout=REDIS_REPLY_SECONDS,
    )
    return service
