"""Plain-Python plugin framework with the same rules as vexa_core.plugin's: the
handler interface, the plugin base class and the manager, over the plain-Python
ServiceRegistry and ConfigService of services_reference. The tests compare the
library's classes with these."""

import asyncio
import logging
from abc import ABC, abstractmethod
from pathlib import Path
from threading import Lock
from typing import Union

from dotenv import load_dotenv

from reference.services_reference import ConfigService, ServiceRegistry


class PluginHandler(ABC):
    @classmethod
    @abstractmethod
    def create_injections(cls, instance):
        pass

    @classmethod
    @abstractmethod
    def initialize_plugin(cls, instance, plugin):
        pass

    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        cls.initialize_plugin(instance, plugin)


class Plugin:
    name: str = None
    description: str = None
    version: str = None
    _handler_type = None
    _registry = None

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        if not self.name or not self.description or not self.version:
            raise ValueError(
                f"Plugin class {self.__class__.__name__} must set name, description, and version as class attributes")

    @classmethod
    def get_handler_type(cls):
        for base in cls.__mro__:
            if "_handler_type" in base.__dict__:
                return base._handler_type
        return None

    @classmethod
    def for_handler(cls, handler_type):
        def decorator(plugin_cls):
            plugin_cls._handler_type = handler_type
            return plugin_cls

        return decorator

    @classmethod
    def set_registry(cls, registry):
        cls._registry = registry

    @property
    def handler_type(self):
        return self.__class__.get_handler_type()

    def __new__(cls, *args, **kwargs):
        instance = super().__new__(cls)
        if cls._registry is not None:
            cls._registry.inject_services(instance)
        return instance


class HandlerNotFoundError(RuntimeError):
    pass


class PluginManager:
    _instance = None
    _multi_instance = {}
    _lock = Lock()
    _initialized = False
    _multi_initialized = {}

    def __new__(cls, *, handlers=None, env_file=None, global_services=(), key_instance=None):
        with cls._lock:
            if key_instance is not None:
                if key_instance not in cls._multi_instance:
                    if handlers is None:
                        raise ValueError(
                            f"handlers must be provided when creating instance '{key_instance}' for the first time")
                    instance = super().__new__(cls)
                    instance._key_instance = key_instance
                    instance._initialized = False
                    cls._multi_instance[key_instance] = instance
                    cls._multi_initialized[key_instance] = False
                return cls._multi_instance[key_instance]
            if cls._instance is None:
                if handlers is None:
                    raise ValueError("handlers must be provided when creating the first instance")
                cls._instance = super().__new__(cls)
                cls._instance._key_instance = None
                cls._instance._initialized = False
            return cls._instance

    def __init__(self, *, handlers=None, env_file=None, global_services=(), key_instance=None):
        with self._lock:
            if key_instance is not None:
                if self._multi_initialized.get(key_instance):
                    return
            elif self._initialized:
                return
            if not handlers:
                raise ValueError("At least one plugin handler must be provided")
            if key_instance is not None:
                self._multi_initialized[key_instance] = True
            else:
                self._initialized = True
            self._load_environment(env_file)
            self._handler_registries = {}
            self._plugins = {}
            self._handlers = {}
            for handler in handlers:
                handler_type = type(handler)
                registry = ServiceRegistry()
                registry.register(ConfigService, ConfigService())
                for service in global_services:
                    registry.register(type(service), service)
                for service_type, service_instance in handler_type.create_injections(handler).items():
                    registry.register(service_type, service_instance)
                self._handler_registries[handler_type] = registry
                self._handlers[handler_type] = handler

    def _load_environment(self, env_file=None):
        if env_file:
            load_dotenv(env_file)
            return
        current_dir = Path.cwd()
        for _ in range(4):
            env_path = current_dir / ".env"
            if env_path.exists():
                load_dotenv(env_path)
                return
            current_dir = current_dir.parent

    def _prepare_plugin_registration(self, plugin_class, additional_params=None):
        if not plugin_class.get_handler_type():
            raise ValueError(
                f"Plugin {plugin_class.__name__} must specify a handler type using @Plugin.for_handler decorator")
        handler_type = plugin_class.get_handler_type()
        compatible_handler = compatible_registry = None
        for handler_class, handler in self._handlers.items():
            if issubclass(type(handler), handler_type):
                compatible_handler = handler
                compatible_registry = self._handler_registries[handler_class]
                break
        if compatible_handler is None:
            raise RuntimeError(
                f"Plugin {plugin_class.__name__} requires handler {handler_type.__name__} or a subclass, "
                "but none was provided")
        logging.info(f"Initializing plugin {plugin_class.__name__}")
        hints = getattr(plugin_class, "__annotations__", {})
        unsupported_unions, missing_services = [], []
        for field_name, service in hints.items():
            if isinstance(service, type) and service.__module__ == "builtins":
                continue
            is_union = (hasattr(service, "__origin__") and service.__origin__ is Union) or (
                hasattr(service, "__or__") and not isinstance(service, type)
                and any(argument is type(None) for argument in service.__args__))
            if is_union:
                unsupported_unions.append(field_name)
                continue
            if compatible_registry._first_match(service)[0]:
                continue
            missing_services.append(getattr(service, "__name__", str(service)))
        if unsupported_unions:
            logging.warning(f"Plugin {plugin_class.__name__} using handler {handler_type.__name__} has Union types "
                            f"which are not supported for injection: {', '.join(unsupported_unions)}")
        if missing_services:
            logging.warning(f"Plugin {plugin_class.__name__} using handler {handler_type.__name__} could not inject "
                            f"the following services: {', '.join(missing_services)}")
        plugin_class.set_registry(compatible_registry)
        plugin = plugin_class(**additional_params) if additional_params else plugin_class()
        self._plugins[plugin.name] = plugin
        return compatible_handler, compatible_registry, handler_type, plugin

    def register_plugin(self, plugin_class, custom_initializer=None, additional_params=None):
        compatible_handler, _, _, plugin = self._prepare_plugin_registration(plugin_class, additional_params)
        type(compatible_handler).initialize_plugin(compatible_handler, plugin)
        if custom_initializer is not None:
            custom_initializer(plugin)

    async def aregister_plugin(self, plugin_class, custom_initializer=None, additional_params=None):
        compatible_handler, _, _, plugin = self._prepare_plugin_registration(plugin_class, additional_params)
        handler_class = type(compatible_handler)
        if asyncio.iscoroutinefunction(handler_class.ainitialize_plugin):
            await handler_class.ainitialize_plugin(compatible_handler, plugin)
        else:
            handler_class.initialize_plugin(compatible_handler, plugin)
        if custom_initializer is not None:
            if asyncio.iscoroutinefunction(custom_initializer):
                await custom_initializer(plugin)
            else:
                custom_initializer(plugin)

    def get_plugin(self, name):
        return self._plugins.get(name)

    def get_plugins(self, handler_type=None, plugin_names=None):
        plugins = list(self._plugins.values())
        if handler_type is not None:
            plugins = [p for p in plugins if _declares(p, handler_type)]
        if plugin_names is not None:
            plugins = [p for p in plugins if p.name in plugin_names]
        return plugins

    def get_handlers(self, handler_type=None):
        if handler_type is None:
            return list(self._handlers.values())
        return [handler for handler in self._handlers.values() if isinstance(handler, handler_type)]

    def get_handler(self, handler_type):
        for handler in self._handlers.values():
            if isinstance(handler, handler_type):
                return handler
        raise HandlerNotFoundError(f"No handler of type {handler_type.__name__} found")


def _declares(plugin, handler_type):
    declared = plugin.handler_type
    return bool(declared) and issubclass(declared, handler_type)
