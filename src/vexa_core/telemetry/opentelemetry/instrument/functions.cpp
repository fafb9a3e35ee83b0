// vexa_core.telemetry.opentelemetry.instrument.functions: traces chosen functions
// and methods of the host, each call in a span that records its arguments and
// result as trimmed text.
//
// The wrappers run on every call of an instrumented function, so they work with
// the C API and report failures as Python errors, never as C++ exceptions. A
// failure while recording (an argument whose `str` raises, data that contains
// itself) never stops the call or changes its result: it is noted on the span as
// an exception event and the attribute is left out.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/coroutine.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/stack.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace vexa_core::telemetry::opentelemetry::instrument::functions {

using namespace binding;

namespace {

py::handle scope_name() { return "vexa_core.telemetry.opentelemetry.instrument.functions"_id; }

// ---------------------------------------------------------------- trimming

// `text if len(text) <= max_length else text[:max_length] + "..."`
Ref cut(Ref text, PyObject* max_length) {
    if (PyUnicode_CheckExact(text.ptr()) && PyLong_CheckExact(max_length)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(text.ptr());
        int overflow = 0;
        long long limit = PyLong_AsLongLongAndOverflow(max_length, &overflow);
        if (limit == -1 && PyErr_Occurred()) return {};
        if (overflow > 0 || (overflow == 0 && length <= limit)) return text;
        Py_ssize_t end = overflow < 0 ? 0 : limit >= 0 ? Py_ssize_t(limit) : std::max<Py_ssize_t>(0, length + limit);
        Ref head = steal(PyUnicode_Substring(text.ptr(), 0, end));
        if (!head) return {};
        return steal(PyUnicode_Concat(head.ptr(), "..."_id.ptr()));
    }
    // Anything else follows the operators: a length that cannot be compared with
    // `max_length`, or a bound that cannot slice, raises as in Python.
    Py_ssize_t length = PyObject_Length(text.ptr());
    if (length < 0) return {};
    Ref size = steal(PyLong_FromSsize_t(length));
    if (!size) return {};
    int longer = PyObject_RichCompareBool(size.ptr(), max_length, Py_GT);
    if (longer <= 0) return longer < 0 ? Ref() : text;
    Ref bound = steal(PySlice_New(nullptr, max_length, nullptr));
    if (!bound) return {};
    Ref head = steal(PyObject_GetItem(text.ptr(), bound.ptr()));
    if (!head) return {};
    return steal(PyNumber_Add(head.ptr(), "..."_id.ptr()));
}

Ref trim(PyObject* data, PyObject* max_length, bool root);

// The container with every leaf trimmed; its text at the top level.
Ref trim_container(PyObject* data, PyObject* max_length, bool root, bool is_dict) {
    // Each level counts against the host's recursion limit, as a Python walk would.
    RecursionLevel level;
    if (!level.try_enter(" while recording a call on its span")) return {};
    Ref trimmed = steal(is_dict ? PyDict_New() : PyList_New(0));
    if (!trimmed) return {};
    int failed = is_dict ? try_for_each_item(data, [&](PyObject* key, PyObject* value) -> int {
        Ref leaf = trim(value, max_length, false);
        return leaf && PyDict_SetItem(trimmed.ptr(), key, leaf.ptr()) == 0 ? 1 : -1;
    })
                         : try_for_each(data, [&](PyObject* item) -> int {
                               Ref leaf = trim(item, max_length, false);
                               return leaf && PyList_Append(trimmed.ptr(), leaf.ptr()) == 0 ? 1 : -1;
                           });
    if (failed < 0) return {};
    if (!root) return trimmed;
    return steal(PyObject_Str(trimmed.ptr()));
}

// Dictionaries and lists are walked to their leaves, which become text cut to
// `max_length`; at the top level the result is always text.
Ref trim(PyObject* data, PyObject* max_length, bool root) {
    int is_dict = try_is_instance(data, &PyDict_Type);
    if (is_dict < 0) return {};
    if (is_dict) return trim_container(data, max_length, root, true);
    int is_list = try_is_instance(data, &PyList_Type);
    if (is_list < 0) return {};
    if (is_list) return trim_container(data, max_length, root, false);
    Ref text = steal(PyObject_Str(data));
    if (!text) return {};
    return cut(std::move(text), max_length);
}

// ---------------------------------------------------------------- the span

// The keys of the first positional arguments, made once.
PyObject* argument_key(Py_ssize_t position) {
    static std::array<PyObject*, 16> keys{};
    if (position < Py_ssize_t(keys.size()) && keys[position]) return Py_NewRef(keys[position]);
    PyObject* key = PyUnicode_FromFormat("input.args[%zd]", position);
    if (key && position < Py_ssize_t(keys.size())) {
        PyUnicode_InternInPlace(&key);
        keys[position] = Py_NewRef(key);
    }
    return key;
}

PyObject* keyword_key(PyObject* name) {
    if (PyUnicode_CheckExact(name)) return PyUnicode_Concat("input.kwargs."_id.ptr(), name);
    Ref text = steal(PyObject_Str(name));
    return text ? PyUnicode_Concat("input.kwargs."_id.ptr(), text.ptr()) : nullptr;
}

// A recording step that failed with an ordinary error: the error goes on the span
// as an exception event and the call goes on. False, with the error left set,
// for anything outside the Exception family (an interrupt, an exit).
bool noted(PyObject* span) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    Ref error = steal(PyErr_GetRaisedException());
    return while_handling(error, [&] {
        Ref done = try_call_method(span, "record_exception"_id, error);
        error = Ref();  // handled: the call goes on
        return done || clear_exception();
    });
}

// `span.set_attribute(key, trim_data(value))`; false only for errors that stop the call.
bool record(PyObject* span, PyObject* key, PyObject* value, PyObject* max_length) {
    if (!key) return noted(span);
    Ref owned_key = steal(key);
    Ref text = trim(value, max_length, true);
    if (!text) return noted(span);
    Ref done = try_call_method(span, "set_attribute"_id, owned_key, text);
    return done ? true : noted(span);
}

bool record_inputs(PyObject* span, PyObject* args, PyObject* kwargs, PyObject* max_length) {
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i)
        if (!record(span, argument_key(i), PyTuple_GET_ITEM(args, i), max_length)) return false;
    Py_ssize_t position = 0, size = PyDict_GET_SIZE(kwargs);
    PyObject *name, *value;
    while (PyDict_Next(kwargs, &position, &name, &value)) {
        Ref held_name = hold(name), held_value = hold(value);
        if (!record(span, keyword_key(name), value, max_length)) return false;
        if (PyDict_GET_SIZE(kwargs) != size) {
            PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
            return noted(span);
        }
    }
    return true;
}

// `span.record_exception(error)` and an error status with the error's text. A
// failure here is dropped: the caller gets the call's own exception.
bool record_error(PyObject* span, PyObject* error, const Scope& scope) {
    if (!try_call_method(span, "record_exception"_id, error)) return noted(span);
    Ref status_class = scope.try_global("Status"_id);
    Ref codes = status_class ? scope.try_global("StatusCode"_id) : Ref();
    Ref code = codes ? try_attribute(codes, "ERROR"_id) : Ref();
    Ref message = code ? steal(PyObject_Str(error)) : Ref();
    Ref status = message ? try_call(status_class, code, message) : Ref();
    if (!status || !try_call_method(span, "set_status"_id, status)) return noted(span);
    return true;
}

// `with trace.get_tracer(__name__).start_as_current_span(name) as span:`
class SpanBlock {
public:
    SpanBlock() = default;
    SpanBlock(const SpanBlock&) = delete;
    SpanBlock& operator=(const SpanBlock&) = delete;

    // A block left open (a coroutine's frame destroyed while it awaits) is left as
    // Python leaves it: `__exit__` sees GeneratorExit; an error of its own is
    // reported as unraisable, the exception set before kept.
    ~SpanBlock() {
        if (!open_) return;
        PyObject* saved = PyErr_GetRaisedException();
        PyErr_SetNone(PyExc_GeneratorExit);
        if (leave() < 0 && !PyErr_ExceptionMatches(PyExc_GeneratorExit)) PyErr_WriteUnraisable(manager_.ptr());
        PyErr_Clear();
        PyErr_SetRaisedException(saved);
    }

    // Enters the block; false with the error set.
    bool enter(const Scope& scope, PyObject* wrapped, PyObject* instance) {
        Ref trace = scope.try_global("trace"_id);  // read per call: hosts and tests replace it
        if (!trace) return false;
        Ref tracer = try_call_method(trace, "get_tracer"_id, scope_name());
        if (!tracer) return false;
        Ref name = span_name(wrapped, instance);
        if (!name) return false;
        manager_ = try_call_method(tracer, "start_as_current_span"_id, name);
        if (!manager_) return false;
        span_ = try_enter(manager_, exit_);
        open_ = bool(span_);
        return open_;
    }

    PyObject* span() const { return span_.ptr(); }

    // Leaves the block normally: `__exit__(None, None, None)`. (Out of line: its
    // arguments would widen the frame of every traced level.)
    [[gnu::noinline]] bool close() {
        open_ = false;
        return try_exit(exit_);
    }

    // Leaves the block with the exception being raised, as `with` does: 1 when
    // `__exit__` suppressed it, -1 with the exception (or `__exit__`'s own) set.
    int leave() {
        open_ = false;
        Ref error = steal(PyErr_GetRaisedException());
        return try_exit(exit_, error);
    }

private:
    // `wrapped.__qualname__` for a plain call; for a call through an object or a
    // class, that class's name and the callable's, as `f"{cls.__name__}.{wrapped.__name__}"`.
    static Ref span_name(PyObject* wrapped, PyObject* instance) {
        if (instance == Py_None) return try_attribute(wrapped, "__qualname__"_id);
        Ref cls = PyType_Check(instance) ? hold(instance) : try_attribute(instance, "__class__"_id);
        if (!cls) return {};
        Ref class_name = formatted(try_attribute(cls, "__name__"_id));
        if (!class_name) return {};
        Ref name = formatted(try_attribute(wrapped, "__name__"_id));
        if (!name) return {};
        return dotted(class_name.ptr(), name.ptr());
    }

    // `f"{head}.{tail}"` for two strings.
    static Ref dotted(PyObject* head, PyObject* tail) {
        Py_ssize_t head_length = PyUnicode_GET_LENGTH(head), tail_length = PyUnicode_GET_LENGTH(tail);
        Py_UCS4 widest = std::max<Py_UCS4>({PyUnicode_MAX_CHAR_VALUE(head), PyUnicode_MAX_CHAR_VALUE(tail), '.'});
        Ref name = steal(PyUnicode_New(head_length + 1 + tail_length, widest));
        if (!name || PyUnicode_CopyCharacters(name.ptr(), 0, head, 0, head_length) < 0 ||
            PyUnicode_WriteChar(name.ptr(), head_length, '.') < 0 ||
            PyUnicode_CopyCharacters(name.ptr(), head_length + 1, tail, 0, tail_length) < 0)
            return {};
        return name;
    }

    // `format(value)`, as an f-string replacement field gives it.
    static Ref formatted(Ref value) {
        if (!value || PyUnicode_CheckExact(value.ptr())) return value;
        return steal(PyObject_Format(value.ptr(), nullptr));
    }

    Ref manager_, span_;
    SpecialMethod exit_;
    bool open_ = false;
};

// A call's arguments as `wrapped(*args, **kwargs)` reads them.
struct Arguments {
    Ref args, kwargs;

    bool take(PyObject* given_args, PyObject* given_kwargs) {
        args = PyTuple_CheckExact(given_args) ? hold(given_args) : steal(PySequence_Tuple(given_args));
        if (!args) return false;
        if (PyDict_CheckExact(given_kwargs)) {
            kwargs = hold(given_kwargs);
            return true;
        }
        kwargs = steal(PyDict_New());
        return kwargs && PyDict_Merge(kwargs.ptr(), given_kwargs, 1) == 0;
    }

    // `wrapped(*args, **kwargs)`; without keywords by plain vectorcall, through
    // `via` (the callable's own vectorcall, or PyObject_Vectorcall).
    PyObject* call(PyObject* wrapped, vectorcallfunc via = PyObject_Vectorcall) const {
        PyObject* const* items = &PyTuple_GET_ITEM(args.ptr(), 0);
        if (!PyDict_GET_SIZE(kwargs.ptr())) return via(wrapped, items, PyTuple_GET_SIZE(args.ptr()), nullptr);
        return PyObject_VectorcallDict(wrapped, items, PyTuple_GET_SIZE(args.ptr()), kwargs.ptr());
    }
};

bool record_output(PyObject* span, PyObject* result, PyObject* max_length) {
    return record(span, Py_NewRef("output"_id.ptr()), result, max_length);
}

// The end of a call that raised: an error of the Exception family goes on the
// span, then the block is left with it. None when the block suppressed it, else
// null with the exception set.
Ref raised(SpanBlock& block, const Scope& scope) {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
        Ref error = steal(PyErr_GetRaisedException());
        while_handling(error, [&] { record_error(block.span(), error.ptr(), scope); });
    }
    return block.leave() > 0 ? py::none() : Ref();
}

// ---------------------------------------------------------------- the wrappers

// A traced call of a plain function, between its two halves: `start` enters the
// span and records the inputs, `finish` records the result and leaves the span.
// The state lives on the heap, so that while the traced function runs (and calls
// itself again, as recursive host code does) the wrapper keeps only `run`'s
// frame on the C stack (a return address and one saved register): a traced level
// then takes little more stack than the plain-Python wrapper's.
struct SyncCall {
    explicit SyncCall(PyObject* function) : scope(function) {}

    Scope scope;
    Ref wrapped;  // held for the call, as the arguments are
    vectorcallfunc via = PyObject_Vectorcall;
    bool recorded = false;  // the inputs are on the span: the call goes ahead
    Arguments arguments;
    SpanBlock block;

    // The call begun: null (with the error set) when it ends before the span opens.
    [[gnu::noinline]] static SyncCall* start(PyObject* function, PyObject* const* args) noexcept {
        auto* call = new (std::nothrow) SyncCall(function);
        if (!call) {
            PyErr_NoMemory();
            return nullptr;
        }
        call->wrapped = hold(args[0]);
        if (!call->arguments.take(args[2], args[3]) || !call->block.enter(call->scope, args[0], args[1])) {
            delete call;
            return nullptr;
        }
        // A Python function is called through its own vectorcall, which always
        // reports its errors as it should: PyObject_Vectorcall's frame and its
        // check of the result are left out.
        PyObject* wrapped = call->wrapped.ptr();
        if (vectorcallfunc own = PyFunction_Check(wrapped) ? PyVectorcall_Function(wrapped) : nullptr) call->via = own;
        call->recorded = record_inputs(call->block.span(), call->arguments.args.ptr(), call->arguments.kwargs.ptr(),
                                       call->scope.closure().ptr());
        return call;
    }

    // The traced function's call, under which the host's code runs.
    [[gnu::noinline]] static PyObject* run(SyncCall* call) noexcept {
        PyObject* result = call->recorded ? call->arguments.call(call->wrapped.ptr(), call->via) : nullptr;
        return finish(call, result);
    }

    [[gnu::noinline]] static PyObject* finish(SyncCall* call, PyObject* returned) noexcept {
        std::unique_ptr<SyncCall> done(call);
        Ref result = steal(returned);
        if (result && !record_output(call->block.span(), result.ptr(), call->scope.closure().ptr())) result = Ref();
        if (!result) return raised(call->block, call->scope).release().ptr();
        if (!call->block.close()) return nullptr;
        return result.release().ptr();
    }
};

// `trace_sync_method(wrapped, instance, args, kwargs)`: a body of the C API's
// form, which the function's entry reaches as a tail call and which hands on to
// `run` as one.
PyObject* trace_sync_method(void*, PyObject* function, PyObject* const* args) noexcept {
    SyncCall* call = SyncCall::start(function, args);
    return call ? SyncCall::run(call) : nullptr;
}

Task trace_async_method(Scope scope, py::object wrapped, py::object instance, py::object args, py::object kwargs) {
    PyObject* max_length = scope.closure().ptr();
    Arguments arguments;
    if (!arguments.take(args.ptr(), kwargs.ptr())) co_return Ref();
    SpanBlock block;
    if (!block.enter(scope, wrapped.ptr(), instance.ptr())) co_return Ref();
    Ref result;
    if (record_inputs(block.span(), arguments.args.ptr(), arguments.kwargs.ptr(), max_length)) {
        Ref awaitable = steal(arguments.call(wrapped.ptr()));
        arguments = {};  // while it awaits, the collector sees what it holds: the parameters and the awaited
        if (awaitable) {
            result = co_await try_await(std::move(awaitable));
            if (result && !record_output(block.span(), result.ptr(), max_length)) result = Ref();
        }
    }
    if (!result) result = raised(block, scope);
    else if (!block.close()) result = Ref();
    co_return result;
}

// ---------------------------------------------------------------- the instrumentor

py::object instrumentation_dependencies(py::handle) { return py::list(); }

py::object instrument(Scope scope, py::handle self, py::handle kwargs) {
    py::object methods = try_call_method(self, "_get_methods"_id, kwargs);
    if (!methods) return {};
    int any = PyObject_IsTrue(methods.ptr());
    if (any <= 0) return any < 0 ? Ref() : py::none();
    py::object max_length = call_method(self, "_get_max_length"_id, kwargs);
    auto [trace_sync, trace_async] = unpack_pair(call_method(self, "_create_trace_wrapper_method"_id, max_length));
    py::object instrumented = self.attr("_instrumented_methods"_id);
    py::object inspect = scope.global("inspect"_id);
    py::object wrap_function_wrapper = scope.global("wrap_function_wrapper"_id);
    for_each(methods, [&](py::object method) {
        if (contains(instrumented, method)) return;
        bool coroutine = truthy(call_method(inspect, "iscoroutinefunction"_id, method));
        py::object module_name = method.attr("__module__"_id);
        py::object qualname = method.attr("__qualname__"_id);
        call(wrap_function_wrapper, module_name, qualname, coroutine ? trace_async : trace_sync);
        call_method(instrumented, "add"_id, method);
    });
    return py::none();
}

py::object uninstrument(py::handle self, py::handle kwargs) {
    Ref method = try_attribute(self, "_uninstrument"_id);
    Ref empty = method ? steal(PyTuple_New(0)) : Ref();
    return empty ? steal(PyObject_Call(method.ptr(), empty.ptr(), kwargs.ptr())) : Ref();
}

// What was in place before instrumenting: the entry the wrapper replaced in its
// owner's namespace (a class's own staticmethod or classmethod object, a
// decorated function), else the callable unwrapped.
py::object original_of(const Scope& scope, py::handle owner, py::handle name, py::handle method) {
    PyObject* namespace_ = nullptr;
    if (PyObject_GetOptionalAttr(owner.ptr(), "__dict__"_id.ptr(), &namespace_) < 0) throw py::error_already_set();
    if (namespace_) {
        py::object entry = dict_get(steal(namespace_), name);
        if (is_instance(entry, scope.global("FunctionWrapper"_id))) return entry.attr("__wrapped__"_id);
    }
    return call_method(scope.global("inspect"_id), "unwrap"_id, method);
}

void uninstrument_all(Scope scope, py::handle self, py::handle) {
    py::object instrumented = self.attr("_instrumented_methods"_id);
    for (py::handle method : py::list(instrumented)) {
        py::object owner = call_method(self, "_get_parent_object"_id, method);
        py::object name = method.attr("__name__"_id);
        py::object original = original_of(scope, owner, name, method);
        if (!set_attributes(owner, {{name, original}})) throw py::error_already_set();
    }
    call_method(instrumented, "clear"_id);
}

py::object get_parent_object(Scope scope, py::handle, py::handle method) {
    py::list path = call_method(method.attr("__qualname__"_id), "split"_id, "."_id);
    py::object owner = call_method(scope.global("importlib"_id), "import_module"_id, method.attr("__module__"_id));
    for (Py_ssize_t i = 0; i + 1 < Py_ssize_t(path.size()); ++i) owner = py::getattr(owner, path[i]);
    return owner;
}

py::object get_methods(py::handle, py::handle kwargs) {
    Ref methods;
    if (PyDict_CheckExact(kwargs.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(kwargs.ptr(), "methods"_id.ptr(), &value) < 0) return {};
        methods = value ? steal(value) : steal(PyList_New(0));
    } else {
        Ref empty = steal(PyList_New(0));
        methods = empty ? try_call_method(kwargs, "get"_id, "methods"_id, empty) : Ref();
    }
    if (!methods) return {};
    bool all_callable = true;
    int failed = try_for_each(methods.ptr(), [&](PyObject* method) -> int { return all_callable = PyCallable_Check(method); });
    if (failed < 0) return {};
    if (!all_callable) return try_raise(PyExc_TypeError, "All methods must be a callable object.");
    return methods;
}

py::object get_max_length(py::handle self, py::handle kwargs) {
    Ref fallback = try_attribute(self, "DEFAULT_MAX_LENGTH"_id);
    if (!fallback) return {};
    if (!PyDict_CheckExact(kwargs.ptr())) return try_call_method(kwargs, "get"_id, "max_length"_id, fallback);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(kwargs.ptr(), "max_length"_id.ptr(), &value) < 0) return {};
    return value ? steal(value) : fallback;
}

// The two wrappers as first defined, kept for the process: each call makes its
// pair from them, as a nested `def` runs again from its compiled code, in the
// module of the calling method and with its own maximum length.
struct Wrappers {
    py::object sync, async;
};

py::object create_trace_wrapper_method(Scope scope, py::handle, py::handle max_length) {
    const Wrappers& prototypes = resolve_once<Wrappers>([&] {
        auto wrapper = [&](const char* name, Body body) {
            std::vector<Param> params{arg("wrapped"), arg("instance"), arg("args"), arg("kwargs")};
            std::string qualname = std::string("VEXAFunctionsInstrumentor._create_trace_wrapper_method.<locals>.") + name;
            return make_function({name, qualname, std::move(params), Ann(), body, nullptr}, scope);
        };
        return Wrappers{wrapper("trace_sync_method", raw_body(trace_sync_method, 4)),
                        wrapper("trace_async_method", body(trace_async_method))};
    });
    py::object sync = copy_function(prototypes.sync, scope, max_length);
    py::object async = copy_function(prototypes.async, scope, max_length);
    return steal(PyTuple_Pack(2, sync.ptr(), async.ptr()));
}

// ---------------------------------------------------------------- documentation

constexpr const char* class_doc = R"(OpenTelemetry instrumentor for functions and methods of the host.

Each instrumented callable runs in a span named after it; its arguments and
result are recorded on the span as text cut to a maximum length, and an
exception marks the span as failed.

Supported:
    - functions of a module;
    - plain methods, static methods and class methods of a class;
    each plain or asynchronous, passed as reached through their module or class
    (``module.function``, ``Class.method``).

Not supported:
    - a method taken from an instance (a bound method) passed directly;
    - abstract methods;
    - overridden methods, including implementations of an abstract method.

A module function is traced only when callers reach it through its module
(``module.function``), not through a name imported before instrumenting.)";

constexpr const char* instrument_doc = R"(Instrument the given callables.

Keyword Args:
    methods: The functions and methods to trace; a callable already instrumented is skipped.
    max_length: Length at which recorded texts are cut (default ``DEFAULT_MAX_LENGTH``).

Raises:
    TypeError: If an element of ``methods`` is not callable; then nothing is instrumented.
)";

constexpr const char* uninstrument_doc = "Put every instrumented callable back as it was.";

constexpr const char* parent_doc = R"(Return the module or class that holds a callable.

Args:
    method: The callable, as reached through its module or class.

Returns:
    The object its qualified name leads to from its module, without the last name.
)";

constexpr const char* methods_doc = R"(Return the ``methods`` keyword argument, checked.

Args:
    kwargs: The keyword arguments of ``instrument``.

Returns:
    The callables to instrument; an empty list when none are given.

Raises:
    TypeError: If one of them is not callable.
)";

constexpr const char* max_length_doc = R"(Return the ``max_length`` keyword argument, or ``DEFAULT_MAX_LENGTH``.

Args:
    kwargs: The keyword arguments of ``instrument``.
)";

constexpr const char* create_doc = R"(Make the synchronous and the asynchronous span wrapper for a maximum length.

Args:
    max_length: Length at which recorded texts are cut.

Returns:
    The pair ``(trace_sync_method, trace_async_method)``, wrappers in wrapt's form.
)";

}  // namespace

void exec(Module& m) {
    m.doc("OpenTelemetry Instrumentor for generic class and module functions.");
    m.import("importlib");
    m.import("inspect");
    m.from_import("typing", {"Any", "Callable", "Collection"});
    m.from_import("opentelemetry", "trace");
    m.from_import("opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
    m.from_import("opentelemetry.trace", {"Status", "StatusCode"});
    m.from_import("wrapt", {"FunctionWrapper", "wrap_function_wrapper"});

    const Ann kwargs_dict = ann::dict;
    m.cls("VEXAFunctionsInstrumentor")
        .base(m.object().attr("BaseInstrumentor"))
        .doc(class_doc)
        .class_attribute("DEFAULT_MAX_LENGTH", py::int_(200))
        .class_attribute("_instrumented_methods", py::set())
        .method("instrumentation_dependencies", {arg("self")}, Ann::object("typing", "Collection")(ann::str), body(instrumentation_dependencies),
                "Return the packages this instrumentor needs: none.")
        .method("instrument", {arg("self"), star_kwargs("kwargs", ann::Any)}, ann::None, body(instrument), instrument_doc)
        .method("uninstrument", {arg("self"), star_kwargs("kwargs", ann::Any)}, ann::None, body(uninstrument),
                uninstrument_doc)
        .method("_uninstrument", {arg("self"), star_kwargs("kwargs", ann::Any)}, ann::None, body(uninstrument_all),
                uninstrument_doc)
        .method("_get_parent_object", {arg("self"), arg("method", ann::Callable)}, Ann::object("builtins", "object"),
                body(get_parent_object), parent_doc)
        .method("_get_methods", {arg("self"), arg("kwargs", kwargs_dict)}, ann::list(ann::Callable), body(get_methods),
                methods_doc)
        .method("_get_max_length", {arg("self"), arg("kwargs", kwargs_dict)}, ann::int_, body(get_max_length),
                max_length_doc)
        .method("_create_trace_wrapper_method", {arg("self"), arg("max_length", ann::int_)},
                ann::tuple(ann::Callable, ann::Callable), body(create_trace_wrapper_method), create_doc)
        .build();
}

}  // namespace vexa_core::telemetry::opentelemetry::instrument::functions
