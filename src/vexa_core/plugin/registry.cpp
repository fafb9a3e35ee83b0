// vexa_core.plugin.registry: services by type, injected into the typed attributes of plugins.
//
// `_services` is a plain dict that hosts may read and change; its keys are types
// or any other hashable value, so every lookup in it can run Python code (a
// key's `__eq__`). Everything read from it is held by a strong reference across
// such calls. Expected failures (a built-in type, a missing service) are set as
// Python errors and returned as a null result.
#include "vexa_core/plugin/registry.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

namespace vexa_core::plugin::registry {

using namespace binding;

namespace {

// typing.get_origin and the classes for which it may answer something but None.
struct Typing {
    py::object get_origin;
    py::object generic;
    py::object abc_meta;
};

const Typing& typing() {
    return resolve_once<Typing>([] {
        py::module_ typing = py::module_::import("typing");
        return Typing{typing.attr("get_origin"), typing.attr("Generic"), py::module_::import("abc").attr("ABCMeta")};
    });
}

// `typing.get_origin(annotation) or annotation`. A class whose metaclass is
// `type` or `ABCMeta` is no alias or union, so its origin is None (`Generic`
// itself excepted): it answers for itself without a call into `typing`.
Ref origin_or_self(py::handle annotation) {
    const Typing& t = typing();
    PyTypeObject* meta = Py_TYPE(annotation.ptr());
    if ((meta == &PyType_Type || meta == reinterpret_cast<PyTypeObject*>(t.abc_meta.ptr())) && !annotation.is(t.generic))
        return hold(annotation);
    Ref origin = try_call(t.get_origin, annotation);
    if (!origin) return {};
    int truth = PyObject_IsTrue(origin.ptr());
    if (truth < 0) return {};
    return truth ? origin : hold(annotation);
}

Ref services_of(py::handle self) { return try_attribute(self, "_services"_id); }

py::object init(py::handle self) {
    Ref services = steal(PyDict_New());
    if (!services || !set_attributes(self, {{"_services"_id, services}})) return {};
    return py::none();
}

py::object register_service(py::handle self, py::handle service_type, py::handle instance) {
    Ref services = services_of(self);
    if (!services || PyObject_SetItem(services.ptr(), service_type.ptr(), instance.ptr()) < 0) return {};
    return py::none();
}

py::object get(py::handle self, py::handle service_type) {
    int builtin = is_builtin_class(service_type.ptr());
    if (builtin < 0) return {};
    if (builtin) {
        Ref name = try_attribute(service_type, "__name__"_id);
        Ref message = name ? try_fstring({"Built-in type ", name, " cannot be injected. Pass this value directly instead."})
                           : Ref();
        return message ? try_raise(PyExc_TypeError, message) : Ref();
    }
    Ref held = services_of(self);
    if (!held) return {};
    PyObject* services = held.ptr();
    PyObject* value = nullptr;
    int found = PyDict_CheckExact(services) ? PyDict_GetItemRef(services, service_type.ptr(), &value)
                                            : PySequence_Contains(services, service_type.ptr());
    if (found > 0 && !value) value = PyObject_GetItem(services, service_type.ptr());
    if (found < 0 || value) return steal(value);
    // `getattr(service_type, "__name__", str(service_type))`, the fallback made first as Python makes it.
    py::object text = steal(PyObject_Str(service_type.ptr()));
    if (!text) return {};
    PyObject* found_name = nullptr;
    if (PyObject_GetOptionalAttr(service_type.ptr(), "__name__"_id.ptr(), &found_name) < 0) return {};
    py::object name = steal(found_name);
    Ref message = try_fstring({"Service ", name ? name : text, " not registered"});
    return message ? try_raise(PyExc_KeyError, message) : Ref();
}

py::object inject_services(Scope scope, py::handle self, py::handle target) {
    Ref cls = try_attribute(target, "__class__"_id);
    if (!cls) return {};
    // Read at call time: a host may replace the module's `get_type_hints`.
    Ref get_type_hints = scope.try_global("get_type_hints"_id);
    if (!get_type_hints) return {};
    Ref hints = try_call(get_type_hints, cls);
    if (!hints) return {};
    Ref services = services_of(self);
    if (!services) return {};
    int done = try_for_each_item(hints.ptr(), [&](PyObject* attr_name, PyObject* attr_type) -> int {
        Ref service = try_dict_get(services, attr_type);
        if (!service) return -1;
        if (service.is_none() && find_by_class(services.ptr(), attr_type, service) < 0) return -1;
        if (!service || service.is_none()) return 1;
        int is_class = PyCallable_Check(service.ptr()) ? try_is_instance(service.ptr(), &PyType_Type) : 1;
        if (is_class < 0) return -1;
        if (!is_class) {
            service = try_call(service);
            if (!service) return -1;
        }
        return PyObject_SetAttr(target.ptr(), attr_name, service.ptr()) < 0 ? -1 : 1;
    });
    return done < 0 ? py::object() : py::none();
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

int find_by_class(PyObject* services, PyObject* wanted, py::object& found) {
    found = {};
    Ref target = origin_or_self(wanted);
    if (!target) return -1;
    // `for ... in services.items()` up to the first match, which ends the loop.
    int done = try_for_each_item(services, [&](PyObject* registered_type, PyObject* registered_service) -> int {
        Ref base = origin_or_self(registered_type);
        if (!base) return -1;
        // `isinstance(base, type) and issubclass(base, target)`, under one `except TypeError`.
        int derives = try_is_instance(base.ptr(), &PyType_Type);
        if (derives > 0) derives = PyObject_IsSubclass(base.ptr(), target.ptr());
        if (derives < 0) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return -1;
            PyErr_Clear();
            return 1;
        }
        if (!derives) return 1;
        found = hold(registered_service);
        return 0;
    });
    if (done < 0) {
        found = {};
        return -1;
    }
    return found ? 1 : 0;
}

int is_builtin_class(PyObject* object) {
    int is_class = try_is_instance(object, &PyType_Type);
    if (is_class <= 0) return is_class;
    Ref module = try_attribute(object, "__module__"_id);
    if (!module) return -1;
    return PyUnicode_CheckExact(module.ptr()) ? PyUnicode_CompareWithASCIIString(module.ptr(), "builtins") == 0
                                              : PyObject_RichCompareBool(module.ptr(), "builtins"_id.ptr(), Py_EQ);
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
