"""The native JSON utilities and build_key against their plain-Python equivalents
(reference/json_reference.py), on nested data of realistic size, in one run.

    python -m bench.json_utilities
"""

import datetime
import operator
import random
import uuid
from functools import partial

import vexa_core.helpers.json as native
from bench.timing import Table
from reference import json_reference as python
from vexa_core.cache import CacheService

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


def table(targets, title="function"):
    """The table of the functions' rows: native against Python, held to `targets`."""
    return Table(title, width=28, columns=("native", "Python", "faster"), targets=targets)


def main():
    rng = random.Random(7)
    data = document(rng)
    other = changed(data, rng)
    paths = list(keys_of(data))
    leaves = [path.split(".") for path in leaves_of(data)]
    fields = rng.sample(paths, 40)
    users = {"users": [{"name": f"user{i}", "address": {"city": "Oslo", "zip": i}} for i in range(300)]}
    print(f"document: {len(paths)} keys; filtering on {len(fields)} paths; {len(users['users'])} records in a list")
    targets = {
        "filter_json": 3, "merge_dicts": 3, "get_value_by_path": 3, "set_value_by_path": 3,
        "convert_keys_to_snake_case": 3, "to_dict": 3, "camel_to_snake_case": 3, "get_value": 3, "has_value": 3,
    }
    measure = partial(table(targets).compare, rounds=REPEAT, seconds=0.05)
    measure("filter_json", lambda: native.filter_json(data, fields), lambda: python.filter_json(data, fields))
    measure("merge_dicts", lambda: native.merge_dicts(data, other), lambda: python.merge_dicts(data, other))
    city = ["users", "address", "city"]
    measure("get_value_by_path", lambda: native.get_value_by_path(users, city),
            lambda: python.get_value_by_path(users, city))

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

    measure("set_value_by_path", set_native, set_python)
    measure("convert_keys_to_snake_case", lambda: native.convert_keys_to_snake_case(data),
            lambda: python.convert_keys_to_snake_case(data))
    measure("to_dict", lambda: native.to_dict(data), lambda: python.to_dict(data))
    # The small ones are called through partials, which add no Python frame to
    # either side. For get_value and has_value, whose Python form is a single
    # built-in operation, the last row is a built-in two-argument call that does
    # nothing: the most that any native form of them could reach.
    word = "getXMLHttpResponseCode"
    measure("camel_to_snake_case", partial(native.camel_to_snake_case, word), partial(python.camel_to_snake_case, word))
    record = {"userId": 1, "displayName": "Ann"}
    measure("get_value", partial(native.get_value, record, "displayName"), partial(python.get_value, record, "displayName"))
    measure("has_value", partial(native.has_value, record, "displayName"), partial(python.has_value, record, "displayName"))
    measure("built-in doing nothing", partial(operator.is_, record, "displayName"),
            partial(python.get_value, record, "displayName"), check=False)
    ids = [uuid.uuid4() for _ in range(3)]
    measure("build_key", lambda: CacheService.build_key("token", *ids), lambda: python.build_key("token", *ids))


if __name__ == "__main__":
    main()
