/*
 * Builds Python classes and modules from C++ declarations the way `class` and `import` statements
 * would. A `Class` collects bases, keywords, annotations, namespace entries and the functions it
 * owns. `make` then resolves the bases, prepares a namespace through `types.prepare_class`, fills
 * it, gives every owned function one shared `__class__` cell and calls the metaclass. `Module`
 * wraps a module object and binds imported names, functions, a logger and `__all__` on it. It also
 * adds a pip hint to import failures of packages an extra installs. `single_instance` allocates a
 * process-wide object through the next `__new__` of the class order.
 */
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/call.hpp"

#include <string_view>

namespace vexa_core::binding {

// ---------------------------------------------------------------- classes

Class::Class(Module& module, const char* name) : module_(module), name_(name), qualname_(name) {}

Class::Class(Module& module, const char* name, std::string qualname)
    : module_(module), name_(name), qualname_(std::move(qualname)) {}

// Inside `Outer`, `cls("Inner")` gets the qualname `Outer.Inner`; nesting again appends once more,
// giving `Outer.Inner.Deep`.
Class Class::cls(const char* name) { return Class(module_, name, qualname_ + "." + name); }

// Makes the nested class at once, so it must be fully declared before this call; it then becomes
// an ordinary namespace entry under its bare name.
Class& Class::inner(Class& nested) { return class_attribute(nested.name_, nested.make()); }

Class& Class::base(py::handle base) {
    // Kept in call order; `make` hands them to `types.resolve_bases` in that order.
    bases_.push_back(hold(base));
    return *this;
}

Class& Class::keyword(const char* name, py::handle value) {
    // A repeated keyword name replaces the earlier value, as dict assignment does.
    keywords_[name] = value;
    return *this;
}

Class& Class::doc(const char* text) {
    doc_ = text;
    return *this;
}

Class& Class::class_attribute(const char* name, py::handle value) {
    // Entries keep declaration order and duplicates; `make` writes them in order, so a later entry
    // of the same name overwrites an earlier one.
    namespace_.emplace_back(name, hold(value));
    return *this;
}

Class& Class::class_attribute(const char* name, Ann annotation, py::handle value) {
    annotations_.emplace_back(name, std::move(annotation));
    return class_attribute(name, value);
}

// Only an annotation: the name appears in `__annotations__` but gets no namespace entry.
Class& Class::declare(const char* name, Ann annotation) {
    annotations_.emplace_back(name, std::move(annotation));
    return *this;
}

Class& Class::method(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc,
                     py::handle closure) {
    return add(name, std::move(params), std::move(returns), body, doc, Wrap::none, false, closure);
}

// Marked `__isabstractmethod__` in `add`, so `abc.ABCMeta` counts it as abstract while its body
// still runs when reached through `super()`.
Class& Class::abstractmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc) {
    return add(name, std::move(params), std::move(returns), body, doc, Wrap::none, true);
}

Class& Class::abstractmethod(const char* name, std::vector<Param> params, Ann returns, const char* doc) {
    return bodiless(name, std::move(params), std::move(returns), doc, Wrap::none);
}

Class& Class::classmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc) {
    return add(name, std::move(params), std::move(returns), body, doc, Wrap::classmethod, false);
}

Class& Class::abstract_classmethod(const char* name, std::vector<Param> params, Ann returns, Body body,
                                   const char* doc) {
    return add(name, std::move(params), std::move(returns), body, doc, Wrap::classmethod, true);
}

Class& Class::abstract_classmethod(const char* name, std::vector<Param> params, Ann returns, const char* doc) {
    return bodiless(name, std::move(params), std::move(returns), doc, Wrap::classmethod);
}

Class& Class::staticmethod(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc) {
    return add(name, std::move(params), std::move(returns), body, doc, Wrap::staticmethod, false);
}

namespace {

// The body of a keeping `__init__`: its closure is the tuple of the names kept,
// one for each argument after `self`.
PyObject* keep_arguments(void*, PyObject* function, PyObject* const* args) noexcept {
    // The closure is the names tuple built in `keeping_init`, one per parameter after `self`, so
    // `names[i]` pairs with `args[i + 1]`: names `("store", "clock")` set `self.store = args[1]`
    // and `self.clock = args[2]`.
    PyObject* names = Scope(function).closure().ptr();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names); ++i)
        if (PyObject_SetAttr(args[0], PyTuple_GET_ITEM(names, i), args[i + 1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

Class& Class::keeping_init(std::vector<Param> params, const char* doc) {
    py::tuple names(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        // Each new reference goes straight into the tuple, which owns it; if interning fails, the
        // tuple is released with its unfilled slots still null.
        PyObject* name = PyUnicode_InternFromString(params[i].name);
        if (!name) throw py::error_already_set();
        PyTuple_SET_ITEM(names.ptr(), i, name);
    }
    // `self` is inserted only after the names are taken, so the names cover the kept arguments
    // alone while the signature still starts with `self`.
    params.insert(params.begin(), arg("self"));
    // `params.size()` is read after the insert, so it counts `self` too.
    Body keep{nullptr, &keep_arguments, params.size(), false};
    // The names tuple becomes the function's closure, which `keep_arguments` reads back through
    // its Scope.
    return add("__init__", std::move(params), ann::None, keep, doc, Wrap::none, false, names);
}

Class& Class::property(const char* name, Ann returns, Body getter, const char* doc) {
    return add(name, {arg("self")}, std::move(returns), getter, doc, Wrap::property, false);
}

Class& Class::property(const char* name, Ann returns, Body getter, Body setter, const char* doc) {
    // The setter is built first because it copies `returns` for its `value` parameter, and the
    // getter's line then moves from `returns`. Both go through `function`, so both get the class
    // cell.
    py::object set = function(name, {arg("self"), arg("value", returns)}, ann::None, setter, nullptr);
    py::object get = function(name, {arg("self")}, std::move(returns), getter, doc);
    // The getter's docstring becomes the property's doc, as in `property(fget, fset, None, doc)`.
    py::object member = py::module_::import("builtins").attr("property")(get, set, py::none(), get.attr("__doc__"));
    namespace_.emplace_back(name, std::move(member));
    return *this;
}

Class& Class::decorated(const char* name, Decorators decorators, std::vector<Param> params, Ann returns, Body body,
                        const char* doc, py::handle closure) {
    py::object member = function(name, std::move(params), std::move(returns), body, doc, closure);
    // Applied from last to first, like stacked `@` lines: for `{a, b}`, the member is
    // `a(b(function))`.
    for (auto decorator = decorators.rbegin(); decorator != decorators.rend(); ++decorator) member = call(*decorator, member);
    namespace_.emplace_back(name, std::move(member));
    return *this;
}

py::object Class::function(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc,
                           py::handle closure) {
    // Every function made here joins `functions_`, so `make` can give it the class cell. Its
    // qualname is the class's qualname plus the method name.
    py::object function =
        make_function({name, qualname_ + "." + name, std::move(params), std::move(returns), body, doc}, module_.object(),
                      closure);
    functions_.push_back(function);
    return function;
}

Class& Class::add(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc, Wrap wrap,
                  bool abstract, py::handle closure) {
    py::object function = this->function(name, std::move(params), std::move(returns), body, doc, closure);
    // Set before wrapping: `classmethod`, `staticmethod` and `property` report
    // `__isabstractmethod__` from the function they wrap.
    if (abstract) function.attr("__isabstractmethod__") = true;
    py::object member;
    switch (wrap) {
    case Wrap::none: member = function; break;
    case Wrap::classmethod: member = steal(PyClassMethod_New(function.ptr())); break;
    case Wrap::staticmethod: member = steal(PyStaticMethod_New(function.ptr())); break;
    case Wrap::property: member = py::module_::import("builtins").attr("property")(function); break;
    }
    // Turns a null result of the wrapping calls, whose Python error is set, into a C++ exception.
    if (!member) throw py::error_already_set();
    namespace_.emplace_back(name, std::move(member));
    return *this;
}

Class& Class::bodiless(const char* name, std::vector<Param> params, Ann returns, const char* doc, Wrap wrap) {
    Body none = no_body(params.size());
    return add(name, std::move(params), std::move(returns), none, doc, wrap, true);
}

py::object Class::build() {
    // The module binding happens only after the metaclass succeeds, so a class that failed to
    // build never appears in the module.
    py::object cls = make();
    module_.set(name_, cls);
    return cls;
}

py::object Class::make() {
    py::module_ types = py::module_::import("types");
    py::tuple bases(bases_.size());
    // `types.resolve_bases` replaces any base that is not a class and defines `__mro_entries__`
    // with the entries it returns.
    for (size_t i = 0; i < bases_.size(); ++i) bases[i] = bases_[i];
    py::object resolved = types.attr("resolve_bases")(bases);
    // `prepare_class` picks the metaclass from the resolved bases and the keywords and calls its
    // `__prepare__`. It returns the metaclass, the namespace and the keywords left over for the
    // metaclass call.
    py::tuple prepared = types.attr("prepare_class")(name_, resolved, keywords_);
    py::object metaclass = prepared[0], ns = prepared[1], keywords = prepared[2];

    // Written before the declared entries, so a namespace entry of the same name, such as
    // `__module__`, overrides these defaults.
    ns["__module__"] = module_.object().attr("__name__");
    ns["__qualname__"] = qualname_;
    // `__doc__` always enters the namespace, as None when no doc was given.
    ns["__doc__"] = doc_ ? py::object(py::str(doc_)) : py::none();
    if (!annotations_.empty()) {
        py::dict annotations;
        // Annotations are resolved only now, in declaration order; a repeated name keeps its first
        // position and its last annotation.
        for (auto& [name, annotation] : annotations_) annotations[name] = annotation.resolve();
        ns["__annotations__"] = annotations;
    }
    for (auto& [name, value] : namespace_) ns[name] = value;
    // `resolve_bases` returns the very tuple it was given when it replaced nothing, so
    // `__orig_bases__` is recorded only when some base was replaced.
    if (!resolved.is(bases)) ns["__orig_bases__"] = bases;

    // The methods' `__class__` cell, filled by `type.__new__` before it calls
    // `__set_name__` and `__init_subclass__`, as for a class statement: methods that
    // run while the class is being made already know it.
    py::object cell = steal(PyCell_New(nullptr));
    if (!cell) throw py::error_already_set();
    for (py::object& function : functions_) set_owner(function, cell);
    ns["__classcell__"] = cell;

    // The leftover keywords, without `metaclass`, go on to the metaclass call.
    py::object cls = metaclass(name_, resolved, ns, **keywords);
    PyObject* filled = PyCell_GET(cell.ptr());
    if (!filled) {
        // A metaclass that did not hand the namespace on to `type.__new__`.
        if (PyCell_Set(cell.ptr(), cls.ptr()) < 0) throw py::error_already_set();
    } else if (filled != cls.ptr()) {
        // Matches the interpreter's error when the cell holds a class other than the one the
        // metaclass returned.
        PyErr_Format(PyExc_TypeError, "__class__ set to %R defining '%s' as %R", filled, name_, cls.ptr());
        throw py::error_already_set();
    }
    return cls;
}

// ---------------------------------------------------------------- modules

namespace {

// The distribution's extras and the top-level packages each one installs: a
// module that imports one of them when it loads needs that extra.
struct Extra {
    std::string_view package;
    const char* extra;
};
// Several packages may share one extra; the first entry that matches ends the search.
constexpr Extra extras[] = {
    {"fastapi", "telemetry"},    {"langchain_core", "telemetry"}, {"opentelemetry", "telemetry"},
    {"sentry_sdk", "telemetry"}, {"wrapt", "telemetry"},
};

// An import error of a package that an extra installs carries a note that names
// the extra, added where the importing module asked for the package (so once,
// however many of the library's modules the error then passes through).
void note_extra(py::error_already_set& error, std::string_view imported, const Module& importer) {
    // Only the top-level package counts: `opentelemetry.trace` matches the `opentelemetry` entry.
    // A name with no dot makes `find` return npos, and `substr` then keeps the whole name.
    std::string_view package = imported.substr(0, imported.find('.'));
    for (const Extra& extra : extras) {
        if (extra.package != package) continue;
        // An error of another kind from a listed package, such as a ValueError raised while it
        // loads, gets no note.
        if (!error.matches(PyExc_ImportError)) return;
        std::string note = importer.name() + " needs the '" + extra.extra + "' extra: pip install \"vexa-core[" +
                           extra.extra + "]\"";
        // `add_note` appends to the exception's `__notes__`, which the traceback prints after the
        // message.
        call_method(error.value(), "add_note"_id, py::str(note));
        return;
    }
}

}  // namespace

Module& Module::doc(const char* text) {
    module_.attr("__doc__") = text;
    return *this;
}

py::module_ Module::import(const char* name) {
    try {
        py::module_ imported = py::module_::import(name);
        std::string top(name);
        // For `import a.b.c`, binds `a` in this module, as the `import` statement does, and
        // returns `a.b.c`. A name with no dot binds the imported module itself.
        top = top.substr(0, top.find('.'));
        set(top.c_str(), top == name ? py::handle(imported) : py::handle(py::module_::import(top.c_str())));
        return imported;
    } catch (py::error_already_set& error) {
        // The same exception is rethrown after the note is added.
        note_extra(error, name, *this);
        throw;
    }
}

py::object Module::from_import(const char* module, const char* name) {
    try {
        py::module_ source = py::module_::import(module);
        PyObject* value = nullptr;
        // A missing attribute gives 0 with `value` null and no error set, so only real failures
        // throw here.
        if (PyObject_GetOptionalAttrString(source.ptr(), name, &value) < 0) throw py::error_already_set();
        if (!value) {
            // As `from package import submodule` does: the name may be a submodule not yet loaded.
            std::string submodule = std::string(module) + "." + name;
            // `from_import("vexa_core", "config")` imports `vexa_core.config` when the package has
            // no `config` attribute yet.
            value = PyImport_ImportModule(submodule.c_str());
            if (!value) {
                // Only a missing module becomes the 'cannot import name' ImportError; any other
                // error raised while the submodule runs propagates unchanged.
                if (!PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) throw py::error_already_set();
                PyErr_Clear();
                PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, module);
                throw py::error_already_set();
            }
        }
        // Both paths leave `value` as a new reference, which `result` takes over.
        py::object result = steal(value);
        set(name, result);
        return result;
    } catch (py::error_already_set& error) {
        // The extra is looked up by the source module's top-level package, so a failed `from
        // sentry_sdk.x import y` gets the 'telemetry' note.
        note_extra(error, module, *this);
        throw;
    }
}

void Module::from_import(const char* module, std::initializer_list<const char*> names) {
    // Imported and bound one at a time; the first failure throws and leaves the earlier names
    // bound.
    for (const char* name : names) from_import(module, name);
}

py::object Module::def(const char* name, std::vector<Param> params, Ann returns, Body body, const char* doc) {
    // A module-level function's qualname is just its name.
    py::object function = make_function({name, name, std::move(params), std::move(returns), body, doc}, module_);
    set(name, function);
    return function;
}

py::object Module::logger() {
    // Named after the module's `__name__`, so the logger sits under the package's loggers in the
    // logging hierarchy.
    py::object logger = call(py::module_::import("logging").attr("getLogger"_id), module_.attr("__name__"_id));
    set("logger", logger);
    return logger;
}

void Module::set(const char* name, py::handle value) { module_.attr(name) = value; }

void Module::all(std::initializer_list<const char*> names) {
    py::list all;
    // Kept in the order given; duplicates are not removed.
    for (const char* name : names) all.append(name);
    set("__all__", all);
}

void Module::publish(std::initializer_list<Published> names) {
    // Module names are relative to this package: `{"errors", "VexaError"}` in `vexa_core` imports
    // from `vexa_core.errors`.
    const std::string package = name() + ".";
    py::list all;
    for (const Published& published : names) {
        // Each import binds its name on the package as it goes, so `__all__` is set only after
        // every import has succeeded.
        from_import((package + published.module).c_str(), published.name);
        all.append(published.name);
    }
    set("__all__", all);
}

// ---------------------------------------------------------------- process-wide objects

py::object single_instance(py::handle owner, py::handle cls, const char* flag) {
    // No lock is passed, so the making relies on the caller's own serialisation, which `singleton`
    // allows.
    return singleton(cls, [&] {
        // The lookup starts after `owner`, the class that defines this `__new__`, so `cls` is
        // allocated by the next `__new__` of its class order.
        py::object instance = call_super(owner, cls, "__new__"_id, cls);
        // Set before `singleton` stores the instance in `cls._instance`, so a caller never
        // receives it without the flag.
        instance.attr(flag) = false;
        return instance;
    });
}

}  // namespace vexa_core::binding
