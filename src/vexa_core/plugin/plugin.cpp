// vexa_core.plugin.plugin: the base class of every plugin.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::plugin::plugin {

using namespace binding;

namespace {

// Annotations that name classes by module and class name. `PluginClass` refers to `Plugin` by a
// forward name because that class is built only later, in `exec`.
const Ann PluginHandler = Ann::object("vexa_core.plugin.handler", "PluginHandler");
const Ann ServiceRegistry = Ann::object("vexa_core.plugin.registry", "ServiceRegistry");
const Ann PluginClass = ann::Type(Ann::forward("Plugin"));

// Creates the object with the next `__new__` along the MRO, passing the class
// alone, and injects the services of the class's registry before any initializer runs.
Ref plugin_new(Scope scope, py::handle cls, py::handle, py::handle) noexcept {
    // A failed super `__new__` leaves `plugin` null, so the registry is never read and the null
    // result keeps that error set.
    Ref plugin = try_call_super(scope.owner(), cls, "__new__"_id, cls);
    Ref registry = plugin ? try_attribute(cls, "_registry"_id) : Ref();
    // Null here means reading `_registry` failed. None, which is the class attribute's default or
    // what `set_registry(None)` sets, skips injection and returns the bare object.
    if (!registry) return {};
    // Services are injected before `__init__` runs, so an initializer can already use them. A
    // failed injection drops the new object and returns null.
    if (!registry.is_none() && !try_call_method(registry, "inject_services"_id, plugin)) return {};
    return plugin;
}

// The next initializer runs first. Only then are the metadata attributes checked.
Ref plugin_init(Scope scope, py::handle self, py::handle args, py::handle kwargs) noexcept {
    if (!try_call_super_with(scope.owner(), self, "__init__"_id, args, kwargs)) return {};
    Ref name, description, version;
    if (!attributes(self, {{&name, "name"_id}, {&description, "description"_id}, {&version, "version"_id}}))
        return {};
    // The check is by truth, not by None, so an empty string for `version` fails just like the
    // inherited None default. The first falsy value ends the loop, and a truth test that raises
    // returns null.
    for (const Ref& value : {name, description, version}) {
        int given = PyObject_IsTrue(value.ptr());
        if (given < 0) return {};
        if (!given) {
            // Each step runs only if the previous one succeeded, so whichever lookup fails first
            // leaves its own error set instead of the ValueError.
            Ref cls = try_attribute(self, "__class__"_id);
            Ref class_name = cls ? try_attribute(cls, "__name__"_id) : Ref();
            Ref message = class_name ? try_fstring({"Plugin class ", class_name,
                                                    " must set name, description, and version as class attributes"})
                                     : Ref();
            return message ? try_raise(PyExc_ValueError, message) : Ref();
        }
    }
    return py::none();
}

py::object get_handler_type(py::handle cls) {
    // Only each class's own `__dict__` is consulted, so the nearest class in the MRO that holds
    // `_handler_type` answers, even if it holds None. `Plugin` itself holds None, so an
    // undecorated subclass gets None.
    for (py::handle base : cls.attr("__mro__"))
        if (base.attr("__dict__").contains("_handler_type")) return base.attr("_handler_type");
    // This is reached only for a class with no `_handler_type` anywhere in its MRO.
    return py::none();
}

py::object decorate(Scope scope, py::handle plugin_cls) {
    // The closure is the `handler_type` given to `for_handler`. It is written onto the decorated
    // class itself, and the class is returned unchanged, as a decorator must.
    plugin_cls.attr("_handler_type") = scope.closure();
    return hold(plugin_cls);
}

// Each call builds a new decorator whose closure holds this `handler_type`, so decorators for
// different handlers do not share state.
py::object for_handler(Scope scope, py::handle, py::handle handler_type) {
    return make_function({"decorator", "Plugin.for_handler.<locals>.decorator", {arg("plugin_cls", PluginClass)},
                          PluginClass, body(decorate)},
                         scope, handler_type);
}

// Setting the attribute on `cls` also reaches subclasses that have no `_registry` of their own,
// because `plugin_new` reads it by normal attribute lookup.
void set_registry(py::handle cls, py::handle registry) { cls.attr("_registry") = registry; }

// The lookup goes through the class attribute, so a subclass that overrides `get_handler_type` is
// honoured.
py::object handler_type(py::handle self) { return self.attr("__class__").attr("get_handler_type")(); }

constexpr const char* init_doc = R"(Initialize the plugin and check its metadata.

Arguments are passed on to the next initializer of the class hierarchy.

Raises:
    ValueError: If the plugin class does not set name, description and version.
)";

constexpr const char* get_handler_type_doc = R"(Get the handler type declared for this plugin class.

Returns:
    The handler class set by ``Plugin.for_handler`` on this class or its nearest
    decorated base, or None.
)";

constexpr const char* for_handler_doc = R"(Declare the handler type a plugin class needs.

Used as a class decorator: ``@Plugin.for_handler(MyHandler)``.

Args:
    handler_type: The handler class, or a base class of it.

Returns:
    The class decorator.
)";

constexpr const char* set_registry_doc = R"(Set the registry whose services are injected into new objects of this class.

Args:
    registry: The service registry, or None to switch injection off.
)";

constexpr const char* new_doc = R"(Create the plugin and inject the services of its class's registry.)";

}  // namespace

void exec(Module& m) {
    m.doc("Base class for VEXA plugins.");
    m.from_import("typing", {"Callable", "Optional", "Type"});
    m.from_import("vexa_core.plugin.handler", "PluginHandler");
    m.from_import("vexa_core.plugin.registry", "ServiceRegistry");
    const Ann optional_handler_type = ann::Optional(ann::Type(PluginHandler));

    // `__new__` is a staticmethod, so the class arrives as the explicit `cls` argument that
    // `plugin_new` forwards to the super `__new__`.
    m.cls("Plugin")
        .doc("Base class for VEXA Plugins.")
        .class_attribute("name", ann::str, py::none())
        .class_attribute("description", ann::str, py::none())
        .class_attribute("version", ann::str, py::none())
        .class_attribute("_handler_type", optional_handler_type, py::none())
        .class_attribute("_registry", ann::Optional(ServiceRegistry), py::none())
        .method("__init__", {arg("self"), star_args(), star_kwargs()}, ann::None, body(plugin_init), init_doc)
        .classmethod("get_handler_type", {arg("cls")}, optional_handler_type, body(get_handler_type), get_handler_type_doc)
        .classmethod("for_handler", {arg("cls"), arg("handler_type", ann::Type(PluginHandler))},
                     ann::Callable(Ann::list({PluginClass}), PluginClass), body(for_handler), for_handler_doc)
        .classmethod("set_registry", {arg("cls"), arg("registry", ServiceRegistry)}, ann::None, body(set_registry),
                     set_registry_doc)
        .property("handler_type", optional_handler_type, body(handler_type), "The handler type declared for this plugin.")
        .staticmethod("__new__", {arg("cls"), star_args(), star_kwargs()}, {}, body(plugin_new), new_doc)
        .build();
}

}  // namespace vexa_core::plugin::plugin
