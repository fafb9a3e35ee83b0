// vexa_core.helpers.json: filtering and reshaping JSON-like data.
//
// Everything here works on Python data through the C API, and gives the results
// of the plain Python these functions stand for: the type tests in their order
// (Python's isinstance, `__class__` included), subclasses through their own
// methods, iteration as Python iterates, and recursion counted against the host's
// recursion limit.
//
// The walks recurse on the C stack, one level per level of the data, each behind a
// RecursionLevel (the host's recursion limit and the thread's C stack). A walk's
// own frame holds only what it needs across the call of itself: the work of one
// level that needs more (grouping paths, reading a field, the type tests of an
// uncommon value) is done in functions of its own that are never inlined into the
// walk, so that their locals take no stack while the levels below are walked.
//
// The fast paths read plain dicts, lists and tuples with the C API. Any call that
// can run Python code (a dict lookup meeting a key that is not an exact `str`, a
// comparison, a hash, an attribute read, `__len__`) may free what a borrowed
// pointer points to and change any length: across such calls every object in use
// is held by a strong reference, and sizes are read again after them.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/stack.hpp"

#include <algorithm>
#include <string>

namespace vexa_core::helpers::json {

using namespace binding;

namespace {

// ---------------------------------------------------------------- building blocks
//
// Every function below returns a new reference (null with the Python error set),
// or an int: -1 for an error, else the answer (see binding/error.hpp). Nothing
// throws: errors are expected here (bad data is the caller's), and travel up as
// Python's own do.

int is_dict(PyObject* value) { return PyDict_Check(value) ? 1 : try_is_instance(value, &PyDict_Type); }
int is_list(PyObject* value) { return PyList_Check(value) ? 1 : try_is_instance(value, &PyList_Type); }
int has_attribute_dict(PyObject* value) { return PyObject_HasAttrWithError(value, "__dict__"_id.ptr()); }

int set_item(PyObject* container, PyObject* key, PyObject* value) {
    return PyDict_CheckExact(container) ? PyDict_SetItem(container, key, value) : PyObject_SetItem(container, key, value);
}

int append(PyObject* list, PyObject* value /* stolen */) {
    if (!value) return -1;
    int failed = PyList_Append(list, value);
    Py_DECREF(value);
    return failed;
}

// `value.copy()`; a plain dict or list is copied directly.
PyObject* shallow_copy(PyObject* value) {
    if (PyDict_CheckExact(value)) return PyDict_Copy(value);
    if (PyList_CheckExact(value)) return PyList_GetSlice(value, 0, PY_SSIZE_T_MAX);
    return PyObject_CallMethodNoArgs(value, "copy"_id.ptr());
}

// `key in mapping`, then `mapping[key]` into `*value`: 1, 0 when missing, -1. A
// plain dict with a text key is read once. (Only a key of another type with a
// colliding hash can run code in that read, through its `__eq__`; it is then
// asked once rather than twice.)
int lookup(PyObject* mapping, PyObject* key, PyObject** value) {
    if (PyDict_CheckExact(mapping) && PyUnicode_CheckExact(key)) return PyDict_GetItemRef(mapping, key, value);
    int found = PySequence_Contains(mapping, key);
    if (found <= 0) return found;
    *value = PyObject_GetItem(mapping, key);
    return *value ? 1 : -1;
}

// ---------------------------------------------------------------- key and attribute access

PyObject* get_value(PyObject* obj, PyObject* key) {
    int mapping = is_dict(obj);
    if (mapping < 0) return nullptr;
    if (mapping) {
        if (!PyDict_CheckExact(obj)) return PyObject_CallMethodOneArg(obj, "get"_id.ptr(), key);
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(obj, key, &value) < 0) return nullptr;
        return value ? value : Py_NewRef(Py_None);
    }
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj, key, &value) < 0) return nullptr;
    return value ? value : Py_NewRef(Py_None);
}

int has_value(PyObject* obj, PyObject* key) {
    int mapping = is_dict(obj);
    if (mapping < 0) return -1;
    return mapping ? PySequence_Contains(obj, key) : PyObject_HasAttrWithError(obj, key);
}

// ---------------------------------------------------------------- camelCase to snake_case

bool is_upper(Py_UCS4 c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(Py_UCS4 c) { return c >= 'a' && c <= 'z'; }
bool is_lower_or_digit(Py_UCS4 c) { return is_lower(c) || (c >= '0' && c <= '9'); }

// re.sub("(.)([A-Z][a-z]+)", r"\1_\2", text), then re.sub("([a-z0-9])([A-Z])", r"\1_\2", ...):
// both patterns test ASCII classes only, and "." is any character but a line feed.
template <class Char>
std::basic_string<Char> split_words(const std::basic_string<Char>& text) {
    std::basic_string<Char> first;
    first.reserve(text.size() + 8);
    for (size_t i = 0, n = text.size(); i < n;) {
        if (text[i] != '\n' && i + 2 < n && is_upper(text[i + 1]) && is_lower(text[i + 2])) {
            size_t end = i + 3;
            while (end < n && is_lower(text[end])) ++end;
            first += text[i];
            first += Char('_');
            first.append(text, i + 1, end - i - 1);
            i = end;
        } else {
            first += text[i++];
        }
    }
    std::basic_string<Char> second;
    second.reserve(first.size() + 8);
    for (size_t i = 0, n = first.size(); i < n;) {
        if (i + 1 < n && is_lower_or_digit(first[i]) && is_upper(first[i + 1])) {
            second += first[i];
            second += Char('_');
            second += first[i + 1];
            i += 2;
        } else {
            second += first[i++];
        }
    }
    return second;
}

// The `sub` of the two patterns, compiled once: used for what is not text, so that
// the regular-expression module refuses it in its own words (`re.sub(pattern, ...)`
// is the compiled pattern's `sub`, reached through `re`'s cache on every call).
struct Substitutions {
    py::object word_start, case_change;
};

const Substitutions& substitutions() {
    return resolve_once<Substitutions>([] {
        py::object compile = py::module_::import("re").attr("compile");
        return Substitutions{compile("(.)([A-Z][a-z]+)").attr("sub"), compile("([a-z0-9])([A-Z])").attr("sub")};
    });
}

PyObject* camel_to_snake_case(PyObject* text) {
    if (!PyUnicode_Check(text)) {
        const Substitutions& sub = substitutions();
        PyObject* first[] = {R"(\1_\2)"_id.ptr(), text};
        Ref step = steal(PyObject_Vectorcall(sub.word_start.ptr(), first, 2, nullptr));
        if (!step) return nullptr;
        PyObject* second[] = {R"(\1_\2)"_id.ptr(), step.ptr()};
        Ref words = steal(PyObject_Vectorcall(sub.case_change.ptr(), second, 2, nullptr));
        return words ? PyObject_CallMethodNoArgs(words.ptr(), "lower"_id.ptr()) : nullptr;
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    if (PyUnicode_IS_ASCII(text)) {
        std::string words = split_words(std::string(static_cast<const char*>(PyUnicode_DATA(text)), size_t(length)));
        for (char& c : words)
            if (is_upper(static_cast<unsigned char>(c))) c = char(c - 'A' + 'a');
        return PyUnicode_FromStringAndSize(words.data(), Py_ssize_t(words.size()));
    }
    std::u32string code_points(size_t(length), U'\0');
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0; i < length; ++i) code_points[size_t(i)] = PyUnicode_READ(kind, data, i);
    std::u32string words = split_words(code_points);
    Ref joined = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, words.data(), Py_ssize_t(words.size())));
    // Full Unicode lower-casing is the host's own.
    return joined ? PyObject_CallMethodNoArgs(joined.ptr(), "lower"_id.ptr()) : nullptr;
}

PyObject* convert_keys_to_snake_case(PyObject* data) {
    RecursionLevel level;
    if (!level.try_enter(" while converting keys to snake case")) return nullptr;
    int mapping = is_dict(data);
    if (mapping < 0) return nullptr;
    if (mapping) {
        Ref copy = steal(shallow_copy(data)), converted = steal(PyDict_New());
        if (!copy || !converted) return nullptr;
        int failed = try_for_each_item(copy.ptr(), [&](PyObject* key, PyObject* value) __attribute__((always_inline)) -> int {
            Ref snake = steal(camel_to_snake_case(key));
            if (!snake) return -1;
            Ref inner = steal(convert_keys_to_snake_case(value));
            return inner && set_item(converted.ptr(), snake.ptr(), inner.ptr()) == 0 ? 1 : -1;
        });
        return failed ? nullptr : converted.release().ptr();
    }
    int sequence = is_list(data);
    if (sequence < 0) return nullptr;
    if (sequence) {
        Ref copy = steal(shallow_copy(data)), converted = steal(PyList_New(0));
        if (!copy || !converted) return nullptr;
        int failed = try_for_each(copy.ptr(), [&](PyObject* element) -> int {
            return append(converted.ptr(), convert_keys_to_snake_case(element)) == 0 ? 1 : -1;
        });
        return failed ? nullptr : converted.release().ptr();
    }
    return Py_NewRef(data);
}

// ---------------------------------------------------------------- merging and paths

// One item of `d2` in `merge_dicts`: stores `value` under `key` in `result`
// (1), or finds that both sides hold dicts, the one of `result` into `*current`
// (0), or -1.
[[gnu::noinline]] int merge_item(PyObject* result, PyObject* key, PyObject* value, PyObject** current) {
    // A value of a plain built-in type other than dict fails the last test
    // whatever `result` holds, so it is stored without reading `result[key]`
    // first. (That read could only run the `__eq__` of a colliding key of
    // another type, which the store asks as well.)
    if (PyDict_CheckExact(result) && PyUnicode_CheckExact(key) && !PyDict_CheckExact(value) && is_common_builtin(value))
        return PyDict_SetItem(result, key, value) == 0 ? 1 : -1;
    PyObject* found = nullptr;
    int present = lookup(result, key, &found);
    if (present < 0) return -1;
    Ref held = steal(found);
    if (present) {
        int both = is_dict(found);
        if (both > 0) both = is_dict(value);
        if (both < 0) return -1;
        if (both) {
            *current = held.release().ptr();
            return 0;
        }
    }
    return set_item(result, key, value) == 0 ? 1 : -1;
}

PyObject* merge_dicts(PyObject* d1, PyObject* d2) {
    RecursionLevel level;
    if (!level.try_enter(" while merging dictionaries")) return nullptr;
    Ref result = steal(shallow_copy(d1));
    if (!result) return nullptr;
    int failed = try_for_each_item(d2, [&](PyObject* key, PyObject* value) __attribute__((always_inline)) -> int {
        PyObject* current = nullptr;
        int stored = merge_item(result.ptr(), key, value, &current);
        if (stored) return stored;
        Ref merged = steal(merge_dicts(current, value));
        Py_DECREF(current);
        return merged && set_item(result.ptr(), key, merged.ptr()) == 0 ? 1 : -1;
    });
    return failed ? nullptr : result.release().ptr();
}

// `[item[part] for item in items if isinstance(item, dict) and part in item]`
PyObject* gather(PyObject* items, PyObject* part) {
    Ref gathered = steal(PyList_New(0));
    if (!gathered) return nullptr;
    bool text_part = PyUnicode_CheckExact(part);
    auto visit = [&](PyObject* element) -> int {
        if (text_part && PyDict_CheckExact(element)) {
            // Appended as soon as the lookup returns it: nothing runs in between.
            PyObject* value = PyDict_GetItemWithError(element, part);
            if (!value) return PyErr_Occurred() ? -1 : 1;
            return PyList_Append(gathered.ptr(), value) == 0 ? 1 : -1;
        }
        int mapping = is_dict(element);
        if (mapping <= 0) return mapping < 0 ? -1 : 1;
        PyObject* value = nullptr;
        int found = lookup(element, part, &value);
        if (found <= 0) return found < 0 ? -1 : 1;
        return append(gathered.ptr(), value) == 0 ? 1 : -1;
    };
    // try_for_each() holds every element while it is read: reading a dict can run the
    // `__eq__` of a colliding key, which may empty the list.
    return try_for_each(items, visit) ? nullptr : gathered.release().ptr();
}

PyObject* get_value_by_path(PyObject* data, PyObject* path) {
    Ref current = hold(data);
    bool ended = false;
    int failed = try_for_each(path, [&](PyObject* part) -> int {
        int mapping = is_dict(current.ptr());
        if (mapping < 0) return -1;
        if (mapping) {
            PyObject* next = nullptr;
            int found = lookup(current.ptr(), part, &next);
            if (found < 0) return -1;
            ended = !found;
            current = steal(next);
            return !ended;
        }
        int sequence = is_list(current.ptr());
        if (sequence < 0) return -1;
        if (!sequence) {
            ended = true;
            return 0;
        }
        Ref gathered = steal(gather(current.ptr(), part));
        if (!gathered) return -1;
        current = PyList_GET_SIZE(gathered.ptr()) ? std::move(gathered) : hold(Py_None);
        return 1;
    });
    if (failed) return nullptr;
    return ended ? Py_NewRef(Py_None) : current.release().ptr();
}

// One step of set_value_by_path: `current[part]`, set to a new dict when missing.
PyObject* step_into(PyObject* current, PyObject* part) {
    PyObject* next = nullptr;
    int found = lookup(current, part, &next);
    if (found) return found > 0 ? next : nullptr;
    Ref made = steal(PyDict_New());
    if (!made || set_item(current, part, made.ptr()) < 0) return nullptr;
    return PyDict_CheckExact(current) ? made.release().ptr() : PyObject_GetItem(current, part);
}

// `path[-1]`
PyObject* last_of(PyObject* path) {
    if ((PyList_CheckExact(path) || PyTuple_CheckExact(path)) && PySequence_Fast_GET_SIZE(path) > 0)
        return Py_NewRef(PySequence_Fast_GET_ITEM(path, PySequence_Fast_GET_SIZE(path) - 1));
    Ref index = steal(PyLong_FromLong(-1));
    return index ? PyObject_GetItem(path, index.ptr()) : nullptr;
}

// `path[:-1]`, as a new list or tuple (a copy that no one else can change).
PyObject* all_but_last(PyObject* path) {
    if (PyList_CheckExact(path) || PyTuple_CheckExact(path)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(path), end = size > 0 ? size - 1 : 0;
        return PyList_CheckExact(path) ? PyList_GetSlice(path, 0, end) : PyTuple_GetSlice(path, 0, end);
    }
    Ref index = steal(PyLong_FromLong(-1));
    Ref slice = steal(index ? PySlice_New(nullptr, index.ptr(), nullptr) : nullptr);
    return slice ? PyObject_GetItem(path, slice.ptr()) : nullptr;
}

PyObject* set_value_by_path(PyObject* target, PyObject* path, PyObject* value) {
    // Python walks a copy, `path[:-1]`, and reads `path[-1]` afterwards: a key's
    // `__eq__` may change the path in between. A short plain path is copied into
    // held references here; others into a new sequence.
    Ref current = hold(target);
    auto walk = [&](PyObject* part) -> int {
        current = steal(step_into(current.ptr(), part));
        return current ? 1 : -1;
    };
    constexpr Py_ssize_t short_path = 8;
    if ((PyList_CheckExact(path) || PyTuple_CheckExact(path)) && PySequence_Fast_GET_SIZE(path) <= short_path + 1) {
        PyObject* parts[short_path];
        Py_ssize_t leading = std::max<Py_ssize_t>(PySequence_Fast_GET_SIZE(path) - 1, 0), walked = 0;
        for (Py_ssize_t i = 0; i < leading; ++i) parts[i] = Py_NewRef(PySequence_Fast_GET_ITEM(path, i));
        while (walked < leading && walk(parts[walked]) > 0) ++walked;
        for (Py_ssize_t i = 0; i < leading; ++i) Py_DECREF(parts[i]);
        if (walked < leading) return nullptr;
    } else {
        Ref leading = steal(all_but_last(path));
        if (!leading || try_for_each(leading.ptr(), walk)) return nullptr;
    }
    Ref last = steal(last_of(path));
    if (!last || set_item(current.ptr(), last.ptr(), value) < 0) return nullptr;
    return Py_NewRef(Py_None);
}

// ---------------------------------------------------------------- plain data

struct Classes {
    py::object datetime;
    py::object base_model;
};

PyObject* to_dict(PyObject* obj, const Classes& classes);

// The type tests of a value that is no exact list, tuple or dict, in Python's
// order: 1 with `*kind` set (`Kind::list` for a list or tuple, `Kind::dict` for a
// dict), else the converted value in `*converted` (0), or -1.
enum class Kind { list, dict };

[[gnu::noinline]] int kind_of(PyObject* obj, const Classes& classes, Kind* kind, PyObject** converted) {
    for (PyTypeObject* plain : {&PyUnicode_Type, &PyLong_Type, &PyFloat_Type, &PyBool_Type}) {
        int is = try_is_instance(obj, plain);
        if (is < 0) return -1;
        if (is) {
            *converted = Py_NewRef(obj);
            return 0;
        }
    }
    int sequence = is_list(obj);
    if (sequence == 0) sequence = try_is_instance(obj, &PyTuple_Type);
    if (sequence) {
        *kind = Kind::list;
        return sequence;
    }
    int mapping = is_dict(obj);
    if (mapping) {
        *kind = Kind::dict;
        return mapping;
    }
    int is = PyObject_IsInstance(obj, classes.datetime.ptr());
    if (is) {
        *converted = is > 0 ? PyObject_CallMethodNoArgs(obj, "isoformat"_id.ptr()) : nullptr;
        return *converted ? 0 : -1;
    }
    is = PyObject_IsInstance(obj, classes.base_model.ptr());
    if (is) {
        if (is < 0) return -1;
        Ref dumped = steal(PyObject_CallMethodNoArgs(obj, "model_dump"_id.ptr()));
        *converted = dumped ? to_dict(dumped.ptr(), classes) : nullptr;
        return *converted ? 0 : -1;
    }
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(obj, "__dict__"_id.ptr(), &found) < 0) return -1;
    if (found) {
        Py_DECREF(found);
        Ref attributes = try_attribute(obj, "__dict__"_id);  // read again, as Python does
        if (!attributes) return -1;
        int full = PyObject_IsTrue(attributes.ptr());
        if (full < 0) return -1;
        if (full) {
            Ref again = try_attribute(obj, "__dict__"_id);
            *converted = again ? to_dict(again.ptr(), classes) : nullptr;
            return *converted ? 0 : -1;
        }
    }
    *converted = PyObject_Str(obj);
    return *converted ? 0 : -1;
}

PyObject* to_dict(PyObject* obj, const Classes& classes) {
    // The type tests in Python's order; an object of one of the exact built-in
    // types (or exactly a datetime) can pass only its own, so it goes straight there.
    PyTypeObject* type = Py_TYPE(obj);
    if (obj == Py_None || type == &PyUnicode_Type || type == &PyLong_Type || type == &PyFloat_Type || type == &PyBool_Type)
        return Py_NewRef(obj);
    if (type == reinterpret_cast<PyTypeObject*>(classes.datetime.ptr()))
        return PyObject_CallMethodNoArgs(obj, "isoformat"_id.ptr());
    RecursionLevel level;
    if (!level.try_enter(" while converting to plain data")) return nullptr;
    Kind kind = type == &PyDict_Type ? Kind::dict : Kind::list;
    if (type != &PyList_Type && type != &PyTuple_Type && type != &PyDict_Type) {
        PyObject* converted = nullptr;
        int container = kind_of(obj, classes, &kind, &converted);
        if (container <= 0) return converted;
    }
    if (kind == Kind::list) {
        Ref items = steal(PyList_New(0));
        if (!items) return nullptr;
        int failed = try_for_each(obj, [&](PyObject* element) -> int { return append(items.ptr(), to_dict(element, classes)) ? -1 : 1; });
        return failed ? nullptr : items.release().ptr();
    }
    Ref converted = steal(PyDict_New());
    if (!converted) return nullptr;
    int failed = try_for_each_item(obj, [&](PyObject* key, PyObject* value) -> int {
        Ref inner = steal(to_dict(value, classes));
        return inner && PyDict_SetItem(converted.ptr(), key, inner.ptr()) == 0 ? 1 : -1;
    });
    return failed ? nullptr : converted.release().ptr();
}

// ---------------------------------------------------------------- the field filter

// One level's paths grouped by first key: key -> the sub-paths to keep below it,
// or None when the key's whole value is kept.
PyObject* group_fields(PyObject* fields) {
    Ref groups = steal(PyDict_New());
    if (!groups) return nullptr;
    int failed = try_for_each(fields, [&](PyObject* path) -> int {
        Ref key, rest;
        if (PyUnicode_CheckExact(path)) {
            Py_ssize_t dot = PyUnicode_FindChar(path, '.', 0, PyUnicode_GET_LENGTH(path), 1);
            if (dot == -2) return -1;
            if (dot < 0) {
                key = hold(path);
            } else {
                key = steal(PyUnicode_Substring(path, 0, dot));
                if (!key) return -1;
                rest = steal(PyUnicode_Substring(path, dot + 1, PY_SSIZE_T_MAX));
                if (!rest) return -1;
            }
        } else {
            // `parts = path.split(".", 1)`, `parts[0]`, then `len(parts)`, in that order.
            Ref zero = steal(PyLong_FromLong(0)), one = steal(PyLong_FromLong(1));
            if (!zero || !one) return -1;
            PyObject* args[] = {path, "."_id.ptr(), one.ptr()};
            Ref parts = steal(PyObject_VectorcallMethod("split"_id.ptr(), args, 3, nullptr));
            if (!parts) return -1;
            key = steal(PyObject_GetItem(parts.ptr(), zero.ptr()));
            if (!key) return -1;
            Py_ssize_t count = PyObject_Size(parts.ptr());
            if (count < 0) return -1;
            if (count != 1) {
                rest = steal(PyObject_GetItem(parts.ptr(), one.ptr()));
                if (!rest) return -1;
            }
        }
        if (!rest) return PyDict_SetItem(groups.ptr(), key.ptr(), Py_None) == 0 ? 1 : -1;
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(groups.ptr(), key.ptr(), &found) < 0) return -1;
        Ref sub_paths = steal(found);
        if (!sub_paths) {
            sub_paths = steal(PyList_New(0));
            if (!sub_paths || PyDict_SetItem(groups.ptr(), key.ptr(), sub_paths.ptr()) < 0) return -1;
        }
        return sub_paths.is_none() || PyList_Append(sub_paths.ptr(), rest.ptr()) == 0 ? 1 : -1;
    });
    return failed ? nullptr : groups.release().ptr();
}

// The grouping of one `fields` value for every element of a list that it is
// applied to. Grouping paths that are all exact text is pure, so it is made once
// and used again as long as `fields` still holds the very same paths. (A walk
// keeps one of these per level: it is kept to three pointers.)
class Grouping {
public:
    explicit Grouping(PyObject* fields) : fields_(fields) {}

    PyObject* fields() const { return fields_; }

    // Borrowed from the grouping; null with an error set.
    [[gnu::noinline]] PyObject* groups() {
        if (!groups_ || !unchanged()) {
            groups_ = steal(group_fields(fields_));
            remember();
        }
        return groups_.ptr();
    }

private:
    bool unchanged() const {
        if (!paths_ || PyList_GET_SIZE(fields_) != PyTuple_GET_SIZE(paths_.ptr())) return false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(paths_.ptr()); ++i)
            if (PyList_GET_ITEM(fields_, i) != PyTuple_GET_ITEM(paths_.ptr(), i)) return false;
        return true;
    }

    // The paths the grouping was made from, held (so that an identical pointer is
    // the identical path) when they are all exact text in a plain list; else none.
    void remember() {
        paths_ = {};
        if (!groups_ || !PyList_CheckExact(fields_)) return;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(fields_); ++i)
            if (!PyUnicode_CheckExact(PyList_GET_ITEM(fields_, i))) return;
        paths_ = steal(PyList_AsTuple(fields_));
        if (!paths_) PyErr_Clear();  // no copy: the grouping is made again next time
    }

    PyObject* fields_;  // held by the caller
    Ref groups_;
    Ref paths_;
};

// What `filter_value` does with a value, from the type tests in Python's order:
// 1 with `*shape` set, or -1.
enum class Shape { whole, list, dict, object, not_found };

[[gnu::noinline]] int shape_of(PyObject* value, PyObject* fields, Shape* shape) {
    int test = PyObject_IsTrue(fields);
    if (test <= 0) {
        *shape = Shape::whole;
        return test < 0 ? -1 : 1;
    }
    *shape = Shape::list;
    if ((test = is_list(value))) return test;
    *shape = Shape::dict;
    if ((test = is_dict(value))) return test;
    test = has_attribute_dict(value);
    *shape = test > 0 ? Shape::object : Shape::not_found;
    return test < 0 ? -1 : 1;
}

// `if has_value(value, key): key_value = get_value(value, key)`, into `*found`: 1,
// 0 when missing, -1. A plain dict read by text is read once.
[[gnu::noinline]] int read_field(PyObject* value, int mapping, PyObject* key, PyObject** found) {
    if (mapping && PyDict_CheckExact(value) && PyUnicode_CheckExact(key)) return lookup(value, key, found);
    int present = has_value(value, key);
    if (present <= 0) return present;
    *found = get_value(value, key);
    return *found ? 1 : -1;
}

// The filtered value into `*result`: 1, 0 for `_NOT_FOUND` (a plain value asked
// for sub-paths), -1.
int filter_value(PyObject* value, Grouping& grouping, PyObject** result) {
    RecursionLevel level;
    if (!level.try_enter(" while filtering JSON data")) return -1;
    Shape shape;
    if (shape_of(value, grouping.fields(), &shape) < 0) return -1;
    if (shape == Shape::whole) {
        *result = Py_NewRef(value);
        return 1;
    }
    if (shape == Shape::not_found) return 0;
    if (shape == Shape::list) {
        Ref kept = steal(PyList_New(0));
        if (!kept) return -1;
        int failed = try_for_each(value, [&](PyObject* element) __attribute__((always_inline)) -> int {
            PyObject* filtered = nullptr;
            int found = filter_value(element, grouping, &filtered);
            if (found <= 0) return found < 0 ? -1 : 1;
            return append(kept.ptr(), filtered) == 0 ? 1 : -1;
        });
        if (failed) return -1;
        *result = kept.release().ptr();
        return 1;
    }
    // The grouping's own dict, which nothing else can reach or change while it is
    // walked: its items are read in place.
    Ref groups = hold(grouping.groups()), filtered = steal(groups ? PyDict_New() : nullptr);
    if (!filtered) return -1;
    Py_ssize_t position = 0;
    PyObject *key, *sub_paths;
    while (PyDict_Next(groups.ptr(), &position, &key, &sub_paths)) {
        PyObject* found = nullptr;
        int present = read_field(value, shape == Shape::dict, key, &found);
        if (present < 0) return -1;
        if (!present) continue;
        Ref key_value = steal(found);
        if (sub_paths == Py_None) {
            if (PyDict_SetItem(filtered.ptr(), key, key_value.ptr()) < 0) return -1;
            continue;
        }
        if (!PyList_GET_SIZE(sub_paths)) continue;
        Grouping inner(sub_paths);
        PyObject* kept = nullptr;
        int kept_found = filter_value(key_value.ptr(), inner, &kept);
        if (kept_found < 0) return -1;
        if (!kept_found) continue;
        Ref held = steal(kept);
        if (PyDict_SetItem(filtered.ptr(), key, kept) < 0) return -1;
    }
    *result = filtered.release().ptr();
    return 1;
}

PyObject* filter_json(PyObject* data, PyObject* fields) {
    int wanted = PyObject_IsTrue(fields);
    if (wanted <= 0) return wanted < 0 ? nullptr : Py_NewRef(data);
    int shaped = is_dict(data);
    if (shaped == 0) shaped = has_attribute_dict(data);
    if (shaped == 0) shaped = is_list(data);
    if (shaped <= 0) return shaped < 0 ? nullptr : Py_NewRef(data);
    Grouping grouping(fields);
    PyObject* filtered = nullptr;
    int found = filter_value(data, grouping, &filtered);
    if (found < 0) return nullptr;
    return found ? filtered : Py_NewRef(data);
}

// ---------------------------------------------------------------- documentation

constexpr const char* filter_json_doc = R"(Filter JSON data based on field paths.

Keeps only the fields named by dot-notation paths ("address.city"); lists pass
the paths on to each of their elements. Dicts are read by key, other objects with
attributes by attribute. The result is made of new dicts and lists holding the
input's own values.

Args:
    data: Dicts, objects, lists and plain values, nested in any way.
    fields: The paths to keep.

Returns:
    The filtered data; ``data`` itself when ``fields`` is empty or ``data`` is a plain value.
)";

constexpr const char* group_fields_doc = R"(Group fields by their first key and extract sub-paths.

Args:
    fields: One level's paths.

Returns:
    A dict from first key to (include_whole, sub_fields): a bare key keeps the
    whole value and wins over every sub-path of the same key.
)";

constexpr const char* filter_value_doc = R"(Filter a value based on field paths.

Args:
    value: The value to filter.
    fields: The paths to keep inside it, without the parent's prefix.

Returns:
    A new dict or list, ``value`` itself when ``fields`` is empty, or ``_NOT_FOUND``
    for a plain value that was asked for sub-paths.
)";

constexpr const char* convert_keys_doc = R"(Recursively convert all dictionary keys from camelCase to snake_case.

Dicts and lists are rebuilt at every depth; other values (tuples and objects
included) are returned as they are.

Args:
    data: The data to convert.

Returns:
    The converted data.
)";

constexpr const char* get_value_doc = R"(Get value from an object or dict using either attribute or key access.

Args:
    obj: A dict (read by key) or any other object (read by attribute).
    key: The key or attribute name.

Returns:
    The value, or None when it is missing.
)";

constexpr const char* has_value_doc = R"(Check if an object or dict has a value using either attribute or key access.

Args:
    obj: A dict (read by key) or any other object (read by attribute).
    key: The key or attribute name.

Returns:
    Whether the key or attribute is there.
)";

constexpr const char* merge_dicts_doc = R"(Deep merge two dictionaries.

Values of ``d2`` win, except where both sides hold dicts, which are merged the
same way. Neither input is changed.

Args:
    d1: The base dictionary.
    d2: The dictionary merged over it.

Returns:
    A new dictionary.
)";

constexpr const char* get_value_by_path_doc = R"(Get a value from nested data using a path list.

A key applied to a list gathers that key from the list's dicts.

Args:
    data: The data.
    path: The keys, applied one after the other.

Returns:
    The value at the end of the path, or None.
)";

constexpr const char* set_value_by_path_doc = R"(Set a value in a nested dictionary using a path list.

Missing intermediate keys get new empty dicts.

Args:
    target: The dictionary to change.
    path: The keys, applied one after the other.
    value: The value to set under the last key.
)";

constexpr const char* to_dict_doc = R"(Convert any object to a dictionary recursively.

Plain values stay, lists and tuples become lists, dicts are converted value by
value, date-times become ISO 8601 text, pydantic models their dumped fields,
objects their attributes, and anything else its text.

Args:
    obj: The object to convert.

Returns:
    Plain data.
)";

constexpr const char* camel_to_snake_doc = R"(Convert a camelCase string to snake_case.

Examples:
    helloWorld -> hello_world
    APIResponse -> api_response
    IOStream -> io_stream

Args:
    text: The text to convert.

Returns:
    The snake_case text.
)";

}  // namespace

void exec(Module& m) {
    m.doc("JSON helper functions for filtering and manipulating JSON data.");
    m.import("re");
    m.from_import("collections", "defaultdict");
    m.from_import("datetime", "datetime");
    m.from_import("typing", {"Any", "List"});
    m.from_import("pydantic", "BaseModel");
    m.set("_NOT_FOUND", py::module_::import("builtins").attr("object")());
    const Ann str_list = ann::List(ann::str);

    m.def("filter_json", {arg("data", ann::Any), arg("fields", str_list)}, ann::Any,
          body([](py::handle data, py::handle fields) { return steal(filter_json(data.ptr(), fields.ptr())); }),
          filter_json_doc);
    m.def("_group_fields_by_key", {arg("fields", str_list)},
          ann::dict(ann::str, ann::tuple(ann::bool_, str_list)),
          body([](py::handle fields) -> py::object {
              Ref groups = steal(group_fields(fields.ptr()));
              if (!groups) return {};
              Ref result = steal(PyDict_New());
              if (!result) return {};
              int failed = try_for_each_item(groups.ptr(), [&](PyObject* key, PyObject* sub_paths) __attribute__((always_inline)) -> int {
                  bool whole = sub_paths == Py_None;
                  Ref paths = whole ? steal(PyList_New(0)) : hold(sub_paths);
                  if (!paths) return -1;
                  Ref pair = steal(PyTuple_Pack(2, whole ? Py_True : Py_False, paths.ptr()));
                  return pair && PyDict_SetItem(result.ptr(), key, pair.ptr()) == 0 ? 1 : -1;
              });
              return failed < 0 ? Ref() : result;
          }),
          group_fields_doc);
    m.def("_filter_value", {arg("value", ann::Any), arg("fields", str_list)}, ann::Any,
          body([](Scope scope, py::handle value, py::handle fields) -> py::object {
              Grouping grouping(fields.ptr());
              PyObject* filtered = nullptr;
              int found = filter_value(value.ptr(), grouping, &filtered);
              if (found < 0) return {};
              // The module's sentinel as the module holds it now: a host may replace it.
              return found ? steal(filtered) : scope.try_global("_NOT_FOUND"_id);
          }),
          filter_value_doc);
    m.def("convert_keys_to_snake_case", {arg("data", ann::Any)}, ann::Any,
          body([](py::handle data) { return steal(convert_keys_to_snake_case(data.ptr())); }), convert_keys_doc);
    m.def("get_value", {arg("obj", ann::Any), arg("key", ann::str)}, ann::Any,
          body([](py::handle obj, py::handle key) { return steal(get_value(obj.ptr(), key.ptr())); }), get_value_doc);
    m.def("has_value", {arg("obj", ann::Any), arg("key", ann::str)}, ann::bool_,
          body([](py::handle obj, py::handle key) -> py::object {
              int found = has_value(obj.ptr(), key.ptr());
              return found < 0 ? py::object() : hold(found ? Py_True : Py_False);
          }),
          has_value_doc);
    m.def("merge_dicts", {arg("d1", ann::dict), arg("d2", ann::dict)}, ann::dict,
          body([](py::handle d1, py::handle d2) { return steal(merge_dicts(d1.ptr(), d2.ptr())); }), merge_dicts_doc);
    m.def("get_value_by_path", {arg("data", ann::Any), arg("path", str_list)}, ann::Any,
          body([](py::handle data, py::handle path) { return steal(get_value_by_path(data.ptr(), path.ptr())); }),
          get_value_by_path_doc);
    m.def("set_value_by_path", {arg("target", ann::dict), arg("path", str_list), arg("value", ann::Any)}, ann::None,
          body([](py::handle target, py::handle path, py::handle value) {
              return steal(set_value_by_path(target.ptr(), path.ptr(), value.ptr()));
          }),
          set_value_by_path_doc);
    m.def("to_dict", {arg("obj", ann::Any)}, ann::Any,
          body([](Scope scope, py::handle obj) -> py::object {
              // The module's classes as it holds them now, as the Python function reads
              // them: a host may replace them.
              Ref datetime = scope.try_global("datetime"_id);
              Ref base_model = datetime ? scope.try_global("BaseModel"_id) : Ref();
              if (!base_model) return {};
              return steal(to_dict(obj.ptr(), {std::move(datetime), std::move(base_model)}));
          }),
          to_dict_doc);
    m.def("camel_to_snake_case", {arg("text", ann::str)}, ann::str,
          body([](py::handle text) { return steal(camel_to_snake_case(text.ptr())); }), camel_to_snake_doc);
}

}  // namespace vexa_core::helpers::json
