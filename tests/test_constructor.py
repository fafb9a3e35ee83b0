"""Classes whose `__init__` is a library function are called as a class statement's
class would be: whatever a host does to the class, its subclasses or their order,
the instance is made, initialised and refused exactly as `type.__call__` does it."""

import copy
import functools
import gc
import pickle
import weakref

import pytest

from vexa_core import _testing
from vexa_core.telemetry import OpenTelemetryConfig, SentryConfig, TelemetryConfig


def test_instances_are_made_and_initialised():
    config = OpenTelemetryConfig("http://c:4317", use_grpc=False)
    assert type(config) is OpenTelemetryConfig
    assert vars(config) == {
        "endpoint": "http://c:4317", "trace_sampler": None, "headers": None, "attributes": {}, "use_grpc": False,
        "fastapi_config": None, "use_langchain": False, "use_httpx": True, "use_requests": True,
        "disable_sentry_distributed_tracing": False,
    }
    assert OpenTelemetryConfig().attributes is not OpenTelemetryConfig().attributes
    sentry = SentryConfig("dsn", debug=True)
    assert (sentry.dsn, sentry.additional_options) == ("dsn", {"debug": True})
    assert vars(TelemetryConfig(otel_config=config)) == {"sentry_config": None, "otel_config": config}


@pytest.mark.parametrize("args, kwargs", [
    pytest.param(["x"] * 11, {}, id="too many positional"),
    pytest.param([], {"nope": 1}, id="unknown keyword"),
    pytest.param(["x"], {"endpoint": "y"}, id="twice"),
    pytest.param(["x"] * 20, {}, id="more than the stack holds"),
    pytest.param([], {f"k{i}": i for i in range(20)}, id="many keywords"),
])
def test_bad_calls_raise_what_the_generic_call_raises(args, kwargs):
    with pytest.raises(TypeError) as raised:
        OpenTelemetryConfig(*args, **kwargs)
    with pytest.raises(TypeError) as generic:
        type.__call__(OpenTelemetryConfig, *args, **kwargs)
    assert str(raised.value) == str(generic.value)
    assert str(raised.value).startswith("OpenTelemetryConfig.__init__()")


@pytest.mark.parametrize("call", [
    pytest.param(lambda cls, *a, **k: cls(*a, **k), id="call"),
    pytest.param(lambda cls, *a, **k: functools.partial(cls, *a)(**k), id="partial"),
    pytest.param(lambda cls, *a, **k: type.__call__(cls, *a, **k), id="type.__call__"),
])
def test_every_way_of_calling_gives_the_same_instance(call):
    config = call(OpenTelemetryConfig, "http://c:4317", "sampler")
    assert (config.endpoint, config.trace_sampler, config.attributes) == ("http://c:4317", "sampler", {})
    sentry = call(SentryConfig, "dsn", "prod", debug=True)
    assert (sentry.dsn, sentry.environment, sentry.additional_options) == ("dsn", "prod", {"debug": True})


def test_a_caller_that_lends_no_slot_before_the_arguments():
    # `map` calls with its own argument array, without the slot before it.
    configs = list(map(OpenTelemetryConfig, ["a", "b"], ["s", "t"]))
    assert [(c.endpoint, c.trace_sampler) for c in configs] == [("a", "s"), ("b", "t")]


class Mixin:
    def __init__(self, *args, mixed="yes", **kwargs):
        self.mixed = mixed
        super().__init__(*args, **kwargs)


class Tail:
    def __init__(self, *args, **kwargs):
        self.tail = True


def test_host_subclasses_overriding_init_and_calling_super():
    class Config(OpenTelemetryConfig):
        def __init__(self, endpoint, extra):
            super().__init__(endpoint, use_httpx=False)
            self.extra = extra

    config = Config("http://c:4317", extra=3)
    assert type(config) is Config
    assert (config.endpoint, config.use_httpx, config.extra, config.attributes) == ("http://c:4317", False, 3, {})

    class Plain(OpenTelemetryConfig):
        pass

    assert type(Plain("e")) is Plain and Plain("e").endpoint == "e"


def test_mixins_in_the_class_order():
    class Before(Mixin, OpenTelemetryConfig):
        pass

    config = Before("e", mixed="no", use_grpc=False)
    assert (config.mixed, config.endpoint, config.use_grpc) == ("no", "e", False)

    # The library's `__init__` does not call on: the class after it is not initialised.
    class After(OpenTelemetryConfig, Tail):
        pass

    config = After("e")
    assert config.endpoint == "e" and not hasattr(config, "tail")


def test_an_init_replaced_on_the_class_is_the_one_called(monkeypatch):
    native = OpenTelemetryConfig.__init__

    def replaced(self, endpoint="", **kwargs):
        self.replaced = endpoint

    monkeypatch.setattr(OpenTelemetryConfig, "__init__", replaced)
    assert vars(OpenTelemetryConfig("e", x=1)) == {"replaced": "e"}
    monkeypatch.setattr(OpenTelemetryConfig, "__init__", TelemetryConfig.__init__)  # another library function
    assert vars(OpenTelemetryConfig(1, 2)) == {"sentry_config": 1, "otel_config": 2}
    seen = []
    monkeypatch.setattr(OpenTelemetryConfig, "__init__", staticmethod(lambda *args: seen.append(args)))
    assert vars(OpenTelemetryConfig("e")) == {} and seen == [("e",)]  # a static method is not given the instance
    monkeypatch.setattr(OpenTelemetryConfig, "__init__", lambda self: 1)
    with pytest.raises(TypeError, match=r"__init__\(\) should return None, not 'int'"):
        OpenTelemetryConfig()
    monkeypatch.undo()
    assert OpenTelemetryConfig.__init__ is native
    assert OpenTelemetryConfig("e").endpoint == "e"


def test_a_new_set_on_the_class_makes_the_instance(run_python):
    # In a fresh interpreter: a class whose `__new__` was set and deleted again
    # refuses arguments for good, as any class does.
    run_python("""
        from vexa_core.telemetry import OpenTelemetryConfig

        made = []

        def new(cls, *args, **kwargs):
            made.append((args, kwargs))
            return object.__new__(cls)

        OpenTelemetryConfig.__new__ = new
        config = OpenTelemetryConfig("e", use_grpc=False)
        assert made == [(("e",), {"use_grpc": False})] and config.endpoint == "e"

        other = object()
        OpenTelemetryConfig.__new__ = lambda cls, *args, **kwargs: other
        assert OpenTelemetryConfig("e") is other  # not an instance: `__init__` is not called
    """)


def test_an_abstract_class_is_refused(monkeypatch):
    monkeypatch.setattr(TelemetryConfig, "__abstractmethods__", frozenset({"run"}), raising=False)
    with pytest.raises(TypeError, match="Can't instantiate abstract class TelemetryConfig"):
        TelemetryConfig()
    monkeypatch.undo()
    assert TelemetryConfig().sentry_config is None


def test_a_metaclass_call_of_a_subclass_is_honoured():
    class Meta(type):
        def __call__(cls, *args, **kwargs):
            instance = super().__call__(*args, **kwargs)
            instance.metaclass = True
            return instance

    class Config(OpenTelemetryConfig, metaclass=Meta):
        pass

    config = Config("e")
    assert (config.endpoint, config.metaclass) == ("e", True)


def test_a_failing_init_leaves_no_instance_behind(monkeypatch):
    made = []

    def refusing(self, name, value):
        made.append(weakref.ref(self))
        if name == "use_grpc":
            raise AttributeError("refused")
        object.__setattr__(self, name, value)

    monkeypatch.setattr(OpenTelemetryConfig, "__setattr__", refusing)
    try:
        OpenTelemetryConfig("e")
    except AttributeError as error:
        assert str(error) == "refused"
    else:
        pytest.fail("the refused attribute was set")
    gc.collect()
    assert len(made) == 5 and made[0]() is None
    monkeypatch.undo()
    assert OpenTelemetryConfig("e").use_grpc is True


def test_a_native_init_with_a_property_and_a_default():
    assert _testing.Widget(4).size == 4 and _testing.Widget().size == 1
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'width'"):
        _testing.Widget(width=3)


def test_instances_copy_and_pickle_as_before():
    config = OpenTelemetryConfig("e", headers={"a": "b"})
    assert vars(copy.deepcopy(config)) == vars(config)
    assert vars(pickle.loads(pickle.dumps(config))) == vars(config)
