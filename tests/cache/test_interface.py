"""CacheService: the interface and its key scheme."""

import uuid

import pytest

from reference import json_reference
from vexa_core.cache import CacheService, RedisCacheService
from vexa_core.cache import interface

TOKEN_ID = uuid.UUID("12345678-1234-5678-1234-567812345678")


@pytest.mark.parametrize(
    "namespace, parts, expected",
    [
        ("token", (), "token"),
        ("token", ("a", 1, None), "token::a::1::None"),
        ("token", (TOKEN_ID,), "token::12345678-1234-5678-1234-567812345678"),
        ("a", ("",), "a::"),
        ("", ("x",), "::x"),
        ("a", ("b::c",), "a::b::c"),
        ("a", ("b", "c"), "a::b::c"),
        ("ünï", ("ß", 1.5), "ünï::ß::1.5"),
    ],
)
def test_build_key(namespace, parts, expected):
    assert CacheService.build_key(namespace, *parts) == expected == json_reference.build_key(namespace, *parts)


def test_a_namespace_alone_is_returned_as_it_is():
    namespace = object()
    assert CacheService.build_key(namespace) is namespace
    with pytest.raises(TypeError, match="sequence item 0: expected str instance, int found"):
        CacheService.build_key(1, "x")


def test_the_interface_does_nothing():
    cache = CacheService()
    assert cache.set("k", "v", 10) is None and cache.get("k") is None and cache.get("k", dict) is None
    assert cache.delete("k") is None
    assert RedisCacheService.build_key is CacheService.build_key
    assert interface.T.__name__ == "T"


def test_compare_and_set_over_get_and_set():
    """The interface's own form reads with `get` and writes with `set`, so a host's
    cache that implements those two gets it too."""

    class Memory(CacheService):
        def __init__(self):
            self.entries, self.calls = {}, []

        def set(self, key, value, ttl=None):
            self.calls.append(("set", key, value, ttl))
            self.entries[key] = value

        def get(self, key, clazz=None):
            return self.entries.get(key)

    cache = Memory()
    assert cache.compare_and_set("k", "x", "v") is False and cache.entries == {}
    assert cache.compare_and_set("k", None, "v", ttl=5) is True and cache.entries == {"k": "v"}
    assert cache.compare_and_set("k", None, "w") is False
    assert cache.compare_and_set("k", "v", "w") is True and cache.entries == {"k": "w"}
    assert cache.calls == [("set", "k", "v", 5), ("set", "k", "w", None)]
