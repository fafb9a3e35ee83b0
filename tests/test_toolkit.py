"""The binding toolkit's own shapes, read from its test module as a host reads them."""

import asyncio
import functools
import gc
import inspect
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import threading
import typing
import warnings
import weakref

import pytest

from vexa_core import _testing as t
from tests.bounds import PROCESS_SECONDS


# ---------------------------------------------------------------- parameters


def test_every_parameter_kind_binds_as_in_python():
    assert str(inspect.signature(t.kinds)) == (
        "(a: int, /, b: str, c: float = 1.5, *args: int, d: bool, e: Optional[str] = None, **kwargs: Any) -> tuple"
    )
    assert t.kinds(1, "b", 2.0, 3, 4, d=True, x=1) == (1, "b", 2.0, (3, 4), True, None, {"x": 1})
    assert t.kinds(1, b="b", d=False, e="e") == (1, "b", 1.5, (), False, "e", {})
    # A positional-only name may still arrive in **kwargs, as in Python.
    assert t.kinds(1, "b", d=True, a=2)[-1] == {"a": 2}


def test_functions_carry_defaults_and_annotations_like_a_def():
    assert t.kinds.__defaults__ == (1.5,)
    assert t.kinds.__kwdefaults__ == {"e": None}
    assert t.kinds.__annotations__ == {
        "a": int, "b": str, "c": float, "args": int, "d": bool, "e": typing.Optional[str], "kwargs": typing.Any,
        "return": tuple,
    }
    assert t.kinds.__annotations__ is t.kinds.__annotations__
    assert t.Widget.size.fget.__defaults__ is None and t.Widget.size.fget.__kwdefaults__ is None


def test_more_parameters_than_the_stack_slots():
    assert t.many(*range(19)) == tuple(range(20))
    assert t.many(*range(18), p18=-1, p19=-2)[-2:] == (-1, -2)
    with pytest.raises(TypeError, match=r"^many\(\) missing 1 required positional argument: 'p18'$"):
        t.many(*range(18))
    assert len(inspect.signature(t.many).parameters) == 20


# ---------------------------------------------------------------- annotations


def test_annotations_hold_values_as_real_typing_objects():
    hints = typing.get_type_hints(t.annotated, include_extras=True)
    assert hints == {
        "level": typing.Literal["read", "write"],
        "count": typing.Annotated[int, "positive"],
        "name": typing.Optional[str],
        "tag": str | None,
        "items": list[str],
        "table": dict[str, int] | None,
        "other": typing.Optional[t.Widget],
        "return": typing.Optional[t.Widget],
    }
    assert typing.get_args(hints["count"]) == (int, "positive")
    assert typing.get_origin(hints["tag"]) is not None and typing.get_args(hints["tag"]) == (str, type(None))


# ---------------------------------------------------------------- classes


def test_property_with_a_setter():
    widget = t.Widget(3)
    assert widget.size == 3
    widget.size = 5
    assert widget.size == 5
    with pytest.raises(ValueError, match="size must be a non-negative int"):
        widget.size = -1
    assert widget.size == 5
    prop = t.Widget.__dict__["size"]
    assert prop.fset.__qualname__ == "Widget.size"
    assert typing.get_type_hints(prop.fset) == {"value": int, "return": type(None)}


def test_members_under_library_decorators():
    widget = t.Widget(3)
    assert isinstance(t.Widget.__dict__["area"], functools.cached_property)
    assert (widget.area, widget.area, widget.computations) == (9, 9, 1)
    assert widget.label("n=") == ("traced", "n=3")  # a wrapt wrapper around the method
    assert inspect.signature(t.Widget.label).parameters.keys() == {"self", "prefix"}


def test_nested_classes_have_dotted_qualnames():
    assert t.Widget.Part.__qualname__ == "Widget.Part"
    assert t.Widget.Part.describe.__qualname__ == "Widget.Part.describe"
    assert t.Widget.Part().describe() == "Widget.Part"
    assert t.Widget.Part.__module__ == "vexa_core._testing"


def test_pydantic_model_with_validator_and_computed_field():
    record = t.Record(kind="user", count=2, name="  bob ")
    assert record.model_dump() == {
        "kind": "user", "count": 2, "name": "bob", "note": None, "tags": [], "scores": None, "label": "user:bob",
    }
    with pytest.raises(Exception) as error:
        t.Record(kind="x", count=0, name="a")
    assert {e["type"] for e in error.value.errors()} == {"literal_error", "greater_than"}


def test_sqlalchemy_model_with_declared_attr():
    assert t.Item.__tablename__ == "item"
    columns = t.Item.__table__.c
    assert columns.keys() == ["id", "name", "note"]
    assert columns.id.primary_key and not columns.name.nullable and columns.note.nullable


# ---------------------------------------------------------------- class creation


def test_methods_know_their_class_while_it_is_being_made():
    # Registry.__init_subclass__ calls super() and then the new class's describe(),
    # which itself calls super(): both run before the metaclass returns.
    assert (t.Tagged.tag, t.Tagged.description) == ("built-in", "tagged<registry>")

    class Host(t.Tagged, tag="host"):
        pass

    assert (Host.tag, Host.description) == ("host", "tagged<registry>")
    with pytest.raises(TypeError, match="takes no keyword arguments"):
        type("Odd", (t.Registry,), {}, unknown=1)


def test_super_calls_follow_the_order_of_the_class_they_run_on():
    # Tagged.describe calls super().describe(): on a host class whose order puts
    # a class of its own after Tagged, that class answers, as in Python.
    class Middle(t.Registry, tag="middle"):
        @classmethod
        def describe(cls):
            return "middle/" + super().describe()

    class Both(t.Tagged, Middle, tag="both"):
        pass

    assert [c.__name__ for c in Both.__mro__[:4]] == ["Both", "Tagged", "Middle", "Registry"]
    assert Both.describe() == "tagged<middle/registry>" and Both.description == "tagged<middle/registry>"

    # __new__ found through super() is a static method: called with the class.
    first = t.Single()
    assert type(first) is t.Single and t.Single() is first


def test_closures_and_nested_qualnames():
    add = t.make_adder(3)
    assert add(4) == 7 and add.__qualname__ == "make_adder.<locals>.add"
    assert add.__module__ == "vexa_core._testing" and add.__globals__ is vars(t)
    assert typing.get_type_hints(t.make_adder) == {"n": int, "return": typing.Callable[[int], int]}


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: t.kinds(), "kinds() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda: t.kinds(1, 2), "kinds() missing 1 required keyword-only argument: 'd'"),
        (lambda: t.kinds(1, 2, b=2, d=1), "kinds() got multiple values for argument 'b'"),
        (lambda: t.annotated("read", 1, None, None, None), "annotated() takes from 2 to 4 positional arguments but 5 were given"),
        (lambda: t.annotated("read", count=1, other=None, extra=1), "annotated() got an unexpected keyword argument 'extra'"),
        (lambda: t.Widget(1, 2), "Widget.__init__() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda: t.make_adder(1)(), "make_adder.<locals>.add() missing 1 required positional argument: 'x'"),
    ],
)
def test_bad_calls_raise_pythons_own_messages(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


# ---------------------------------------------------------------- coroutines


class _Step:
    """Suspends its awaiter once."""

    def __await__(self):
        yield


def test_coroutine_bodies_await_each_other_directly():
    async def main():
        return await t.echo_after(asyncio.sleep(0), 5), await t.twice_after(asyncio.sleep(0), "ab")

    assert asyncio.run(main()) == (5, "abab")


class _Manager:
    def __init__(self, suppress=False):
        self.log, self.suppress = [], suppress

    async def __aenter__(self):
        self.log.append("enter")
        return "entered"

    async def __aexit__(self, kind, value, traceback):
        self.log.append(("exit", kind, type(value), traceback is getattr(value, "__traceback__", None)))
        return self.suppress


def test_async_with_enters_exits_and_sees_the_error():
    manager = _Manager()
    assert asyncio.run(t.entered_with(manager, 1)) == ("entered", 1)
    assert manager.log == ["enter", ("exit", None, type(None), True)]
    manager = _Manager()
    with pytest.raises(ValueError, match="no value"):
        asyncio.run(t.entered_with(manager, None))
    assert manager.log == ["enter", ("exit", ValueError, ValueError, True)]
    assert asyncio.run(t.entered_with(_Manager(suppress=True), None)) is None


class _Plain:
    """`__aenter__` and `__aexit__` as plain methods, giving what they are given."""

    def __init__(self, entered, exited):
        self.entered, self.exited = entered, exited

    def __aenter__(self):
        return self.entered

    def __aexit__(self, kind, value, traceback):
        return self.exited


async def _python_entered_with(manager, value):
    async with manager as entered:
        return entered, value


@pytest.mark.parametrize("make", [
    lambda: _Plain(1, asyncio.sleep(0)),
    lambda: _Plain(asyncio.sleep(0, "entered"), None),
    lambda: _Plain(asyncio.sleep(0, "entered"), _Plain(1, 2)),
], ids=["__aenter__ gives an int", "__aexit__ gives None", "__aexit__ gives an object without __await__"])
def test_async_with_refuses_what_cannot_be_awaited_as_python_does(make):
    outcomes = []
    for entered_with in (t.entered_with, _python_entered_with):
        manager = make()
        with pytest.raises(TypeError) as raised:
            asyncio.run(entered_with(manager, 1))
        for part in (manager.entered, manager.exited):
            if inspect.iscoroutine(part):
                part.close()  # a sleep the refusal left unawaited: no warning later, in another test
        outcomes.append(str(raised.value))
    assert outcomes[0] == outcomes[1] and outcomes[0].startswith("'async with' received an object from __a")


class _FailingExit:
    """`__aexit__` raises `error` when the body failed, at once (`when` "called":
    a plain method), when first awaited ("awaited") or after a suspension
    ("after a suspension")."""

    def __init__(self, error, when):
        self.error, self.when = error, when

    async def __aenter__(self):
        return "entered"

    def __aexit__(self, kind, value, traceback):
        if kind is not None and self.when == "called":
            raise self.error
        return self._exit(kind)

    async def _exit(self, kind):
        if self.when == "after a suspension":
            await asyncio.sleep(0)
        if kind is not None:
            raise self.error


class _ExitSees:
    """Notes each exception `__aexit__` is given; with `suspends`, `__aexit__`
    awaits once before it returns."""

    def __init__(self, suspends):
        self.suspends, self.seen = suspends, []

    async def __aenter__(self):
        return self

    async def __aexit__(self, kind, value, traceback):
        self.seen.append(value)
        if self.suspends:
            await _Step()


async def _python_awaited_within(manager, awaitable):
    async with manager:
        return await awaitable


@pytest.mark.parametrize("suspends", [False, True], ids=["__aexit__ returns", "__aexit__ awaits"])
@pytest.mark.parametrize("ending", ["close()", "throw(GeneratorExit('x'))"])
def test_the_clean_up_sees_the_generator_exit_thrown_in(ending, suspends):
    """`__aexit__` gets the GeneratorExit thrown in, not another; a clean-up that
    awaits leaves the coroutine suspended, and a later close reaches it there."""

    def run(awaited_within):
        manager, thrown = _ExitSees(suspends), GeneratorExit("x")
        coroutine = awaited_within(manager, _Step())
        coroutine.send(None)
        end = coroutine.close if ending == "close()" else lambda: coroutine.throw(thrown)
        steps = []
        for _ in range(2):
            try:
                steps.append(("returned", end()))
            except BaseException as error:
                steps.append(("raised", type(error), str(error), error is thrown))
            steps.append(inspect.getcoroutinestate(coroutine))
            end = coroutine.close
        return steps, [(type(value), value is thrown) for value in manager.seen]

    assert run(t.awaited_within) == run(_python_awaited_within)


@pytest.mark.parametrize("host", [False, True], ids=["alone", "in a host's except block"])
@pytest.mark.parametrize("when", ["called", "awaited", "after a suspension"])
@pytest.mark.parametrize("body_fails", [True, False], ids=["the body raised", "the body returned"])
@pytest.mark.parametrize("error", [KeyError("exit"), KeyboardInterrupt("exit"), SystemExit("exit"),
                                   asyncio.CancelledError("exit")], ids=lambda error: type(error).__name__)
def test_a_failing_aexit_keeps_the_body_error_in_the_chain(error, body_fails, when, host):
    async def python_entered_with(manager, value):  # `entered_with` as plain Python writes it
        async with manager as entered:
            if value is None:
                raise ValueError("no value")
            return entered, value

    def driven(coroutine):  # as an event loop drives it, without re-raising its error elsewhere
        try:
            while True:
                coroutine.send(None)
        except StopIteration as stop:
            return stop.value

    def run(entered_with):
        manager = _FailingExit(error.with_traceback(None), when)
        error.__context__ = None
        return outcome_of(lambda: driven(entered_with(manager, None if body_fails else 1)), host)

    assert run(t.entered_with) == run(python_entered_with)


async def _failing(error):
    raise error


_RAISED = KeyError("raised inside")


@pytest.mark.parametrize("awaitable, outcome", [
    (lambda: asyncio.sleep(0, "done"), ("done", 1)),
    (lambda: _failing(_RAISED), _RAISED),
    (lambda: 5, TypeError("object int can't be used in 'await' expression")),
], ids=["result", "its error", "not awaitable"])
def test_a_coroutine_body_reports_an_awaited_failure_by_a_null_result(awaitable, outcome):
    coroutine = t.paired_after(awaitable(), 1)
    if not isinstance(outcome, Exception):
        assert asyncio.run(coroutine) == outcome
        return
    with pytest.raises(type(outcome)) as raised:
        asyncio.run(coroutine)
    if outcome is _RAISED:
        assert raised.value is outcome  # the body's own error, unchanged
    else:
        assert str(raised.value) == str(outcome)
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


@pytest.mark.parametrize("started", [False, True])
def test_a_cycle_through_a_coroutine_frame_is_collected(started):
    class Holder:
        pass

    holder = Holder()
    holder.coroutine = t.echo_after(_Step(), holder)  # holder -> coroutine -> frame -> holder
    if started:
        holder.coroutine.send(None)
    alive = weakref.ref(holder)
    del holder
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # never awaited
        gc.collect()
    assert alive() is None


# ---------------------------------------------------------------- compile-time checks

_SRC = pathlib.Path(__file__).resolve().parents[1] / "src"

_BODY = """
#include "vexa_core/binding/module.hpp"
using namespace vexa_core::binding;
Task body(%s value) { co_return value; }
"""


def _compile(source):
    pybind11 = pytest.importorskip("pybind11")
    compiler = shutil.which("c++") or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler")
    return subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", "-x", "c++", "-", "-I", str(_SRC), "-I", pybind11.get_include(),
         "-I", sysconfig.get_paths()["include"]],
        input=source, capture_output=True, text=True, timeout=PROCESS_SECONDS,
    )


@pytest.mark.parametrize("parameter, compiles", [
    ("pybind11::object", True),
    ("pybind11::handle", False),
    ("const pybind11::object&", False),
    ("PyObject*", False),
])
def test_coroutine_bodies_cannot_take_parameters_that_dangle(parameter, compiles):
    result = _compile(_BODY % parameter)
    assert (result.returncode == 0) == compiles, result.stderr[-2000:]
    if not compiles:
        assert "a coroutine body takes its Python parameters as py::object by value" in result.stderr


# ---------------------------------------------------------------- interned names


def test_interned_names_are_made_when_the_extension_loads(run_python):
    # A name first used long after the import is already made: using it allocates
    # nothing, so it cannot fail (and nothing can escape a body that cannot fail).
    out = run_python(
        """
        import _testcapi
        from vexa_core import _testing as t
        _testcapi.set_nomemory(0, 1)  # the next allocation would fail
        try:
            name = t.fresh_name()
        except MemoryError:
            name = "MemoryError"
        finally:
            _testcapi.remove_mem_hooks()
        print(name)
        """
    ).stdout.split()
    assert out == ["vexa_core_testing_fresh_name"]


# ---------------------------------------------------------------- shared blocks


def test_keyword_calls():
    assert t.call_with_keyword(lambda first, *, second: (first, second), 1, 2) == (1, 2)
    assert t.format_with_keyword("{}-{second}", "a", "b") == "a-b"
    with pytest.raises(TypeError, match="unexpected keyword argument 'second'"):
        t.call_with_keyword(lambda first: first, 1, 2)


@pytest.mark.parametrize("error, caught", [
    (ValueError("v"), ("caught", "ValueError")),
    (KeyError("k"), ("caught", "KeyError")),
    (KeyboardInterrupt(), None),
    (SystemExit(3), None),
    (GeneratorExit(), None),
])
def test_try_except_catches_exception_and_lets_base_exception_pass(error, caught):
    def fail():
        raise error

    if caught is None:
        with pytest.raises(type(error)):
            t.guarded(fail)
    else:
        assert t.guarded(fail) == caught
    assert t.guarded(lambda: 5) == 5


class Manager:
    """Records what `with` hands to `__exit__`, which returns `answer`, or raises
    it when it is an exception."""

    def __init__(self, answer):
        self.answer, self.seen = answer, []

    def __enter__(self):
        self.seen.append("enter")
        return self

    def __exit__(self, kind, value, traceback):
        self.seen.append((kind, value, traceback is not None))
        if isinstance(self.answer, BaseException):
            raise self.answer
        return self.answer


def python_within(manager, function):
    with manager:
        return function()


@pytest.mark.parametrize("answer", ["none", "true", "raise"], ids=["passes", "suppresses", "raises"])
@pytest.mark.parametrize("outcome", ["returns", "raises", "interrupts"])
def test_try_with_does_what_a_with_statement_does(answer, outcome):
    def run(within):
        error = {"raises": ValueError("body"), "interrupts": KeyboardInterrupt()}.get(outcome)
        failure = RuntimeError("exit failed")
        manager = Manager({"none": None, "true": True, "raise": failure}[answer])
        names = {id(error): "body error", id(failure): "exit error", id(None): None}

        def function():
            if error is not None:
                raise error
            return 5

        try:
            result = ("returned", within(manager, function))
        except BaseException as raised:
            result = ("raised", names[id(raised)], names[id(raised.__context__)])
        seen = [entry if entry == "enter" else (entry[0], names[id(entry[1])], entry[2]) for entry in manager.seen]
        return result, seen

    assert run(t.within) == run(python_within)


def context_chain(error):
    """The error and the ones it was raised while handling, by name."""
    chain = []
    while error is not None:
        chain.append(f"{type(error).__name__}: {error}")
        error = error.__context__
    return chain


def outcome_of(run, host):
    """What `run()` returns, or the chain of the error it raises; with `host`, run
    inside a host's `except` block, whose error is handled afterwards as before."""

    def outcome():
        try:
            return ("returned", run())
        except BaseException as raised:
            return ("raised", context_chain(raised))

    if not host:
        return outcome()
    try:
        raise LookupError("host")
    except LookupError as error:
        result = outcome()
        assert sys.exception() is error
        return result


def raising(error):
    def body():
        raise error

    return body


@pytest.mark.parametrize("within", [t.within, t.within_throwing], ids=["null result", "C++ throw"])
@pytest.mark.parametrize("host", [False, True], ids=["alone", "in a host's except block"])
@pytest.mark.parametrize("answer", ["raise", "interrupt"])
@pytest.mark.parametrize("outcome", ["raises", "interrupts"])
def test_a_failing_exit_keeps_the_body_error_in_the_chain(within, host, answer, outcome):
    def run(with_):
        error = {"raises": ValueError("body"), "interrupts": KeyboardInterrupt("body")}[outcome]
        manager = Manager({"raise": RuntimeError("exit"), "interrupt": SystemExit("exit")}[answer])
        return outcome_of(lambda: with_(manager, raising(error)), host)

    assert run(within) == run(python_within)


class SeesTraceback:
    """Notes what `__exit__` or `__aexit__` is given as the traceback: whether
    there is one, whether it is the exception's, and whether it begins with the
    frame the handler returns to (the statement's own in Python)."""

    def __init__(self):
        self.seen = []

    def _see(self, value, traceback):
        self.seen.append((traceback is not None, traceback is value.__traceback__,
                          traceback is not None and traceback.tb_frame is sys._getframe(2)))

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        self._see(value, traceback)

    async def __aenter__(self):
        return self

    async def __aexit__(self, kind, value, traceback):
        self._see(value, traceback)


@pytest.mark.parametrize("statement", ["with, null result", "with, C++ throw", "async with"])
def test_exit_gets_the_traceback_when_the_native_body_raises(statement):
    """A body that raises in C (no Python frame in its traceback): `__exit__` gets
    the traceback that begins with the statement's frame, as the `with`
    statement gives it, and the error reaches the caller with each frame once."""

    def run(native):
        manager = SeesTraceback()
        if statement == "async with":
            entered_with = t.entered_with if native else _python_entered_with_raising
            call = lambda: asyncio.run(entered_with(manager, None))  # noqa: E731
        else:
            within = (t.within if statement == "with, null result" else t.within_throwing) if native else python_within
            call = lambda: within(manager, functools.partial({}.__getitem__, "missing"))  # noqa: E731
        try:
            call()
        except (KeyError, ValueError) as error:
            frames, traceback = [], error.__traceback__
            while traceback is not None:
                frames.append(traceback.tb_frame)
                traceback = traceback.tb_next
            return manager.seen, frames.count(sys._getframe())

    assert run(native=True) == run(native=False) == ([(True, True, True)], 1)


async def _python_entered_with_raising(manager, value):
    """`t.entered_with` as plain Python writes it."""
    async with manager as entered:
        if value is None:
            raise ValueError("no value")
        return entered, value


@pytest.mark.parametrize("host", [False, True], ids=["alone", "in a host's except block"])
@pytest.mark.parametrize("throwing", [False, True], ids=["null result", "C++ throw"])
def test_an_error_raised_by_the_handler_keeps_the_handled_one_as_its_context(host, throwing):
    def python():
        try:
            raise KeyError("step")
        except Exception:
            raise ValueError("from the handler")

    native = lambda: t.guarded_raising(raising(KeyError("step")), [], throwing)  # noqa: E731
    assert outcome_of(native, host) == outcome_of(python, host)


class _Exit:
    """A callable that is no descriptor: found on a class, it is called as it is."""

    def __init__(self, log):
        self.log = log

    def __call__(self, *args):
        self.log.append(("plain callable", len(args)))


def _managers(log):
    """Context managers whose `__enter__` and `__exit__` only the statement's own
    lookup finds as Python finds them: on the type, bound as a descriptor binds."""

    def enter(self):
        log.append("enter")
        return self

    def exit_(self, *args):
        log.append(("class __exit__", len(args)))

    class Shadowed:  # instance attributes that the statement does not use
        __enter__, __exit__ = enter, exit_

        def __init__(self):
            self.__enter__ = lambda: log.append("instance __enter__")
            self.__exit__ = lambda *args: log.append("instance __exit__")

    class Static:
        __enter__ = enter
        __exit__ = staticmethod(lambda *args: log.append(("static __exit__", len(args))))

    class Klass:
        __enter__ = enter
        __exit__ = classmethod(lambda cls, *args: log.append(("class method __exit__", cls.__name__, len(args))))

    class Callable:
        __enter__ = enter
        __exit__ = _Exit(log)

    class Meta(type):  # the metaclass's methods are the class's, not its instances'
        __enter__, __exit__ = enter, exit_

    class FromMeta(metaclass=Meta):
        pass

    class ExitOnly:
        __exit__ = exit_

    class EnterOnly:
        __enter__ = enter

    return {"instance attributes": Shadowed(), "staticmethod": Static(), "classmethod": Klass(),
            "a callable attribute": Callable(), "the metaclass's methods": FromMeta(), "no __enter__": ExitOnly(),
            "no __exit__": EnterOnly()}


@pytest.mark.parametrize("outcome", ["returns", "raises"])
@pytest.mark.parametrize("case", list(_managers([])))
@pytest.mark.parametrize("within", [t.within, t.within_throwing], ids=["try_with", "with"])
def test_with_finds_enter_and_exit_as_the_statement_does(within, case, outcome):
    def run(with_):
        log = []
        manager = _managers(log)[case]
        result = outcome_of(lambda: with_(manager, (lambda: "done") if outcome == "returns" else raising(KeyError("body"))),
                            False)
        return result, log

    assert run(within) == run(python_within)


def test_try_with_refuses_what_is_no_context_manager():
    for manager in (object(), type("EnterOnly", (), {"__enter__": lambda self: self})()):
        with pytest.raises((TypeError, AttributeError)):
            t.within(manager, lambda: 5)


def test_singleton_is_made_once_under_its_lock():
    import threading

    t.Single._instance = None
    t.Single.made = 0
    seen = []
    threads = [threading.Thread(target=lambda: seen.append(t.Single())) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert t.Single.made == 1 and len({id(s) for s in seen}) == 1 and seen[0] is t.Single()


def test_module_logger():
    import logging

    assert t.logger is logging.getLogger("vexa_core._testing")


@pytest.mark.parametrize("environ, arguments, expected", [
    ({}, (None, None), ("localhost", 0, False, None)),
    ({"VEXA_TESTING_HOST": "h", "VEXA_TESTING_PORT": " 7 ", "VEXA_TESTING_FLAG": " Yes "}, (None, None), ("h", 7, True, 7)),
    ({"VEXA_TESTING_HOST": "", "VEXA_TESTING_FLAG": "OFF "}, (None, None), ("localhost", 0, False, None)),
    ({"VEXA_TESTING_HOST": "h", "VEXA_TESTING_PORT": "7"}, ("a", 9), ("a", 9, False, 7)),
])
def test_settings_from_the_environment(monkeypatch, environ, arguments, expected):
    for name in ("VEXA_TESTING_HOST", "VEXA_TESTING_PORT", "VEXA_TESTING_FLAG"):
        monkeypatch.delenv(name, raising=False)
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    assert t.read_settings(*arguments) == expected


def test_a_setting_that_does_not_convert_raises(monkeypatch):
    monkeypatch.setenv("VEXA_TESTING_PORT", "seven")
    with pytest.raises(ValueError, match="invalid literal for int"):
        t.read_settings("h", 1)


def test_parameter_lists_out_of_python_order_are_refused():
    assert t.bad_declarations() == [
        "keyword_first: parameters out of order at b",
        "default_first: parameter without a default follows parameter with a default at b",
        "two_star_args: parameters out of order at b",
        "arity: the body takes 2 arguments for 1 parameters",
    ]


class _Items:
    """A mapping-like object whose ``items()`` yields what it was given."""

    def __init__(self, pairs):
        self.pairs = pairs

    def items(self):
        return iter(self.pairs)


class _Reversed(dict):
    def items(self):
        return reversed(list(super().items()))


@pytest.mark.parametrize(
    "mapping",
    [{"a": 1, "b": 2}, _Items([("a", 1), ["b", 2], "cd"]), _Reversed(a=1, b=2)],
)
def test_the_items_walk_gives_what_python_gives(mapping):
    assert t.items_of(mapping) == [(key, value) for key, value in mapping.items()]


@pytest.mark.parametrize(
    "pairs, error, message",
    [
        ([1], TypeError, "cannot unpack non-iterable int object"),
        ([("a",)], ValueError, "not enough values to unpack (expected 2, got 1)"),
        ([("a", 1, 2)], ValueError, "too many values to unpack (expected 2)"),
    ],
)
def test_the_items_walk_refuses_odd_pairs_as_python_does(pairs, error, message):
    with pytest.raises(error) as python:
        [(key, value) for key, value in pairs]
    with pytest.raises(error) as native:
        t.items_of(_Items(pairs))
    assert str(native.value) == str(python.value) == message


@pytest.mark.parametrize("throwing", [False, True], ids=["null result", "C++ throw"])
def test_an_error_raised_by_the_handler_leaves_and_is_not_handled_again(throwing):
    handled = []

    def fail():
        raise KeyError("step")

    with pytest.raises(ValueError, match="^from the handler$"):
        t.guarded_raising(fail, handled, throwing)
    assert handled == [None]
