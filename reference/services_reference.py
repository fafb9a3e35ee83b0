"""Plain-Python versions of the base64 helpers, ConfigService and ServiceRegistry,
written from the same rules. They are not shipped: the tests compare the native
functions with them, and bench/functions.py measures both."""

import base64
import os
from typing import get_origin, get_type_hints


def encode_base64(to_encode):
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode("utf-8").rstrip("=")


def decode_base64(to_decode):
    return base64.urlsafe_b64decode(to_decode + "=" * (4 - len(to_decode) % 4)).decode("utf-8")


class ConfigService:
    @staticmethod
    def get_string(key, default=None):
        return os.environ.get(key, default)

    @staticmethod
    def get_int(key, default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        try:
            return int(value)
        except ValueError:
            return default

    @staticmethod
    def get_float(key, default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        try:
            return float(value)
        except ValueError:
            return default

    @staticmethod
    def get_bool(key, default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        lowered = value.lower()
        if lowered in ("true", "yes", "1", "on"):
            return True
        if lowered in ("false", "no", "0", "off"):
            return False
        return default

    @staticmethod
    def get_list(key, separator=",", default=None):
        value = os.environ.get(key)
        if value is None:
            return default
        return [item.strip() for item in value.split(separator)]

    @staticmethod
    def require(key):
        try:
            value = os.environ.get(key)
        except UnicodeEncodeError:  # a name no environment can hold
            shown = f"{key}".encode("utf-8", "backslashreplace").decode()
            raise ValueError(f"Required environment variable {shown} is not set") from None
        if value is None:
            raise ValueError(f"Required environment variable {key} is not set")
        return value

    @staticmethod
    def require_as(key, type_):
        value = ConfigService.require(key)
        try:
            if type_ == bool:
                flag = ConfigService.get_bool(key)
                if flag is None:
                    raise ValueError()
                return flag
            return type_(value)
        except ValueError as error:
            name = getattr(type_, "__name__", None) or repr(type_)
            raise ValueError(f"Environment variable {key} cannot be converted to {name}") from error


class ServiceRegistry:
    def __init__(self):
        self._services = {}

    def register(self, service_type, instance):
        self._services[service_type] = instance

    def get(self, service_type):
        if isinstance(service_type, type) and service_type.__module__ == "builtins":
            raise TypeError(f"Built-in type {service_type.__name__} cannot be injected. Pass this value directly instead.")
        if service_type not in self._services:
            raise KeyError(f"Service {getattr(service_type, '__name__', str(service_type))} not registered")
        return self._services[service_type]

    def _first_match(self, wanted):
        """The search by class: (True, service) for the first entry whose type (or
        its origin) is a class deriving from `wanted`'s origin, else (False, None)."""
        target = get_origin(wanted) or wanted
        for registered_type, service in self._services.items():
            base = get_origin(registered_type) or registered_type
            try:
                if isinstance(base, type) and issubclass(base, target):
                    return True, service
            except TypeError:
                continue
        return False, None

    def inject_services(self, target):
        for name, hint in get_type_hints(target.__class__).items():
            service = self._services.get(hint)
            if service is None:
                service = self._first_match(hint)[1]
            if service is None:
                continue
            if callable(service) and not isinstance(service, type):
                service = service()
            setattr(target, name, service)
