// Python's own semantics for the operations module bodies use most, so that a
// body reads like the Python it stands for: `truthy(x)` is `bool(x)`,
// `contains(c, x)` is `x in c`, `try_raise(E, m)` is `raise E(m)`, and so on.
//
// One protocol for bodies: a failure is a Python error set and a null result
// (a null `Ref`, or -1 or false from a function that answers an int or a bool),
// handed up to the call wrapper as the C API does. An expected failure then
// costs what a Python raise costs, not a C++ unwind. The names say the protocol:
// `try_X` sets the error and returns the null result (`try_attribute`,
// `try_call`, `try_call_method`, `try_call_member`, `try_call_super`,
// `try_dict_get`, `try_is_instance`, `try_for_each`, `try_for_each_item`,
// `try_unpack`, `try_unpack_pair`, `try_raise`, `try_except`, `try_with`,
// `RecursionLevel::try_enter`), and `X`, its twin, throws the error as
// `py::error_already_set` (`call`, `call_method`, `call_super`, `dict_get`,
// `is_instance`, `for_each`, `for_each_item`, `unpack_pair`, `raise`, `with`), a
// thin adapter through `checked`, for code where a failure is rare (a module's
// `exec`, start-up) and for C++ callbacks that cannot return a null;
// `attribute_or` and `has_attribute` throw too. `attributes` and `set_attributes`
// answer false with the error set and have no twin. The call wrapper turns a C++
// exception back into the Python error at the boundary.
//
// The rule of every native fast path (these helpers and the modules' own): any
// call that can run Python code (a lookup in a dict whose keys are not exact
// `str`, a comparison, a hash, an attribute read, `__len__`, `__iter__`) may free
// what a borrowed pointer points to and change any size. Hold a strong reference
// (a `Ref`) to whatever is used after such a call, and read sizes again after
// it; `try_for_each` and `try_for_each_item` below do both.
#pragma once

#include <pybind11/gil_safe_call_once.h>
#include <pybind11/pybind11.h>

#include "vexa_core/binding/interpreter.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vexa_core::binding {

namespace py = pybind11;

// ---------------------------------------------------------------- references

using Ref = py::object;  // a strong reference, released at the end of its scope; null: failed, error set

inline Ref steal(PyObject* object) noexcept { return py::reinterpret_steal<py::object>(object); }
inline Ref hold(py::handle object) noexcept { return py::reinterpret_borrow<py::object>(object); }

// `object.name`: a null object with the Python error set on failure.
inline Ref try_attribute(py::handle object, py::handle name) noexcept {
    return steal(PyObject_GetAttr(object.ptr(), name.ptr()));
}

// `a, b, ... = object.a, object.b, ...`: each named attribute read, in order, into
// its reference. False with the Python error set at the first that fails (the
// ones before it are filled).
inline bool attributes(py::handle object, std::initializer_list<std::pair<Ref*, py::handle>> fields) noexcept {
    for (const auto& [value, name] : fields)
        if (!(*value = try_attribute(object, name))) return false;
    return true;
}

// `object.a, object.b, ... = a, b, ...`: each named attribute set, in order. False
// with the Python error set at the first that fails.
inline bool set_attributes(py::handle object, std::initializer_list<std::pair<py::handle, py::handle>> fields) noexcept {
    for (const auto& [name, value] : fields)
        if (PyObject_SetAttr(object.ptr(), name.ptr(), value.ptr()) < 0) return false;
    return true;
}

// The throwing adapter of a null-protocol result: the object, or the error set
// now thrown as `py::error_already_set`.
inline Ref checked(Ref result) {
    if (!result) throw py::error_already_set();
    return result;
}
inline int checked(int result) {
    if (result < 0) throw py::error_already_set();
    return result;
}

// `raise error(message)` for a body: sets the error and returns the null result.
inline Ref try_raise(py::handle error, const char* message) noexcept {
    PyErr_SetString(error.ptr(), message);
    return {};
}
inline Ref try_raise(py::handle error, py::handle message) noexcept {
    PyErr_SetObject(error.ptr(), message.ptr());
    return {};
}

// One piece of an f-string: literal text, or a host object in braces.
struct Piece {
    Piece(const char* literal) noexcept : literal(literal) {}
    Piece(py::handle object) noexcept : object(object.ptr()) {}
    const char* literal = nullptr;
    PyObject* object = nullptr;
};
// `f"...{x}..."`: the literals as they are, each object as the f-string shows it
// (`format(x, "")`: its `__format__`, not its `__str__`; a `str` as itself). Host
// text is kept as it is, lone surrogates included. A null object with the Python
// error set.
Ref try_fstring(std::initializer_list<Piece> pieces) noexcept;

// ---------------------------------------------------------------- objects reached once

// The one policy for the Python objects a module's bodies use: resolved once, on
// first use, into a per-module state (a struct of the functions, classes and
// constants it needs, or one object) made by `make` and kept for the process;
// every call site has a store of its own. A module global is read at call time
// (`Scope::global`) only where a host may replace it, and said so there. No raw
// static pointer holds a Python object, but for the interned names and keyword
// tuples of calls below: they live as long as the interpreter, and are made with
// the GIL held throughout (`resolve_once` releases it while it waits, which a
// call in progress cannot allow). A thread's own list of the objects that calls in
// progress on it are using (the plugin manager's class locks) holds a strong
// reference to each until the call is done, so it never names a freed object.
// Whether a method is still the library's own is asked of its body (`runs_own`),
// not of a function object kept from the module's exec.
template <class T, class Make>
const T& resolve_once(Make&& make) {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<T> storage;
    return storage.call_once_and_store_result(std::forward<Make>(make)).get_stored();
}

// Objects that a module makes while it executes (its statements, the classes it
// imports) and its bodies read afterwards, as `resolve_once` keeps them: `make`
// runs once for the process, in the module's exec, where code may throw (a reload
// finds them made); reading them then (`*loaded`) neither fails nor throws. Only
// code that the module's exec makes reachable reads them.
template <class T>
class Loaded {
public:
    template <class Make>
    const T& make(Make&& make) {
        made_ = &storage_.call_once_and_store_result(std::forward<Make>(make)).get_stored();
        return *made_;
    }
    const T& operator*() const noexcept { return *made_; }

private:
    py::gil_safe_call_once_and_store<T> storage_;
    const T* made_ = nullptr;  // the stored objects, once made
};

// ---------------------------------------------------------------- interned names

template <size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

// The constants below (the interned names and the keyword-names tuples of calls)
// are made when the extension loads, before any of its code runs: each registers
// its making here while the shared object is loaded, and `make_constants` makes
// them all when the package root executes, failing the import if one cannot be
// made (no memory). Using one then never fails, and never throws.
namespace detail {
// A constant's making, linked into the list of the extension's constants.
struct Constant {
    bool (*make)() noexcept;  // false with the Python error set when it fails
    Constant* next;
};
void register_constant(Constant& constant) noexcept;
}  // namespace detail
// Makes every registered constant (again, after a failed attempt): false with the
// Python error set when one cannot be made.
bool make_constants() noexcept;

// `"name"_id`: the interned Python string of a literal, made when the extension
// loads. Interned strings live as long as the interpreter, so a plain pointer
// holds it.
namespace detail {
template <Literal L>
struct Interned {
    static bool make() noexcept { return name || (name = PyUnicode_InternFromString(L.chars)) != nullptr; }
    static inline PyObject* name = nullptr;  // written with the GIL held, once
    static inline Constant constant{make, nullptr};
    static inline const bool registered = (register_constant(constant), true);
};
}  // namespace detail

template <Literal L>
py::handle operator""_id() noexcept {
    static_cast<void>(detail::Interned<L>::registered);  // registers the literal's making
    return detail::Interned<L>::name;
}

namespace detail {
// Sets the Python error of the C++ exception being handled (in a `catch`), as
// pybind11 translates it; a translation that itself fails sets SystemError.
void set_current_error() noexcept;
}  // namespace detail

// `resolve_once` for a body that cannot throw: the object, or null with the
// Python error set when its first making fails (the next use tries again).
template <class T, class Make>
const T* try_resolve_once(Make&& make) noexcept {
    try {
        return &resolve_once<T>(std::forward<Make>(make));
    } catch (...) {
        detail::set_current_error();
        return nullptr;
    }
}

// `from module import name`: the object, resolved once for the process on first
// use (as `resolve_once` keeps it).
template <Literal From, Literal Name>
py::handle imported() {
    return resolve_once<py::object>([] { return py::module_::import(From.chars).attr(Name.chars); });
}

// ---------------------------------------------------------------- calls

// A keyword argument of `call`/`call_method`: `kw<"ex">(ttl)` is `ex=ttl`. The
// names of a call are one tuple made on first use (interned, never freed).
template <Literal L>
struct Keyword {
    py::handle value;
};
template <Literal L>
Keyword<L> kw(py::handle value) {
    return {value};
}

namespace detail {

template <class A>
struct keyword_name {
    static constexpr bool is_keyword = false;
    static bool make() noexcept { return true; }
    static PyObject* get() noexcept { return nullptr; }
};
template <Literal L>
struct keyword_name<Keyword<L>> {
    static constexpr bool is_keyword = true;
    static bool make() noexcept { return Interned<L>::make(); }
    static PyObject* get() noexcept { return operator""_id<L>().ptr(); }
};

template <class A>
PyObject* argument_of(const A& value) {
    if constexpr (keyword_name<A>::is_keyword)
        return value.value.ptr();
    else
        return py::handle(value).ptr();
}

// Keywords follow every positional argument, as in Python.
template <class... A>
constexpr bool keywords_last() {
    bool seen = false, ordered = true;
    ((seen = seen || keyword_name<A>::is_keyword, ordered = ordered && (!seen || keyword_name<A>::is_keyword)), ...);
    return ordered;
}

// The keyword-names tuple of one combination of arguments (null when there are
// none), made when the extension loads, as the interned names are, and kept for
// the interpreter's life by a plain pointer.
template <class... A>
struct KeywordNames {
    static constexpr size_t count = (size_t(keyword_name<A>::is_keyword) + ... + 0);
    static bool make() noexcept {
        if (names) return true;
        if (!(keyword_name<A>::make() && ...)) return false;
        PyObject* keywords[] = {keyword_name<A>::get()...};
        PyObject* tuple = PyTuple_New(count);
        if (!tuple) return false;
        Py_ssize_t i = 0;
        for (PyObject* name : keywords)
            if (name) PyTuple_SET_ITEM(tuple, i++, Py_NewRef(name));
        names = tuple;
        return true;
    }
    static inline PyObject* names = nullptr;  // written with the GIL held, once
    static inline Constant constant{make, nullptr};
    static inline const bool registered = (register_constant(constant), true);
};

template <class... A>
PyObject* kwnames() noexcept {
    if constexpr (KeywordNames<A...>::count == 0) {
        return nullptr;
    } else {
        static_cast<void>(KeywordNames<A...>::registered);
        return KeywordNames<A...>::names;
    }
}

template <class... A>
constexpr size_t positional_count() {
    return (size_t(!keyword_name<A>::is_keyword) + ... + 0);
}

}  // namespace detail

// `callable(args...)` by vectorcall; trailing `kw<"name">(value)` arguments are
// passed by keyword. A null object with the Python error set on failure.
template <class... A>
Ref try_call(py::handle callable, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* kwnames = detail::kwnames<A...>();
    PyObject* stack[] = {nullptr, detail::argument_of(args)...};
    return steal(PyObject_Vectorcall(callable.ptr(), stack + 1,
                                     detail::positional_count<A...>() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// `self.name(args...)` by vectorcall, without making a bound method; trailing
// `kw<"name">(value)` arguments are passed by keyword. A null object with the
// Python error set on failure.
template <class... A>
Ref try_call_method(py::handle self, py::handle name, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* kwnames = detail::kwnames<A...>();
    PyObject* stack[] = {self.ptr(), detail::argument_of(args)...};
    constexpr size_t count = detail::positional_count<A...>() + 1;
    return steal(PyObject_VectorcallMethod(name.ptr(), stack, count, kwnames));
}

// The throwing adapters of the two above.
template <class... A>
py::object call(py::handle callable, const A&... args) {
    return checked(try_call(callable, args...));
}
template <class... A>
py::object call_method(py::handle self, py::handle name, const A&... args) {
    return checked(try_call_method(self, name, args...));
}

// `self.member.name(args...)`: a method of one of an object's collaborators, by
// vectorcall as `try_call_method` makes it. A null object with the Python error
// set on failure.
template <class... A>
Ref try_call_member(py::handle self, py::handle member, py::handle name, const A&... args) {
    Ref target = try_attribute(self, member);
    return target ? try_call_method(target, name, args...) : Ref();
}

// ---------------------------------------------------------------- errors

namespace detail {
// While it lives, `exception` is the thread's handled exception (`sys.exception()`),
// as inside an `except` block: an error set meanwhile (by Python code or the C API)
// gets it as its `__context__`. At the end the current slot gets back what it held:
// the exception handled before, or none where that one was an outer slot's (a
// running generator or coroutine has a slot of its own over its caller's).
class Handling {
public:
    explicit Handling(PyObject* exception) noexcept;
    ~Handling();
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* previous_;  // held; null when none was handled
    bool own_;            // whether `previous_` was the current slot's own
};
}  // namespace detail

// A clean-up during a failure, run as Python runs an `except` or `finally` block:
// `failure` (taken from the error indicator, which is clear) is the thread's
// handled exception while `clean_up()` runs, so that an error it raises keeps
// `failure`, and the chain below it, as its `__context__`, as in Python; the
// handled exception before is put back afterwards. Then one error is set: the
// clean-up's own, or else `failure` again, unless the clean-up ended it (left
// `failure` null, as an `__exit__` that suppresses it does, or a handler that
// recovers). `failure` is null afterwards. With a null `failure` the clean-up
// just runs. Returns what the clean-up returns; a C++ exception of the clean-up
// passes (the handled exception put back).
template <class CleanUp>
auto while_handling(Ref& failure, CleanUp&& clean_up) -> decltype(clean_up()) {
    if (!failure) return clean_up();
    auto leave = [&failure] {
        if (PyErr_Occurred())
            failure = Ref();  // the clean-up's error leaves, with the failure as its context
        else if (failure)
            PyErr_SetRaisedException(failure.release().ptr());
    };
    if constexpr (std::is_void_v<decltype(clean_up())>) {
        {
            detail::Handling handling(failure.ptr());
            clean_up();
        }
        leave();
    } else {
        auto result = [&] {
            detail::Handling handling(failure.ptr());
            return clean_up();
        }();
        leave();
        return result;
    }
}

// `except Exception: pass` for the error set now: true when it is of the
// Exception family (cleared) or none is set; false, with it left set, for any
// other (KeyboardInterrupt, SystemExit, an asynchronous exception), which must
// reach the caller once its clean-up is done. For a failure of a call that can
// run Python code; a step whose only errors are the interpreter's own (a
// conversion, an allocation) may clear them as they are.
bool clear_exception() noexcept;

// `try: return step()` / `except Exception as error: return handler(error)`.
// Only exceptions derived from Exception reach the handler: KeyboardInterrupt,
// SystemExit and other BaseExceptions pass, as in Python. The form with `kind`
// catches that class (and its subclasses) instead.
//
// The step may throw `py::error_already_set`, or, where failure is expected and
// must stay cheap, return a null `py::object` with the Python error set (as
// `try_call` does): no C++ exception is then thrown or caught, and an error that
// `kind` does not match leaves as the step left it, the null result with the
// error set. An error of a step that throws and that `kind` does not match is
// thrown on. The handler takes the `py::error_already_set&` (to re-raise it or
// chain from it) or, cheaper, the exception object (`py::object`).
template <class Step, class Handler>
auto try_except(py::handle kind, Step&& step, Handler&& handler) -> decltype(step()) {
    constexpr bool wants_error = std::is_invocable_v<Handler, py::error_already_set&>;
    // The handler runs outside the `try` that guards the step: an error it raises
    // leaves, as one raised in an `except` clause does, and is not handled again.
    // As in that clause, the error is the handled exception meanwhile, so that an
    // error the handler raises keeps it as its context.
    std::optional<py::error_already_set> raised;
    Ref failure;
    auto handle = [&] {
        return while_handling(failure, [&] {
            [[maybe_unused]] Ref error = std::move(failure);  // the handler re-raises the error, or not, itself
            if constexpr (wants_error)
                return handler(*raised);
            else
                return handler(std::move(error));
        });
    };
    if constexpr (std::is_same_v<decltype(step()), py::object>) {
        py::object result;
        try {
            result = step();
        } catch (py::error_already_set& error) {
            if (!error.matches(kind)) throw;
            raised.emplace(std::move(error));
        }
        if (!raised) {
            if (result || !PyErr_Occurred()) return result;
            if (!PyErr_ExceptionMatches(kind.ptr())) return result;
            if constexpr (!wants_error) {
                failure = steal(PyErr_GetRaisedException());
                return handle();
            }
            raised.emplace();
        }
    } else {
        try {
            return step();
        } catch (py::error_already_set& error) {
            if (!error.matches(kind)) throw;
            raised.emplace(std::move(error));
        }
    }
    failure = raised->value();
    return handle();
}
template <class Step, class Handler>
auto try_except(Step&& step, Handler&& handler) -> decltype(step()) {
    return try_except(PyExc_Exception, std::forward<Step>(step), std::forward<Handler>(handler));
}

// ---------------------------------------------------------------- semantics

bool truthy(py::handle value);                        // bool(value)
std::string text(py::handle value);                   // str(value)
bool contains(py::handle container, py::handle item); // item in container
bool is_instance(py::handle object, py::handle cls);  // isinstance(object, cls)
// Whether `object` is of one of the common built-in classes (str, int, float,
// bool, None, dict, list, tuple), whose `__class__` is their own type.
bool is_common_builtin(py::handle object) noexcept;
// isinstance(object, cls) for a built-in class: a plain C test where it settles
// the answer, Python's full test (which also consults `__class__`) otherwise.
// -1 with the Python error set, else the answer.
int try_is_instance(PyObject* object, PyTypeObject* cls);
// `try_is_instance`, throwing.
inline bool is_instance(py::handle object, PyTypeObject* cls) { return checked(try_is_instance(object.ptr(), cls)); }
bool is_subclass(py::handle cls, py::handle base);    // issubclass(cls, base)
// `getattr(object, name, fallback)`: only an AttributeError gives the fallback.
py::object attribute_or(py::handle object, py::handle name, py::handle fallback);
// `hasattr(object, name)`: only an AttributeError means no.
bool has_attribute(py::handle object, py::handle name);
py::handle type_of(py::handle object);                // type(object)
py::object super(py::handle cls, py::handle object);  // super(cls, object)

// `super().name(args...)` in a method of `owner` called on `object` (an instance,
// or a class in a class method), with no super object or bound method made where
// the interpreter makes none; trailing `kw<"name">(value)` arguments are passed by
// keyword. A null object with the Python error set on failure, nothing thrown.
template <class... A>
py::object try_call_super(py::handle owner, py::handle object, py::handle name, const A&... args) {
    static_assert(detail::keywords_last<A...>(), "keyword arguments follow the positional ones");
    PyObject* found = nullptr;
    bool unbound = false;
    if (detail::super_attribute(owner.ptr(), object.ptr(), name.ptr(), &found, &unbound) < 0) return {};
    Ref method = steal(found);
    PyObject* stack[] = {object.ptr(), detail::argument_of(args)...};
    size_t positional = detail::positional_count<A...>();
    return steal(unbound ? PyObject_Vectorcall(found, stack, positional + 1, detail::kwnames<A...>())
                         : PyObject_Vectorcall(found, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                               detail::kwnames<A...>()));
}

// `super().name(*args, **kwargs)` for a tuple and a dict (or null), as
// `try_call_super` makes it.
py::object try_call_super_with(py::handle owner, py::handle object, py::handle name, py::handle args, py::handle kwargs);

// `super().name(args...)` as `try_call_super` makes it; failures throw.
template <class... A>
py::object call_super(py::handle owner, py::handle object, py::handle name, const A&... args) {
    return checked(try_call_super(owner, object, name, args...));
}

// `value or fallback()`: the fallback runs only when `value` is falsy.
template <class F>
py::object or_else(py::handle value, F&& fallback) {
    return truthy(value) ? hold(value) : py::object(fallback());
}

// `out[0], ..., out[count - 1] = sequence`, with Python's errors for anything else:
// -1 with the error set (and `out` emptied), else 0 with all filled.
int try_unpack(PyObject* sequence, Ref* out, int count) noexcept;
// `a, b = pair`: `try_unpack` of two.
inline int try_unpack_pair(PyObject* pair, Ref& first, Ref& second) noexcept {
    Ref both[2];
    if (try_unpack(pair, both, 2) < 0) return -1;
    first = std::move(both[0]);
    second = std::move(both[1]);
    return 0;
}
// `try_unpack_pair`, throwing.
std::pair<py::object, py::object> unpack_pair(py::handle pair);

// `mapping.get(key)`; a plain dict is read directly. A null object with the
// Python error set on failure.
Ref try_dict_get(py::handle mapping, py::handle key);
// `try_dict_get`, throwing.
inline py::object dict_get(py::handle mapping, py::handle key) { return checked(try_dict_get(mapping, key)); }
// `list(mapping.values())`; a plain dict is read directly.
py::list dict_values(py::handle mapping);

// Iterates as `for item in iterable`; a plain list or tuple is read by index, as
// its own iterator reads it, holding the container and every item while it is
// visited and reading the size at every step. `visit(item)` returns -1 (error),
// 0 (break) or 1. Returns -1 (with the error set) or 0.
template <class F>
int try_for_each(PyObject* iterable, F&& visit) {
    if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
        Ref held = hold(iterable);
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(iterable); ++i) {
            Ref item = hold(PySequence_Fast_GET_ITEM(iterable, i));
            int go = visit(item.ptr());
            if (go <= 0) return go;
        }
        return 0;
    }
    Ref iterator = steal(PyObject_GetIter(iterable));
    if (!iterator) return -1;
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        Ref item = steal(next);
        int go = visit(item.ptr());
        if (go <= 0) return go;
    }
    return PyErr_Occurred() ? -1 : 0;
}

// Iterates `mapping.items()`; a plain dict is walked directly, holding its own
// references and failing as Python's iterator does when it changes: its size
// ("dictionary changed size during iteration"), or its keys at the same size (an
// item more than it held: "dictionary keys changed during iteration").
// `visit(key, value)` returns -1 (error), 0 (break) or 1. Returns -1 (with the
// error set) or 0.
template <class F>
int try_for_each_item(PyObject* mapping, F&& visit) {
    if (PyDict_CheckExact(mapping)) {
        Ref held = hold(mapping);
        Py_ssize_t position = 0, size = PyDict_GET_SIZE(mapping), remaining = size;
        PyObject *key, *value;
        for (;;) {
            if (PyDict_GET_SIZE(mapping) != size) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
                return -1;
            }
            if (!PyDict_Next(mapping, &position, &key, &value)) return 0;
            if (remaining-- == 0) {
                PyErr_SetString(PyExc_RuntimeError, "dictionary keys changed during iteration");
                return -1;
            }
            Ref k = hold(key), v = hold(value);
            int go = visit(k.ptr(), v.ptr());
            if (go <= 0) return go;
        }
    }
    Ref items = steal(PyObject_CallMethodNoArgs(mapping, "items"_id.ptr()));
    if (!items) return -1;
    return try_for_each(items.ptr(), [&](PyObject* pair) -> int {
        if (PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)
            return visit(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1));
        Ref key, value;
        if (try_unpack_pair(pair, key, value) < 0) return -1;
        return visit(key.ptr(), value.ptr());
    });
}

// `try_for_each_item`, throwing: `visit(key, value)` takes two objects and returns nothing.
template <class F>
void for_each_item(py::handle mapping, F&& visit) {
    checked(try_for_each_item(mapping.ptr(), [&](PyObject* key, PyObject* value) -> int {
        visit(hold(key), hold(value));
        return 1;
    }));
}

// `try_for_each`, throwing: `visit(item)` takes an object; one that returns a bool stops
// the loop by returning false (a `break`).
template <class F>
void for_each(py::handle iterable, F&& visit) {
    checked(try_for_each(iterable.ptr(), [&](PyObject* item) -> int {
        if constexpr (std::is_same_v<decltype(visit(py::object())), bool>) {
            return visit(hold(item)) ? 1 : 0;
        } else {
            visit(hold(item));
            return 1;
        }
    }));
}

namespace detail {
// Reports the C++ exception being handled as an unraisable exception in
// `context` (as `py::error_already_set::discard_as_unraisable` does), for a
// destructor or another place that cannot hand it on.
void discard_current_error(const char* context) noexcept;
// The Python error of the C++ exception being handled, as pybind11 translates it.
py::error_already_set current_error();
}  // namespace detail

// A special method of an object, found as the interpreter finds one for a
// statement (`with`, `async with`): in its type's class order, never on the
// instance or the metaclass (see interpreter.hpp), and called bound to the object.
class SpecialMethod {
public:
    // Finds `name` for `object`: 1 when found, 0 when its type has none (no error
    // set), -1 with the Python error set.
    int find(py::handle object, py::handle name) noexcept;

    // `method(args...)`: a null object with the Python error set on failure.
    template <class... A>
    Ref try_call(const A&... args) const noexcept {
        PyObject* stack[] = {self_.ptr(), detail::argument_of(args)...};
        constexpr size_t count = sizeof...(A);
        return steal(unbound_ ? PyObject_Vectorcall(method_.ptr(), stack, count + 1, nullptr)
                              : PyObject_Vectorcall(method_.ptr(), stack + 1, count | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                    nullptr));
    }

private:
    Ref method_, self_;
    bool unbound_ = false;  // a method descriptor, called with the object first
};

// `exit(type(failure), failure, failure.__traceback__)`: a context manager's
// `__exit__` or `__aexit__` called as the statement calls it for a body that
// raised `failure`, while a `StatementTraceback` of `failure` lives.
Ref try_call_exit(const SpecialMethod& exit, py::handle failure) noexcept;

// The traceback that a `with` or `async with` statement's handler sees: the
// body's failure has reached the statement's frame, so its traceback begins with
// that frame, and `__exit__` gets it. A native body has no frame of its own:
// while this lives, the running Python frame (a coroutine's own, the
// trampoline's, while its body runs; the caller's for a plain call) stands in,
// put in front of `failure`'s traceback. Then it is taken off again, unless
// something replaced the traceback meanwhile, as that frame puts itself there
// once the failure reaches it. Where no Python frame runs, the traceback stays.
class StatementTraceback {
public:
    explicit StatementTraceback(py::handle failure) noexcept;
    ~StatementTraceback();
    StatementTraceback(const StatementTraceback&) = delete;
    StatementTraceback& operator=(const StatementTraceback&) = delete;

private:
    Ref failure_, before_, statement_;  // the failure, its traceback before, and the one made here
};

// The two ends of `with manager as value:`, for a block that is not one C++
// call (a traced call's halves, a coroutine's awaits, a repository's steps).
// `try_enter` looks `__enter__` and then `__exit__` up as the statement does (a
// TypeError for a manager without them), keeps `__exit__` in `exit` and returns
// what `__enter__` gave; a null object with the Python error set on failure.
Ref try_enter(py::handle manager, SpecialMethod& exit) noexcept;
// Leaves the block normally: `__exit__(None, None, None)`; false with its error set.
bool try_exit(const SpecialMethod& exit) noexcept;
// Leaves the block with `failure` (taken from the caller; null afterwards), as
// the statement's handler leaves it: `__exit__(type, failure, traceback)` runs,
// and its answer is tested, with `failure` as the handled exception. 1 when
// `__exit__` suppressed it (no error set); -1 with `failure`, or an error of
// `__exit__` (`failure` as its context), set.
int try_exit(const SpecialMethod& exit, Ref& failure) noexcept;
// The same two for a block whose `__exit__` is looked up as it ends.
bool try_exit(py::handle manager) noexcept;
int try_exit(py::handle manager, Ref& failure) noexcept;

// `with manager as value: body(value)`: `__exit__` sees the body's exception and
// may suppress it, as in Python; an error of `__exit__` itself replaces it, with
// it as its context.
void with(py::handle manager, const std::function<void(py::object)>& body);

namespace detail {
// Leaves a block through `exit` with the body's result, or with the error set
// now when the result is null: the result, None when `__exit__` suppressed the
// error, or null with an error set.
py::object exit_with(const SpecialMethod& exit, py::object result) noexcept;
}  // namespace detail

// `with manager: return body()`, for a body whose failure is expected: it returns
// a null object with the Python error set, or throws. `__exit__` sees that error
// and may suppress it (the result is then None), as in Python; an error of
// `__exit__` itself replaces it, with it as its context. A null object with the
// error set on failure, nothing thrown.
template <class Body>
py::object try_with(py::handle manager, Body&& body) {
    SpecialMethod exit;
    if (!try_enter(manager, exit)) return {};
    py::object result;
    try {
        result = body();
    } catch (py::error_already_set& raised) {
        raised.restore();
    } catch (...) {  // a C++ exception: as Python would see it
        detail::current_error().restore();
    }
    return detail::exit_with(exit, std::move(result));
}

// `with lock:` for a Python lock (`threading.Lock` and the like).
class LockGuard {
public:
    explicit LockGuard(py::handle lock);
    ~LockGuard();
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    py::object lock_;
};

// The C stack of the calling thread: how much is left below the calling frame.
// Every native entry that can run a host's code asks it before going deeper (a
// `_function`'s call, a step of a `_coroutine`), and so does every level of a
// native recursion (`RecursionLevel`), so that a host that calls the library
// again and again from its own code, in a thread with a small stack, ends in
// RecursionError rather than in a crash.
//
// An entry goes on only where a quarter of the thread's stack, and never less
// than 64 KiB, is still free below it, besides the margin that the library's own
// frames of the call take: host code that needs up to that much at each level of
// a chain of calls that comes back into the library ends in RecursionError or a
// result. In a thread whose whole stack is too small for that (under 160 KiB), an entry needs
// half of the stack free, so that the library stays usable near the top of such
// a thread (a 64 KiB thread keeps 32 KiB for each entry). A level of a native
// recursion needs the margin alone: it runs CPython's functions and, through
// them, small pieces of host code (an `__eq__`, a `__hash__`, a `__str__`), and
// keeps a deep walk as deep as a Python one goes in a small thread.
//
// The question costs a comparison of the frame's address with a bound kept per
// thread; only a frame below that bound asks more (`check`, out of line). A
// thread other than the main one has a stack of fixed size, so its bounds are
// its lowest address plus what an entry or a level needs, read once. The main
// thread's stack grows on demand up to `ulimit -s`, which a host may lower while
// it runs: there a bound is the lowest frame checked so far, a frame below it
// reads the limit again (one system call per 16 KiB of new depth), and each
// check maps the margin below its frame for good (the kernel never takes mapped
// stack back), so that a later, lower limit cannot fault the library's frames
// above that bound; the host's room below them grows on demand, as plain Python's
// stack does. A frame below the bound of a limit lowered under the stack already
// in use has no room left.
struct ThreadStack {
    // Room left below a frame for the library's own work before the next check:
    // CPython's functions, and through them a host's small Python code (an
    // `__eq__`, a `__hash__`, a property) with the C frames that code needs. The
    // sanitizer build's frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)  // GCC and Clang
    static constexpr uintptr_t margin = 32 * 1024;
#else
    static constexpr uintptr_t margin = 16 * 1024;
#endif
    // The least room that an entry leaves a host's code, beyond the margin, in a
    // thread that has twice as much stack.
    static constexpr uintptr_t least_host_room = 64 * 1024;

    uintptr_t floor = UINTPTR_MAX;        // a frame at or above it has an entry's room; the first check sets it
    uintptr_t level_floor = UINTPTR_MAX;  // a frame at or above it has a level's room (the margin)
    uintptr_t room = 0;                   // the free stack an entry needs (see above), once the bounds are read
    uintptr_t low = 0;                    // the lowest address of the stack
    uintptr_t high = 0;             // its highest, 0 until the bounds are read
    uintptr_t widest = UINTPTR_MAX; // the main thread's lowest bound under any limit read: its own stack above it
    uintptr_t limit = 0;            // the main thread's `ulimit -s` the bounds were read under
    bool main = false;              // the main thread's stack, which grows up to that limit

    static ThreadStack& current() noexcept {
        thread_local ThreadStack stack;
        ThreadStack* found = &stack;
        asm("" : "+r"(found));  // kept where it is used, not looked up again (a call in a shared object)
        return *found;
    }

    // Whether a frame at `here` leaves an entry's room free (`has_room`) or a
    // level's (`has_level_room`). An address outside the thread's stack (a stack
    // the host switched to, as coroutine libraries do) or bounds that could not be
    // read leave only the recursion limit to count.
    bool has_room(uintptr_t here) noexcept { return here >= floor || check(here, true); }
    bool has_level_room(uintptr_t here) noexcept { return here >= level_floor || check(here, false); }

    // `has_room` for the calling frame, by the frame's address: for an entry that
    // goes on by a tail call, where a local whose address is taken would keep the
    // frame under the callee.
    [[gnu::always_inline]] bool room_for_tail_call() noexcept {
        return has_room(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
    }

    // `has_level_room` for the calling frame.
    [[gnu::always_inline]] bool level_room_here() noexcept {
#if defined(__SANITIZE_ADDRESS__)
        // An instrumented frame's locals may live on the sanitizer's own heap.
        return has_level_room(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)));
#else
        char local = 0;  // its address: where the caller's frame is (no frame pointer needed)
        return has_level_room(reinterpret_cast<uintptr_t>(&local));
#endif
    }

private:
    [[gnu::noinline, gnu::cold]] bool check(uintptr_t here, bool entry) noexcept;
    void read_bounds() noexcept;
};

// The library's function calls in progress in one flow of control, each counted
// as the Python function it stands for counts against the recursion limit: with
// the Python frames under it and the library's other calls in progress there, so
// that host code that calls the library again (a service factory that injects
// again, a plugin whose `__init__` registers a plugin) ends in RecursionError at
// the depth where the same chain of calls ends in plain Python, and leaves the
// host's code at every level the C stack that the recursion limit leaves it. A coroutine step
// is not counted: its coroutine's own frame (the trampoline's) is.
//
// The count is kept where Python keeps its own depth apart for each flow of
// control: in the current `contextvars` context, which a greenlet switch saves
// and restores (and which each new greenlet, like each new thread, starts
// empty). So the calls in progress in greenlets suspended inside the library
// (a gevent server's open requests, each waiting on its I/O in a service
// factory) do not count against the running greenlet's limit. The count is made
// in the context where the flow's first call meets none, and stored there under
// a context variable of the library's; it counts for the thread it was made in,
// and a call in another thread that meets it (a context copied to a worker
// thread, as `asyncio.to_thread` copies it) makes one of its own. Contexts copied
// from one that holds a count share it: asyncio's tasks (a synchronous call runs
// to its end before a task can switch, so no task's calls are in progress while
// another runs), and greenlets that a host starts in a copy of one context, which
// then count together.
//
// The first `counted_from` calls in progress are counted by number alone; from
// there, each call finds the Python frames under it by walking back from its
// caller's frame to that of the counted call it runs in, whose count is kept (the
// whole way for the first).
struct CallDepth {
    // A counted call in progress: its caller's Python frame (alive while the call
    // is: compared by address only, never read through) and the Python frames
    // down to it, from the first of its flow of control.
    struct Counted {
        PyFrameObject* frame;
        int frames;
    };

    PyObject_HEAD
    ThreadStack* thread;  // the thread it counts for
    int calls;            // the calls in progress
    int levels;           // the native recursion levels in progress (`RecursionLevel`)
    Counted* counted;     // the counted ones, the first first (on the C heap while there are any)
    int counted_size, counted_capacity;

    // The calls in progress from which each one is counted with the Python frames
    // under it: below it, a call adds one to `calls` and nothing more, so that
    // ordinary nesting (a host's code calling the library, which calls a host's
    // method, which calls the library) walks no frames.
    static constexpr int counted_from = 16;

    // The context variable that holds the count, and the count's type (made when
    // the package root executes).
    static inline PyObject* variable = nullptr;
    static inline PyTypeObject* type = nullptr;

    // The count of the current context for the calling thread, as a new
    // reference; made (and stored in the context) where there is none: null with
    // the error set when it cannot be.
    [[gnu::always_inline]] static CallDepth* current(ThreadStack& thread) noexcept {
        PyObject* found = nullptr;
        int status = PyContextVar_Get(variable, nullptr, &found);
        auto* depth = reinterpret_cast<CallDepth*>(found);
        if (found && Py_IS_TYPE(found, type) && depth->thread == &thread) [[likely]]
            return depth;
        return made(thread, status, found);
    }

    // A call of a library function: `enter_counted` first where `counts_depth`
    // (false with RecursionError set when the call would go past the recursion
    // limit), then `enter_call`, the call, and `leave_call` with its result, which
    // gives up the reference that `current` returned.
    [[gnu::always_inline]] bool counts_depth() const noexcept { return calls >= counted_from; }
    [[gnu::noinline, gnu::cold]] bool enter_counted() noexcept;
    [[gnu::always_inline]] void enter_call() noexcept { ++calls; }
    // Returns the call's result (so that a caller need not keep it across).
    [[gnu::always_inline]] PyObject* leave_call(PyObject* result) noexcept {
        --calls;
        if (counted_size) [[unlikely]]
            leave_counted();
        Py_DECREF(reinterpret_cast<PyObject*>(this));
        return result;
    }

private:
    [[gnu::noinline, gnu::cold]] static CallDepth* made(ThreadStack& thread, int status, PyObject* found) noexcept;
    [[gnu::noinline, gnu::cold]] void leave_counted() noexcept;
};

// Sets RecursionError for a native entry that found no room left on the C stack,
// as CPython words it for a call: a null result, for the entry to return.
PyObject* no_room_for_call() noexcept;

// One level of native recursion. It counts against the host's recursion limit
// (`sys.getrecursionlimit()`, read at each entry), so that data that refers back
// to itself ends in RecursionError as a Python walk of it would, against the
// interpreter's count of C levels (`Py_EnterRecursiveCall`), and against the C
// stack of the running thread, so that deep data ends in RecursionError in a
// thread with a small stack too (a host may run the library in a 64 KiB thread,
// or a main thread under a small `ulimit -s`). The native levels in progress are
// counted with the calls in progress, in the current flow of control (`CallDepth`:
// a walk suspended in another greenlet, in host code it called, does not count
// against this one); the Python frames below the first of them are not, so a
// native walk reaches at most as deep as a Python one called from the top of the
// stack. Every native recursion enters one level per call of itself, and
// keeps its own frame small: the stack a level uses sets how deep a small
// thread's walk goes.
//
//     RecursionLevel level;
//     if (!level.try_enter(" while walking the data")) return nullptr;
class RecursionLevel {
public:
    RecursionLevel() noexcept = default;
    ~RecursionLevel() {
        if (!depth_) return;
        Py_LeaveRecursiveCall();
        --depth_->levels;
        Py_DECREF(reinterpret_cast<PyObject*>(depth_));
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;

    // Enters the level: false with RecursionError set when a limit is reached.
    bool try_enter(const char* where) noexcept {
        ThreadStack& stack = ThreadStack::current();
        CallDepth* depth = CallDepth::current(stack);
        if (!depth) return false;
        if (depth->levels >= Py_GetRecursionLimit() || !stack.level_room_here()) {
            Py_DECREF(reinterpret_cast<PyObject*>(depth));
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
            return false;
        }
        if (Py_EnterRecursiveCall(where)) {
            Py_DECREF(reinterpret_cast<PyObject*>(depth));
            return false;
        }
        ++depth->levels;
        depth_ = depth;
        return true;
    }

private:
    CallDepth* depth_ = nullptr;  // the count of the flow of control it was entered in (a strong reference)
};

// `typing.TypeVar(name)`, or with `bound=`.
py::object typevar(const char* name, py::handle bound = {});

// `raise error(message)`, for an exception class of any kind: `try_raise`, throwing.
[[noreturn]] void raise(py::handle error, const std::string& message);
// `raise error(message)` for a message made with `try_fstring`; a null message
// raises the error that making it set.
[[noreturn]] void raise(py::handle error, Ref message);
// `raise error(message) from cause`, `cause` being the exception being handled.
[[noreturn]] void raise_from(py::error_already_set& cause, py::handle error, const std::string& message);

}  // namespace vexa_core::binding
