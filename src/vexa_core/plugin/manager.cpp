// vexa_core.plugin.manager: wires a host's handlers and plugins together.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/coroutine.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/plugin/registry.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

namespace vexa_core::plugin::manager {

using namespace binding;

namespace {

const Ann PluginHandler = Ann::object("vexa_core.plugin.handler", "PluginHandler");
const Ann Plugin = Ann::object("vexa_core.plugin.plugin", "Plugin");
const Ann ServiceRegistry = Ann::object("vexa_core.plugin.registry", "ServiceRegistry");
// Names the module's own T global, which exec sets before the class that uses it in get_handler's
// annotations is built.
const Ann T = Ann::object("vexa_core.plugin.manager", "T");

// ---------------------------------------------------------------- the class lock

// The class locks that this thread holds while it creates or sets up a manager,
// innermost last: one strong reference each, taken once the lock is acquired and
// given back just before it is released. Each thread reads and writes only its
// own list, with the GIL held; an entry keeps its lock alive, so an address in the
// list never names another object.
thread_local std::vector<PyObject*> held_locks;

// Compares addresses only; the list is short, since it grows by one entry per nested manager
// creation or set-up on this thread.
bool holds(py::handle lock) { return std::find(held_locks.begin(), held_locks.end(), lock.ptr()) != held_locks.end(); }

// `with owner._lock:` for the creation and set-up steps. A thread that asks again
// for a lock it holds here (a handler's `create_injections` constructing a
// manager) goes on where the lock lets it in again (an `RLock`, as `with` goes on)
// and gets a RuntimeError where it would wait for itself forever.
class ClassLock {
public:
    // lock_ is declared before guard_, so it is set first and enterable can check it. The entry is
    // pushed only after guard_ exists, so a RuntimeError from enterable leaves held_locks
    // unchanged.
    explicit ClassLock(py::handle owner) : lock_(owner.attr("_lock")), guard_(enterable(lock_)) {
        held_locks.push_back(lock_.ptr());
        Py_INCREF(lock_.ptr());
    }
    ~ClassLock() {
        // Searching from the back removes the innermost entry for this lock.
        // std::next(held).base() turns the reverse iterator into a forward iterator on that same
        // element. The destructor body runs before guard_ is destroyed, so the entry and its
        // reference go before the lock is released.
        auto held = std::find(held_locks.rbegin(), held_locks.rend(), lock_.ptr());
        held_locks.erase(std::next(held).base());
        Py_DECREF(lock_.ptr());
    }
    // A copy would remove a second held_locks entry and drop a second reference on destruction, so
    // copying is disabled.
    ClassLock(const ClassLock&) = delete;
    ClassLock& operator=(const ClassLock&) = delete;

private:
    // The lock, once it is known that taking it cannot wait on this thread: one it
    // holds is asked whether it lets the thread in again (`acquire(False)`, given
    // straight back).
    static py::handle enterable(py::handle lock) {
        // With the threading.Lock that exec installs, acquire(False) on a lock this thread already
        // holds returns False, so a nested construction gets the RuntimeError instead of a
        // deadlock. A lock that admits re-entry returns True, and the release below gives back
        // that extra hold.
        if (holds(lock)) {
            if (!truthy(call_method(lock, "acquire"_id, py::bool_(false))))
                raise(PyExc_RuntimeError,
                      "PluginManager cannot be constructed while this thread is creating or setting up a plugin "
                      "manager (for example from a handler's create_injections): the manager lock is not re-entrant");
            call_method(lock, "release"_id);
        }
        return lock;
    }

    py::object lock_;
    LockGuard guard_;
};

// ---------------------------------------------------------------- creation and set-up

py::object bare_manager(py::handle cls, py::handle key_instance) {
    // object.__new__ is called directly because cls.__new__ is manager_new, which would take the
    // lock again. The instance gets _initialized False, so the singleton's __init__ runs its
    // set-up once.
    py::object manager = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr("__new__")(cls);
    manager.attr("_key_instance") = key_instance;
    manager.attr("_initialized") = false;
    return manager;
}

// __new__ receives the same keywords as __init__; only handlers and key_instance are read here.
py::object manager_new(py::handle cls, py::handle handlers, py::handle, py::handle, py::handle key_instance) {
    // _lock is read from cls, so every class that does not define its own _lock shares the one
    // lock made in exec.
    ClassLock lock(cls);
    if (!key_instance.is_none()) {
        py::object instances = cls.attr("_multi_instance");
        // A keyed manager is created only on first use of its key. Any later call with that key
        // returns the stored manager, whatever handlers it passes.
        if (!contains(instances, key_instance)) {
            if (handlers.is_none())
                raise(PyExc_ValueError, try_fstring({"handlers must be provided when creating instance '",
                                                     key_instance, "' for the first time"}));
            instances[key_instance] = bare_manager(cls, key_instance);
            // The key's set-up flag lives in the class-level _multi_initialized dict, not on the
            // instance; manager_init reads it from there.
            cls.attr("_multi_initialized")[key_instance] = false;
        }
        return instances[key_instance];
    }
    // The class lock is held: the singleton needs no lock of its own.
    return singleton(cls, [&] {
        // Raised only when the singleton has to be made; a later PluginManager() with no handlers
        // gets the existing singleton.
        if (handlers.is_none()) raise(PyExc_ValueError, "handlers must be provided when creating the first instance");
        return bare_manager(cls, py::none());
    });
}

void manager_init(Scope scope, py::handle self, py::handle handlers, py::handle env_file, py::handle global_services,
                  py::handle key_instance) {
    // __init__ runs after every __new__, including those that return an existing manager. The flag
    // test under the lock makes only the first call do the set-up.
    ClassLock lock(self);
    bool keyed = !key_instance.is_none();
    // For a key, .get returns None when the key is absent, which counts as not set up. The
    // singleton reads the instance flag that bare_manager set.
    if (keyed ? truthy(self.attr("_multi_initialized").attr("get")(key_instance)) : truthy(self.attr("_initialized")))
        return;
    // None and an empty list both fail. This check comes after the early return, so later
    // constructions need no handlers.
    if (!truthy(handlers)) raise(PyExc_ValueError, "At least one plugin handler must be provided");
    // The flag is set before any step that can fail, so a failed set-up is not retried. Later
    // constructions return early and find the partial tables.
    if (keyed)
        self.attr("_multi_initialized")[key_instance] = true;
    else
        self.attr("_initialized") = true;
    // The tables exist before anything can fail, so a manager whose set-up failed
    // half-way answers lookups and registrations instead of lacking its attributes.
    py::dict registries, handler_objects;
    // The dicts are attached empty and filled through the same objects in the loop, so each
    // handler's entries appear on self as soon as they are added.
    self.attr("_handler_registries") = registries;
    self.attr("_plugins") = py::dict();
    self.attr("_handlers") = handler_objects;

    // Called through the instance, so a subclass's _load_environment override is the one used.
    self.attr("_load_environment")(env_file);

    py::object service_registry = scope.global("ServiceRegistry");
    py::object config_service = scope.global("ConfigService");
    for (py::handle handler : handlers) {
        py::handle handler_type = type_of(handler);
        // Each handler gets a fresh registry. Into it go a new ConfigService instance, then each
        // global service under its own class, then the handler's injections, registered in that
        // order.
        py::object registry = service_registry();
        registry.attr("register")(config_service, config_service());
        for (py::handle service : global_services)
            registry.attr("register")(type_of(service), service);
        // create_injections is a class method taking the handler as `instance`, so it is looked up
        // on the handler's class and given the handler.
        py::object injections = handler_type.attr("create_injections")(handler);
        for (py::handle pair : injections.attr("items")()) {
            // Each item that items() yields must unpack into exactly two values, the service type
            // and the service.
            auto [service_type, service] = unpack_pair(pair);
            registry.attr("register")(service_type, service);
        }
        // Keyed by class: with handlers [A(), A()], the second A object replaces the first in both
        // tables, so only one A handler remains.
        registries[handler_type] = registry;
        handler_objects[handler_type] = handler;
    }
}

void load_environment(Scope scope, py::handle, py::handle env_file) {
    py::object load_dotenv = scope.global("load_dotenv");
    // An empty string counts as not given, so the search below runs instead.
    if (truthy(env_file)) {
        load_dotenv(env_file);
        return;
    }
    py::object current_dir = scope.global("Path").attr("cwd")();
    // Four levels, the working directory and three parents. From /a/b/c/d it checks d, c, b and a
    // in turn. At the filesystem root, Path.parent is the root again, so the root may be checked
    // more than once. Nothing is loaded, and no error is raised, when no .env is found.
    for (int level = 0; level < 4; ++level) {
        // The `current_dir / ".env"` of pathlib, via the number protocol.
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
    // A missing __origin__ leaves origin null without an error; only other lookup failures raise.
    if (PyObject_GetOptionalAttrString(service.ptr(), "__origin__", &origin) < 0) throw py::error_already_set();
    if (origin) {
        bool union_origin = py::handle(origin).is(py::module_::import("typing").attr("Union"));
        Py_DECREF(origin);
        if (union_origin) return true;
    }
    // Classes are excluded because they also have __or__. What remains, such as an `int | None`
    // annotation, is a union only if NoneType is among its __args__: `int | None` gives true, `int
    // | str` gives false.
    if (!has_attribute(service, "__or__"_id) || checked(try_is_instance(service.ptr(), &PyType_Type))) return false;
    bool has_none = false;
    for_each(service.attr("__args__"), [&](py::object argument) {
        has_none = argument.is(type_of(Py_None));
        // Returning false stops the walk at the first NoneType found.
        return !has_none;
    });
    return has_none;
}

// `x.__name__`
py::object name_of(py::handle x) { return checked(try_attribute(x, "__name__"_id)); }

// `", ".join(items)`: a TypeError for an item that is no text, as Python's.
py::object joined(py::handle items) { return checked(steal(PyUnicode_Join(py::str(", ").ptr(), items.ptr()))); }

// `logging.warning(f"Plugin {class_name} using handler {handler_name} {what}{', '.join(items)}")`
void warn(py::handle logging, py::handle plugin_class, py::handle handler_type, const char* what, py::handle items) {
    // For example "Plugin Foo using handler Bar could not inject the following services: Db,
    // Cache".
    call_method(logging, "warning"_id, checked(try_fstring({"Plugin ", name_of(plugin_class), " using handler ",
                                                            name_of(handler_type), what, joined(items)})));
}

// Logs which annotated attributes of the plugin class the registry cannot serve.
void report_dependencies(py::handle plugin_class, py::handle registry, py::handle handler_type) {
    // A plugin class without __annotations__ is checked against an empty dict, so nothing is
    // reported for it.
    py::object hints = attribute_or(plugin_class, "__annotations__"_id, py::dict());
    py::object services = registry.attr("_services");
    py::list unsupported_unions, missing_services;
    for_each_item(hints, [&](py::object field_name, py::object service) {
        // Annotations that registry::is_builtin_class accepts are never reported, whether or not
        // the registry has them.
        if (checked(registry::is_builtin_class(service.ptr()))) return;
        if (is_union(service)) {
            unsupported_unions.append(field_name);
            return;
        }
        py::object found;
        // Only a report: nothing is injected here, and a missing service does not stop the
        // registration.
        if (checked(registry::find_by_class(services.ptr(), service.ptr(), found))) return;
        // `getattr(service, "__name__", str(service))`: the text form is made first.
        py::object service_text = checked(steal(PyObject_Str(service.ptr())));
        // str(service) is computed even when __name__ exists, as getattr evaluates its default
        // first, so an error from str() surfaces either way.
        missing_services.append(attribute_or(service, "__name__"_id, service_text));
    });
    py::module_ logging = py::module_::import("logging");
    // Union fields are warned about before missing services, and each warning appears only when
    // its list is non-empty.
    if (!unsupported_unions.empty())
        warn(logging, plugin_class, handler_type, " has Union types which are not supported for injection: ",
             unsupported_unions);
    if (!missing_services.empty())
        warn(logging, plugin_class, handler_type, " could not inject the following services: ", missing_services);
}

// `plugin_class(**additional_params)`: the keywords read as Python's `**` reads
// them (a dict's own entries, unless its class iterates otherwise; another
// mapping's `keys()` and items).
py::object create_with(py::handle plugin_class, py::handle additional_params) {
    if (!PyDict_Check(additional_params.ptr())) {
        PyObject* keys = nullptr;
        // Only the presence of keys is checked here, as the interpreter does before `**`; the
        // merge below calls it.
        if (PyObject_GetOptionalAttr(additional_params.ptr(), "keys"_id.ptr(), &keys) < 0) throw py::error_already_set();
        if (!keys) {
            // The interpreter's words: the callable as `module.qualname()`, made with `str()`.
            py::object qualname = plugin_class.attr("__qualname__");
            py::object module = attribute_or(plugin_class, "__module__"_id, py::none());
            // A callable from builtins is named without its module: "Foo()" rather than
            // "builtins.Foo()". For a class Foo in module m called with a list, the message reads
            // "m.Foo() argument after ** must be a mapping, not list".
            bool qualified = !module.is_none() &&
                             checked(PyObject_RichCompareBool(module.ptr(), "builtins"_id.ptr(), Py_NE));
            py::object callable = steal(qualified ? PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr())
                                                  : PyUnicode_FromFormat("%S()", qualname.ptr()));
            // If the name cannot be formatted, the error from that step is the one raised.
            if (callable)
                PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", callable.ptr(),
                             Py_TYPE(additional_params.ptr())->tp_name);
            throw py::error_already_set();
        }
        Py_DECREF(keys);
    }
    py::object keywords = steal(PyDict_New());
    // With override set, a later duplicate key wins. A dict is copied by its entries; another
    // mapping is read through keys() and item lookup.
    if (!keywords || PyDict_Merge(keywords.ptr(), additional_params.ptr(), 1) < 0) throw py::error_already_set();
    return checked(steal(PyObject_Call(plugin_class.ptr(), py::tuple().ptr(), keywords.ptr())));
}

py::object prepare_plugin_registration(py::handle self, py::handle plugin_class, py::handle additional_params) {
    // get_handler_type is called twice, once for this test and once for the value. A falsy result,
    // such as None, means no handler type was declared.
    if (!truthy(plugin_class.attr("get_handler_type")()))
        raise(PyExc_ValueError, try_fstring({"Plugin ", name_of(plugin_class),
                                             " must specify a handler type using @Plugin.for_handler decorator"}));
    py::object handler_type = plugin_class.attr("get_handler_type")();

    py::object compatible_handler, compatible_registry;
    py::object handlers = self.attr("_handlers");
    // Handlers are tried in the order they were given; returning 0 stops at the first whose class
    // derives from the declared type. With handlers [A(), B()] where both derive from it, A's
    // handler and registry are used.
    checked(try_for_each_item(handlers.ptr(), [&](PyObject* handler_class, PyObject* handler) -> int {
        int derives = PyObject_IsSubclass(type_of(handler).ptr(), handler_type.ptr());
        if (derives <= 0) return derives < 0 ? -1 : 1;
        compatible_handler = hold(handler);
        Ref registries = try_attribute(self, "_handler_registries"_id);
        // The registry is found by the same class key as the handler, so the pair always comes
        // from one iteration.
        compatible_registry = registries ? steal(PyObject_GetItem(registries.ptr(), handler_class)) : Ref();
        return compatible_registry ? 0 : -1;
    }));
    if (!compatible_handler)
        raise(PyExc_RuntimeError, try_fstring({"Plugin ", name_of(plugin_class), " requires handler ",
                                               name_of(handler_type), " or a subclass, but none was provided"}));

    call_method(py::module_::import("logging"), "info"_id,
                checked(try_fstring({"Initializing plugin ", name_of(plugin_class)})));
    report_dependencies(plugin_class, compatible_registry, handler_type);

    // The registry is attached to the plugin class before the plugin is constructed.
    plugin_class.attr("set_registry")(compatible_registry);
    // None and an empty dict both lead to a call with no keywords.
    py::object plugin = truthy(additional_params) ? create_with(plugin_class, additional_params) : plugin_class();
    // Stored by the plugin's name before its handler initializes it; a second plugin with the same
    // name replaces the first.
    self.attr("_plugins")[plugin.attr("name")] = plugin;
    return py::make_tuple(compatible_handler, compatible_registry, handler_type, plugin);
}

// `compatible_handler, _, _, plugin = self._prepare_plugin_registration(...)`
std::pair<py::object, py::object> prepare(py::handle self, py::handle plugin_class, py::handle additional_params) {
    // Called through the instance, so a subclass's override is used; its result must unpack into
    // exactly four items.
    py::object prepared = call_method(self, "_prepare_plugin_registration"_id, plugin_class, additional_params);
    Ref items[4];
    checked(try_unpack(prepared.ptr(), items, 4));
    return {std::move(items[0]), std::move(items[3])};
}

void register_plugin(py::handle self, py::handle plugin_class, py::handle custom_initializer,
                     py::handle additional_params) {
    auto [handler, plugin] = prepare(self, plugin_class, additional_params);
    // The plugin is already stored when this runs, so a failure in initialize_plugin leaves it
    // registered but uninitialized. custom_initializer runs only after the handler's step
    // succeeds.
    type_of(handler).attr("initialize_plugin")(handler, plugin);
    if (!custom_initializer.is_none()) custom_initializer(plugin);
}

Task aregister_plugin(py::object self, py::object plugin_class, py::object custom_initializer,
                      py::object additional_params) {
    auto [handler, plugin] = prepare(self, plugin_class, additional_params);
    py::handle handler_class = type_of(handler);
    py::object iscoroutinefunction = py::module_::import("asyncio").attr("iscoroutinefunction");
    py::object ainitialize_plugin = handler_class.attr("ainitialize_plugin");
    // When the handler's ainitialize_plugin is not recognized as a coroutine function, the
    // synchronous initialize_plugin is called instead, never ainitialize_plugin itself. An
    // override written with `async def` is awaited.
    if (truthy(iscoroutinefunction(ainitialize_plugin)))
        co_await ainitialize_plugin(handler, plugin);
    else
        handler_class.attr("initialize_plugin")(handler, plugin);
    if (!custom_initializer.is_none()) {
        // A custom initializer is awaited only when it is itself a coroutine function; a plain
        // callable that returns an awaitable has its result dropped unawaited.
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
    py::object plugins = try_attribute(self, "_plugins"_id);
    if (!plugins) return {};
    // A mapping that is not exactly a dict is asked through its own get method.
    if (!PyDict_CheckExact(plugins.ptr())) return try_call_method(plugins, "get"_id, name);
    PyObject* plugin = nullptr;
    // PyDict_GetItemRef gives a new reference, or leaves plugin null when the name is absent,
    // which becomes None. An unhashable name fails with TypeError.
    if (PyDict_GetItemRef(plugins.ptr(), name.ptr(), &plugin) < 0) return {};
    return plugin ? steal(plugin) : py::none();
}

// `[item for item in items if keep(item)]`
template <class Keep>
py::list kept(py::handle items, Keep&& keep) {
    py::list out;
    for_each(items, [&](py::object item) {
        if (keep(item)) out.append(item);
    });
    return out;
}

py::object get_plugins(py::handle self, py::handle handler_type, py::handle plugin_names) {
    // A new list in insertion order, so the filters below never change _plugins.
    py::list plugins = dict_values(self.attr("_plugins"_id));
    if (!handler_type.is_none())
        plugins = kept(plugins, [&](py::handle plugin) {
            py::object declared = plugin.attr("handler_type"_id);
            // A plugin whose handler_type is falsy is dropped whenever a type filter is given.
            // issubclass raises if the declared value is not a class.
            return truthy(declared) && is_subclass(declared, handler_type);
        });
    if (!plugin_names.is_none())
        plugins = kept(plugins, [&](py::handle plugin) { return contains(plugin_names, plugin.attr("name"_id)); });
    return plugins;
}

// `for handler in self._handlers.values()`, up to the first `visit` that returns
// false: a plain dict walked as its own iterator walks it (a change while it is
// walked raises RuntimeError), another mapping through its `values()`.
template <class Visit>
void for_each_handler(py::handle self, Visit&& visit) {
    py::object handlers = self.attr("_handlers"_id);
    // Another mapping is walked through values(); there, as in the dict walk, a visit that returns
    // false stops it.
    if (!PyDict_CheckExact(handlers.ptr())) return for_each(call_method(handlers, "values"_id), visit);
    checked(try_for_each_item(handlers.ptr(), [&](PyObject*, PyObject* handler) -> int {
        // Returning 0 stops the dict walk; 1 goes on.
        return visit(hold(handler)) ? 1 : 0;
    }));
}

py::object get_handlers(py::handle self, py::handle handler_type) {
    // Without a type, every handler is returned, in the order they were set up.
    if (handler_type.is_none()) return dict_values(self.attr("_handlers"_id));
    py::list found;
    for_each_handler(self, [&](py::object handler) {
        if (is_instance(handler, handler_type)) found.append(handler);
        return true;
    });
    return found;
}

py::object get_handler(Scope scope, py::handle self, py::handle handler_type) {
    py::object found;
    for_each_handler(self, [&](py::object handler) {
        if (is_instance(handler, handler_type)) found = handler;
        // The walk ends at the first match, so with two matching handlers the earlier one is
        // returned.
        return !found;
    });
    if (found) return found;
    // HandlerNotFoundError derives from RuntimeError, so `except RuntimeError` also catches it.
    raise(scope.global("HandlerNotFoundError"),
          try_fstring({"No handler of type ", name_of(handler_type), " found"}));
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

// The RuntimeError documented here comes from ClassLock: with the plain Lock set in exec, any
// construction started from inside another's set-up on the same thread raises it.
constexpr const char* init_doc = R"(Set the manager up once: load the environment file and build one service registry per handler.

Args:
    handlers: The handler objects; required, and non-empty, for the first construction.
    env_file: An environment file to load; by default the first ``.env`` found in the
        working directory or up to three parent directories.
    global_services: Services registered in every handler's registry under their own class.
    key_instance: The key of a keyed manager; None selects the singleton.

Raises:
    ValueError: If the manager is not set up yet and no handlers are given.
    RuntimeError: If this thread is already creating or setting up a manager under
        the same lock, and that lock does not let it in again.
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
    // A plain Lock does not admit re-entry, which makes ClassLock raise RuntimeError for nested
    // constructions on one thread.
    m.from_import("threading", "Lock");
    m.from_import("typing", {"Any", "Callable", "Dict", "List", "Optional", "Type", "TypeVar", "Union", "get_origin"});
    // These imports become module globals; manager_init, load_environment and get_handler read
    // them through scope.global when they run.
    m.from_import("dotenv", "load_dotenv");
    py::object plugin_handler = m.from_import("vexa_core.plugin.handler", "PluginHandler");
    m.from_import("vexa_core.plugin.plugin", "Plugin");
    m.from_import("vexa_core.plugin.registry", "ServiceRegistry");
    m.from_import("vexa_core.services.config", "ConfigService");

    // T is made from PluginHandler and stored under the name that the T annotation refers to.
    m.set("T", typevar("T", plugin_handler));

    m.cls("HandlerNotFoundError")
        .base(PyExc_RuntimeError)
        .doc("Raised when a requested plugin handler is not found.")
        .build();

    const Ann optional_handler_type = ann::Optional(ann::Type(PluginHandler));
    const Ann optional_params = ann::Optional(ann::Dict(ann::str, ann::Any));
    // The parameters are keywords shared by __new__ and __init__. global_services defaults to an
    // empty tuple, which the set-up loop iterates as no services.
    const std::vector<Param> construction = {
        kwarg("handlers", ann::Optional(ann::List(PluginHandler)), py::none()),
        kwarg("env_file", ann::Optional(ann::str), py::none()),
        kwarg("global_services", ann::List(ann::Any), py::tuple()),
        kwarg("key_instance", ann::Optional(ann::str), py::none()),
    };
    // The first positional parameter is put in front, so __new__ and __init__ accept the same
    // keywords.
    auto with_first = [&](const char* first) {
        std::vector<Param> params{arg(first)};
        params.insert(params.end(), construction.begin(), construction.end());
        return params;
    };

    // The class attributes are made once in exec. The lock and both dicts are single objects
    // shared by every call and by subclasses that do not define their own.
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
