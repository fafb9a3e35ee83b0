"""Plugin: metadata, declared handler type, injection at creation."""

from typing import Optional

import pytest

from vexa_core import Plugin, PluginHandler
from vexa_core.plugin.registry import ServiceRegistry


class Handler(PluginHandler):
    pass


class OtherHandler(PluginHandler):
    pass


class Service:
    pass


@Plugin.for_handler(Handler)
class Named(Plugin):
    name = "named"
    description = "a plugin"
    version = "1.0"
    service: Service


def metadata_error(name):
    return f"^Plugin class {name} must set name, description, and version as class attributes$"


def test_class_surface():
    assert Plugin.__bases__ == (object,)
    assert list(Plugin.__annotations__) == ["name", "description", "version", "_handler_type", "_registry"]
    assert Plugin.__annotations__["_registry"] == Optional[ServiceRegistry]
    assert (Plugin.name, Plugin.description, Plugin.version, Plugin._handler_type, Plugin._registry) == (None,) * 5
    assert isinstance(vars(Plugin)["__new__"], staticmethod)
    assert isinstance(vars(Plugin)["for_handler"], classmethod)


def test_handler_type_is_the_nearest_decorated_class():
    class Undecorated(Plugin):
        pass

    class Inherits(Named):
        pass

    @Plugin.for_handler(OtherHandler)
    class Overrides(Named):
        pass

    assert Undecorated.get_handler_type() is None
    assert Named.get_handler_type() is Handler and Named().handler_type is Handler
    assert Inherits.get_handler_type() is Handler
    assert Overrides.get_handler_type() is OtherHandler and Named.get_handler_type() is Handler


def test_for_handler_checks_nothing_and_the_outer_decorator_wins():
    decorator = Named.for_handler("not a handler")

    @Plugin.for_handler(OtherHandler)
    @decorator
    class Twice:
        pass

    assert Twice._handler_type is OtherHandler

    class NotAPlugin:
        pass

    assert decorator(NotAPlugin) is NotAPlugin and NotAPlugin._handler_type == "not a handler"


def test_handler_type_is_read_only():
    with pytest.raises(AttributeError):
        Named().handler_type = OtherHandler


@pytest.mark.parametrize(
    "attributes",
    [{}, {"name": "x", "version": "1"}, {"name": "x", "description": "", "version": "1"}, {"name": "x", "description": "d", "version": 0}],
)
def test_metadata_is_required(attributes):
    cls = type("Partial", (Plugin,), attributes)
    with pytest.raises(ValueError, match=metadata_error("Partial")):
        cls()


def test_the_base_class_itself_has_no_metadata():
    with pytest.raises(ValueError, match=metadata_error("Plugin")):
        Plugin()


def test_metadata_set_by_the_initialiser_counts():
    class SetsItself(Plugin):
        def __init__(self, name):
            self.name, self.description, self.version = name, "d", "1"
            super().__init__()

    assert SetsItself("dynamic").name == "dynamic"


def test_arguments_reaching_the_object_initialiser_fail():
    with pytest.raises(TypeError):
        Named(extra=1)


def test_services_are_injected_before_the_initialiser_runs():
    registry = ServiceRegistry()
    service = Service()
    registry.register(Service, service)
    seen = []

    class Child(Named):
        def __init__(self):
            seen.append(getattr(self, "service", None))
            super().__init__()

    Named.set_registry(registry)
    try:
        assert Named().service is service
        assert Child().service is service and seen == [service]  # the subclass uses its base's registry
        Child.set_registry(None)
        assert not hasattr(Child(), "service")
    finally:
        Named.set_registry(None)


def test_a_str_service_fills_the_metadata():
    registry = ServiceRegistry()
    registry.register(str, "from registry")

    class Bare(Plugin):
        pass

    Bare.set_registry(registry)
    plugin = Bare()
    assert (plugin.name, plugin.description, plugin.version) == ("from registry",) * 3
    assert "_registry" not in vars(plugin)


def test_a_failing_injection_stops_the_creation():
    registry = ServiceRegistry()
    registry.register(Service, lambda: 1 / 0)
    initialised = []

    @Plugin.for_handler(Handler)
    class Fails(Named):
        def __init__(self):
            initialised.append(self)

    Fails.set_registry(registry)
    with pytest.raises(ZeroDivisionError):
        Fails()
    assert initialised == []
