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

import logging
import pathlib
import types
import warnings

import pytest

from reference import exception_reference, pii_reference, python_stack
from reference.telemetry_reference import PySentryConfig
from tests.test_standard_library_state import constructed, facts
from vexa_core.authentication.client.helper.helper import ClientHelper
from vexa_core.authentication.user.helper.helper import UserHelper
from vexa_core.exception import base as exception_base
from vexa_core.logger.ner_pii_logger_handler import NerLoggerHandler
from vexa_core.logger.regex_pii_logger_handler import RegexLoggerHandler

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


NATIVE = types.SimpleNamespace(regex=RegexLoggerHandler, regex_read_by_getattr=RegexLoggerHandler,
                               ner=NerLoggerHandler, sentry=_sentry_config, errors=exception_base,
                               client_helper=ClientHelper, user_helper=UserHelper)
PYTHON = types.SimpleNamespace(regex=pii_reference.RegexLoggerHandler, regex_read_by_getattr=_SwitchReadByGetattr,
                               ner=pii_reference.NerLoggerHandler, sentry=lambda: PySentryConfig,
                               errors=exception_reference, client_helper=python_stack.ClientHelper,
                               user_helper=python_stack.UserHelper)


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


SCENARIOS = [
    method_shadowed_under_a_name_not_interned,
    descriptor_gains_set_after_instances_exist,
    descriptor_gains_set_before_a_configuration_is_made,
    class_changed_while_a_name_is_looked_up,
    get_message_replaced_on_the_record,
    get_message_given_through_extra,
    super_init_along_the_hosts_class_order,
    uuid_constructor_wrapped_by_the_host,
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
