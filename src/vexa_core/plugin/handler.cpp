// vexa_core.plugin.handler: the interface a host implements for each kind of plugin.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/coroutine.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::plugin::handler {

using namespace binding;

namespace {

// Default body of ainitialize_plugin: it calls initialize_plugin through cls, so a subclass's
// override of the synchronous method is the one that runs. The coroutine ends with None once that
// call returns, and an exception from it propagates out of the coroutine.
Task ainitialize_plugin(py::object cls, py::object instance, py::object plugin) {
    cls.attr("initialize_plugin")(instance, plugin);
    co_return py::none();
}

constexpr const char* create_injections_doc = R"(Create the services that the plugins of this handler can receive.

Args:
    instance: The handler object.

Returns:
    A mapping from service type to the service: an object, a class, or a factory.
)";

constexpr const char* initialize_plugin_doc = R"(Initialize a plugin after it was created and its services injected.

Args:
    instance: The handler object.
    plugin: The plugin to initialize.
)";

constexpr const char* ainitialize_plugin_doc = R"(Initialize a plugin asynchronously.

The default runs the handler's ``initialize_plugin``; override it with a
coroutine function to initialize plugins asynchronously.

Args:
    instance: The handler object.
    plugin: The plugin to initialize.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Plugin handler interface.");
    // ABC and abstractmethod become module names so that PluginHandler can take ABC as its base; a
    // subclass must define both abstract class methods before it can be instantiated.
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", {"Any", "Dict", "Type"});

    // All three methods are class methods that receive the handler object as `instance`, which is
    // why the manager calls them on type(handler) and passes the handler explicitly.
    m.cls("PluginHandler")
        .base(m.object().attr("ABC"))
        .doc("Base interface for classes that can provide injections to the plugin system.")
        .abstract_classmethod("create_injections", {arg("cls"), arg("instance", ann::Any)},
                              ann::Dict(ann::Type(ann::Any), ann::Any), create_injections_doc)
        .abstract_classmethod("initialize_plugin", {arg("cls"), arg("instance", ann::Any), arg("plugin", ann::Any)},
                              ann::None, initialize_plugin_doc)
        .classmethod("ainitialize_plugin", {arg("cls"), arg("instance", ann::Any), arg("plugin", ann::Any)}, ann::None,
                     body(ainitialize_plugin), ainitialize_plugin_doc)
        .build();
}

}  // namespace vexa_core::plugin::handler
