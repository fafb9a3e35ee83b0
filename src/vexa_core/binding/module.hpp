// Declaring modules and classes.
//
// Every module of the library is a C++ function `exec(Module&)` that fills a plain
// Python module the way its Python source would: docstring, imports, functions,
// classes. Classes are real Python classes, made by their metaclass from a
// namespace as a `class` statement makes them (`types.prepare_class`, then the
// metaclass), with `_function` methods.
#pragma once

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/coroutine.hpp"  // not used here: including module.hpp alone gives `Task` (tests/test_toolkit.py)
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/lock.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vexa_core::binding {

class Module;

// Decorators of a member, written as the `@` lines above a `def`: the last one
// is applied first, so `{field_validator("x"), classmethod}` is
// `@field_validator("x")` over `@classmethod`.
using Decorators = std::vector<py::object>;

class Class {
public:
    Class(Module& module, const char* name);

    Class& base(py::handle base);
    Class& keyword(const char* name, py::handle value);  // class keywords, such as `metaclass`
    Class& doc(const char* text);

    // Declarations of the class body (where `.attr(name)` elsewhere reads an attribute):
    Class& class_attribute(const char* name, py::handle value);                  // name = value
    Class& class_attribute(const char* name, Ann annotation, py::handle value);  // name: annotation = value
    Class& declare(const char* name, Ann annotation);                            // name: annotation

    // `closure` is a value the body reads through its Scope.
    Class& method(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc,
                  py::handle closure = {});
    Class& abstractmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc);
    // An abstract method with no body of its own: called (through `super()`), it returns None.
    Class& abstractmethod(const char* name, std::vector<Param> params, Ann returns, const char* doc);
    Class& classmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc);
    Class& abstract_classmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc);
    Class& abstract_classmethod(const char* name, std::vector<Param> params, Ann returns, const char* doc);
    Class& staticmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc);
    // `def __init__(self, <params>)` that keeps each argument as the instance
    // attribute of its parameter's name (`self.name = name`, in order), as a
    // service's constructor keeps its collaborators.
    Class& keeping_init(std::vector<Param> params, const char* doc);
    Class& property(const char* name, Ann returns, Body getter, const char* doc);
    // A property with a setter: `setter(self, value)`.
    Class& property(const char* name, Ann returns, Body getter, Body setter, const char* doc);
    // A method under any decorators (a library's validators, computed fields,
    // `declared_attr`, `functools.cached_property`, ...), applied when the class
    // body is built, as Python applies them.
    Class& decorated(const char* name, Decorators decorators, std::vector<Param> params, Ann returns, Body body,
                     const char* doc, py::handle closure = {});

    // A class nested in this one (`Outer.Inner` as its `__qualname__`); bind it with
    // `inner(...)` once declared.
    Class cls(const char* name);
    // `class Inner: ...` inside this body: makes `nested` and binds it under its name.
    Class& inner(Class& nested);

    const char* name() const { return name_; }
    const std::string& qualname() const { return qualname_; }

    // Makes the class, binds it in the module and returns it.
    py::object build();
    // Makes the class without binding it.
    py::object make();

private:
    enum class Wrap { none, classmethod, staticmethod, property };
    Class(Module& module, const char* name, std::string qualname);
    py::object function(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc,
                        py::handle closure = {});
    Class& add(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc, Wrap wrap,
               bool abstract, py::handle closure = {});
    // An abstract member with no body of its own.
    Class& bodiless(const char* name, std::vector<Param> params, Ann returns, const char* doc, Wrap wrap);

    Module& module_;
    const char* name_;
    std::string qualname_;
    std::vector<py::object> bases_;
    py::dict keywords_;
    const char* doc_ = nullptr;
    std::vector<std::pair<const char*, Ann>> annotations_;
    std::vector<std::pair<const char*, py::object>> namespace_;
    std::vector<py::object> functions_;  // methods whose owner is this class
};

class Module {
public:
    explicit Module(py::module_ module) : module_(std::move(module)) {}

    Module& doc(const char* text);

    // `import name`: binds the top-level package, returns the named module.
    // (Here and in `from_import`, the import error of a package that one of the
    // distribution's extras installs carries a note naming that extra.)
    py::module_ import(const char* name);
    // `from module import name`: binds and returns it.
    py::object from_import(const char* module, const char* name);
    void from_import(const char* module, std::initializer_list<const char*> names);

    py::object def(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc);
    Class cls(const char* name) { return Class(*this, name); }

    // `logger = logging.getLogger(__name__)`: binds and returns the module's logger.
    py::object logger();

    void set(const char* name, py::handle value);
    void all(std::initializer_list<const char*> names);
    // A name a package publishes from one of its own modules: `from .module import name`.
    struct Published {
        const char* module;
        const char* name;
    };
    // The names a package publishes: each imported from its module in this order,
    // and `__all__` listing them in the same order. (A package that imports in
    // another order than it lists declares its imports, then `all`.)
    void publish(std::initializer_list<Published> names);

    py::module_& object() { return module_; }
    std::string name() const { return module_.attr("__name__").cast<std::string>(); }

private:
    py::module_ module_;
};

// A process-wide object: `cls._instance`, made by `make()` on first use and kept
// there. With a `lock` (a Python lock, such as the class's `threading.Lock`) the
// making is double-checked: the common path reads one attribute and takes no
// lock, and two threads never both make one. Without a lock the caller's own
// serialisation (or the GIL, when `make` runs no Python code that can switch)
// stands in for it.
template <class F>
py::object singleton(py::handle cls, F&& make, py::handle lock = {}) {
    py::object instance = try_attribute(cls, "_instance"_id);
    if (!instance) throw py::error_already_set();
    if (!instance.is_none()) return instance;
    std::optional<LockGuard> guard;
    if (lock) {
        guard.emplace(lock);
        instance = try_attribute(cls, "_instance"_id);
        if (!instance) throw py::error_already_set();
        if (!instance.is_none()) return instance;
    }
    instance = make();
    if (PyObject_SetAttr(cls.ptr(), "_instance"_id.ptr(), instance.ptr()) < 0) throw py::error_already_set();
    return instance;
}

// The allocation step of a process-wide object, in a `__new__` defined on `owner`:
// `cls._instance`, created on first use by `super().__new__(cls)` (the next
// `__new__` of the class order) with its instance attribute `flag` set to False.
py::object single_instance(py::handle owner, py::handle cls, const char* flag);

}  // namespace vexa_core::binding
