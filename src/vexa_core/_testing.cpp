// vexa_core._testing: the binding toolkit's own test module, not part of the
// library's API. Each declaration shows one shape of the toolkit as a host sees
// it: parameter kinds and defaults, annotations that hold values, properties with
// setters, members under a library's decorators, nested classes, class keywords,
// closures and coroutines. It also reads the counts a test build keeps of what the
// library did (which way each access token was checked).
#include "vexa_core/authentication/token/service/steps.hpp"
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
#include "vexa_core/binding/settings.hpp"

namespace vexa_core::_testing {

using namespace binding;

namespace {

// ---------------------------------------------------------------- functions

py::object kinds(py::handle a, py::handle b, py::handle c, py::handle args, py::handle d, py::handle e,
                 py::handle kwargs) {
    // Hands back its seven parameters in declared order, so a test sees which slot each argument
    // landed in, the extra positionals and extra keywords included.
    return py::make_tuple(a, b, c, args, d, e, kwargs);
}

// More parameters than fit in a call's stack slots.
py::object many(py::handle p0, py::handle p1, py::handle p2, py::handle p3, py::handle p4, py::handle p5,
                py::handle p6, py::handle p7, py::handle p8, py::handle p9, py::handle p10, py::handle p11,
                py::handle p12, py::handle p13, py::handle p14, py::handle p15, py::handle p16, py::handle p17,
                py::handle p18, py::handle p19) {
    // Each of the twenty parameters comes back in its own tuple position, so a test can check that
    // arguments beyond the stack slots still arrive in order.
    return py::make_tuple(p0, p1, p2, p3, p4, p5, p6, p7, p8, p9, p10, p11, p12, p13, p14, p15, p16, p17, p18, p19);
}

// Builds p0 to p19, all int-annotated positional parameters, so the declaration can be made in a
// loop.
std::vector<Param> many_params() {
    static const char* const names[] = {"p0",  "p1",  "p2",  "p3",  "p4",  "p5",  "p6",  "p7",  "p8",  "p9",
                                        "p10", "p11", "p12", "p13", "p14", "p15", "p16", "p17", "p18", "p19"};
    std::vector<Param> params;
    for (const char* name : names) params.push_back(arg(name, ann::int_));
    // Only the last parameter, p19, gets a default (19), because a required parameter may not
    // follow a defaulted one. `bad_declarations` shows that refusal as its "default_first" case.
    // So many(0, ..., 18) returns 19 as p19.
    params.back().default_value = py::int_(19);
    return params;
}

// Only `level` is used. The six unnamed handles make the body take seven arguments, one for each
// parameter that `annotated` declares, as the "arity" case of `bad_declarations` requires.
py::object annotated(py::handle level, py::handle, py::handle, py::handle, py::handle, py::handle, py::handle) {
    // Borrowing adds a reference, so the returned object owns its own reference while the caller
    // keeps `level`.
    return py::reinterpret_borrow<py::object>(level);
}

// ---------------------------------------------------------------- Widget

py::object widget_init(py::handle self, py::handle size) {
    // Writes `_size` directly and not through the `size` property, so the value given here, or the
    // default 1, skips the setter's check.
    self.attr("_size") = size;
    // `computations` counts how many times the body of `area` has run.
    self.attr("computations") = 0;
    return py::none();
}

py::object widget_size(py::handle self) { return self.attr("_size"); }

void widget_set_size(py::handle self, py::handle size) {
    // Accepts only ints that are not below zero: -1 raises ValueError, while 0 is stored.
    // PyLong_Check also passes bools, because bool subclasses int. Only a result of 1 from the
    // comparison counts as "less than".
    if (!PyLong_Check(size.ptr()) || PyObject_RichCompareBool(size.ptr(), py::int_(0).ptr(), Py_LT) == 1)
        raise(PyExc_ValueError, "size must be a non-negative int");
    self.attr("_size") = size;
}

py::object widget_area(py::handle self) {
    // The count rises on every run of the body. Under functools.cached_property the body runs once
    // per instance until the cached value is deleted, so repeated reads leave `computations` at 1.
    // Setting `size` afterwards leaves the cached area as it was.
    self.attr("computations") = py::int_(self.attr("computations")) + py::int_(1);
    py::object size = self.attr("_size");
    // A size of 3 gives 9.
    return size * size;
}

// With size 3, label("#") gives "#3". Under the wrapt decorator the caller instead gets ("traced",
// "#3").
py::object widget_label(py::handle self, py::handle prefix) { return py::str("{}{}").format(prefix, self.attr("_size")); }

// A wrapt wrapper: (wrapped, instance, args, kwargs).
py::object traced(py::handle wrapped, py::handle, py::handle args, py::handle kwargs) {
    // wrapt hands over the bound wrapped callable with the positional tuple and the keyword dict,
    // which are passed on unchanged. A null result means a Python error is set, and
    // error_already_set carries it up as a C++ exception.
    PyObject* result = PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw py::error_already_set();
    // The call returned a new reference; stealing takes it over, so no reference is leaked.
    return py::make_tuple("traced", py::reinterpret_steal<py::object>(result));
}

// Reads `__qualname__` from the class the method was declared in, not from type(self). A subclass
// instance therefore still reports Part's qualified name, which shows how the nesting inside
// Widget named it.
py::object part_describe(Scope scope, py::handle) { return py::str(scope.owner().attr("__qualname__")); }

// ---------------------------------------------------------------- models

py::object strip_name(py::handle, py::handle value) { return py::str(value).attr("strip")(); }

// With kind "user" and name "x", the label is "user:x".
py::object record_label(py::handle self) { return py::str("{}:{}").format(self.attr("kind"), self.attr("name")); }

// The class Item gets the table name "item".
py::object table_name(py::handle cls) { return py::str(cls.attr("__name__")).attr("lower")(); }

// ---------------------------------------------------------------- class creation

// Runs while each subclass is made: reads the class keyword, and calls a method of
// the new class that reaches its parent through super().
py::object registry_init_subclass(Scope scope, py::handle cls, py::handle tag, py::handle kwargs) {
    // Calls the parent's `__init_subclass__` through super(owner, cls) with no positionals and
    // only the leftover keywords. `tag` is taken off here because object's `__init_subclass__`
    // raises TypeError on keywords it does not know.
    PyObject* parent = PyObject_Call(super(scope.owner(), cls).attr("__init_subclass__").ptr(), py::tuple().ptr(),
                                     kwargs.ptr());
    if (!parent) throw py::error_already_set();
    // Only failure matters here, so the parent's return value is released as soon as it has been
    // checked for null.
    Py_DECREF(parent);
    // `tag` is None when the class statement gives no `tag` keyword.
    cls.attr("tag") = tag;
    // The new class already exists at this point, and dispatch goes through `cls`. For Tagged this
    // runs Tagged.describe, so `description` becomes "tagged<registry>".
    cls.attr("description") = call_method(cls, "describe"_id);
    return py::none();
}

py::object registry_describe(py::handle) { return py::str("registry"); }

py::object tagged_describe(Scope scope, py::handle cls) {
    // The super call from the owning class reaches Registry.describe, which returns "registry",
    // and that text is wrapped as "tagged<registry>".
    return py::str("tagged<{}>").format(call_super(scope.owner(), cls, "describe"_id));
}

// ---------------------------------------------------------------- closures

py::object add(Scope scope, py::handle x) { return scope.closure() + py::reinterpret_borrow<py::object>(x); }

py::object make_adder(Scope scope, py::handle n) {
    // Each call makes a new function whose closure is this call's `n`, so every adder keeps its
    // own number. The qualified name is the one a nested Python def would get.
    return make_function({"add", "make_adder.<locals>.add", {arg("x", ann::int_)}, ann::int_, body(add),
                          "Add the enclosing n."},
                         scope, n);
}

// ---------------------------------------------------------------- coroutines

Task echo_after(py::object awaitable, py::object value) {
    // Waits for the awaitable and drops its result. The result of the whole body is always
    // `value`.
    co_await awaitable;
    co_return value;
}

// Awaits another body directly.
Task twice_after(py::object awaitable, py::object value) {
    // Awaits another Task body directly, with no Python coroutine object in between. `echoed`
    // equals `value`, so 2 gives 4 and "ab" gives "abab".
    py::object echoed = co_await echo_after(awaitable, value);
    co_return echoed + echoed;
}

// `return (await awaitable, value)` by the null-result protocol: the awaitable's
// error ends the coroutine through a null `co_return`, nothing thrown.
Task paired_after(py::object awaitable, py::object value) {
    // try_await gives a null Ref on failure and leaves the error set. Returning that null ends the
    // coroutine with the same error.
    Ref result = co_await try_await(awaitable);
    if (!result) co_return result;
    // PyTuple_Pack returns a new tuple holding its own references to both items, or null with an
    // error set. steal takes over that result.
    co_return steal(PyTuple_Pack(2, result.ptr(), value.ptr()));
}

Task pair(py::object entered, py::object value) {
    // Runs as the body of `async with`, where `entered` is what the manager's enter step produced.
    // A None value raises inside the block, and the manager's exit step sees that error as the
    // block's failure.
    if (value.is_none()) raise(PyExc_ValueError, "no value");
    co_return py::make_tuple(entered, value);
}

// async_with calls the body with the entered value first, then with `value`.
Task entered_with(py::object manager, py::object value) { co_return co_await async_with(manager, pair, value); }

// The entered value is ignored; only the awaitable's result is returned.
Task await_second(py::object, py::object awaitable) { co_return co_await awaitable; }

// `async with manager: return await awaitable`
Task awaited_within(py::object manager, py::object awaitable) {
    co_return co_await async_with(manager, await_second, awaitable);
}

// What the toolkit refuses to declare: each message, as a list.
py::object bad_declarations(Scope scope) {
    // One two-argument body, used for every declaration tried below.
    auto two = [](py::handle, py::handle) { return py::none(); };
    struct Case {
        const char* qualname;
        std::vector<Param> params;
    };
    std::vector<Case> cases;
    // Four refused lists: a keyword-only parameter before a positional one, a defaulted parameter
    // before a required one, two star-args, and one parameter against a two-argument body.
    cases.push_back({"keyword_first", {kwarg("a"), arg("b")}});
    cases.push_back({"default_first", {arg("a", {}, py::int_(1)), arg("b")}});
    cases.push_back({"two_star_args", {star_args("a"), star_args("b")}});
    cases.push_back({"arity", {arg("a")}});
    py::list messages;
    for (Case& c : cases) {
        try {
            // A refused list throws std::logic_error, and its message is recorded. A None entry
            // means the toolkit accepted that declaration. The move uses up each case's params,
            // and the cases are not read again.
            make_function({c.qualname, c.qualname, std::move(c.params), {}, body(two), nullptr}, scope);
            messages.append(py::none());
        } catch (const std::logic_error& error) {
            messages.append(py::str(error.what()));
        }
    }
    return messages;
}

// ---------------------------------------------------------------- shared blocks

// `function(first, second=second)` and `target.format(first, second=second)`.
py::object call_with_keyword(py::handle function, py::handle first, py::handle second) {
    // call_with_keyword(f, 1, 2) returns f(1, second=2).
    return call(function, first, kw<"second">(second));
}

py::object format_with_keyword(py::handle pattern, py::handle first, py::handle second) {
    // format_with_keyword("{} {second}", "a", "b") returns "a b".
    return call_method(pattern, "format"_id, first, kw<"second">(second));
}

// `try: return function() except Exception as e: return ("caught", type(e).__name__)`
py::object guarded(py::handle function) {
    // The step reports failure through try_call's null result, not by throwing, and the handler
    // gets the exception object. A function raising KeyError gives ("caught", "KeyError").
    return try_except([&] { return try_call(function); },
                      [](py::object exception) -> py::object {
                          return py::make_tuple("caught", type_of(exception).attr("__name__"_id));
                      });
}

// `try: return function() except Exception: handled.append(None); raise ValueError("from the handler")`,
// the step failing by a null result or, with `throwing`, by a C++ throw.
py::object guarded_raising(py::handle function, py::handle handled, py::handle throwing) {
    // `throwing` picks how the step fails: `call` throws a C++ exception, while `try_call` returns
    // null. Both ways are meant to reach the same handler.
    return try_except(
        [&]() -> py::object { return truthy(throwing) ? call(function) : py::object(try_call(function)); },
        [&](py::object) -> py::object {
            call_method(handled, "append"_id, py::none());
            // `raise` throws, so the handler never returns normally. `handled` receives one None
            // for each failure that reached it.
            raise(PyExc_ValueError, "from the handler");
        });
}

// `with manager: return function()`, the function's failure reported without a throw.
py::object within(py::handle manager, py::handle function) {
    // The function's failure comes back as a null result, which try_with hands to the manager's
    // exit step.
    return try_with(manager, [&] { return try_call(function); });
}

// `with manager: return function()`, the function's failure thrown.
py::object within_throwing(py::handle manager, py::handle function) {
    // If the manager's exit step suppresses the function's exception, the assignment below never
    // happens, and the caller gets None.
    py::object result = py::none();  // as a suppressed failure leaves it
    // The entered value is ignored.
    with(manager, [&](py::object) { result = call(function); });
    return result;
}

py::object single_new(Scope scope, py::handle cls) {
    // The lambda is the step that makes the instance, handed together with the class's `_lock`.
    // `made` counts how often that step ran, so a test racing threads can check it stays at 1.
    return singleton(
        cls,
        [&] {
            cls.attr("made") = py::int_(cls.attr("made")) + py::int_(1);
            // The 0.02-second sleep widens the window in which other threads could enter, so a
            // missing lock would show up as `made` going above 1.
            call(py::module_::import("time").attr("sleep"), py::float_(0.02));  // other threads run meanwhile
            // `__new__` is declared as a staticmethod that takes `cls` explicitly, so `cls` is
            // passed again to the parent's `__new__` reached through super.
            return call_super(scope.owner(), cls, "__new__"_id, cls);
        },
        cls.attr("_lock"_id));
}

py::object read_settings(Scope scope, py::handle host, py::handle port) {
    Environment env(scope);
    // Each accessor gets the explicit argument, the environment variable's name and a fallback.
    // get_int reads the port variable on its own, so a test can compare it with the port that was
    // resolved.
    return py::make_tuple(env.setting(host, "VEXA_TESTING_HOST"_id, py::str("localhost")),
                          env.int_setting(port, "VEXA_TESTING_PORT"_id, py::int_(0)), env.flag("VEXA_TESTING_FLAG"_id),
                          env.get_int("VEXA_TESTING_PORT"_id));
}

// ---------------------------------------------------------------- iteration

// `[(key, value) for key, value in mapping.items()]`, by `try_for_each_item`.
py::object items_of(py::handle mapping) {
    // PyList_New returns null with an error set on failure. The empty result passes that null on
    // to the caller.
    Ref pairs = steal(PyList_New(0));
    if (!pairs) return {};
    // The callback returns 1 once a pair has been appended, and -1 when either the tuple or the
    // append fails, with the error left set.
    int failed = try_for_each_item(mapping.ptr(), [&](PyObject* key, PyObject* value) -> int {
        // PyList_Append takes its own reference to the tuple, so `pair` can release its reference
        // when it goes out of scope.
        Ref pair = steal(PyTuple_Pack(2, key, value));
        return pair && PyList_Append(pairs.ptr(), pair.ptr()) == 0 ? 1 : -1;
    });
    // A negative result means the walk stopped with an error set, and the null Ref() reports it.
    return failed < 0 ? Ref() : pairs;
}

// ---------------------------------------------------------------- interned names

py::object fresh_name() { return py::reinterpret_borrow<py::object>("vexa_core_testing_fresh_name"_id); }

// ---------------------------------------------------------------- the library's own counts

py::object token_checks() {
    using authentication::token::service::steps::checks;
    // Both counters are read at call time, so a test compares them before and after it checks a
    // token.
    return py::make_tuple(checks[0], checks[1]);
}

}  // namespace

// Declaration order matters here: the decorators must exist before Widget, Registry must be built
// before Tagged names it as base, and Base before Item. pydantic and sqlalchemy are imported
// without a guard, so loading fails if either is missing.
void exec(Module& m) {
    m.doc("The binding toolkit's own test module: each member shows one shape of the toolkit.");

    // `a` is positional-only and `b` is positional-or-keyword. `c` defaults to 1.5 and `*args`
    // holds ints. `d` and `e` are keyword-only, with `e` defaulting to None, and `**kwargs` takes
    // the rest.
    m.def("kinds",
          {posonly("a", ann::int_), arg("b", ann::str), arg("c", ann::float_, py::float_(1.5)), star_args("args", ann::int_),
           kwarg("d", ann::bool_), kwarg("e", ann::Optional(ann::str), py::none()), star_kwargs("kwargs", ann::Any)},
          ann::tuple, body(kinds), "Return every parameter, one of each kind.");
    m.def("many", many_params(), ann::tuple, body(many), "Return twenty parameters.");
    // Every annotation here is a value built by the toolkit: a Literal, an Annotated with
    // metadata, unions with None, generic list and dict, and a forward reference to Widget.
    m.def("annotated",
          {arg("level", ann::Literal("read", "write")),
           arg("count", ann::Annotated(ann::int_, "positive")),
           arg("name", ann::Optional(ann::str), py::none()),
           arg("tag", ann::str | ann::None, py::none()),
           kwarg("items", ann::list(ann::str), py::tuple()),
           kwarg("table", ann::dict(ann::str, ann::int_) | ann::None, py::none()),
           kwarg("other", Ann::forward("Widget") | ann::None, py::none())},
          ann::Optional(Ann::forward("Widget")), body(annotated), "Return the level; every annotation holds values.");

    py::object cached_property = py::module_::import("functools").attr("cached_property");
    // wrapt is a test dependency: without it the member stays undecorated.
    Decorators traced_by_wrapt;
    // PyImport_ImportModule returns null with the error set when the import fails.
    PyObject* wrapt = PyImport_ImportModule("wrapt");
    if (wrapt) {
        py::object decorator = py::reinterpret_steal<py::object>(wrapt).attr("decorator");
        // wrapt.decorator turns `traced` into a decorator, and that decorator is the only entry
        // applied to `label`.
        traced_by_wrapt.push_back(decorator(make_function(
            {"traced", "traced", {arg("wrapped"), arg("instance"), arg("args"), arg("kwargs")}, {}, body(traced),
             "Tag the wrapped call's result."},
            m.object())));
    } else if (PyErr_ExceptionMatches(PyExc_ModuleNotFoundError)) {
        // Only ModuleNotFoundError is cleared. Decorators stays empty, so `label` is left
        // undecorated.
        PyErr_Clear();
    } else {
        // Any other import error stops the module from loading.
        throw py::error_already_set();
    }

    // Part is made inside Widget and attached through `inner` before Widget is built.
    Class widget = m.cls("Widget");
    Class part = widget.cls("Part");
    part.doc("A class nested in Widget.")
        .method("describe", {arg("self")}, ann::str, body(part_describe), "Return the qualified name of the class.");
    // `area` goes under functools.cached_property, so the body runs once per instance. `label`
    // gets the wrapt decorator when wrapt is installed.
    widget.doc("A widget with a validated size.")
        .method("__init__", {arg("self"), arg("size", ann::int_, py::int_(1))}, ann::None, body(widget_init),
                "Make a widget.")
        .property("size", ann::int_, body(widget_size), body(widget_set_size), "The size; never negative.")
        .decorated("area", {cached_property}, {arg("self")}, ann::int_, body(widget_area), "The size squared, once.")
        .decorated("label", traced_by_wrapt, {arg("self"), arg("prefix", ann::str)}, ann::str, body(widget_label),
                   "The size after a prefix.")
        .inner(part)
        .build();

    // The built class is kept because Tagged names it as its base.
    py::object registry =
        m.cls("Registry")
            .doc("Records each subclass's tag and description while the subclass is made.")
            .classmethod("__init_subclass__", {arg("cls"), kwarg("tag", ann::str, py::none()), star_kwargs()}, ann::None,
                         body(registry_init_subclass), "Record the subclass's tag and description.")
            .classmethod("describe", {arg("cls")}, ann::str, body(registry_describe), "Describe the class.")
            .build();
    // The class keyword tag="built-in" reaches Registry's `__init_subclass__` while Tagged is
    // made. Tagged.tag ends up as "built-in" and Tagged.description as "tagged<registry>".
    m.cls("Tagged")
        .base(registry)
        .keyword("tag", py::str("built-in"))
        .doc("A subclass made with a class keyword.")
        .classmethod("describe", {arg("cls")}, ann::str, body(tagged_describe), "Describe the class after its parent.")
        .build();

    // The result is annotated as a callable taking an int and returning an int, matching the adder
    // that make_adder returns.
    m.def("make_adder", {arg("n", ann::int_)}, ann::Callable(Ann::list({ann::int_}), ann::int_), body(make_adder),
          "Return a function adding n.");

    Ann awaitable = Ann::object("collections.abc", "Awaitable");
    m.def("echo_after", {arg("awaitable", awaitable), arg("value", ann::Any)}, ann::Any, body(echo_after),
          "Await, then return the value.");
    m.def("twice_after", {arg("awaitable", awaitable), arg("value", ann::Any)}, ann::Any, body(twice_after),
          "Await echo_after directly, then return the value doubled.");
    m.def("paired_after", {arg("awaitable", awaitable), arg("value", ann::Any)}, ann::tuple, body(paired_after),
          "Return (await awaitable, value); its error ends the coroutine without a C++ throw.");
    m.def("entered_with", {arg("manager", ann::Any), arg("value", ann::Any)}, ann::tuple, body(entered_with),
          "Return what `async with manager` entered, and the value.");
    m.def("awaited_within", {arg("manager", ann::Any), arg("awaitable", awaitable)}, ann::Any, body(awaited_within),
          "Return the result of the awaitable, awaited inside `async with manager`.");
    m.def("fresh_name", {}, ann::str, body(fresh_name), "Return an interned name, made when the extension loads.");
    m.def("token_checks", {}, ann::tuple, body(token_checks),
          "Return how many access tokens were checked natively and how many by joserfc's decoder.");
    m.def("items_of", {arg("mapping", ann::Any)}, ann::list, body(items_of),
          "Return the pairs of ``mapping.items()``, walked as the toolkit walks them.");

    m.def("bad_declarations", {}, ann::list(ann::str), body(bad_declarations),
          "Return why each of four bad parameter lists is refused.");

    m.import("os");
    m.logger();
    m.def("call_with_keyword", {arg("function", ann::Callable), arg("first", ann::Any), arg("second", ann::Any)},
          ann::Any, body(call_with_keyword), "Return function(first, second=second).");
    m.def("format_with_keyword", {arg("pattern", ann::str), arg("first", ann::Any), arg("second", ann::Any)}, ann::str,
          body(format_with_keyword), "Return pattern.format(first, second=second).");
    m.def("guarded_raising", {arg("function", ann::Callable), arg("handled", ann::Any), arg("throwing", ann::bool_)},
          ann::Any, body(guarded_raising), "`guarded`, whose handler raises ValueError after noting its call.");
    m.def("guarded", {arg("function", ann::Callable)}, ann::Any, body(guarded),
          "Return function(), or ('caught', name) for an Exception; other exceptions pass.");
    m.def("within", {arg("manager", ann::Any), arg("function", ann::Callable)}, ann::Any, body(within),
          "Return function() run in `with manager:`.");
    m.def("within_throwing", {arg("manager", ann::Any), arg("function", ann::Callable)}, ann::Any,
          body(within_throwing), "`within`, the function's failure thrown as a C++ exception.");
    // The lock is made once, when the module loads, and shared by every call. `__new__` is a
    // staticmethod, as Python makes it for a class written in Python.
    m.cls("Single")
        .doc("One instance per process, made once under the class lock.")
        .class_attribute("_instance", py::none())
        .class_attribute("_lock", py::module_::import("threading").attr("Lock")())
        .class_attribute("made", py::int_(0))
        .staticmethod("__new__", {arg("cls")}, Ann::forward("Single"), body(single_new), "Return the one instance.")
        .build();
    m.def("read_settings", {arg("host", ann::Optional(ann::str), py::none()), arg("port", ann::Optional(ann::int_), py::none())},
          ann::tuple, body(read_settings),
          "Return (host, port, flag, port from the environment) as the library's settings read them.");

    py::module_ pydantic = py::module_::import("pydantic");
    // `count` carries Field(gt=0), so 0 fails validation. default_factory=list gives each Record
    // its own `tags` list. The name validator strips whitespace. `label` becomes a computed field
    // whose return type is given outright as str.
    m.cls("Record")
        .base(pydantic.attr("BaseModel"))
        .doc("A pydantic model with value annotations, a validator and a computed field.")
        .declare("kind", ann::Literal("user", "service"))
        .declare("count", ann::Annotated(ann::int_, Ann::value(pydantic.attr("Field")(py::arg("gt") = 0))))
        .declare("name", ann::str)
        .class_attribute("note", ann::str | ann::None, py::none())
        .class_attribute("tags", ann::list(ann::str), pydantic.attr("Field")(py::arg("default_factory") = py::type::of(py::list())))
        .class_attribute("scores", ann::dict(ann::str, ann::int_) | ann::None, py::none())
        .decorated("strip_name", {pydantic.attr("field_validator")("name"), py::module_::import("builtins").attr("classmethod")},
                   {arg("cls"), arg("value", ann::str)}, ann::str, body(strip_name), "Strip the name.")
        // pydantic reads a computed field's type from Python functions only: name it.
        .decorated("label",
                   {pydantic.attr("computed_field")(py::arg("return_type") = py::type::of(py::str())),
                    py::module_::import("builtins").attr("property")},
                   {arg("self")}, ann::str, body(record_label), "The kind and the name.")
        .build();

    py::module_ orm = py::module_::import("sqlalchemy.orm");
    // A declarative base of its own keeps Item's table in Base's metadata alone.
    py::object base = m.cls("Base").base(orm.attr("DeclarativeBase")).doc("A declarative base of its own.").build();
    Ann mapped = Ann::object("sqlalchemy.orm", "Mapped");
    // `__tablename__` comes from the class name, so Item's table is "item". Only `id` is given a
    // column outright, as the primary key. `name` and `note` get their columns from their Mapped
    // annotations, and the Optional makes `note` nullable.
    m.cls("Item")
        .base(base)
        .doc("A table model whose table name comes from a declared attribute.")
        .decorated("__tablename__", {orm.attr("declared_attr").attr("directive")}, {arg("cls")}, ann::str,
                   body(table_name), "The table's name: the class name in lower case.")
        .class_attribute("id", mapped(ann::int_), orm.attr("mapped_column")(py::arg("primary_key") = true))
        .declare("name", mapped(ann::str))
        .declare("note", mapped(ann::Optional(ann::str)))
        .build();
}

}  // namespace vexa_core::_testing
