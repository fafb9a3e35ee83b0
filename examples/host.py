"""A small host of vexa_core.

It has two kinds of plugins, each served by its own handler: tools, initialised
synchronously, and jobs, initialised asynchronously. The handlers decide which
services their plugins receive; the manager injects them into the plugins' typed
attributes when it creates them.
"""

import asyncio
import os

from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager


class Greeter:
    def __init__(self, greeting):
        self.greeting = greeting

    def greet(self, name):
        return f"{self.greeting}, {name}!"


class Clock:
    """A fresh clock for every plugin that asks for one (registered as a factory)."""

    def __init__(self):
        self.ticks = 0


class AuditLog:
    """One audit log shared by every plugin of every handler (a global service)."""

    def __init__(self):
        self.entries = []

    def record(self, text):
        self.entries.append(text)
        print(f"  audit: {text}")


class ToolHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Greeter: Greeter("Hello")}

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.audit.record(f"tool {plugin.name} {plugin.version} ready")


class JobHandler(PluginHandler):
    @classmethod
    def create_injections(cls, instance):
        return {Clock: lambda: Clock()}  # a factory: every job gets a clock of its own

    @classmethod
    def initialize_plugin(cls, instance, plugin):
        plugin.audit.record(f"job {plugin.name} ready")

    @classmethod
    async def ainitialize_plugin(cls, instance, plugin):
        await asyncio.sleep(0.01)  # e.g. warming a connection up
        plugin.audit.record(f"job {plugin.name} warmed up asynchronously")


@Plugin.for_handler(ToolHandler)
class EchoTool(Plugin):
    name = "echo"
    description = "Greets whoever it is told to"
    version = "1.0"

    greeter: Greeter
    config: ConfigService
    audit: AuditLog

    def run(self):
        return self.greeter.greet(self.config.get_string("VEXA_EXAMPLE_USER", "world"))


@Plugin.for_handler(JobHandler)
class NightlyJob(Plugin):
    name = "nightly"
    description = "Counts the nights"
    version = "2.1"

    clock: Clock
    audit: AuditLog

    def __init__(self, nights=1):
        super().__init__()
        self.nights = nights


async def register_jobs(manager):
    async def schedule(job):
        await asyncio.sleep(0)
        job.audit.record(f"job {job.name} scheduled for {job.nights} nights on its own {type(job.clock).__name__}")

    await manager.aregister_plugin(NightlyJob, custom_initializer=schedule, additional_params={"nights": 3})


def main():
    os.environ.setdefault("VEXA_EXAMPLE_USER", "vexa")
    audit = AuditLog()
    print("Building the plugin manager with two handlers")
    manager = PluginManager(handlers=[ToolHandler(), JobHandler()], global_services=[audit])

    print("Registering a tool synchronously")
    manager.register_plugin(EchoTool, custom_initializer=lambda tool: audit.record(f"tool {tool.name} says {tool.run()!r}"))

    print("Registering a job asynchronously")
    asyncio.run(register_jobs(manager))

    print("What the manager holds")
    for plugin in manager.get_plugins():
        handler = manager.get_handler(plugin.handler_type)
        print(f"  {plugin.name} {plugin.version}: {plugin.description} (handled by {type(handler).__name__})")
    print(f"  tools: {[p.name for p in manager.get_plugins(handler_type=ToolHandler)]}")
    print(f"  the audit log is shared: {manager.get_plugin('echo').audit is manager.get_plugin('nightly').audit}")
    print(f"  {len(audit.entries)} audit entries")


if __name__ == "__main__":
    main()
