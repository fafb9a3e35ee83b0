"""PluginManager: managers, set-up, registration and lookup."""

import asyncio
import logging
import pathlib
import textwrap
import threading
from typing import Callable, Dict, Optional

import pytest

import vexa_core.plugin.manager as manager_module
from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager
from vexa_core.plugin.manager import HandlerNotFoundError


class Handler(PluginHandler):
    def __init__(self, injections=None):
        self.injections = injections or {}
        self.initialized = []

    @classmethod
    def create_injections(cls, instance):
        return instance.injections

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        instance.initialized.append(plugin)


class SubHandler(Handler):
    pass


class OtherHandler(Handler):
    pass


class Cache:
    pass


class RedisCache(Cache):
    pass


def plugin_class(name="sample", handler=Handler, bases=(Plugin,), **namespace):
    cls = type(f"{name.title()}Plugin", bases, {"name": name, "description": "d", "version": "1", **namespace})
    return Plugin.for_handler(handler)(cls) if handler else cls


@pytest.fixture
def new_manager(key):
    """A keyed manager of its own for each call."""
    count = iter(range(1000))

    def build(*handlers, **kwargs):
        return PluginManager(handlers=list(handlers), key_instance=f"{key}-{next(count)}", **kwargs)

    return build


# ---------------------------------------------------------------- creation and set-up


def test_the_singleton_lifecycle(run_python):
    out = run_python(
        """
        from vexa_core import PluginManager, PluginHandler

        class Handler(PluginHandler):
            @classmethod
            def create_injections(cls, instance): return {}
            @classmethod
            def initialize_plugin(cls, instance, plugin): pass

        for attempt in (lambda: PluginManager(), lambda: PluginManager(handlers=[])):
            try:
                attempt()
            except ValueError as error:
                print(error)
        first = PluginManager._instance
        manager = PluginManager(handlers=[Handler()])
        print(manager is first, manager._initialized, manager._key_instance, list(manager._handlers) == [Handler])
        print(PluginManager() is manager, PluginManager(handlers=[]) is manager)
        other = PluginManager(handlers=[Handler(), Handler()], env_file="/nonexistent")
        print(other is manager, len(manager._handlers))
        keyed = PluginManager(handlers=[Handler()], key_instance="k")
        print(keyed is not manager, PluginManager(key_instance="k") is keyed, keyed._initialized)
        """
    ).stdout.splitlines()
    assert out == [
        "handlers must be provided when creating the first instance",
        "At least one plugin handler must be provided",
        "True True None True",
        "True True",
        "True 1",
        "True True False",
    ]


def test_a_key_needs_handlers_the_first_time(key):
    with pytest.raises(ValueError, match=f"^handlers must be provided when creating instance '{key}' for the first time$"):
        PluginManager(key_instance=key)
    assert key not in PluginManager._multi_instance


def test_an_empty_handler_list_creates_but_does_not_set_up(key):
    with pytest.raises(ValueError, match="^At least one plugin handler must be provided$"):
        PluginManager(handlers=[], key_instance=key)
    created = PluginManager._multi_instance[key]
    assert PluginManager._multi_initialized[key] is False
    manager = PluginManager(handlers=[Handler()], key_instance=key)
    assert manager is created and PluginManager._multi_initialized[key] is True
    assert list(manager._handlers) == [Handler]


def test_an_empty_text_is_a_key():
    manager = PluginManager(handlers=[Handler()], key_instance="")
    assert PluginManager._multi_instance[""] is manager and manager._key_instance == ""
    assert manager is not PluginManager._instance


def test_registries_hold_config_then_globals_then_injections(new_manager):
    shared = RedisCache()
    own_config = ConfigService()
    first, second = Handler({Cache: "injected"}), OtherHandler({ConfigService: own_config})
    manager = new_manager(first, second, global_services=[shared])
    one, two = manager._handler_registries[Handler], manager._handler_registries[OtherHandler]
    assert list(one._services) == [ConfigService, RedisCache, Cache]
    assert isinstance(one._services[ConfigService], ConfigService)
    assert one._services[RedisCache] is shared and two._services[RedisCache] is shared
    assert two._services[ConfigService] is own_config and list(two._services)[0] is ConfigService
    assert manager._handlers == {Handler: first, OtherHandler: second}
    assert manager._plugins == {}


def test_each_registry_has_its_own_config_service(new_manager):
    manager = new_manager(Handler(), OtherHandler())
    configs = [r._services[ConfigService] for r in manager._handler_registries.values()]
    assert configs[0] is not configs[1]


def test_two_handlers_of_one_class_leave_the_second(new_manager):
    first, second = Handler({Cache: 1}), Handler({Cache: 2})
    manager = new_manager(first, second, OtherHandler())
    assert manager._handlers[Handler] is second and list(manager._handlers) == [Handler, OtherHandler]
    assert manager._handler_registries[Handler]._services[Cache] == 2


def test_concurrent_constructions_set_a_manager_up_once(key):
    calls = []

    class Counting(Handler):
        @classmethod
        def create_injections(cls, instance):
            calls.append(threading.get_ident())
            return {}

    barrier = threading.Barrier(8)
    managers = []

    def construct():
        barrier.wait()
        managers.append(PluginManager(handlers=[Counting()], key_instance=key))

    threads = [threading.Thread(target=construct) for _ in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len({id(m) for m in managers}) == 1 and len(calls) == 1


def test_constructing_a_manager_inside_create_injections_raises_instead_of_deadlocking(key):
    class Reentrant(Handler):
        @classmethod
        def create_injections(cls, instance):
            PluginManager(handlers=[Handler()], key_instance=key + "-inner")
            return {}

    with pytest.raises(RuntimeError, match="lock is not re-entrant"):
        PluginManager(handlers=[Reentrant()], key_instance=key)
    # the lock was released: other constructions go on
    assert PluginManager(handlers=[Handler()], key_instance=key + "-after")._handlers


# Each case of the lock's re-entry check runs in a fresh interpreter, which
# `run_python` ends after its time limit: a thread that waits for itself hangs its
# own process, never the suite.
# `SIDE` names the classes: the library's, or the plain-Python ones written to
# the same rules.
REENTRY_PRELUDE = """
import threading
if SIDE == "library":
    from vexa_core import PluginHandler, PluginManager
else:
    from reference.plugin_reference import PluginHandler, PluginManager

class Handler(PluginHandler):
    def __init__(self, inject=lambda: None):
        self.inject = inject

    @classmethod
    def create_injections(cls, instance):
        instance.inject()
        return {}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        pass

def manager_class(name, lock=None):  # a subclass with managers of its own, and a lock of its own when given
    namespace = {"_instance": None, "_multi_instance": {}, "_multi_initialized": {}}
    if lock is not None:
        namespace["_lock"] = lock
    return type(name, (PluginManager,), namespace)

def attempt(construct):  # what a construction gives
    try:
        construct()
        return "ok"
    except Exception as error:
        refused = isinstance(error, RuntimeError) and "the manager lock is not re-entrant" in str(error)
        return "not re-entrant" if refused else f"{type(error).__name__}: {error}"
"""


def run_reentry_case(run_python, code, side="library"):
    root = str(pathlib.Path(__file__).resolve().parents[2])
    out = run_python(f"SIDE = {side!r}\n{REENTRY_PRELUDE}\n{textwrap.dedent(code)}", env={"PYTHONPATH": root})
    return out.stdout.splitlines()


def test_a_thread_that_asks_again_for_a_lock_it_holds_is_refused_after_taking_other_locks(run_python):
    out = run_reentry_case(run_python, """
        seen = []
        Own = manager_class("Own", threading.Lock())

        def inject():
            seen.append(attempt(lambda: Own(handlers=[Handler()])))  # another lock: taken and given back
            seen.append(attempt(lambda: PluginManager(handlers=[Handler()], key_instance="inner")))

        PluginManager(handlers=[Handler(inject)], key_instance="outer")
        seen.append(attempt(lambda: PluginManager(handlers=[Handler()], key_instance="after")))
        print(seen)
        """)
    assert out == ["['ok', 'not re-entrant', 'ok']"]


def test_each_thread_knows_only_the_locks_it_holds(run_python):
    # A's set-up holds the lock while B takes and gives back a lock of its own,
    # then waits for A's; A asking again is refused, and B goes on once A is done.
    out = run_reentry_case(run_python, """
        seen = []
        waiting = threading.Event()

        class Watched:  # a lock that says when a thread is about to wait for it
            def __init__(self):
                self.lock = threading.Lock()
            def acquire(self, blocking=True, timeout=-1):
                if blocking and self.lock.locked():
                    waiting.set()
                return self.lock.acquire(blocking, timeout)
            def release(self):
                self.lock.release()

        Shared = manager_class("Shared", Watched())

        def other():
            seen.append(("B", attempt(lambda: manager_class("Own", threading.Lock())(handlers=[Handler()]))))
            seen.append(("B", attempt(lambda: Shared(handlers=[Handler()], key_instance="b"))))

        def inject():
            thread.start()
            waiting.wait()
            seen.append(("A", attempt(lambda: Shared(handlers=[Handler()], key_instance="inner"))))

        thread = threading.Thread(target=other)
        Shared(handlers=[Handler(inject)], key_instance="a")
        thread.join()
        print(seen, sorted(Shared._multi_instance))
        """)
    assert out == ["[('B', 'ok'), ('A', 'not re-entrant'), ('B', 'ok')] ['a', 'b']"]


def test_nested_set_ups_each_refuse_the_locks_still_held(run_python):
    out = run_reentry_case(run_python, """
        seen = []
        First, Second, Third = (manager_class(name, threading.Lock()) for name in ("First", "Second", "Third"))
        Inherited = manager_class("Inherited")  # PluginManager's own lock

        def construct(cls, key):
            return attempt(lambda: cls(handlers=[Handler()], key_instance=key))

        def failing():
            raise KeyError("injection failed")

        def innermost():  # in PluginManager's, First's and Second's set-up
            seen.append(("innermost", [construct(cls, "x") for cls in (PluginManager, Inherited, First, Second, Third)]))

        def middle():  # in PluginManager's and First's set-up
            Second(handlers=[Handler(innermost)])
            seen.append(("middle", attempt(lambda: Second(handlers=[Handler(failing)], key_instance="f"))))
            seen.append(("middle", [construct(cls, "y") for cls in (PluginManager, First, Second)]))

        def outer():  # in PluginManager's set-up
            First(handlers=[Handler(middle)])
            seen.append(("outer", [construct(cls, "z") for cls in (PluginManager, Inherited, First)]))

        PluginManager(handlers=[Handler(outer)])
        seen.append(("after", [construct(cls, "w") for cls in (PluginManager, Inherited, First, Second)]))
        for step in seen:
            print(*step)
        """)
    assert out == [
        "innermost ['not re-entrant', 'not re-entrant', 'not re-entrant', 'not re-entrant', 'ok']",
        "middle KeyError: 'injection failed'",
        "middle ['not re-entrant', 'not re-entrant', 'ok']",
        "outer ['not re-entrant', 'not re-entrant', 'ok']",
        "after ['ok', 'ok', 'ok', 'ok']",
    ]


REENTRANT_CASE = """
    seen = []
    Reentrant = manager_class("Reentrant", threading.RLock())

    def innermost():  # in Reentrant's set-up, in PluginManager's, in Reentrant's
        seen.append(attempt(lambda: Reentrant(handlers=[Handler()], key_instance="innermost")))

    def inner():  # in Reentrant's set-up
        seen.append(attempt(lambda: Reentrant(handlers=[Handler()], key_instance="inner")))
        seen.append(Reentrant(key_instance="outer") is outer_manager())
        seen.append(attempt(lambda: PluginManager(handlers=[Handler(innermost)], key_instance="plain")))

    outer_manager = lambda: Reentrant._multi_instance["outer"]
    Reentrant(handlers=[Handler(inner)], key_instance="outer")
    print(seen, Reentrant._multi_initialized, sorted(PluginManager._multi_instance))
    """


@pytest.mark.parametrize("side", ["library", "python"])
def test_a_reentrant_lock_lets_its_thread_in_again_as_with_does(run_python, side):
    out = run_reentry_case(run_python, REENTRANT_CASE, side)
    assert out == ["['ok', True, 'ok', 'ok'] {'outer': True, 'inner': True, 'innermost': True} ['plain']"]


def test_a_failing_environment_load_leaves_a_usable_manager(monkeypatch, key):
    def broken(path):
        raise OSError("unreadable .env")

    monkeypatch.setattr(manager_module, "load_dotenv", broken)
    with pytest.raises(OSError, match="unreadable"):
        PluginManager(handlers=[Handler()], key_instance=key, env_file="x.env")
    manager = PluginManager(key_instance=key)
    assert manager.get_plugins() == [] and manager.get_handlers() == []
    with pytest.raises(RuntimeError, match="requires handler Handler or a subclass, but none was provided"):
        manager.register_plugin(plugin_class())


# ---------------------------------------------------------------- the environment file


def write_env(directory, name, value):
    directory.mkdir(parents=True, exist_ok=True)
    (directory / ".env").write_text(f"{name}={value}\n")


@pytest.mark.parametrize(
    "env_dirs, expected",
    [
        (["."], "here"),
        (["..", "../.."], "up 1"),  # only the nearest is loaded
        (["../../.."], "up 3"),
        (["../../../.."], None),  # four levels up is too far
    ],
)
def test_the_nearest_env_file_is_loaded(tmp_path, monkeypatch, clean_environ, new_manager, env_dirs, expected):
    cwd = tmp_path / "a" / "b" / "c" / "d"
    cwd.mkdir(parents=True)
    labels = {".": "here", "..": "up 1", "../..": "up 2", "../../..": "up 3", "../../../..": "up 4"}
    for relative in env_dirs:
        write_env((cwd / relative).resolve(), "VEXA_TEST_ENV_LEVEL", labels[relative])
    monkeypatch.chdir(cwd)
    clean_environ.pop("VEXA_TEST_ENV_LEVEL", None)
    new_manager(Handler(), env_file="")
    assert clean_environ.get("VEXA_TEST_ENV_LEVEL") == expected


def test_a_given_env_file_is_loaded_without_overriding(tmp_path, monkeypatch, clean_environ, new_manager):
    env_file = tmp_path / "custom.env"
    env_file.write_text("VEXA_TEST_ENV_NEW=loaded\nVEXA_TEST_ENV_KEPT=from file\n")
    write_env(tmp_path, "VEXA_TEST_ENV_SEARCHED", "searched")
    monkeypatch.chdir(tmp_path)
    clean_environ["VEXA_TEST_ENV_KEPT"] = "from process"
    new_manager(Handler(), env_file=str(env_file))
    assert clean_environ["VEXA_TEST_ENV_NEW"] == "loaded"
    assert clean_environ["VEXA_TEST_ENV_KEPT"] == "from process"
    assert "VEXA_TEST_ENV_SEARCHED" not in clean_environ


# ---------------------------------------------------------------- registration


def test_registration_creates_stores_and_initialises(new_manager):
    handler = Handler({Cache: RedisCache})
    manager = new_manager(handler)
    seen = []
    cls = plugin_class(cache=None, __annotations__={"cache": Cache, "config": ConfigService})
    assert manager.register_plugin(cls, custom_initializer=seen.append) is None
    plugin = manager.get_plugin("sample")
    assert isinstance(plugin, cls) and plugin.cache is RedisCache and isinstance(plugin.config, ConfigService)
    assert handler.initialized == [plugin] and seen == [plugin]
    assert cls._registry is manager._handler_registries[Handler]


def test_registration_log_lines(new_manager, caplog):
    manager = new_manager(Handler({Cache: Cache()}))
    annotations = {
        "config": ConfigService,
        "label": str,
        "maybe": Optional[Cache],
        "piped": RedisCache | None,
        "either": Cache | RedisCache,
        "base": object,
        "sub": RedisCache,
        "text": "Cache",
        "none_args": Dict[str, None],
        "callback": Callable[[Plugin], None],
        "counts": Dict[str, int],
    }
    cls = plugin_class("logged", __annotations__=annotations)
    with caplog.at_level(logging.INFO, logger=""):
        manager.register_plugin(cls)
    records = [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    union_text = f"{__name__}.Cache | {__name__}.RedisCache"
    assert records == [
        ("root", "INFO", "Initializing plugin LoggedPlugin"),
        ("root", "WARNING", "Plugin LoggedPlugin using handler Handler has Union types which are not supported "
                            "for injection: maybe, piped, none_args, callback"),
        ("root", "WARNING", f"Plugin LoggedPlugin using handler Handler could not inject the following services: "
                            f"{union_text}, RedisCache, Cache, Dict"),
    ]


def test_inherited_annotations_are_not_reported(new_manager, caplog):
    manager = new_manager(Handler())
    base = plugin_class("base", __annotations__={"cache": Cache})
    child = plugin_class("child", bases=(base,))
    with caplog.at_level(logging.INFO, logger=""):
        manager.register_plugin(child)
    assert [r.levelname for r in caplog.records] == ["INFO"]


@pytest.mark.parametrize(
    "handlers, declared, chosen",
    [
        ((Handler, SubHandler), Handler, Handler),
        ((SubHandler, Handler), Handler, SubHandler),
        ((OtherHandler, SubHandler), SubHandler, SubHandler),
    ],
)
def test_the_first_compatible_handler_is_chosen(new_manager, handlers, declared, chosen):
    objects = [h() for h in handlers]
    manager = new_manager(*objects)
    manager.register_plugin(plugin_class(handler=declared))
    initialised_by = [type(h) for h in objects if h.initialized]
    assert initialised_by == [chosen]


def test_registration_refusals_change_nothing(new_manager, caplog):
    manager = new_manager(Handler())
    undeclared = plugin_class(handler=None)
    with caplog.at_level(logging.INFO, logger=""):
        with pytest.raises(ValueError, match="^Plugin SamplePlugin must specify a handler type using @Plugin.for_handler decorator$"):
            manager.register_plugin(undeclared)
        with pytest.raises(RuntimeError, match="^Plugin SamplePlugin requires handler SubHandler or a subclass, but none was provided$"):
            manager.register_plugin(plugin_class(handler=SubHandler))
    assert manager.get_plugins() == [] and caplog.records == []


def test_additional_params_are_keyword_arguments(new_manager):
    manager = new_manager(Handler())

    class Configurable(Plugin):
        name, description, version = "configurable", "d", "1"

        def __init__(self, size=0):
            super().__init__()
            self.size = size

    Plugin.for_handler(Handler)(Configurable)
    manager.register_plugin(Configurable, additional_params={"size": 3})
    assert manager.get_plugin("configurable").size == 3
    for empty in ({}, None):
        manager.register_plugin(Configurable, additional_params=empty)
        assert manager.get_plugin("configurable").size == 0
    with pytest.raises(TypeError):
        manager.register_plugin(plugin_class(), additional_params={"unknown": 1})


def test_a_name_registered_again_keeps_its_place(new_manager):
    manager = new_manager(Handler())
    first, other, second = plugin_class("a"), plugin_class("b"), plugin_class("a")
    for cls in (first, other, second):
        manager.register_plugin(cls)
    plugins = manager.get_plugins()
    assert [type(p) for p in plugins] == [second, other]


def test_failures_after_creation_leave_the_plugin_stored(new_manager):
    class Failing(Handler):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise LookupError("handler failed")

    manager = new_manager(Failing())
    with pytest.raises(LookupError):
        manager.register_plugin(plugin_class("x", handler=Failing))
    assert manager.get_plugin("x") is not None

    def custom(plugin):
        raise KeyError("custom failed")

    manager = new_manager(Handler())
    with pytest.raises(KeyError):
        manager.register_plugin(plugin_class("y"), custom_initializer=custom)
    assert manager.get_plugin("y") is not None


# ---------------------------------------------------------------- asynchronous registration


def test_aregister_awaits_the_handler_and_the_custom_initialiser(new_manager):
    events = []

    class Async(Handler):
        @classmethod
        async def ainitialize_plugin(cls, instance, plugin):
            await asyncio.sleep(0)
            events.append("handler")

    async def custom(plugin):
        await asyncio.sleep(0)
        events.append("custom")

    manager = new_manager(Async())

    async def main():
        coroutine = manager.aregister_plugin(plugin_class(handler=Async), custom_initializer=custom)
        assert manager.get_plugins() == []  # nothing before it is awaited
        return await coroutine

    assert asyncio.run(main()) is None
    assert events == ["handler", "custom"] and manager.get_plugin("sample") is not None


def test_aregister_falls_back_to_initialize_plugin(new_manager):
    calls = []

    class PlainOverride(Handler):
        @classmethod
        def ainitialize_plugin(cls, instance, plugin):
            calls.append("plain override")

    handler = PlainOverride()
    manager = new_manager(handler)
    asyncio.run(manager.aregister_plugin(plugin_class(handler=PlainOverride), custom_initializer=calls.append))
    plugin = manager.get_plugin("sample")
    assert handler.initialized == [plugin] and calls == [plugin]


def test_register_plugin_drops_an_async_custom_initialiser_unawaited(new_manager):
    ran = []

    async def custom(plugin):
        ran.append(plugin)

    manager = new_manager(Handler())
    with pytest.warns(RuntimeWarning, match="was never awaited"):
        manager.register_plugin(plugin_class(), custom_initializer=custom)
    assert ran == []


def test_concurrent_async_registrations(new_manager):
    class Slow(Handler):
        @classmethod
        async def ainitialize_plugin(cls, instance, plugin):
            await asyncio.sleep(0.01)
            instance.initialized.append(plugin.name)

    handler = Slow()
    manager = new_manager(handler)

    async def main():
        await asyncio.gather(*(manager.aregister_plugin(plugin_class(f"p{i}", handler=Slow)) for i in range(5)))

    asyncio.run(main())
    assert sorted(handler.initialized) == [f"p{i}" for i in range(5)]


def test_cancelling_an_async_registration(new_manager):
    class Blocking(Handler):
        @classmethod
        async def ainitialize_plugin(cls, instance, plugin):
            cls.entered.set()
            await asyncio.sleep(10)

    manager = new_manager(Blocking())

    async def main():
        Blocking.entered = asyncio.Event()
        task = asyncio.create_task(manager.aregister_plugin(plugin_class(handler=Blocking)))
        await Blocking.entered.wait()  # the handler runs: the registration is under way
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(manager.aregister_plugin(plugin_class("late", handler=Blocking)), 0.01)

    asyncio.run(main())
    # both were stored before their handler was cancelled
    assert manager.get_plugin("sample") is not None and manager.get_plugin("late") is not None


# ---------------------------------------------------------------- lookup


def test_lookups(new_manager):
    base, sub = Handler(), SubHandler()
    manager = new_manager(base, sub, OtherHandler())
    for name, handler in (("a", Handler), ("b", SubHandler), ("c", OtherHandler)):
        manager.register_plugin(plugin_class(name, handler=handler))
    names = lambda plugins: [p.name for p in plugins]  # noqa: E731
    assert manager.get_plugin("missing") is None
    assert names(manager.get_plugins()) == ["a", "b", "c"]
    assert names(manager.get_plugins(handler_type=Handler)) == ["a", "b", "c"]
    assert names(manager.get_plugins(handler_type=SubHandler)) == ["b"]
    assert names(manager.get_plugins(plugin_names=["c", "a"])) == ["a", "c"]
    assert manager.get_plugins(plugin_names=[]) == []
    assert names(manager.get_plugins(Handler, ("b",))) == ["b"]
    assert manager.get_plugins() is not manager.get_plugins()
    assert manager.get_handlers(SubHandler) == [sub]
    assert len(manager.get_handlers(Handler)) == 3
    assert manager.get_handler(Handler) is base  # the first instance, though a later one may match exactly
    assert manager.get_handler(SubHandler) is sub


def test_get_handler_without_a_match(new_manager):
    manager = new_manager(Handler())
    with pytest.raises(HandlerNotFoundError, match="^No handler of type OtherHandler found$") as error:
        manager.get_handler(OtherHandler)
    assert isinstance(error.value, RuntimeError)
