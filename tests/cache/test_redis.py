"""RedisCacheService against the real Redis server on 127.0.0.1:6379."""

import dataclasses
import json
import uuid

import pytest
import redis
from redis.connection import Connection, SSLConnection

from vexa_core.cache import RedisCacheService

DB = 11  # this suite's own database number; only its own keys are removed


@pytest.fixture
def cache(env):
    env(REDIS_HOST=None, REDIS_PORT=None, REDIS_DB=None, REDIS_PASSWORD=None, REDIS_TLS_ENABLED=None)
    service = RedisCacheService(host="127.0.0.1", port=6379, db=DB)
    prefix = f"vexa-test:{uuid.uuid4()}:"
    yield service, prefix
    for key in service.client.scan_iter(f"{prefix}*"):
        service.client.delete(key)


@dataclasses.dataclass
class TokenState:
    is_revoked: bool
    expires_at: int


def test_set_get_delete(cache):
    service, prefix = cache
    key = prefix + "plain"
    assert service.set(key, "value") is None
    assert service.get(key) == "value" and type(service.get(key)) is str
    assert service.client.ttl(key) == -1  # no expiry
    assert service.delete(key) is None
    assert service.get(key) is None and service.delete(key) is None


def test_time_to_live(cache):
    service, prefix = cache
    service.set(prefix + "ttl", "v", ttl=30)
    assert 0 < service.client.ttl(prefix + "ttl") <= 30


def test_get_with_a_class(cache):
    service, prefix = cache
    text = json.dumps({"is_revoked": False, "expires_at": 1700000000})
    service.set(prefix + "state", text)
    assert service.get(prefix + "state") == text
    assert service.get(prefix + "state", TokenState) == TokenState(False, 1700000000)
    assert service.get(prefix + "missing", TokenState) is None
    service.set(prefix + "list", "[1]")
    with pytest.raises(TypeError, match="argument after \\*\\* must be a mapping, not list"):
        service.get(prefix + "list", TokenState)
    service.set(prefix + "text", "not json")
    with pytest.raises(json.JSONDecodeError):
        service.get(prefix + "text", TokenState)


def pool_of(service):
    return service.client.connection_pool.connection_kwargs, service.client.connection_pool.connection_class


def test_construction_reads_the_environment(env):
    env(REDIS_HOST="127.0.0.1", REDIS_PORT="6379", REDIS_DB="3", REDIS_PASSWORD="pw", REDIS_TLS_ENABLED=None)
    kwargs, connection = pool_of(RedisCacheService(port=0))
    assert (kwargs["host"], kwargs["port"], kwargs["db"], kwargs["password"]) == ("127.0.0.1", "6379", "3", "pw")
    assert connection is Connection and kwargs["decode_responses"] is True
    env(REDIS_DB=None)
    assert pool_of(RedisCacheService())[0]["db"] is None


@pytest.mark.parametrize(
    "variable, argument, expected",
    [
        ("TRUE", None, SSLConnection), ("True", None, SSLConnection), ("yes", None, Connection), ("1", None, Connection),
        ("", None, Connection), (None, None, Connection), ("false", True, SSLConnection), ("true", False, Connection),
    ],
)
def test_tls_connection_class(env, variable, argument, expected):
    env(REDIS_TLS_ENABLED=variable)
    assert pool_of(RedisCacheService(host="h", port=1, tls_enabled=argument))[1] is expected


@pytest.mark.parametrize("variables", [{}, {"REDIS_HOST": "h"}, {"REDIS_PORT": "1"}])
def test_host_and_port_are_required(env, variables):
    env(**{"REDIS_HOST": None, "REDIS_PORT": None, **variables})
    with pytest.raises(redis.RedisError, match="^Redis Connection requires at least a host and a port$"):
        RedisCacheService()


def test_server_errors_propagate(env):
    env(REDIS_TLS_ENABLED=None)
    service = RedisCacheService(host="127.0.0.1", port=1)  # nothing listens there
    with pytest.raises(redis.ConnectionError):
        service.get("anything")


def test_compare_and_set(cache):
    service, prefix = cache
    key = prefix + "cas"
    assert service.compare_and_set(key, "old", "new") is False and service.get(key) is None
    assert service.compare_and_set(key, None, "first", ttl=30) is True
    assert service.get(key) == "first" and 0 < service.client.ttl(key) <= 30
    assert service.compare_and_set(key, None, "second") is False and service.get(key) == "first"
    assert service.compare_and_set(key, "other", "second") is False and service.get(key) == "first"
    assert service.compare_and_set(key, "first", "second") is True
    assert service.get(key) == "second" and service.client.ttl(key) == -1  # no expiry
    assert service.compare_and_set(key, "second", "third", ttl=20) is True
    assert service.get(key) == "third" and 0 < service.client.ttl(key) <= 20
    with pytest.raises(redis.ResponseError):
        service.compare_and_set(key, "third", "fourth", ttl=0)
    assert service.get(key) == "third"


def test_compare_and_set_sends_the_script_when_the_server_has_not_got_it(cache):
    """The script goes by its digest; a server without it (restarted, or after a
    SCRIPT FLUSH) gets it whole, once."""
    service, prefix = cache
    key = prefix + "cas-script"
    service.set(key, "a")
    real, sent = service.client, []

    class Forgetful:
        def evalsha(self, *arguments):
            sent.append("EVALSHA")
            raise redis.exceptions.NoScriptError("No matching script. Please use EVAL.")

        def eval(self, *arguments):
            sent.append("EVAL")
            return real.eval(*arguments)

    service.client = Forgetful()
    assert service.compare_and_set(key, "a", "b") is True and sent == ["EVALSHA", "EVAL"]
    service.client = real
    assert service.compare_and_set(key, "b", "c") is True and service.get(key) == "c"


def test_compare_and_set_is_one_step(cache):
    """Many threads compare and set one key from the value they read: every value is
    taken from exactly one writer, so the counter loses no increment."""
    import threading

    service, prefix = cache
    key = prefix + "counter"
    service.set(key, "0")
    increments = []

    def add():
        done = 0
        while done < 50:
            current = service.get(key)
            if service.compare_and_set(key, current, str(int(current) + 1)):
                done += 1
        increments.append(done)

    threads = [threading.Thread(target=add) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert service.get(key) == str(sum(increments)) == "400"


@pytest.fixture
def silent_server():
    """A TCP server on 127.0.0.1 that accepts connections and never answers, as a
    stalled Redis does: its port."""
    import socket

    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


def test_a_stalled_server_ends_a_wait_at_the_clients_time_out(env, silent_server):
    env(REDIS_PASSWORD=None, REDIS_TLS_ENABLED=None)
    service = RedisCacheService(host="127.0.0.1", port=silent_server)
    assert service.client.connection_pool.connection_kwargs.get("socket_timeout", 5) == 5  # redis-py's default
    # A host's own bound: a client of its own, which every call of the service uses.
    service.client = redis.Redis(host="127.0.0.1", port=silent_server, decode_responses=True, socket_timeout=0.2,
                                 socket_connect_timeout=0.2)
    with pytest.raises(redis.exceptions.TimeoutError):
        service.get("vexa-test:stalled")
