// vexa_core.plugin.manager: wires a host's handlers and plugins together.
#include "vexa_core/binding/modules.hpp"
#include "vexa_core/plugin/registry.hpp"

namespace vexa_core::plugin::manager {

using namespace binding;

namespace {

const Ann PluginHandler = Ann::object("vexa_core.plugin.handler", "PluginHandler");
const Ann Plugin = Ann::object("vexa_core.plugin.plugin", "Plugin");
const Ann ServiceRegistry = Ann::object("vexa_core.plugin.registry", "ServiceRegistry");
const Ann T = Ann::object("vexa_core.plugin.manager", "T");

// ---------------------------------------------------------------- the class lock

// The thread that holds the class lock while it creates or sets up a manager.
// The lock is not re-entrant: a thread that asks for it again (a handler's
// `create_injections` constructing a manager) would wait for itself forever.
// Read and written only with the GIL held; the lock object is compared, never used.
PyObject* held_lock = nullptr;
unsigned long holder = 0;

class ClassLock {
public:
    explicit ClassLock(py::handle owner) : lock_(checked(owner.attr("_lock"))), guard_(lock_) {
        held_lock = lock_.ptr();
        holder = PyThread_get_thread_ident();
    }
    ~ClassLock() {
        held_lock = nullptr;
        holder = 0;
    }

private:
    static py::object checked(py::object lock) {
        if (held_lock == lock.ptr() && holder == PyThread_get_thread_ident())
            raise(PyExc_RuntimeError,
                  "PluginManager cannot be constructed while this thread is creating or setting up a plugin manager "
                  "(for example from a handler's create_injections): the manager lock is not re-entrant");
        return lock;
    }

    py::object lock_;
    LockGuard guard_;
};

// ---------------------------------------------------------------- creation and set-up

py::object bare_manager(py::handle cls, py::handle key_instance) {
    py::object manager = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
    manager.attr("_key_instance") = key_instance;
    manager.attr("_initialized") = false;
    return manager;
}

py::object manager_new(py::handle cls, py::handle handlers, py::handle, py::handle, py::handle key_instance) {
    ClassLock lock(cls);
    if (!key_instance.is_none()) {
        py::object instances = cls.attr("_multi_instance");
        if (!contains(instances, key_instance)) {
            if (handlers.is_none())
                raise(PyExc_ValueError,
                      "handlers must be provided when creating instance '" + text(key_instance) + "' for the first time");
            instances[key_instance] = bare_manager(cls, key_instance);
            cls.attr("_multi_initialized")[key_instance] = false;
        }
        return instances[key_instance];
    }
    // The class lock is held: the singleton needs no lock of its own.
    return singleton(cls, [&] {
        if (handlers.is_none()) raise(PyExc_ValueError, "handlers must be provided when creating the first instance");
        return bare_manager(cls, py::none());
    });
}

void manager_init(Scope scope, py::handle self, py::handle handlers, py::handle env_file, py::handle global_services,
                  py::handle key_instance) {
    ClassLock lock(self);
    bool keyed = !key_instance.is_none();
    if (keyed ? truthy(self.attr("_multi_initialized").attr("get")(key_instance)) : truthy(self.attr("_initialized")))
        return;
    if (!truthy(handlers)) raise(PyExc_ValueError, "At least one plugin handler must be provided");
    if (keyed)
        self.attr("_multi_initialized")[key_instance] = true;
    else
        self.attr("_initialized") = true;
    // The tables exist before anything can fail, so a manager whose set-up failed
    // half-way answers lookups and registrations instead of lacking its attributes.
    py::dict registries, handler_objects;
    self.attr("_handler_registries") = registries;
    self.attr("_plugins") = py::dict();
    self.attr("_handlers") = handler_objects;

    self.attr("_load_environment")(env_file);

    py::object service_registry = scope.global("ServiceRegistry");
    py::object config_service = scope.global("ConfigService");
    for (py::handle handler : handlers) {
        py::handle handler_type = type_of(handler);
        py::object registry = service_registry();
        registry.attr("register")(config_service, config_service());
        for (py::handle service : global_services)
            registry.attr("register")(type_of(service), service);
        py::object injections = handler_type.attr("create_injections")(handler);
        for (py::handle pair : injections.attr("items")()) {
            auto [service_type, service] = unpack_pair(pair);
            registry.attr("register")(service_type, service);
        }
        registries[handler_type] = registry;
        handler_objects[handler_type] = handler;
    }
}

void load_environment(Scope scope, py::handle, py::handle env_file) {
    py::object load_dotenv = scope.global("load_dotenv");
    if (truthy(env_file)) {
        load_dotenv(env_file);
        return;
    }
    py::object current_dir = scope.global("Path").attr("cwd")();
    for (int level = 0; level < 4; ++level) {
        py::object env_path = steal(PyNumber_TrueDivide(current_dir.ptr(), py::str(".env").ptr()));
        if (!env_path) throw py::error_already_set();
        if (truthy(env_path.attr("exists")())) {
            load_dotenv(env_path);
            return;
        }
        current_dir = current_dir.attr("parent");
    }
}

// ---------------------------------------------------------------- registration

bool is_union(py::handle service) {
    PyObject* origin = nullptr;
    if (PyObject_GetOptionalAttrString(service.ptr(), "__origin__", &origin) < 0) throw py::error_already_set();
    if (origin) {
        bool union_origin = py::handle(origin).is(py::module_::import("typing").attr("Union"));
        Py_DECREF(origin);
        if (union_origin) return true;
    }
    if (!py::hasattr(service, "__or__") || PyType_Check(service.ptr())) return false;
    for (py::handle argument : service.attr("__args__"))
        if (argument.is(type_of(Py_None))) return true;
    return false;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// Logs which annotated attributes of the plugin class the registry cannot serve.
void report_dependencies(py::handle plugin_class, py::handle registry, const std::string& class_name,
                         const std::string& handler_name) {
    py::object hints = py::getattr(plugin_class, "__annotations__", py::dict());
    py::object services = registry.attr("_services");
    std::vector<std::string> unsupported_unions, missing_services;
    for (py::handle item : hints.attr("items")()) {
        auto [field_name, service] = unpack_pair(item);
        if (PyType_Check(service.ptr()) && text(service.attr("__module__")) == "builtins") continue;
        if (is_union(service)) {
            unsupported_unions.push_back(text(field_name));
            continue;
        }
        py::object found;
        if (checked(registry::find_by_class(services.ptr(), service.ptr(), found))) continue;
        std::string service_text = text(service);
        missing_services.push_back(py::hasattr(service, "__name__") ? text(service.attr("__name__")) : service_text);
    }
    py::module_ logging = py::module_::import("logging");
    if (!unsupported_unions.empty())
        logging.attr("warning")("Plugin " + class_name + " using handler " + handler_name +
                                " has Union types which are not supported for injection: " + joined(unsupported_unions));
    if (!missing_services.empty())
        logging.attr("warning")("Plugin " + class_name + " using handler " + handler_name +
                                " could not inject the following services: " + joined(missing_services));
}

py::object prepare_plugin_registration(py::handle self, py::handle plugin_class, py::handle additional_params) {
    std::string class_name = text(plugin_class.attr("__name__"));
    if (!truthy(plugin_class.attr("get_handler_type")()))
        raise(PyExc_ValueError,
              "Plugin " + class_name + " must specify a handler type using @Plugin.for_handler decorator");
    py::object handler_type = plugin_class.attr("get_handler_type")();

    py::object compatible_handler, compatible_registry;
    for (py::handle item : self.attr("_handlers").attr("items")()) {
        auto [handler_class, handler] = unpack_pair(item);
        if (is_subclass(type_of(handler), handler_type)) {
            compatible_handler = handler;
            compatible_registry = self.attr("_handler_registries")[handler_class];
            break;
        }
    }
    std::string handler_name = text(handler_type.attr("__name__"));
    if (!compatible_handler)
        raise(PyExc_RuntimeError,
              "Plugin " + class_name + " requires handler " + handler_name + " or a subclass, but none was provided");

    py::module_::import("logging").attr("info")("Initializing plugin " + class_name);
    report_dependencies(plugin_class, compatible_registry, class_name, handler_name);

    plugin_class.attr("set_registry")(compatible_registry);
    py::object plugin;
    if (truthy(additional_params)) {
        py::dict keywords;
        for (py::handle key : additional_params.attr("keys")()) keywords[key] = additional_params[key];
        plugin = steal(PyObject_Call(plugin_class.ptr(), py::tuple().ptr(), keywords.ptr()));
        if (!plugin) throw py::error_already_set();
    } else {
        plugin = plugin_class();
    }
    self.attr("_plugins")[plugin.attr("name")] = plugin;
    return py::make_tuple(compatible_handler, compatible_registry, handler_type, plugin);
}

void register_plugin(py::handle self, py::handle plugin_class, py::handle custom_initializer,
                     py::handle additional_params) {
    py::tuple prepared = self.attr("_prepare_plugin_registration")(plugin_class, additional_params);
    py::object handler = prepared[0], plugin = prepared[3];
    type_of(handler).attr("initialize_plugin")(handler, plugin);
    if (!custom_initializer.is_none()) custom_initializer(plugin);
}

Task aregister_plugin(py::object self, py::object plugin_class, py::object custom_initializer,
                      py::object additional_params) {
    py::tuple prepared = self.attr("_prepare_plugin_registration")(plugin_class, additional_params);
    py::object handler = prepared[0], plugin = prepared[3];
    py::handle handler_class = type_of(handler);
    py::object iscoroutinefunction = py::module_::import("asyncio").attr("iscoroutinefunction");
    py::object ainitialize_plugin = handler_class.attr("ainitialize_plugin");
    if (truthy(iscoroutinefunction(ainitialize_plugin)))
        co_await ainitialize_plugin(handler, plugin);
    else
        handler_class.attr("initialize_plugin")(handler, plugin);
    if (!custom_initializer.is_none()) {
        if (truthy(iscoroutinefunction(custom_initializer)))
            co_await custom_initializer(plugin);
        else
            custom_initializer(plugin);
    }
    co_return py::none();
}

// ---------------------------------------------------------------- lookup

// `self._plugins.get(name)`; a failure is handed on as the Python error, unthrown.
py::object get_plugin(py::handle self, py::handle name) {
    py::object plugins = attribute(self, "_plugins"_id);
    if (!plugins) return {};
    if (!PyDict_CheckExact(plugins.ptr())) return try_call_method(plugins, "get"_id, name);
    PyObject* plugin = nullptr;
    if (PyDict_GetItemRef(plugins.ptr(), name.ptr(), &plugin) < 0) return {};
    return plugin ? steal(plugin) : py::none();
}

py::object get_plugins(py::handle self, py::handle handler_type, py::handle plugin_names) {
    py::list plugins = dict_values(self.attr("_plugins"_id));
    if (handler_type.is_none() && plugin_names.is_none()) return plugins;
    py::list kept;
    for (py::handle plugin : plugins) {
        if (!handler_type.is_none()) {
            py::object declared = plugin.attr("handler_type"_id);
            if (!truthy(declared)) continue;
            if (!is_subclass(declared, handler_type)) continue;
        }
        if (!plugin_names.is_none() && !contains(plugin_names, plugin.attr("name"_id))) continue;
        kept.append(plugin);
    }
    return kept;
}

py::object get_handlers(py::handle self, py::handle handler_type) {
    py::list handlers = dict_values(self.attr("_handlers"_id));
    if (handler_type.is_none()) return handlers;
    py::list kept;
    for (py::handle handler : handlers)
        if (is_instance(handler, handler_type)) kept.append(handler);
    return kept;
}

py::object get_handler(Scope scope, py::handle self, py::handle handler_type) {
    for (py::handle handler : dict_values(self.attr("_handlers"_id)))
        if (is_instance(handler, handler_type)) return hold(handler);
    raise(scope.global("HandlerNotFoundError"), "No handler of type " + text(handler_type.attr("__name__")) + " found");
}

// ---------------------------------------------------------------- documentation

constexpr const char* manager_doc = R"(Manages plugin handlers, their service registries and the plugins registered with them.

One manager exists per process (the singleton), plus one per ``key_instance``.
The first construction of a manager needs its handlers; later constructions
return the same manager and ignore their arguments.)";

constexpr const char* new_doc = R"(Return the singleton manager, or the manager of ``key_instance``, creating it if needed.

Raises:
    ValueError: If the manager does not exist yet and no handlers are given.
)";

constexpr const char* init_doc = R"(Set the manager up once: load the environment file and build one service registry per handler.

Args:
    handlers: The handler objects; required, and non-empty, for the first construction.
    env_file: An environment file to load; by default the first ``.env`` found in the
        working directory or up to three parent directories.
    global_services: Services registered in every handler's registry under their own class.
    key_instance: The key of a keyed manager; None selects the singleton.

Raises:
    ValueError: If the manager is not set up yet and no handlers are given.
    RuntimeError: If called while this thread is already creating or setting up a manager.
)";

constexpr const char* load_environment_doc = R"(Load environment variables from a .env file.

Args:
    env_file: The file to load; when not given, the first ``.env`` in the working
        directory or up to three parent directories is loaded, if any.
)";

constexpr const char* prepare_doc = R"(Find the handler of a plugin class and create the plugin with its services.

Args:
    plugin_class: The plugin class to register.
    additional_params: Keyword arguments for the plugin's constructor.

Returns:
    The compatible handler, its service registry, the declared handler type and the new plugin.

Raises:
    ValueError: If the plugin class declares no handler type.
    RuntimeError: If no handler of the declared type, or of a subclass of it, was provided.
)";

constexpr const char* register_doc = R"(Register a plugin class: create the plugin, store it by name and initialize it.

Args:
    plugin_class: The plugin class to register.
    custom_initializer: Called with the plugin after its handler initialized it.
    additional_params: Keyword arguments for the plugin's constructor.

Raises:
    ValueError: If the plugin class declares no handler type.
    RuntimeError: If no handler of the declared type, or of a subclass of it, was provided.
)";

constexpr const char* aregister_doc = R"(Register a plugin class asynchronously.

Like ``register_plugin``, but awaits the handler's ``ainitialize_plugin`` and a
coroutine-function ``custom_initializer``.

Args:
    plugin_class: The plugin class to register.
    custom_initializer: Called (or awaited) with the plugin after its handler initialized it.
    additional_params: Keyword arguments for the plugin's constructor.
)";

constexpr const char* get_plugin_doc = R"(Get a registered plugin by name.

Args:
    name: The plugin's name.

Returns:
    The plugin, or None.
)";

constexpr const char* get_plugins_doc = R"(Get the registered plugins, optionally filtered.

Args:
    handler_type: Keep the plugins that declare this handler type or a subclass of it.
    plugin_names: Keep the plugins with these names.

Returns:
    A new list of plugins, in registration order.
)";

constexpr const char* get_handlers_doc = R"(Get the handlers, optionally only the instances of a type.

Args:
    handler_type: Keep the handlers that are instances of this type.

Returns:
    A new list of handlers.
)";

constexpr const char* get_handler_doc = R"(Get the first handler that is an instance of a type.

Args:
    handler_type: The handler type.

Returns:
    The handler.

Raises:
    HandlerNotFoundError: If no handler is an instance of the type.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Plugin manager: handlers, service registries and plugin registration.");
    m.import("logging");
    m.from_import("pathlib", "Path");
    m.from_import("threading", "Lock");
    m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional", "Type", "TypeVar", "Union", "get_origin"});
    m.from_import("dotenv", "load_dotenv");
    py::object plugin_handler = m.from_import("vexa_core.plugin.handler", "PluginHandler");
    m.from_import("vexa_core.plugin.plugin", "Plugin");
    m.from_import("vexa_core.plugin.registry", "ServiceRegistry");
    m.from_import("vexa_core.services.config", "ConfigService");

    m.set("T", typevar("T", plugin_handler));

    m.cls("HandlerNotFoundError")
        .base(PyExc_RuntimeError)
        .doc("Raised when a requested plugin handler is not found.")
        .build();

    const Ann optional_handler_type = ann::Optional(ann::Type(PluginHandler));
    const Ann optional_params = ann::Optional(ann::Dict(ann::str, ann::Any));
    const std::vector<Param> construction = {
        kwarg("handlers", ann::Optional(ann::List(PluginHandler)), py::none()),
        kwarg("env_file", ann::Optional(ann::str), py::none()),
        kwarg("global_services", ann::List(ann::Any), py::tuple()),
        kwarg("key_instance", ann::Optional(ann::str), py::none()),
    };
    auto with_first = [&](const char* first) {
        std::vector<Param> params{arg(first)};
        params.insert(params.end(), construction.begin(), construction.end());
        return params;
    };

    m.cls("PluginManager")
        .doc(manager_doc)
        .class_attribute("_instance", py::none())
        .class_attribute("_multi_instance", py::dict())
        .class_attribute("_lock", m.object().attr("Lock")())
        .class_attribute("_initialized", py::bool_(false))
        .class_attribute("_multi_initialized", py::dict())
        .staticmethod("__new__", with_first("cls"), Ann::forward("PluginManager"), body(manager_new), new_doc)
        .method("__init__", with_first("self"), ann::None, body(manager_init), init_doc)
        .method("_load_environment", {arg("self"), arg("env_file", ann::Optional(ann::str), py::none())}, ann::None,
                body(load_environment), load_environment_doc)
        .method("_prepare_plugin_registration",
                {arg("self"), arg("plugin_class", ann::Type(Plugin)), arg("additional_params", optional_params, py::none())},
                ann::tuple, body(prepare_plugin_registration), prepare_doc)
        .method("register_plugin",
                {arg("self"), arg("plugin_class", ann::Type(Plugin)),
                 arg("custom_initializer", ann::Optional(ann::Callable(Ann::list({Plugin}), ann::None)), py::none()),
                 arg("additional_params", optional_params, py::none())},
                ann::None, body(register_plugin), register_doc)
        .method("aregister_plugin",
                {arg("self"), arg("plugin_class", ann::Type(Plugin)),
                 arg("custom_initializer", ann::Optional(ann::Callable(Ann::list({Plugin}), ann::Any)), py::none()),
                 arg("additional_params", optional_params, py::none())},
                ann::None, body(aregister_plugin), aregister_doc)
        .method("get_plugin", {arg("self"), arg("name", ann::str)}, ann::Optional(Plugin), body(get_plugin), get_plugin_doc)
        .method("get_plugins",
                {arg("self"), arg("handler_type", optional_handler_type, py::none()),
                 arg("plugin_names", ann::Optional(ann::List(ann::str)), py::none())},
                ann::List(Plugin), body(get_plugins), get_plugins_doc)
        .method("get_handlers", {arg("self"), arg("handler_type", optional_handler_type, py::none())},
                ann::List(PluginHandler), body(get_handlers), get_handlers_doc)
        .method("get_handler", {arg("self"), arg("handler_type", ann::Type(T))}, T, body(get_handler), get_handler_doc)
        .build();
}

}  // namespace vexa_core::plugin::manager
