#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/coroutine.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/stack.hpp"

#include <algorithm>
#include <stdexcept>

namespace vexa_core::binding {

namespace {

// Argument slots live on the stack up to this many parameters, on the heap beyond.
constexpr size_t stack_params = 64;

// The parameter list of one function, prepared for binding.
struct Spec {
    std::vector<PyObject*> names;  // owned
    std::vector<Kind> kinds;
    std::vector<Ann> annotations;
    std::vector<Py_ssize_t> default_of;  // index into the function's defaults tuple, or -1
    Ann returns;
    Py_ssize_t positional = 0;       // positional-only and positional-or-keyword parameters
    Py_ssize_t positional_only = 0;
    Py_ssize_t var_positional = -1;  // index of `*args`, or -1
    Py_ssize_t var_keyword = -1;     // index of `**kwargs`, or -1
    bool plain = true;               // only positional-or-keyword parameters and no defaults
    Py_ssize_t required = 0;         // positional parameters without a default (they come first)
    bool defaults_fill = true;       // no `*args`, no `**kwargs`, and a default for every keyword-only parameter
    Py_ssize_t users = 1;            // the functions made from it (see `copy_function`)

    Spec() = default;
    Spec(const Spec&) = delete;
    Spec& operator=(const Spec&) = delete;
    ~Spec() {
        for (PyObject* name : names) Py_DECREF(name);
    }

    size_t size() const { return names.size(); }

    // The parameter that keyword `key` names, or -1.
    Py_ssize_t keyword(PyObject* key) const {
        for (size_t i = positional_only; i < names.size(); ++i)
            if (names[i] == key) return accepts_keyword(i) ? Py_ssize_t(i) : -1;
        for (size_t i = positional_only; i < names.size(); ++i)
            if (PyUnicode_Check(key) && PyUnicode_Compare(names[i], key) == 0) return accepts_keyword(i) ? Py_ssize_t(i) : -1;
        return -1;
    }
    bool accepts_keyword(size_t i) const { return kinds[i] == Kind::positional || kinds[i] == Kind::keyword_only; }
    bool names_positional_only(PyObject* key) const {
        for (Py_ssize_t i = 0; i < positional_only; ++i)
            if (PyUnicode_Check(key) && PyUnicode_Compare(names[i], key) == 0) return true;
        return false;
    }
};

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* weakreflist;  // the weak references to the function, as a `def` keeps them
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* doc;
    PyObject* globals;
    PyObject* owner;
    PyObject* closure;
    PyObject* defaults;   // tuple
    PyObject* signature;  // built on first use
    PyObject* annotations;  // dict, built on first use
    PyObject* kwdefaults;   // dict or None, built on first use
    PyObject* trampoline;   // a coroutine function's `async def` (see below); null for others
    Spec* spec;
    Body body;
    // The number of arguments of a call that needs no binding (only positional
    // arguments, one per parameter, of a plain parameter list), or -1.
    Py_ssize_t direct_nargs;
};

PyTypeObject* type_object = nullptr;

FunctionObject* as_function(PyObject* object) { return reinterpret_cast<FunctionObject*>(object); }

// ---------------------------------------------------------------- argument binding

// Python's wording for a list of names: 'a', 'a' and 'b', 'a', 'b', and 'c'.
std::string name_list(const std::vector<PyObject*>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'" + py::str(names[i]).cast<std::string>() + "'";
    }
    return out;
}

void missing_arguments(FunctionObject* f, const std::vector<PyObject*>& names, const char* kind) {
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", f->qualname, Py_ssize_t(names.size()),
                 kind, names.size() == 1 ? "" : "s", name_list(names).c_str());
}

void too_many_positional(FunctionObject* f, Py_ssize_t given) {
    const Spec& s = *f->spec;
    Py_ssize_t required = 0;
    for (Py_ssize_t i = 0; i < s.positional; ++i)
        if (s.default_of[i] < 0) ++required;
    std::string takes = required == s.positional ? std::to_string(s.positional)
                                                 : "from " + std::to_string(required) + " to " + std::to_string(s.positional);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd %s given", f->qualname, takes.c_str(),
                 s.positional == 1 && required == s.positional ? "" : "s", given, given == 1 ? "was" : "were");
}

// References created while binding (`*args`, `**kwargs`), released after the call.
struct Bound {
    PyObject* owned[2] = {nullptr, nullptr};
    ~Bound() {
        Py_XDECREF(owned[0]);
        Py_XDECREF(owned[1]);
    }
};

// Fills `slots` with one borrowed reference per parameter. False with an error set.
bool bind(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** slots, Bound& bound) {
    const Spec& s = *f->spec;
    // Positional arguments alone, for every required parameter and no more than
    // the positional ones: the defaults fill the rest, as the general code path
    // below would fill them.
    if (!kwnames && s.defaults_fill && nargs >= s.required && nargs <= s.positional) {
        std::copy(args, args + nargs, slots);
        for (size_t i = size_t(nargs); i < s.size(); ++i) slots[i] = PyTuple_GET_ITEM(f->defaults, s.default_of[i]);
        return true;
    }
    std::fill(slots, slots + s.size(), nullptr);
    if (nargs > s.positional && s.var_positional < 0) {
        too_many_positional(f, nargs);
        return false;
    }
    std::copy(args, args + std::min(nargs, s.positional), slots);
    if (s.var_positional >= 0) {
        PyObject* extra = PyTuple_New(std::max<Py_ssize_t>(0, nargs - s.positional));
        if (!extra) return false;
        for (Py_ssize_t i = s.positional; i < nargs; ++i) PyTuple_SET_ITEM(extra, i - s.positional, Py_NewRef(args[i]));
        slots[s.var_positional] = bound.owned[0] = extra;
    }
    if (s.var_keyword >= 0) {
        PyObject* extra = PyDict_New();
        if (!extra) return false;
        slots[s.var_keyword] = bound.owned[1] = extra;
    }
    if (kwnames) {
        for (Py_ssize_t j = 0, n = PyTuple_GET_SIZE(kwnames); j < n; ++j) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, j);
            PyObject* value = args[nargs + j];
            Py_ssize_t index = s.keyword(key);
            if (index >= 0) {
                if (slots[index]) {
                    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", f->qualname, key);
                    return false;
                }
                slots[index] = value;
            } else if (s.var_keyword >= 0) {
                if (PyDict_SetItem(slots[s.var_keyword], key, value) < 0) return false;
            } else if (s.names_positional_only(key)) {
                PyErr_Format(PyExc_TypeError,
                             "%U() got some positional-only arguments passed as keyword arguments: '%S'", f->qualname, key);
                return false;
            } else {
                PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", f->qualname, key);
                return false;
            }
        }
    }
    std::vector<PyObject*> missing_positional, missing_keyword;
    for (size_t i = 0; i < s.size(); ++i) {
        if (slots[i]) continue;
        if (s.default_of[i] >= 0) {
            slots[i] = PyTuple_GET_ITEM(f->defaults, s.default_of[i]);
        } else if (s.kinds[i] == Kind::keyword_only) {
            missing_keyword.push_back(s.names[i]);
        } else {
            missing_positional.push_back(s.names[i]);
        }
    }
    if (!missing_positional.empty()) {
        missing_arguments(f, missing_positional, "positional");
        return false;
    }
    if (!missing_keyword.empty()) {
        missing_arguments(f, missing_keyword, "keyword-only");
        return false;
    }
    return true;
}

// A call whose arguments need binding: kept out of the function's entry, so that
// its slots take stack only on this code path.
[[gnu::noinline]] PyObject* bound_call(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) noexcept {
    try {
        Bound bound;
        if (f->spec->size() <= stack_params) {
            PyObject* slots[stack_params];
            if (!bind(f, args, nargs, kwnames, slots, bound)) return nullptr;
            return f->body.invoke(f->body.fn, reinterpret_cast<PyObject*>(f), slots);
        }
        std::vector<PyObject*> slots(f->spec->size());
        if (!bind(f, args, nargs, kwnames, slots.data(), bound)) return nullptr;
        return f->body.invoke(f->body.fn, reinterpret_cast<PyObject*>(f), slots.data());
    } catch (...) {  // a failed allocation while binding
        detail::set_current_error();
        return nullptr;
    }
}

// A call of a function: its arguments bound to the parameters, then its body
// (whose invoker turns a C++ exception into the Python error). A call that needs
// no binding goes on to the body directly, adding no frame between.
inline PyObject* call(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    FunctionObject* f = as_function(callable);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs == f->direct_nargs && !kwnames) return f->body.invoke(f->body.fn, callable, args);
    return bound_call(f, args, nargs, kwnames);
}

// A function whose frame the compiler keeps as it is written: not inlined, nor
// cloned or changed by what it learns of its callers (GCC's noipa; clang, which
// only reads these sources for their checks, knows noinline alone).
#if defined(__clang__)
#define VEXA_OPAQUE [[gnu::noinline]]
#else
#define VEXA_OPAQUE [[gnu::noipa]]
#endif

// A call counted among the calls in progress of its flow of control. Its frame
// keeps only the count under the body.
VEXA_OPAQUE PyObject* counted_call(CallDepth* depth, PyObject* callable, PyObject* const* args, size_t nargsf,
                                   PyObject* kwnames) noexcept {
    depth->enter_call();
    return depth->leave_call(call(callable, args, nargsf, kwnames));
}

// The entry of every call of a function. A body may call the host's code, which
// may call the library again: every call first checks the C stack left
// (`ThreadStack`), and counts as the Python function it stands for against the
// recursion limit (`CallDepth`). It then goes on by a tail call, adding no frame
// of its own.
PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    ThreadStack& stack = ThreadStack::current();
    if (!stack.room_for_tail_call()) [[unlikely]]
        return no_room_for_call();
    CallDepth* depth = CallDepth::current(stack);
    if (!depth) [[unlikely]]
        return nullptr;
    if (depth->counts_depth() && !depth->enter_counted()) [[unlikely]] {
        Py_DECREF(reinterpret_cast<PyObject*>(depth));
        return nullptr;
    }
    return counted_call(depth, callable, args, nargsf, kwnames);
}

// ---------------------------------------------------------------- signature

PyObject* build_signature(FunctionObject* f) {
    const Spec& s = *f->spec;
    py::module_ inspect = py::module_::import("inspect");
    py::object parameter = inspect.attr("Parameter");
    py::object empty = parameter.attr("empty");
    static const char* const kind_names[] = {"POSITIONAL_ONLY", "POSITIONAL_OR_KEYWORD", "VAR_POSITIONAL", "KEYWORD_ONLY",
                                             "VAR_KEYWORD"};
    py::list params;
    for (size_t i = 0; i < s.size(); ++i) {
        py::object annotation = s.annotations[i].resolve();
        py::object default_value =
            s.default_of[i] >= 0 ? hold(PyTuple_GET_ITEM(f->defaults, s.default_of[i])) : empty;
        params.append(parameter(py::handle(s.names[i]), parameter.attr(kind_names[int(s.kinds[i])]),
                                py::arg("default") = default_value,
                                py::arg("annotation") = annotation ? annotation : empty));
    }
    py::object returns = s.returns.resolve();
    py::object signature_type = inspect.attr("Signature");
    return signature_type(params, py::arg("return_annotation") = returns ? returns : signature_type.attr("empty"))
        .release()
        .ptr();
}

// ---------------------------------------------------------------- type slots

// The object fields of a function, which the collector visits and clears.
constexpr PyObject* FunctionObject::* object_fields[] = {
    &FunctionObject::dict,     &FunctionObject::name,      &FunctionObject::qualname,    &FunctionObject::module,
    &FunctionObject::doc,      &FunctionObject::globals,   &FunctionObject::owner,       &FunctionObject::closure,
    &FunctionObject::defaults, &FunctionObject::signature, &FunctionObject::annotations, &FunctionObject::kwdefaults,
    &FunctionObject::trampoline,
};

int function_traverse(PyObject* self, visitproc visit, void* arg) noexcept {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    for (PyObject* FunctionObject::* field : object_fields) Py_VISIT(f->*field);
    return 0;
}

int function_clear(PyObject* self) noexcept {
    FunctionObject* f = as_function(self);
    for (PyObject* FunctionObject::* field : object_fields) Py_CLEAR(f->*field);
    return 0;
}

void function_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (as_function(self)->weakreflist) PyObject_ClearWeakRefs(self);  // their callbacks run here
    function_clear(self);
    Spec* spec = as_function(self)->spec;
    if (spec && --spec->users == 0) delete spec;
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) noexcept {
    if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) noexcept {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// `__module__` is each function's own, as a `def`'s is, while the type's own
// `__module__` (in the type's dict, where tools read it) stays the string
// "vexa_core": the instances' attribute is served here rather than by a
// descriptor in that dict.
PyObject* module_attribute = nullptr;  // "__module__", interned with the type

bool is_module_attribute(PyObject* name) noexcept {
    return name == module_attribute ||
           (PyUnicode_Check(name) && PyUnicode_GET_LENGTH(name) == 10 && PyUnicode_EqualToUTF8(name, "__module__"));
}

// A coroutine function answers `inspect.iscoroutinefunction` through the marker
// that `inspect.markcoroutinefunction` sets; the marker is set on first request,
// so that no function pays for importing `inspect`.
PyObject* function_getattro(PyObject* self, PyObject* name) noexcept {
    if (is_module_attribute(name)) {
        PyObject* module = as_function(self)->module;
        return Py_NewRef(module ? module : Py_None);
    }
    PyObject* value = PyObject_GenericGetAttr(self, name);
    if (value || !as_function(self)->body.coroutine || !PyErr_ExceptionMatches(PyExc_AttributeError) ||
        PyUnicode_CompareWithASCIIString(name, "_is_coroutine_marker") != 0)
        return value;
    PyErr_Clear();
    PyObject* inspect = PyImport_ImportModule("inspect");
    if (!inspect) return nullptr;
    PyObject* marked = PyObject_CallMethod(inspect, "markcoroutinefunction", "O", self);
    Py_DECREF(inspect);
    if (!marked) return nullptr;
    Py_DECREF(marked);
    return PyObject_GenericGetAttr(self, name);
}

// Setting `__module__` takes any value, and deleting it leaves None, as for a `def`.
int function_setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    if (is_module_attribute(name)) {
        Py_XSETREF(as_function(self)->module, Py_XNewRef(value));
        return 0;
    }
    return PyObject_GenericSetAttr(self, name, value);
}

// A function pickles by reference, as a `def` does: the qualified name tells
// pickle to save it as a global, found again through `__module__` and
// `__qualname__` (and refused, with pickle's own errors, where that lookup does
// not lead back to this very function). `__reduce_ex__` answers directly, for
// the pickler asks it first. `copy.copy` and `copy.deepcopy` return the function
// itself, as they return a `def`.
PyObject* function_reduce(PyObject* self, PyObject*) noexcept { return Py_NewRef(as_function(self)->qualname); }

// `copy` settles a `def` by its exact type, in tables of its own; a function of
// this type answers through the protocol that `copy` offers every class.
PyObject* function_copy(PyObject* self, PyObject*) noexcept { return Py_NewRef(self); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, "Return the qualified name: the function pickles by reference."},
    {"__reduce_ex__", function_reduce, METH_O, "Return the qualified name: the function pickles by reference."},
    {"__copy__", function_copy, METH_NOARGS, "Return the function itself."},
    {"__deepcopy__", function_copy, METH_O, "Return the function itself."},
    {},
};

template <PyObject* FunctionObject::* Field>
PyObject* get_field(PyObject* self, void*) noexcept {
    PyObject* value = as_function(self)->*Field;
    return Py_NewRef(value ? value : Py_None);
}

// `__name__` and `__qualname__`; a coroutine function's later coroutines take
// the new name, as a def's do.
template <PyObject* FunctionObject::* Field>
int set_text_field(PyObject* self, PyObject* value, void* closure) noexcept {
    const char* attribute = static_cast<const char*>(closure);
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", attribute);
        return -1;
    }
    FunctionObject* f = as_function(self);
    if (f->trampoline && PyObject_SetAttrString(f->trampoline, attribute, value) < 0) return -1;
    Py_XSETREF(f->*Field, Py_NewRef(value));
    return 0;
}

template <PyObject* FunctionObject::* Field>
int set_any_field(PyObject* self, PyObject* value, void*) noexcept {
    Py_XSETREF(as_function(self)->*Field, Py_XNewRef(value));
    return 0;
}

// A field made by `Build` on first read and kept; a C++ error of the making
// becomes the Python error.
template <PyObject* FunctionObject::* Field, PyObject* (*Build)(FunctionObject*)>
PyObject* get_built_field(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    if (!(f->*Field)) {
        try {
            f->*Field = Build(f);
        } catch (...) {
            detail::set_current_error();
        }
        if (!(f->*Field)) return nullptr;
    }
    return Py_NewRef(f->*Field);
}

// `__annotations__`: each annotated parameter's annotation, then `return`, as a
// `def` collects them.
PyObject* build_annotations(FunctionObject* f) {
    const Spec& s = *f->spec;
    py::dict annotations;
    for (size_t i = 0; i < s.size(); ++i)
        if (py::object annotation = s.annotations[i].resolve()) annotations[py::handle(s.names[i])] = annotation;
    if (py::object returns = s.returns.resolve()) annotations["return"_id] = returns;
    return annotations.release().ptr();
}

int set_annotations(PyObject* self, PyObject* value, void*) noexcept {
    if (value && value != Py_None && !PyDict_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    // Deleting or setting None leaves an empty dict, as for a `def`.
    Py_XSETREF(as_function(self)->annotations, value && value != Py_None ? Py_NewRef(value) : PyDict_New());
    return as_function(self)->annotations ? 0 : -1;
}

// `__defaults__`: the defaults of the positional parameters, or None.
PyObject* get_defaults(PyObject* self, void*) noexcept {
    FunctionObject* f = as_function(self);
    const Spec& s = *f->spec;
    Py_ssize_t count = 0;
    for (Py_ssize_t i = 0; i < s.positional; ++i) count += s.default_of[i] >= 0;
    if (count == 0) Py_RETURN_NONE;
    // Positional defaults come first in the defaults tuple, in parameter order.
    return PyTuple_GetSlice(f->defaults, 0, count);
}

// `__kwdefaults__`: the defaults of the keyword-only parameters, or None.
PyObject* build_kwdefaults(FunctionObject* f) noexcept {
    const Spec& s = *f->spec;
    PyObject* kwdefaults = nullptr;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.kinds[i] != Kind::keyword_only || s.default_of[i] < 0) continue;
        if (!kwdefaults && !(kwdefaults = PyDict_New())) return nullptr;
        if (PyDict_SetItem(kwdefaults, s.names[i], PyTuple_GET_ITEM(f->defaults, s.default_of[i])) < 0) {
            Py_DECREF(kwdefaults);
            return nullptr;
        }
    }
    return kwdefaults ? kwdefaults : Py_NewRef(Py_None);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_field<&FunctionObject::name>, set_text_field<&FunctionObject::name>, nullptr,
     const_cast<char*>("__name__")},
    {"__qualname__", get_field<&FunctionObject::qualname>, set_text_field<&FunctionObject::qualname>, nullptr,
     const_cast<char*>("__qualname__")},
    {"__doc__", get_field<&FunctionObject::doc>, set_any_field<&FunctionObject::doc>, nullptr, nullptr},
    {"__globals__", get_field<&FunctionObject::globals>, nullptr, nullptr, nullptr},
    {"__annotations__", get_built_field<&FunctionObject::annotations, build_annotations>, set_annotations, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", get_built_field<&FunctionObject::kwdefaults, build_kwdefaults>, nullptr, nullptr, nullptr},
    {"__signature__", get_built_field<&FunctionObject::signature, build_signature>, set_any_field<&FunctionObject::signature>, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {},
};

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakreflist), Py_READONLY, nullptr},
    {},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
    {Py_tp_setattro, reinterpret_cast<void*>(function_setattro)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    "vexa_core._function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    function_slots,
};

// ---------------------------------------------------------------- construction

Spec* make_spec(FunctionDef& def, py::list& defaults) {
    auto spec = std::make_unique<Spec>();
    if (def.params.size() != def.body.arity)
        throw std::logic_error(def.qualname + ": the body takes " + std::to_string(def.body.arity) + " arguments for " +
                               std::to_string(def.params.size()) + " parameters");
    Kind previous = Kind::positional_only;
    for (Param& p : def.params) {
        if (p.kind < previous || (p.kind == previous && (p.kind == Kind::var_positional || p.kind == Kind::var_keyword)))
            throw std::logic_error(def.qualname + ": parameters out of order at " + p.name);
        previous = p.kind;
        if (p.kind <= Kind::positional && !p.default_value && spec->positional > 0 &&
            spec->default_of[spec->positional - 1] >= 0)
            throw std::logic_error(def.qualname + ": parameter without a default follows parameter with a default at " +
                                   p.name);
        size_t index = spec->names.size();
        PyObject* name = PyUnicode_InternFromString(p.name);
        if (!name) throw py::error_already_set();
        spec->names.push_back(name);
        spec->kinds.push_back(p.kind);
        spec->annotations.push_back(std::move(p.annotation));
        spec->default_of.push_back(p.default_value ? Py_ssize_t(defaults.size()) : -1);
        if (p.default_value) defaults.append(std::move(p.default_value));
        switch (p.kind) {
        case Kind::positional_only: ++spec->positional_only; [[fallthrough]];
        case Kind::positional: ++spec->positional; break;
        case Kind::var_positional: spec->var_positional = Py_ssize_t(index); break;
        case Kind::var_keyword: spec->var_keyword = Py_ssize_t(index); break;
        case Kind::keyword_only: break;
        }
        if (p.kind != Kind::positional || spec->default_of.back() >= 0) spec->plain = false;
        bool required = spec->default_of.back() < 0;
        if (p.kind <= Kind::positional && required) ++spec->required;
        if (p.kind == Kind::var_positional || p.kind == Kind::var_keyword || (p.kind == Kind::keyword_only && required))
            spec->defaults_fill = false;
    }
    spec->returns = std::move(def.returns);
    return spec.release();
}

}  // namespace

PyTypeObject* function_type() {
    if (!type_object) {
        if (!module_attribute && !(module_attribute = PyUnicode_InternFromString("__module__")))
            throw py::error_already_set();
        type_object = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&function_spec));
        if (!type_object) throw py::error_already_set();
    }
    return type_object;
}

// ---------------------------------------------------------------- coroutine functions

namespace {

// The coroutine a host receives is the interpreter's own (`inspect` reports its
// state, frame and code, the interpreter warns when it is never awaited), and
// only a function compiled with the coroutine flag makes one. So each coroutine
// function has an `async def` of its own, made with it from the one trampoline
// below and named as it is; a call creates the body's `_coroutine` and hands it
// to that `async def`, whose coroutine awaits it. The work stays native: the
// trampoline passes on what is sent, thrown and returned, and hands on one
// exception. When its coroutine is closed, or has GeneratorExit thrown in, the
// interpreter closes what it awaits (`work`) and raises that GeneratorExit in
// the trampoline, never in `work`: so `work`'s `close` only closes what the body
// awaits and leaves the body waiting, and the trampoline hands the GeneratorExit
// to it and awaits it again, so that the body's clean-up sees the one thrown in
// (`GeneratorExit("x")`, say), as an `async def`'s clean-up does. A GeneratorExit
// that the body raised itself goes on. The `try` adds nothing to a call that
// returns; an error leaving `work` passes through the handler.
constexpr const char* trampoline_source =
    "async def trampoline(work):\n"
    "    while True:\n"
    "        try:\n"
    "            return await work\n"
    "        except GeneratorExit as thrown:\n"
    "            if not work._take_exit(thrown):\n"
    "                raise\n";

Loaded<py::object> trampoline_code;  // the `async def`'s code

// A new `async def` of the trampoline's code, named `name` and `qualname` (its
// code too, for tracebacks and `cr_code`), in `globals`.
PyObject* make_trampoline(PyObject* name, PyObject* qualname, PyObject* globals) {
    py::object code = call_method(*trampoline_code, "replace"_id, kw<"co_name">(name), kw<"co_qualname">(qualname));
    return checked(steal(PyFunction_New(code.ptr(), globals))).release().ptr();
}

}  // namespace

void load_trampoline() {
    trampoline_code.make([] {
        py::object module = checked(steal(Py_CompileString(trampoline_source, "<vexa_core>", Py_file_input)));
        for (py::handle constant : py::tuple(module.attr("co_consts")))
            if (PyCode_Check(constant.ptr())) return hold(constant);
        throw std::logic_error("the trampoline compiled to no function");
    });
}

PyObject* host_coroutine(Task&& task, PyObject* function) {
    Ref work = steal(wrap_coroutine(std::move(task), function));
    if (!work) return nullptr;
    Ref trampoline = hold(as_function(function)->trampoline);
    if (!trampoline) return PyErr_Format(PyExc_SystemError, "%R has no coroutine trampoline", function);
    PyObject* argument = work.ptr();
    return PyObject_Vectorcall(trampoline.ptr(), &argument, 1, nullptr);
}

namespace {

py::object new_function(FunctionDef& def, py::object module_name, py::object globals, py::handle closure) {
    py::list defaults;
    std::unique_ptr<Spec> spec(make_spec(def, defaults));
    py::str name(def.name), qualname(def.qualname);
    py::object doc = def.doc ? py::object(py::str(def.doc)) : py::none();
    py::tuple default_values(defaults);

    PyTypeObject* type = function_type();
    auto* f = reinterpret_cast<FunctionObject*>(type->tp_alloc(type, 0));  // zeroed and tracked
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->name = name.release().ptr();
    f->qualname = qualname.release().ptr();
    f->module = module_name.release().ptr();
    f->doc = doc.release().ptr();
    f->globals = globals.release().ptr();
    f->closure = closure ? Py_NewRef(closure.ptr()) : nullptr;
    f->defaults = default_values.release().ptr();
    f->direct_nargs = spec->plain ? Py_ssize_t(spec->size()) : -1;
    f->spec = spec.release();
    f->body = def.body;
    py::object made = steal(reinterpret_cast<PyObject*>(f));
    if (def.body.coroutine) f->trampoline = make_trampoline(f->name, f->qualname, f->globals);
    return made;
}

}  // namespace

py::object make_function(FunctionDef def, py::handle module, py::handle closure) {
    return new_function(def, module.attr("__name__"), module.attr("__dict__"), closure);
}

py::object make_function(FunctionDef def, const Scope& enclosing, py::handle closure) {
    FunctionObject* f = as_function(enclosing.function().ptr());
    return new_function(def, hold(f->module), hold(f->globals),
                        closure);
}

py::object copy_function(py::handle prototype, const Scope& enclosing, py::handle closure) {
    const FunctionObject* p = as_function(prototype.ptr());
    const FunctionObject* e = as_function(enclosing.function().ptr());
    PyTypeObject* type = function_type();
    auto* f = reinterpret_cast<FunctionObject*>(type->tp_alloc(type, 0));  // zeroed and tracked
    if (!f) throw py::error_already_set();
    f->vectorcall = function_vectorcall;
    f->name = Py_NewRef(p->name);
    f->qualname = Py_NewRef(p->qualname);
    f->module = Py_XNewRef(e->module);
    f->doc = Py_XNewRef(p->doc);
    f->globals = Py_XNewRef(e->globals);
    f->closure = Py_XNewRef(closure.ptr());
    f->defaults = Py_NewRef(p->defaults);
    f->direct_nargs = p->direct_nargs;
    f->spec = p->spec;
    ++f->spec->users;
    f->body = p->body;
    py::object made = steal(reinterpret_cast<PyObject*>(f));
    if (p->trampoline)  // from the prototype's named code, as a nested `async def` runs again
        f->trampoline = checked(steal(PyFunction_New(PyFunction_GetCode(p->trampoline), f->globals))).release().ptr();
    return made;
}

void set_owner(py::handle function, py::handle owner) {
    Py_XSETREF(as_function(function.ptr())->owner, Py_NewRef(owner.ptr()));
}

bool is_function(py::handle object) { return type_object && Py_IS_TYPE(object.ptr(), type_object); }

int runs_own(py::handle self, py::handle name, const Body& own) noexcept {
    Ref method = try_attribute(self, name);
    if (!method) return -1;
    if (!PyMethod_Check(method.ptr()) || PyMethod_GET_SELF(method.ptr()) != self.ptr()) return 0;
    PyObject* function = PyMethod_GET_FUNCTION(method.ptr());
    if (!is_function(function)) return 0;
    const Body& body = as_function(function)->body;
    return body.fn == own.fn && body.invoke == own.invoke;
}

// ---------------------------------------------------------------- scope

py::handle Scope::owner() const {
    PyObject* owner = as_function(function_)->owner;
    if (owner && PyCell_Check(owner)) {
        owner = PyCell_GET(owner);
        if (!owner) {
            PyErr_SetString(PyExc_RuntimeError, "super(): empty __class__ cell");
            throw py::error_already_set();
        }
    }
    return owner;
}

py::handle Scope::closure() const { return as_function(function_)->closure; }

py::object Scope::try_global(py::handle name) const {
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(as_function(function_)->globals, name.ptr(), &value) < 0) return {};
    if (!value) PyErr_Format(PyExc_NameError, "name '%S' is not defined", name.ptr());
    return steal(value);
}

py::object Scope::global(py::handle name) const { return checked(try_global(name)); }

py::object Scope::global(const char* name) const { return global(py::str(name)); }

}  // namespace vexa_core::binding
