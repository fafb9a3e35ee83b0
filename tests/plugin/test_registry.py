"""ServiceRegistry: services by type, injected into typed attributes."""

from typing import ClassVar, Dict, Optional, Union

import pytest

from vexa_core.plugin.registry import ServiceRegistry


class Cache:
    pass


class RedisCache(Cache):
    pass


def make(*entries):
    registry = ServiceRegistry()
    for service_type, service in entries:
        registry.register(service_type, service)
    return registry


def inject(registry, cls):
    target = cls.__new__(cls)
    registry.inject_services(target)
    return target


def test_register_replaces_in_place():
    registry = make((Cache, 1), (dict, 2), (Cache, 3))
    assert list(registry._services.items()) == [(Cache, 3), (dict, 2)]


def test_get_returns_the_exact_entry_uncalled():
    factory = lambda: 1  # noqa: E731
    registry = make((Cache, factory), ("text key", 5))
    assert registry.get(Cache) is factory
    assert registry.get("text key") == 5


@pytest.mark.parametrize(
    "service_type, error, message",
    [
        (str, TypeError, "Built-in type str cannot be injected. Pass this value directly instead."),
        (RedisCache, KeyError, "'Service RedisCache not registered'"),
        (Dict[str, int], KeyError, "'Service Dict not registered'"),
        ("absent", KeyError, "'Service absent not registered'"),
    ],
)
def test_get_refusals(service_type, error, message):
    registry = make((str, "registered"), (Cache, Cache()))
    with pytest.raises(error) as raised:
        registry.get(service_type)
    assert str(raised.value) == message


def test_injection_by_exact_type_by_base_class_and_by_origin():
    redis = RedisCache()

    class Target:
        exact: RedisCache
        base: Cache
        anything: object
        mapping: Dict[str, str]
        plain: dict
        missing: int

    mapping = {"k": 1}
    target = inject(make((RedisCache, redis), (Dict[str, int], mapping)), Target)
    assert target.exact is redis and target.base is redis and target.anything is redis
    assert target.mapping is mapping and target.plain is mapping
    assert not hasattr(target, "missing")


def test_unions_and_classvars_only_match_exactly():
    class Target:
        optional: Optional[Cache]
        union: Union[Cache, int]
        pipe: Cache | None
        constant: ClassVar[Cache]

    cache = Cache()
    target = inject(make((Cache, cache)), Target)
    assert not any(hasattr(target, n) for n in ("optional", "union", "pipe", "constant"))
    exact = inject(make((Optional[Cache], cache)), Target)
    assert exact.optional is cache


def test_factories_are_called_per_attribute_and_classes_are_injected_as_is():
    calls = []

    class Callable_:
        def __call__(self):
            calls.append("object")
            return "result"

    class Target:
        a: Cache
        b: Cache
        c: int
        d: str

    def factory():
        calls.append("factory")
        return object()

    target = inject(make((Cache, factory), (int, RedisCache), (str, Callable_())), Target)
    assert target.a is not target.b and calls.count("factory") == 2
    assert target.c is RedisCache and target.d == "result"


def test_hints_of_bases_and_string_annotations_are_resolved():
    class Base:
        inherited: "Cache"

    class Target(Base):
        own: Cache

    cache = Cache()
    target = inject(make((Cache, cache)), Target)
    assert target.inherited is cache and target.own is cache


def test_a_none_entry_counts_as_absent_and_falsy_services_are_injected():
    class Target:
        cache: Cache
        empty: list

    target = inject(make((Cache, None), (list, [])), Target)
    assert not hasattr(target, "cache") and target.empty == []
    first_none = inject(make((RedisCache, None), (Cache, 1)), Target)
    assert first_none.cache == 1


def test_errors_propagate():
    class Unresolvable:
        x: "NoSuchName"  # noqa: F821

    with pytest.raises(NameError):
        inject(make(), Unresolvable)

    class Target:
        cache: Cache

    def broken():
        raise RuntimeError("factory failed")

    with pytest.raises(RuntimeError, match="factory failed"):
        inject(make((Cache, broken)), Target)
    with pytest.raises(TypeError):
        make(([], 1))
