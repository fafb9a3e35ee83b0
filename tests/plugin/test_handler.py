"""PluginHandler: the interface a host implements for each kind of plugin."""

import abc
import asyncio
import inspect

import pytest

from vexa_core import PluginHandler


def test_the_interface_is_abstract():
    assert inspect.isabstract(PluginHandler)
    assert PluginHandler.__abstractmethods__ == frozenset({"create_injections", "initialize_plugin"})
    assert type(PluginHandler) is abc.ABCMeta and PluginHandler.__bases__ == (abc.ABC,)
    with pytest.raises(TypeError, match="abstract"):
        PluginHandler()


def test_a_subclass_must_implement_both_methods():
    class OnlyInjections(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

    with pytest.raises(TypeError, match="initialize_plugin"):
        OnlyInjections()

    class Complete(OnlyInjections):
        @classmethod
        def initialize_plugin(cls, instance, plugin):
            pass

    class Derived(Complete):
        pass

    assert not inspect.isabstract(Derived)
    Derived()


def test_abstract_bodies_do_nothing():
    assert PluginHandler.create_injections(object()) is None
    assert PluginHandler.initialize_plugin(object(), object()) is None


def test_default_ainitialize_runs_the_handlers_own_initialize_plugin():
    seen = []

    class Handler(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            seen.append((cls, instance, plugin))
            return "ignored"

    handler = Handler()
    assert asyncio.run(Handler.ainitialize_plugin(handler, "plugin")) is None
    assert seen == [(Handler, handler, "plugin")]


def test_default_ainitialize_drops_an_async_initialize_plugin_unawaited():
    ran = []

    class Handler(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        async def initialize_plugin(cls, instance, plugin):
            ran.append(plugin)

    with pytest.warns(RuntimeWarning, match="was never awaited"):
        asyncio.run(Handler.ainitialize_plugin(Handler(), "plugin"))
    assert ran == []


def test_errors_of_initialize_plugin_come_out_of_the_coroutine():
    class Handler(PluginHandler):
        @classmethod
        def create_injections(cls, instance):
            return {}

        @classmethod
        def initialize_plugin(cls, instance, plugin):
            raise LookupError("no")

    with pytest.raises(LookupError, match="no"):
        asyncio.run(Handler.ainitialize_plugin(Handler(), "plugin"))
