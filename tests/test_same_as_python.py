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
initialisers.
"""

import logging
import types
import warnings

import pytest

from reference import exception_reference, json_reference, pii_reference
from reference.telemetry_reference import PySentryConfig
from vexa_core.exception import base as exception_base
from vexa_core.helpers import json as json_helpers
from vexa_core.logger.ner_pii_logger_handler import NerLoggerHandler
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler

LINE = "KTP 3171234501900001, phone 081234567890, mail ada@example.com"
CLOSED_PORT = "http://127.0.0.1:9/ner"  # refused at once: the NER handler keeps the text


def _sentry_config():
    from vexa_core.telemetry.sentry.initializer import SentryConfig

    return SentryConfig


NATIVE = types.SimpleNamespace(regex=RegexLoggerHandler, ner=NerLoggerHandler, sentry=_sentry_config,
                               errors=exception_base, json=json_helpers)
PYTHON = types.SimpleNamespace(regex=pii_reference.RegexLoggerHandler, ner=pii_reference.NerLoggerHandler,
                               sentry=lambda: PySentryConfig, errors=exception_reference, json=json_reference)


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
    hook's True."""
    meddler = _Meddler("pii_regex_process_enabled")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        Base = type("Base", (side.regex,), {meddler: None})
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


def outcome(call):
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
            story.append((name, how, outcome(lambda: walk(made)), keys(made)))
        shared = walked("m")

        class Shared(dict):
            def copy(self):
                return shared

        story.append(("convert_keys_to_snake_case", how,
                      outcome(lambda: side.json.convert_keys_to_snake_case(Shared(userId=1))), keys(shared)))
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
    dict_changed_while_a_walk_reads_it,
]


@pytest.mark.parametrize("scenario", SCENARIOS, ids=lambda scenario: scenario.__name__)
def test_the_library_does_what_plain_python_does(scenario):
    assert scenario(NATIVE) == scenario(PYTHON)
