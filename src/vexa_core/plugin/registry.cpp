// vexa_core.plugin.registry: services by type, injected into the typed attributes of plugins.
#include "vexa_core/plugin/registry.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::plugin::registry {

using namespace binding;

namespace {

bool is_builtin_class(py::handle object) {
    return PyType_Check(object.ptr()) && text(object.attr("__module__")) == "builtins";
}

// `getattr(object, "__name__", str(object))`
std::string name_of(py::handle object) {
    PyObject* name = nullptr;
    if (PyObject_GetOptionalAttrString(object.ptr(), "__name__", &name) < 0) throw py::error_already_set();
    return name ? text(py::reinterpret_steal<py::object>(name)) : text(object);
}

// `typing.get_origin(annotation) or annotation`
py::object origin_or_self(py::handle get_origin, py::handle annotation) {
    py::object origin = get_origin(annotation);
    return truthy(origin) ? origin : py::reinterpret_borrow<py::object>(annotation);
}

void init(py::handle self) { self.attr("_services") = py::dict(); }

void register_service(py::handle self, py::handle service_type, py::handle instance) {
    self.attr("_services")[service_type] = instance;
}

py::object get(py::handle self, py::handle service_type) {
    if (is_builtin_class(service_type))
        raise(PyExc_TypeError,
              "Built-in type " + text(service_type.attr("__name__")) + " cannot be injected. Pass this value directly instead.");
    py::object services = self.attr("_services");
    if (!contains(services, service_type)) raise(PyExc_KeyError, "Service " + name_of(service_type) + " not registered");
    return services[service_type];
}

void inject_services(py::handle self, py::handle target) {
    py::object hints = py::module_::import("typing").attr("get_type_hints")(target.attr("__class__"));
    py::object services = self.attr("_services");
    for (py::handle item : hints.attr("items")()) {
        py::handle attr_name = item[py::int_(0)], attr_type = item[py::int_(1)];
        py::object service = services.attr("get")(attr_type);
        if (service.is_none()) service = find_by_class(services, attr_type).value_or(py::none());
        if (service.is_none()) continue;
        if (PyCallable_Check(service.ptr()) && !PyType_Check(service.ptr())) service = service();
        py::setattr(target, attr_name, service);
    }
}

constexpr const char* register_doc = R"(Register a service under a type.

Args:
    service_type: The type the service is injected for.
    instance: The service: an object, a class, or a factory called at each injection.
)";

constexpr const char* get_doc = R"(Get the service registered under exactly this type.

Args:
    service_type: The type the service was registered under.

Returns:
    The registered value, a factory uncalled.

Raises:
    TypeError: If the type is a built-in type.
    KeyError: If nothing is registered under the type.
)";

constexpr const char* inject_doc = R"(Inject registered services into the typed attributes of an object.

Every type hint of the object's class (its bases included) receives the service
registered under exactly that type, else the first registered service whose type
derives from it; factories are called, and hints without a service are left alone.

Args:
    target: The object to inject into.
)";

}  // namespace

std::optional<py::object> find_by_class(py::handle services, py::handle wanted) {
    py::object get_origin = py::module_::import("typing").attr("get_origin");
    py::object target = origin_or_self(get_origin, wanted);
    for (py::handle item : services.attr("items")()) {
        auto [registered_type, registered_service] = unpack_pair(item);
        py::object base = origin_or_self(get_origin, registered_type);
        if (!PyType_Check(base.ptr())) continue;
        int derives = PyObject_IsSubclass(base.ptr(), target.ptr());
        if (derives < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();
            continue;
        }
        if (derives) return registered_service;
    }
    return std::nullopt;
}

void exec(Module& m) {
    m.doc("Service registry for dependency injection into plugins.");
    m.from_import("typing", {"Any", "Dict", "Type", "TypeVar", "get_type_hints", "get_origin"});
    m.set("T", typevar("T"));
    const Ann T = Ann::object("vexa_core.plugin.registry", "T");

    m.cls("ServiceRegistry")
        .doc("Registry for core services that can be injected into plugins.")
        .method("__init__", {arg("self")}, ann::None, body(init), "Create an empty registry.")
        .method("register", {arg("self"), arg("service_type", ann::Type(T)), arg("instance", T)}, ann::None,
                body(register_service), register_doc)
        .method("get", {arg("self"), arg("service_type", ann::Type(T))}, T, body(get), get_doc)
        .method("inject_services", {arg("self"), arg("target", ann::Any)}, ann::None, body(inject_services), inject_doc)
        .build();
}

}  // namespace vexa_core::plugin::registry
