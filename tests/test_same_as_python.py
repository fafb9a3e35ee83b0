"""Hostile host classes and objects, met by the library and by plain Python written
to the same rules: every scenario tells one story (values, calls made, what the
objects hold afterwards), run once on the library's classes and once on plain
Python ones, and the two stories must be equal.

The scenarios are the ways a host can make attribute access and method calls of
an object differ from what its class alone says: an instance attribute stored
under a name that is not interned, a descriptor whose class gains `__set__` after
instances exist, a class-dict key whose comparison changes the class while a name
is looked up, a record whose `getMessage` was replaced on the record itself, and
`super().__init__` reaching what a host's class order puts after the library's
initialisers, and a host's wrapper around the standard `uuid.UUID` constructor.

Every case gives its answer whatever ran before it: each one runs alone in a
fresh interpreter, and the whole table in reverse order, below.
"""

import contextlib
import itertools
import logging
import pathlib
import types
import warnings
from typing import Optional

import pytest

from reference import exception_reference, json_reference, pii_reference, plugin_reference, python_stack, services_reference
from reference import settings_reference, telemetry_reference
from reference.telemetry_reference import PySentryConfig
from tests.test_standard_library_state import constructed, facts
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.config import AuthenticationDbSettings
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.cache.config import CacheSettings
from vexa_core.exception import base as exception_base
from vexa_core.helpers import json as json_helpers
from vexa_core.logger.ner_pii_logger_handler import NerLoggerHandler
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler
from vexa_core.plugin import handler as plugin_handler, manager as plugin_manager, plugin as plugin_plugin
from vexa_core.plugin.registry import ServiceRegistry

LINE = "KTP 3171234501900001, phone 081234567890, mail ada@example.com"
CLOSED_PORT = "http://127.0.0.1:9/ner"  # refused at once: the NER handler keeps the text


class _SwitchReadByGetattr(pii_reference.RegexLoggerHandler):
    """The plain-Python handler whose switch is read by `getattr` first. The
    interpreter's own attribute-read instruction does not give one answer while a
    class changes under the lookup: when the specializer's lookup is the one that
    fires a meddling class-dict key, it caches a decision that bypasses the
    `__getattribute__` just installed, so what plain Python reads depends on
    whether an earlier emit anywhere in the process had specialized it. `getattr`
    always looks the name up as the language says."""

    def emit(self, record):
        if getattr(self, "pii_regex_process_enabled"):
            super().emit(record)


def _sentry_config():
    from vexa_core.telemetry.sentry.initializer import SentryConfig

    return SentryConfig


def _setup_tracer_provider(initializer):
    from vexa_core.telemetry.opentelemetry.initializer import _setup_tracer_provider

    _setup_tracer_provider(initializer)


def _otel_config():
    from vexa_core.telemetry.opentelemetry.initializer import OpenTelemetryConfig

    return OpenTelemetryConfig


NATIVE = types.SimpleNamespace(regex=RegexLoggerHandler, regex_read_by_getattr=RegexLoggerHandler,
                               ner=NerLoggerHandler, client_helper=ClientHelper, user_helper=UserHelper,
                               sentry=_sentry_config, errors=exception_base, registry=ServiceRegistry,
                               handler=plugin_handler.PluginHandler, plugin=plugin_plugin.Plugin,
                               manager=plugin_manager.PluginManager, cache_settings=CacheSettings,
                               auth_settings=AuthenticationDbSettings, otel=_otel_config,
                               setup_tracer_provider=_setup_tracer_provider, json=json_helpers)
PYTHON = types.SimpleNamespace(regex=pii_reference.RegexLoggerHandler, regex_read_by_getattr=_SwitchReadByGetattr,
                               ner=pii_reference.NerLoggerHandler, client_helper=python_stack.ClientHelper,
                               user_helper=python_stack.UserHelper,
                               sentry=lambda: PySentryConfig, errors=exception_reference,
                               registry=services_reference.ServiceRegistry, handler=plugin_reference.PluginHandler,
                               plugin=plugin_reference.Plugin, manager=plugin_reference.PluginManager,
                               cache_settings=settings_reference.CacheSettings,
                               auth_settings=settings_reference.AuthenticationDbSettings,
                               otel=lambda: telemetry_reference.PyOpenTelemetryConfig,
                               setup_tracer_provider=telemetry_reference.setup_tracer_provider, json=json_reference)


def record(message="%s", *args, **attributes):
    made = logging.LogRecord("host", logging.INFO, __file__, 1, message, args, None)
    made.__dict__.update(attributes)
    return made


def emitted(handler, each):
    handler.emit(each)
    return each.msg, each.args


# ---------------------------------------------------------------- the scenarios


def method_shadowed_under_a_name_not_interned(side):
    """`h.__dict__[<a name built at run time>] = f`: `h.mask_ktp_number(...)` is `f`."""
    handlers = [side.regex() for _ in range(3)]
    story = [handler.process_message_using_regex(LINE) for handler in handlers]  # the class's methods, warm
    handlers[1].__dict__["".join(["mask_ktp", "_number"])] = lambda text: f"instance<{text[:3]}>"
    story += [handler.process_message_using_regex(LINE) for handler in handlers]
    del handlers[1].__dict__["mask_ktp_number"]
    return story + [handler.process_message_using_regex(LINE) for handler in handlers]


class _Switch:
    """A class attribute that answers True, a non-data descriptor until its class
    gains `__set__`."""

    def __init__(self):
        self.stored = []

    def __get__(self, instance, owner=None):
        return True


def descriptor_gains_set_after_instances_exist(side):
    """Reads: the instance's stored False stands until the descriptor's class gains
    `__set__`, then the descriptor answers (True: the record is masked). Stores: a
    handler made after that calls `__set__` instead of storing in the instance."""

    class Switch(_Switch):
        pass

    switch = Switch()
    Handler = type("Handler", (side.regex,), {"pii_regex_process_enabled": switch})
    handlers = [Handler(False) for _ in range(3)]
    story = [emitted(handler, record(LINE)) for handler in handlers]
    Switch.__set__ = lambda self, instance, value: self.stored.append(value)
    story += [emitted(handler, record(LINE)) for handler in handlers]
    later = Handler(False)
    story += [emitted(later, record(LINE)), switch.stored, sorted(vars(later))]
    return story + [sorted(vars(handler)) for handler in handlers]


def descriptor_gains_set_before_a_configuration_is_made(side):
    """A configuration class's `__init__` stores through a descriptor that became a
    data descriptor after earlier configurations were made."""

    class Kept(_Switch):
        pass

    kept = Kept()
    Config = type("Config", (side.sentry(),), {"dsn": kept})
    earlier = [Config(dsn=f"dsn-{n}") for n in range(3)]
    Kept.__set__ = lambda self, instance, value: self.stored.append(value)
    later = Config(dsn="later")
    return [[each.dsn for each in earlier], [vars(each).get("dsn") for each in earlier], later.dsn,
            "dsn" in vars(later), kept.stored]


class _Meddler:
    """A class-dict key that is no text, with the hash of `name`: once armed, its
    first comparison gives `target` a `__getattribute__` that answers True for
    `name` (the lookup that compares it goes on as it began)."""

    def __init__(self, name):
        self.name, self.target, self.fired = name, None, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.target is not None and not self.fired:
            self.fired = True
            name = self.name

            def hook(instance, attribute):
                return True if attribute == name else object.__getattribute__(instance, attribute)

            self.target.__getattribute__ = hook
        return False


def class_changed_while_a_name_is_looked_up(side):
    """A host class whose dict holds a key that meddles while `pii_regex_process_enabled`
    is looked up: the read under way gives the instance's False, every later read the
    hook's True (what `getattr` gives, whatever ran before)."""
    meddler = _Meddler("pii_regex_process_enabled")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Base = type("Base", (side.regex_read_by_getattr,), {meddler: None})
    Handler = type("Handler", (Base,), {})
    handlers = [Handler(False) for _ in range(2)]
    story = [emitted(handlers[0], record(LINE))]
    meddler.target = Handler
    Handler.unrelated = 0  # the next lookup of the name searches the class dicts again
    story += [emitted(handler, record(LINE)) for handler in handlers for _ in range(3)]
    return story + [meddler.fired]


def get_message_replaced_on_the_record(side):
    """A filter (or `extra=`) puts a `getMessage` on the record itself: both handlers
    read the record through it."""
    regex, ner = side.regex(True), side.ner(CLOSED_PORT, "masked", True)
    story = []
    for handler in (regex, ner):
        for each in (record("phone %s", "081234567890"),
                     record("phone %s", "081234567890", getMessage=lambda: "replaced 081234567890")):
            story.append(emitted(handler, each))
    return story


def get_message_given_through_extra(side):
    """`logger.info(..., extra={"getMessage": ...})`: `makeRecord` allows it."""
    logger = logging.getLogger(f"test.same_as_python.{side is NATIVE}")
    logger.propagate, logger.handlers = False, []
    seen = []
    keeper = logging.Handler()
    keeper.emit = lambda each: seen.append((each.msg, each.args))
    logger.addHandler(side.regex(True))
    logger.addHandler(keeper)
    logger.warning("mail %s", "ada@example.com", extra={"getMessage": lambda: "extra ada@example.com"})
    logger.handlers = []
    return seen


def raised(make):
    try:
        raise make()
    except Exception as error:
        return type(error).__name__, error.args, {k: v for k, v in vars(error).items() if not k.startswith("__")}


def super_init_along_the_hosts_class_order(side):
    """`super().__init__` of the library's initialisers reaches the next class of the
    instance's own order: a host mixin's function, a callable that is no descriptor,
    an initialiser replaced while instances are made, a class whose
    `__getattribute__` is its own, and a class-dict key that changes the order's
    next class while the name is looked up."""
    seen = []

    class Audit(Exception):
        def __init__(self, message, **keywords):
            seen.append(("audit", message, keywords))
            super().__init__(f"audited:{message}")

    class Audited(side.errors.NotFoundException, Audit):
        pass

    class Plain:
        def __call__(self, message, **keywords):  # no __get__: called without the instance
            seen.append(("callable", message, keywords))

    Called = type("Called", (Exception,), {"__init__": Plain()})

    class ThroughCallable(side.errors.NotFoundException, Called):
        pass

    class Hooked(side.errors.NotFoundException):
        def __getattribute__(self, name):
            seen.append(("get", name))
            return super().__getattribute__(name)

    class Replaced(Exception):
        pass

    class Meddler:
        def __hash__(self):
            return hash("__init__")

        def __eq__(self, other):
            if not seen or seen[-1] != "meddled":
                seen.append("meddled")
                Replaced.__init__ = lambda self, message, **keywords: Exception.__init__(self, f"replaced:{message}")
            return False

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Meddling = type("Meddling", (Exception,), {Meddler(): None})

    class Meddled(side.errors.NotFoundException, Meddling, Replaced):
        pass

    story = [raised(Audited), raised(lambda: Audited("gone")), raised(ThroughCallable), raised(Hooked)]
    story += [raised(Meddled), raised(Meddled)]
    Audit.__init__ = lambda self, message, **keywords: Exception.__init__(self, f"patched:{message}")
    story += [raised(Audited)]
    return story + [seen]


def uuid_constructor_wrapped_by_the_host(side):
    """A host wraps `uuid.UUID.__init__` (to audit ids, say): every id that a client
    or user key carries is made through it, and is the standard type's own object."""
    text = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9"
    segments = [python_stack.encode_base64(each) for each in (text, text.replace("-", ""), "{" + text.upper() + "}",
                                                             "urn:uuid:" + text)]
    with constructed() as made:
        ids = [side.client_helper().to_client(f"{side.client_helper.API_KEY_PREFIX}{each}.bmFtZQ.secret").id
               for each in segments]
        ids += [side.user_helper().to_user(f"{side.user_helper.SECRET_PREFIX}{each}.bmFtZQ.secret").id
                for each in segments]
    return [facts(each) for each in ids] + [[str(each) for each in made]]


# ---------------------------------------------------------------- the plugin framework, settings and telemetry

def outcome(call, *args, **kwargs):
    """What a call gives: ("ok", result) or the error's type and text."""
    try:
        return "ok", call(*args, **kwargs)
    except Exception as error:
        return type(error).__name__, str(error)


_keys = itertools.count()


class _Handler:
    """The body of a handler class: no injections, initialisation recorded on the plugin."""

    @classmethod
    def create_injections(cls, instance):
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.initialized = True


def handler_class(side, name="Handler", meta=None):
    bases = (side.handler,)
    namespace = dict(vars(_Handler))
    namespace.pop("__dict__", None), namespace.pop("__weakref__", None)
    if meta is None:
        return type(name, bases, namespace)
    return meta(name, bases, namespace)


def manager_with(side, *handlers, cls=None):
    """A keyed manager of its own, with these handler objects."""
    return (cls or side.manager)(handlers=list(handlers), env_file="/nonexistent/.env",
                                 key_instance=f"same-as-python-{next(_keys)}")


def plugin_class(side, handler, name="Sample", namespace=None, annotations=None):
    body = {"name": name.lower(), "description": "d", "version": "1"}
    body.update(namespace or {})
    made = side.plugin.for_handler(handler)(type(name, (side.plugin,), body))
    if annotations is not None:
        made.__annotations__ = annotations
    return made


@contextlib.contextmanager
def log_lines():
    """The root logger's lines (level and text) while the block runs; no other
    handler sees them (pytest's own could not send a lone surrogate to its workers)."""
    lines = []
    keeper = logging.Handler(logging.INFO)
    keeper.emit = lambda record: lines.append((record.levelname, record.getMessage()))
    root = logging.getLogger()
    level, handlers = root.level, root.handlers
    root.handlers = [keeper]
    root.setLevel(logging.INFO)
    try:
        yield lines
    finally:
        root.handlers = handlers
        root.setLevel(level)


def services_changed_while_injection_walks_them(side):
    """A hint's class test (its metaclass's `__subclasscheck__`) changes the
    registry's dict: keys swapped at equal size, then an entry added."""
    story = []
    for change in ("swap", "add"):
        registry = side.registry()
        A, B, C = (type(n, (), {}) for n in "ABC")
        for each in (A, B, C):
            registry.register(each, each.__name__)
        fired = []

        class Meta(type):
            def __subclasscheck__(cls, other):
                if not fired:
                    fired.append(other.__name__)
                    if change == "swap":
                        del registry._services[A]
                    registry._services[type("D", (), {})] = "D"
                return False

        Wanted = Meta("Wanted", (), {})
        Target = type("Target", (), {"__annotations__": {"wanted": Wanted}})
        target = Target()
        story += [outcome(registry.inject_services, target), vars(target), fired,
                  [key.__name__ for key in registry._services]]
    return story


def handlers_changed_while_looked_up(side):
    """An `isinstance` test (the type's `__instancecheck__`) adds a handler while
    `get_handlers` and `get_handler` walk them."""
    story = []
    for lookup in ("get_handlers", "get_handler"):
        manager = manager_with(side, handler_class(side, "First")(), handler_class(side, "Second")())

        class Meta(type):
            def __instancecheck__(cls, instance):
                manager._handlers[object()] = instance
                return False

        story.append(outcome(getattr(manager, lookup), Meta("Wanted", (), {})))
        story.append(len(manager._handlers))
    return story


class _Claims:
    """An object whose `__class__` says it is a class, of the builtins module, callable."""
    __module__ = "builtins"
    __name__ = "claimed"
    __class__ = property(lambda self: type)

    def __call__(self):
        return "called"


def class_claimed_by_dunder_class(side):
    """`isinstance(x, type)` asks `x.__class__`: `get` refuses it as a built-in
    type, and injection hands it over uncalled."""
    claims = _Claims()
    registry = side.registry()
    registry.register(claims, "value")
    Wanted = type("Wanted", (), {})
    registry.register(Wanted, claims)
    Target = type("Target", (), {"__annotations__": {"wanted": Wanted}})
    target = Target()
    injected = outcome(registry.inject_services, target)
    return [outcome(registry.get, claims), injected, vars(target).get("wanted") is claims]


class _Sly(str):
    """A module name that equals whatever it is compared with, or nothing."""

    def __eq__(self, other):
        return self.answer

    __hash__ = str.__hash__


def builtins_compared_by_the_names_own_eq(side):
    """`__module__ == "builtins"` runs a str subclass's `__eq__`: in `get` and in
    the registration check."""
    story = []
    for answer in (True, False):
        module = _Sly("elsewhere" if answer else "builtins")
        module.answer = answer
        Kind = type("Kind", (), {})
        Kind.__module__ = module
        registry = side.registry()
        story.append(outcome(registry.get, Kind))
        handler = handler_class(side)
        manager = manager_with(side, handler())
        with log_lines() as lines:
            story.append(outcome(manager.register_plugin, plugin_class(side, handler, annotations={"kind": Kind})))
        story.append(lines)
    return story


class _Keys(dict):
    """A dict subclass whose `keys` and `__getitem__` tell another story."""

    def keys(self):
        return ["other"]

    def __getitem__(self, key):
        return "from __getitem__"


class _Iterates(_Keys):
    def __iter__(self):
        return iter(["other"])


class _Mapping:
    def keys(self):
        return [1]

    def __getitem__(self, key):
        return key


def additional_params_read_as_double_star_reads_them(side):
    """`plugin_class(**additional_params)`: a dict subclass gives its own entries
    unless its class iterates otherwise; non-mappings and non-text keys fail as `**` does."""
    handler = handler_class(side)
    manager = manager_with(side, handler())

    def init(self, **keywords):
        self.keywords = keywords
        side.plugin.__init__(self)

    Sample = plugin_class(side, handler, namespace={"__init__": init})
    story = []
    for params in (_Keys(given="own"), _Iterates(given="own"), {"given": "plain"}, 5, {1: 2}, _Mapping()):
        story.append(outcome(lambda: manager.register_plugin(Sample, additional_params=params)
                             or manager.get_plugin("sample").keywords))
    return story


def prepare_returning_another_number_of_items(side):
    """`compatible_handler, _, _, plugin = self._prepare_plugin_registration(...)`."""
    story = []
    for shape in (lambda four: four + ("extra",), lambda four: four[:3], lambda four: 7, lambda four: iter(four)):

        class Manager(side.manager):
            def _prepare_plugin_registration(self, plugin_class, additional_params=None):
                return shape(super()._prepare_plugin_registration(plugin_class, additional_params))

        handler = handler_class(side)
        manager = manager_with(side, handler(), cls=Manager)
        Sample = plugin_class(side, handler)
        story.append(outcome(manager.register_plugin, Sample))
        story.append(getattr(manager.get_plugin("sample"), "initialized", None))
    return story


def annotation_names_that_are_not_text(side):
    """The warnings join the attribute names and the service names with `", ".join`."""

    class Named:
        __name__ = 7

    story = []
    for annotations in ({1: Optional[int]}, {"ok": Optional[int], 2: Optional[str]}, {"named": Named()},
                        {"fine": Optional[int]}):
        handler = handler_class(side)
        manager = manager_with(side, handler())
        with log_lines() as lines:
            story.append(outcome(manager.register_plugin, plugin_class(side, handler, annotations=annotations)))
        story.append(lines)
    return story


def get_plugins_filters_one_after_the_other(side):
    """The handler-type filter runs over every plugin before the name filter runs."""
    handler = handler_class(side)
    manager = manager_with(side, handler())

    def refusing(self):
        raise LookupError("no handler type")

    manager.register_plugin(plugin_class(side, handler, "First"))
    manager.register_plugin(plugin_class(side, handler, "Second", namespace={"handler_type": property(refusing)}))

    class Names:
        def __contains__(self, name):
            raise KeyError(name)

    return [outcome(manager.get_plugins, handler, Names()), outcome(manager.get_plugins, None, Names()),
            outcome(lambda: [p.name for p in manager.get_plugins(None, ["second"])])]


def settings_run_the_next_initialisers(side):
    """A host mixin after a settings class: its `__new__` and `__init__` run, once."""
    seen = []

    class Mixin:
        def __new__(cls, *args, **kwargs):
            seen.append(("new", cls.__name__, args, kwargs))
            return super().__new__(cls)

        def __init__(self, *args, **kwargs):
            seen.append(("init", type(self).__name__, args, kwargs))
            super().__init__()

    class Cache(side.cache_settings, Mixin):
        _instance = None

    class Auth(side.auth_settings, Mixin):
        _instance = None

    cache = Cache(redis_host="h", redis_port=1, redis_tls_enabled=False)
    again = Cache(redis_host="other", redis_port=2)
    auth = Auth(database_authentication_url="sqlite://", auth_secret_key="k", auth_access_token_expire_minutes=5)
    return [seen, again is cache, (cache.redis_host, cache.redis_port, cache.redis_db, cache.redis_tls_enabled),
            (auth.database_authentication_url, auth.auth_secret_key, auth.auth_algorithm,
             auth.auth_access_token_expire_minutes)]


def tracer_set_up_copies_the_resource_attributes(side):
    """A later set-up merges into a copy: the provider's old attributes, a plain
    dict here, stay as they were."""
    first = {"a": 1}
    provider = types.SimpleNamespace(resource=types.SimpleNamespace(attributes=first))
    config = side.otel()
    kept = config.provider
    config.provider = provider
    try:
        with contextlib.redirect_stdout(None):
            side.setup_tracer_provider(config(attributes={"c": 3}))
    finally:
        config.provider = kept
    return [first, dict(provider._resource.attributes)]


def ner_request_that_cannot_be_sent(side):
    """A message that is no JSON fails before anything is sent: the error reaches
    the caller. A refused connection falls back to the message."""
    handler = side.ner(CLOSED_PORT, "masked", True)
    return [outcome(handler.process_message_using_ner, {1, 2}), outcome(handler.process_message_using_ner, "text")]


class _Shown:
    """An object whose `__format__` and `__str__` differ."""

    def __format__(self, spec):
        return f"format<{spec}>"

    def __str__(self):
        return "str"


def messages_made_as_f_strings_make_them(side):
    """The host's objects in messages go through `format(x, "")`, not `str(x)`."""
    handler = handler_class(side)
    manager = manager_with(side, handler())
    Shown = named(_Shown())
    Bare = named(_Shown(), (side.plugin,))
    Unbound = named(_Shown(), (side.plugin,))
    registry = side.registry()
    with log_lines() as lines:
        story = [outcome(side.manager, key_instance=_Shown()), outcome(registry.get, Shown),
                 outcome(registry.get, _Shown()), outcome(manager.get_handler, Shown), outcome(Bare),
                 outcome(manager.register_plugin, Unbound),
                 outcome(manager.register_plugin, side.plugin.for_handler(Shown)(Unbound))]
    return story + [lines]


class _Meddling:
    """A value, or a key equal to the text "k", that changes `walked` the first time
    it is asked something once armed: `grow` adds an item (the dict's size
    changes), `swap` removes the first key (an item already walked) and adds
    another (its keys change at the same size). Asked through its text (`__str__`,
    a value that `to_dict` leaves as text), its class (`__class__`, read by
    `isinstance` on any value), or its hash and equality (a key)."""

    __slots__ = ("walked", "how", "seen", "armed")

    def __init__(self, walked, how, seen):
        self.walked, self.how, self.seen, self.armed = walked, how, seen, False

    def meddle(self, asked):
        self.seen.append(asked)
        if not self.armed:
            return
        self.armed = False
        if self.how == "swap":
            self.walked.pop(next(iter(self.walked)))
        self.walked["meddled"] = True

    def __str__(self):
        self.meddle("str")
        return "meddler"

    @property
    def __class__(self):
        self.meddle("class")
        return _Meddling

    def __hash__(self):
        self.meddle("hash")
        return hash("k")

    def __eq__(self, other):
        self.meddle("eq")
        return other == "k"


def shown(value):
    """The value with every object that is not plain data shown by its type's name
    (read without asking the object anything)."""
    if type(value) is dict:
        return [(shown(key), shown(item)) for key, item in value.items()]
    if type(value) in (str, int, bool, type(None)):
        return value
    return type(value).__name__


def walk_outcome(call):
    try:
        return "result", shown(call())
    except Exception as error:
        return type(error).__name__, error.args


def dict_changed_while_a_walk_reads_it(side):
    """`to_dict`, the second argument of `merge_dicts` and `convert_keys_to_snake_case`
    (through a `copy` that answers a shared dict) walk a dict that a value or a key
    of its middle item changes: the next step fails as Python's iteration fails."""
    story = []
    for how in ("grow", "swap"):
        seen = []

        def walked(middle_key=None, middle_value=None):
            made = {"first": 0}
            meddler = _Meddling(made, how, seen)
            made[meddler if middle_key is None else middle_key] = meddler if middle_value is None else middle_value
            made["last"] = 2
            meddler.armed = True
            return made

        def keys(made):
            return [key if type(key) is str else type(key).__name__ for key in made]

        walks = {
            "to_dict value": lambda made: side.json.to_dict(made),
            "to_dict key": lambda made: side.json.to_dict(made),
            "merge_dicts value": lambda made: side.json.merge_dicts({"m": {}}, made),
            "merge_dicts key": lambda made: side.json.merge_dicts({"k": 0, "first": {"y": 2}}, made),
        }
        for name, walk in walks.items():
            made = walked("m") if name.endswith("value") else walked(middle_value="key")
            story.append((name, how, walk_outcome(lambda: walk(made)), keys(made)))
        shared = walked("m")

        class Shared(dict):
            def copy(self):
                return shared

        story.append(("convert_keys_to_snake_case", how,
                      walk_outcome(lambda: side.json.convert_keys_to_snake_case(Shared(userId=1))), keys(shared)))
        story.append(seen)
    return story


SCENARIOS = [
    method_shadowed_under_a_name_not_interned,
    descriptor_gains_set_after_instances_exist,
    descriptor_gains_set_before_a_configuration_is_made,
    class_changed_while_a_name_is_looked_up,
    get_message_replaced_on_the_record,
    get_message_given_through_extra,
    super_init_along_the_hosts_class_order,
    uuid_constructor_wrapped_by_the_host,
    services_changed_while_injection_walks_them,
    handlers_changed_while_looked_up,
    class_claimed_by_dunder_class,
    builtins_compared_by_the_names_own_eq,
    additional_params_read_as_double_star_reads_them,
    prepare_returning_another_number_of_items,
    annotation_names_that_are_not_text,
    get_plugins_filters_one_after_the_other,
    settings_run_the_next_initialisers,
    tracer_set_up_copies_the_resource_attributes,
    ner_request_that_cannot_be_sent,
    messages_made_as_f_strings_make_them,
    dict_changed_while_a_walk_reads_it,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda scenario: scenario.__name__)
def test_the_library_does_what_plain_python_does(scenario):
    assert scenario(NATIVE) == scenario(PYTHON)


ROOT = pathlib.Path(__file__).resolve().parent.parent


def run_cases(run_python, names):
    """Run the table's cases, in this order, in a fresh interpreter: nothing that
    earlier code taught the interpreter (specialized instructions, type caches) is
    there."""
    run_python(f"""
        import sys
        sys.path[:0] = [{str(ROOT)!r}, {str(ROOT / "tests")!r}]
        import test_same_as_python as table
        for name in {names!r}:
            table.test_the_library_does_what_plain_python_does(getattr(table, name))
    """)


@pytest.mark.parametrize("name", [scenario.__name__ for scenario in SCENARIOS])
def test_each_case_of_the_table_passes_alone(run_python, name):
    run_cases(run_python, [name])


def test_the_table_passes_in_reverse_order(run_python):
    run_cases(run_python, [scenario.__name__ for scenario in reversed(SCENARIOS)])


# ---------------------------------------------------------------- host text with a lone surrogate

ODD = "x\udc80"  # no encoding holds it: kept as Python keeps it, never made C++ text


def _story_of(value):
    """A comparable form of what a call leaves: texts as they are, objects by their type."""
    if isinstance(value, (str, int, float, bool, type(None))):
        return value
    if isinstance(value, (list, tuple)):
        return [_story_of(each) for each in value]
    if isinstance(value, dict):
        return {_story_of(k): _story_of(v) for k, v in value.items()}
    return type(value).__name__


def named(text, bases=(), namespace=None):
    """A class whose `__name__` is `text` (a class's own name must be encodable: its
    metaclass answers for it)."""
    meta = type("Named", (type(bases[0]) if bases else type,), {"__name__": property(lambda cls: text)})
    return meta("Named", bases, dict(namespace or {}))


def _registry_calls(side, text):
    registry = side.registry()
    registry.register(text(0), "served")
    return [outcome(registry.get, text(0)), outcome(registry.get, text(1)), registry._services]


def _manager_construction(side, text):
    return outcome(side.manager, key_instance=text(0))


def _manager_lookups(side, text):
    handler = handler_class(side)
    manager = side.manager(handlers=[handler()], env_file=text(0), key_instance=f"{text(1)}-{next(_keys)}")
    Named = named(text(2))
    return [outcome(manager.get_plugin, text(3)), outcome(manager.get_plugins, None, [text(4)]),
            outcome(manager.get_handler, Named), outcome(manager.get_handlers, Named)]


def _registration(side, text):
    """A plugin class whose name, `__module__`, annotation names and metadata hold the text."""
    handler = handler_class(side)
    manager = manager_with(side, handler())
    Service = named(text(0), namespace={"__module__": text(1)})
    body = {"name": text(2), "description": "d", "version": "1"}
    Sample = side.plugin.for_handler(handler)(named(text(2), (side.plugin,), body))
    Sample.__annotations__ = {text(3): Optional[int], text(4): Service}
    Sample.__module__ = text(5)
    Sample.description = text(6)
    with log_lines() as lines:
        story = [outcome(manager.register_plugin, Sample), lines]
    Unnamed = named(text(7), (side.plugin,))
    story.append(outcome(manager.register_plugin, Unnamed))
    story.append(outcome(manager.register_plugin, side.plugin.for_handler(named(text(8), (side.handler,)))(Unnamed)))
    Bare = named(text(9), (side.plugin,))
    story.append(outcome(Bare))
    return story + [sorted(manager._plugins)]


def _log_handlers(side, text):
    regex = side.regex(True)
    ner = side.ner(CLOSED_PORT, text(0), True)
    each = record(text(1))
    story = [outcome(regex.process_message_using_regex, text(2)), emitted(regex, each)]
    story += [outcome(ner.process_message_using_ner, text(3)), emitted(ner, record(text(4)))]
    return story + [outcome(side.ner(text(5), "masked", True).process_message_using_ner, "message")]


def _errors(side, text):
    return [raised(lambda: side.errors.VexaException(text(0), status_code=400)),
            raised(lambda: side.errors.NotFoundException(text(1)))]


def _configurations(side, text):
    config = side.sentry()(dsn=text(0), environment=text(1), release=text(2))
    otel = side.otel()(endpoint=text(3), attributes={text(4): text(5)})
    return [vars(config), vars(otel)]


HOST_TEXT = [(_registry_calls, 2), (_manager_construction, 1), (_manager_lookups, 5), (_registration, 10),
             (_log_handlers, 6), (_errors, 2), (_configurations, 6)]


@pytest.mark.parametrize(("case", "odd"), [(case, odd) for case, count in HOST_TEXT for odd in range(count)],
                         ids=lambda each: getattr(each, "__name__", str(each)).strip("_"))
def test_host_text_with_a_lone_surrogate(case, odd):
    """Each text argument in turn holds a lone surrogate; the others are plain."""

    def story(side):
        return _story_of(case(side, lambda i: ODD + str(i) if i == odd else f"plain{i}"))

    assert story(NATIVE) == story(PYTHON)
