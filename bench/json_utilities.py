"""The native JSON utilities and build_key against their plain-Python equivalents
(bench/json_reference.py), on nested data of realistic size, in one run.

    python bench/json_utilities.py
"""

import datetime
import operator
import os
import random
import sys
import timeit
import uuid
from functools import partial

sys.path.insert(0, os.path.dirname(__file__))

import json_reference as python  # noqa: E402

import vexa_core.helpers.json as native  # noqa: E402
from vexa_core.cache import CacheService  # noqa: E402

REPEAT = 25


def document(rng, width=8, depth=3):
    """About width**depth leaves: camelCase keys, lists of records, mixed values."""
    if depth == 0:
        return rng.choice([1, 2.5, "text", True, None, datetime.datetime(2024, 1, 1)])
    node = {}
    for i in range(width):
        key = rng.choice(["userId", "displayName", "HTTPStatus", "createdAt", "itemList", "value"]) + str(i)
        if i % 4 == 0:
            node[key] = [document(rng, width // 2, depth - 1) for _ in range(3)]
        else:
            node[key] = document(rng, width, depth - 1)
    return node


def keys_of(data, prefix=""):
    for key, value in data.items():
        path = f"{prefix}{key}"
        yield path
        if isinstance(value, dict):
            yield from keys_of(value, path + ".")


def leaves_of(data, prefix=""):
    for key, value in data.items():
        if isinstance(value, dict):
            yield from leaves_of(value, f"{prefix}{key}.")
        else:
            yield f"{prefix}{key}"


def changed(data, rng):
    """A document of the same shape with about a third of its leaves changed."""
    return {k: changed(v, rng) if isinstance(v, dict) else (v if rng.random() < 0.7 else "changed") for k, v in data.items()}


def measure(label, native_call, python_call, targets, same=True):
    assert not same or native_call() == python_call(), label
    number = max(1, int(0.05 / max(timeit.timeit(python_call, number=1), 1e-7)))
    native_times, python_times = [], []
    for _ in range(REPEAT):  # interleaved, so that both see the same machine
        native_times.append(timeit.timeit(native_call, number=number))
        python_times.append(timeit.timeit(python_call, number=number))
    n, p = min(native_times) / number, min(python_times) / number
    target = targets.get(label)
    verdict = "" if target is None else ("  ok" if p / n >= target else f"  below the {target}x target")
    print(f"{label:28} {n * 1e6:10.1f}us {p * 1e6:10.1f}us {p / n:8.1f}x{verdict}")


def main():
    rng = random.Random(7)
    data = document(rng)
    other = changed(data, rng)
    paths = list(keys_of(data))
    leaves = [path.split(".") for path in leaves_of(data)]
    fields = rng.sample(paths, 40)
    users = {"users": [{"name": f"user{i}", "address": {"city": "Oslo", "zip": i}} for i in range(300)]}
    print(f"document: {len(paths)} keys; filtering on {len(fields)} paths; {len(users['users'])} records in a list")
    print(f"\n{'function':28} {'native':>12} {'Python':>12} {'faster':>9}")
    targets = {
        "filter_json": 3, "merge_dicts": 3, "get_value_by_path": 3, "set_value_by_path": 3,
        "convert_keys_to_snake_case": 3, "to_dict": 3, "camel_to_snake_case": 3, "get_value": 3, "has_value": 3,
    }
    measure("filter_json", lambda: native.filter_json(data, fields), lambda: python.filter_json(data, fields), targets)
    measure("merge_dicts", lambda: native.merge_dicts(data, other), lambda: python.merge_dicts(data, other), targets)
    city = ["users", "address", "city"]
    measure("get_value_by_path", lambda: native.get_value_by_path(users, city),
            lambda: python.get_value_by_path(users, city), targets)

    def set_native():
        target = {}
        for path in leaves:
            native.set_value_by_path(target, path, 1)
        return target

    def set_python():
        target = {}
        for path in leaves:
            python.set_value_by_path(target, path, 1)
        return target

    measure("set_value_by_path", set_native, set_python, targets)
    measure("convert_keys_to_snake_case", lambda: native.convert_keys_to_snake_case(data),
            lambda: python.convert_keys_to_snake_case(data), targets)
    measure("to_dict", lambda: native.to_dict(data), lambda: python.to_dict(data), targets)
    # The small ones are called through partials, which add no Python frame to
    # either side. For get_value and has_value, whose Python form is a single
    # built-in operation, the last row is a built-in two-argument call that does
    # nothing: the most that any native form of them could reach.
    word = "getXMLHttpResponseCode"
    measure("camel_to_snake_case", partial(native.camel_to_snake_case, word), partial(python.camel_to_snake_case, word),
            targets)
    record = {"userId": 1, "displayName": "Ann"}
    measure("get_value", partial(native.get_value, record, "displayName"), partial(python.get_value, record, "displayName"),
            targets)
    measure("has_value", partial(native.has_value, record, "displayName"), partial(python.has_value, record, "displayName"),
            targets)
    measure("built-in doing nothing", partial(operator.is_, record, "displayName"),
            partial(python.get_value, record, "displayName"), {}, same=False)
    ids = [uuid.uuid4() for _ in range(3)]
    measure("build_key", lambda: CacheService.build_key("token", *ids), lambda: python.build_key("token", *ids), targets)


if __name__ == "__main__":
    main()
