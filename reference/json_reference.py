"""Plain-Python versions of vexa_core.helpers.json and CacheService.build_key,
written from the same rules. They are not shipped: the tests prove the native
functions equal to them, and bench/json_utilities.py measures both."""

import re
from collections import defaultdict
from datetime import datetime
from typing import Any, List

from pydantic import BaseModel

_NOT_FOUND = object()


def filter_json(data: Any, fields: List[str]) -> Any:
    if not fields:
        return data
    if isinstance(data, dict) or hasattr(data, "__dict__") or isinstance(data, list):
        return _filter_value(data, fields)
    return data


def _group_fields_by_key(fields: List[str]) -> dict[str, tuple[bool, List[str]]]:
    fields_map: dict = defaultdict(lambda: (False, []))
    for field in fields:
        parts = field.split(".", 1)
        key = parts[0]
        if len(parts) == 1:
            fields_map[key] = (True, [])
        else:
            include_whole, sub_fields = fields_map[key]
            if not include_whole:
                sub_fields.append(parts[1])
                fields_map[key] = (False, sub_fields)
    return dict(fields_map)


def _filter_value(value: Any, fields: List[str]) -> Any:
    if not fields:
        return value
    if isinstance(value, list):
        result = []
        for item in value:
            filtered = _filter_value(item, fields)
            if filtered is not _NOT_FOUND:
                result.append(filtered)
        return result
    if isinstance(value, dict) or hasattr(value, "__dict__"):
        fields_map = _group_fields_by_key(fields)
        result = {}
        for key, (include_whole, sub_fields) in fields_map.items():
            if has_value(value, key):
                key_value = get_value(value, key)
                if include_whole:
                    result[key] = key_value
                elif sub_fields:
                    filtered = _filter_value(key_value, sub_fields)
                    if filtered is not _NOT_FOUND:
                        result[key] = filtered
        return result
    return _NOT_FOUND


def convert_keys_to_snake_case(data: Any) -> Any:
    if isinstance(data, dict):
        return {camel_to_snake_case(k): convert_keys_to_snake_case(v) for k, v in data.copy().items()}
    if isinstance(data, list):
        return [convert_keys_to_snake_case(item) for item in data.copy()]
    return data


def get_value(obj: Any, key: str) -> Any:
    if isinstance(obj, dict):
        return obj.get(key)
    return getattr(obj, key, None)


def has_value(obj: Any, key: str) -> bool:
    if isinstance(obj, dict):
        return key in obj
    return hasattr(obj, key)


def merge_dicts(d1: dict, d2: dict) -> dict:
    result = d1.copy()
    for k, v in d2.items():
        if k in result and isinstance(result[k], dict) and isinstance(v, dict):
            result[k] = merge_dicts(result[k], v)
        else:
            result[k] = v
    return result


def get_value_by_path(data: Any, path: List[str]) -> Any:
    current = data
    for part in path:
        if isinstance(current, dict):
            if part not in current:
                return None
            current = current[part]
        elif isinstance(current, list):
            values = [item[part] for item in current if isinstance(item, dict) and part in item]
            current = values if values else None
        else:
            return None
    return current


def set_value_by_path(target: dict, path: List[str], value: Any) -> None:
    current = target
    for part in path[:-1]:
        if part not in current:
            current[part] = {}
        current = current[part]
    current[path[-1]] = value


def to_dict(obj: Any) -> Any:
    if obj is None:
        return None
    if isinstance(obj, (str, int, float, bool)):
        return obj
    if isinstance(obj, (list, tuple)):
        return [to_dict(item) for item in obj]
    if isinstance(obj, dict):
        return {k: to_dict(v) for k, v in obj.items()}
    if isinstance(obj, datetime):
        return obj.isoformat()
    if isinstance(obj, BaseModel):
        return to_dict(obj.model_dump())
    if hasattr(obj, "__dict__") and obj.__dict__:
        return to_dict(obj.__dict__)
    return str(obj)


_WORD_START = re.compile("(.)([A-Z][a-z]+)")
_CASE_CHANGE = re.compile("([a-z0-9])([A-Z])")


def camel_to_snake_case(text: str) -> str:
    step = _WORD_START.sub(r"\1_\2", text)
    return _CASE_CHANGE.sub(r"\1_\2", step).lower()


def build_key(namespace: str, *args) -> str:
    if not args:
        return namespace
    return "::".join([namespace, *(str(arg) for arg in args)])
