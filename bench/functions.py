"""Every public function of the native modules that has a plain-Python equivalent
under reference/ (json_reference.py, services_reference.py), against that equivalent:
normal paths and error paths, same inputs, in one run. Prints one table of ratios
(Python time / native time: above 1 the native function is faster).

    python -m bench.functions
"""

import datetime
import os
import uuid
from functools import partial

from bench import json_utilities
from reference import json_reference
from reference import services_reference as python

import vexa_core.helpers.json as native_json
from vexa_core.authentication.common import base64_helper
from vexa_core.cache import CacheService
from vexa_core.plugin.registry import ServiceRegistry
from vexa_core.services import ConfigService


def raising(function, *args):
    """A call whose exception is its result (type and text), caught the same way on both sides."""

    def call():
        try:
            function(*args)
        except Exception as error:
            return type(error).__name__, str(error)
        raise AssertionError("no error")

    return call


# ---------------------------------------------------------------- the registry's fixtures


class Cache: pass  # noqa: E701
class RedisCache(Cache): pass  # noqa: E701
class Database: pass  # noqa: E701
class Postgres(Database): pass  # noqa: E701
class Mailer: pass  # noqa: E701
class Queue: pass  # noqa: E701
class Metrics: pass  # noqa: E701
class Tracer: pass  # noqa: E701
class Clock: pass  # noqa: E701
class Secrets: pass  # noqa: E701


class BadDate(datetime.datetime):
    def isoformat(self, *args):
        raise ValueError("no text for this date")


class Target:
    cache: Cache
    database: Database
    mailer: Mailer
    queue: Queue
    metrics: Metrics
    tracer: Tracer
    clock: Clock
    secrets: Secrets


def registries():
    services = [(RedisCache, RedisCache()), (Postgres, Postgres()), (Mailer, Mailer()), (Queue, Queue()),
                (Metrics, Metrics()), (Tracer, Tracer()), (Clock, Clock), (Secrets, lambda: "secret")]
    made = []
    for cls in (ServiceRegistry, python.ServiceRegistry):
        registry = cls()
        for service_type, service in services:
            registry.register(service_type, service)
        made.append(registry)
    return made


def injected(registry):
    target = Target.__new__(Target)
    registry.inject_services(target)
    return sorted((k, type(v).__name__) for k, v in vars(target).items())


# ---------------------------------------------------------------- the table


def services_table():
    os.environ.update(VEXA_BENCH_TEXT="some value", VEXA_BENCH_INT="42", VEXA_BENCH_FLOAT="2.5",
                      VEXA_BENCH_BOOL="Yes", VEXA_BENCH_WORD="maybe", VEXA_BENCH_LIST="alpha, beta ,gamma,delta")
    os.environ.pop("VEXA_BENCH_UNSET", None)
    C, P = ConfigService, python.ConfigService
    native_registry, python_registry = registries()
    ids = [uuid.uuid4() for _ in range(3)]
    encoded = base64_helper.encode_base64("client-7f3e9a:user-41:secret")
    cases = [
        ("encode_base64", base64_helper.encode_base64, python.encode_base64, ("client-7f3e9a:user-41:secret",)),
        ("encode_base64 (uuid)", base64_helper.encode_base64, python.encode_base64, (ids[0],)),
        ("decode_base64", base64_helper.decode_base64, python.decode_base64, (encoded,)),
        ("decode_base64 bad padding", raising(base64_helper.decode_base64, "Y"), raising(python.decode_base64, "Y"), ()),
        ("decode_base64 bad text", raising(base64_helper.decode_base64, "Y*W"), raising(python.decode_base64, "Y*W"), ()),
        ("decode_base64 not ASCII", raising(base64_helper.decode_base64, "YWJé"), raising(python.decode_base64, "YWJé"), ()),
        ("decode_base64 not UTF-8", raising(base64_helper.decode_base64, "_w"), raising(python.decode_base64, "_w"), ()),
        ("get_string", C.get_string, P.get_string, ("VEXA_BENCH_TEXT",)),
        ("get_string unset", C.get_string, P.get_string, ("VEXA_BENCH_UNSET", "d")),
        ("get_int", C.get_int, P.get_int, ("VEXA_BENCH_INT",)),
        ("get_int not a number", C.get_int, P.get_int, ("VEXA_BENCH_TEXT", 0)),
        ("get_int unset", C.get_int, P.get_int, ("VEXA_BENCH_UNSET", 0)),
        ("get_float", C.get_float, P.get_float, ("VEXA_BENCH_FLOAT",)),
        ("get_bool", C.get_bool, P.get_bool, ("VEXA_BENCH_BOOL",)),
        ("get_bool other word", C.get_bool, P.get_bool, ("VEXA_BENCH_WORD", False)),
        ("get_bool unset", C.get_bool, P.get_bool, ("VEXA_BENCH_UNSET",)),
        ("get_list", C.get_list, P.get_list, ("VEXA_BENCH_LIST",)),
        ("get_list unset", C.get_list, P.get_list, ("VEXA_BENCH_UNSET",)),
        ("require", C.require, P.require, ("VEXA_BENCH_TEXT",)),
        ("require unset", raising(C.require, "VEXA_BENCH_UNSET"), raising(P.require, "VEXA_BENCH_UNSET"), ()),
        ("require_as int", C.require_as, P.require_as, ("VEXA_BENCH_INT", int)),
        ("require_as bool", C.require_as, P.require_as, ("VEXA_BENCH_BOOL", bool)),
        ("require_as not an int", raising(C.require_as, "VEXA_BENCH_TEXT", int),
         raising(P.require_as, "VEXA_BENCH_TEXT", int), ()),
        ("require_as not a bool", raising(C.require_as, "VEXA_BENCH_WORD", bool),
         raising(P.require_as, "VEXA_BENCH_WORD", bool), ()),
        ("require_as unset", raising(C.require_as, "VEXA_BENCH_UNSET", int),
         raising(P.require_as, "VEXA_BENCH_UNSET", int), ()),
        ("registry: inject 8 fields", injected, injected, None),
        ("registry.get", native_registry.get, python_registry.get, (Mailer,)),
        ("registry.get missing", raising(native_registry.get, Cache), raising(python_registry.get, Cache), ()),
        ("registry.get built-in", raising(native_registry.get, int), raising(python_registry.get, int), ()),
        ("registry.register", native_registry.register, python_registry.register, (Mailer, Mailer())),
        ("build_key", CacheService.build_key, json_reference.build_key, ("token", *ids)),
        ("build_key, no parts", CacheService.build_key, json_reference.build_key, ("token",)),
    ]
    # Every row is held to be at least as fast as Python.
    measure = partial(json_utilities.table(1).compare, rounds=json_utilities.REPEAT, seconds=0.05)
    for label, native_function, python_function, args in cases:
        if args is None:  # the registry: each side with its own
            measure(label, lambda: native_function(native_registry), lambda: python_function(python_registry))
        else:
            measure(label, lambda: native_function(*args), lambda: python_function(*args))


def json_error_table():
    cases = [
        ("set_value_by_path no path", raising(native_json.set_value_by_path, {}, [], 1),
         raising(json_reference.set_value_by_path, {}, [], 1)),
        ("merge_dicts not a dict", raising(native_json.merge_dicts, 5, {}), raising(json_reference.merge_dicts, 5, {})),
        ("filter_json path not text", raising(native_json.filter_json, {"a": 1}, [1]),
         raising(json_reference.filter_json, {"a": 1}, [1])),
        ("camel_to_snake_case not text", raising(native_json.camel_to_snake_case, 5),
         raising(json_reference.camel_to_snake_case, 5)),
        ("convert_keys int key", raising(native_json.convert_keys_to_snake_case, {1: 2}),
         raising(json_reference.convert_keys_to_snake_case, {1: 2})),
        ("get_value name not text", raising(native_json.get_value, Cache(), 1),
         raising(json_reference.get_value, Cache(), 1)),
        ("has_value name not text", raising(native_json.has_value, Cache(), 1),
         raising(json_reference.has_value, Cache(), 1)),
        ("get_value_by_path bad path", raising(native_json.get_value_by_path, {}, 5),
         raising(json_reference.get_value_by_path, {}, 5)),
        ("to_dict failing isoformat", raising(native_json.to_dict, [BadDate(2024, 1, 1)]),
         raising(json_reference.to_dict, [BadDate(2024, 1, 1)])),
    ]
    measure = partial(json_utilities.table(1, "error path").compare, rounds=json_utilities.REPEAT, seconds=0.05)
    for label, native_call, python_call in cases:
        measure(label, native_call, python_call)


if __name__ == "__main__":
    json_utilities.main()
    json_error_table()
    services_table()
