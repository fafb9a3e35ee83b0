// vexa_core.helpers.json: filtering and reshaping JSON-like data.
//
// Everything here works on Python data through the C API, and gives the results
// of the plain Python these functions stand for: the type tests in their order
// (Python's isinstance, `__class__` included), subclasses through their own
// methods, iteration as Python iterates, and recursion counted against the host's
// recursion limit.
//
// The fast paths read plain dicts, lists and tuples with the C API. Any call that
// can run Python code (a dict lookup meeting a key that is not an exact `str`, a
// comparison, a hash, an attribute read, `__len__`) may free what a borrowed
// pointer points to and change any length: across such calls every object in use
// is held by a strong reference, and sizes are read again after them.
#include "vexa_core/binding/modules.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace vexa_core::helpers::json {

using namespace binding;

namespace {

// isinstance(value, dict) and isinstance(value, list): the type's flags answer for
// dicts and lists, and for the common built-in values.
bool is_dict(py::handle value) {
    return PyDict_Check(value.ptr()) || (!is_common_builtin(value) && is_instance(value, &PyDict_Type));
}
bool is_list(py::handle value) {
    return PyList_Check(value.ptr()) || (!is_common_builtin(value) && is_instance(value, &PyList_Type));
}

bool has_attribute_dict(py::handle value) {
    int found = PyObject_HasAttrWithError(value.ptr(), "__dict__"_id.ptr());
    if (found < 0) throw py::error_already_set();
    return found;
}

py::object item(py::handle container, py::handle key) {
    PyObject* value = PyObject_GetItem(container.ptr(), key.ptr());
    if (!value) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void set_item(py::handle container, py::handle key, py::handle value) {
    int failed = PyDict_CheckExact(container.ptr()) ? PyDict_SetItem(container.ptr(), key.ptr(), value.ptr())
                                                    : PyObject_SetItem(container.ptr(), key.ptr(), value.ptr());
    if (failed < 0) throw py::error_already_set();
}

// `value.copy()`; a plain dict or list is copied directly.
py::object shallow_copy(py::handle value) {
    PyObject* copy = PyDict_CheckExact(value.ptr())   ? PyDict_Copy(value.ptr())
                     : PyList_CheckExact(value.ptr()) ? PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX)
                                                      : nullptr;
    if (copy) return py::reinterpret_steal<py::object>(copy);
    if (PyErr_Occurred()) throw py::error_already_set();
    return call_method(value, "copy"_id);
}

// `key in mapping`, then `mapping[key]` into `value`. A plain dict with a text key
// is read once. (Only a key of another type with a colliding hash can run code in
// that read, through its `__eq__`; it is then asked once rather than twice.)
bool lookup(py::handle mapping, py::handle key, py::object& value) {
    if (PyDict_CheckExact(mapping.ptr()) && PyUnicode_CheckExact(key.ptr())) {
        PyObject* found = nullptr;
        if (PyDict_GetItemRef(mapping.ptr(), key.ptr(), &found) < 0) throw py::error_already_set();
        value = py::reinterpret_steal<py::object>(found);
        return found != nullptr;
    }
    if (!contains(mapping, key)) return false;
    value = item(mapping, key);
    return true;
}

// `sequence[:-1]`; a plain list or tuple is sliced directly.
py::object all_but_last(py::handle sequence) {
    PyObject* object = sequence.ptr();
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        Py_ssize_t size = PySequence_Fast_GET_SIZE(object);
        PyObject* slice = PyList_CheckExact(object) ? PyList_GetSlice(object, 0, size > 0 ? size - 1 : 0)
                                                    : PyTuple_GetSlice(object, 0, size > 0 ? size - 1 : 0);
        if (!slice) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(slice);
    }
    py::object slice = py::reinterpret_steal<py::object>(PySlice_New(nullptr, py::int_(-1).ptr(), nullptr));
    if (!slice) throw py::error_already_set();
    return item(sequence, slice);
}

// ---------------------------------------------------------------- key and attribute access

py::object get_value(py::handle obj, py::handle key) {
    if (is_dict(obj)) return dict_get(obj, key);
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttr(obj.ptr(), key.ptr(), &value) < 0) throw py::error_already_set();
    return value ? py::reinterpret_steal<py::object>(value) : py::none();
}

bool has_value(py::handle obj, py::handle key) {
    if (is_dict(obj)) return contains(obj, key);
    int found = PyObject_HasAttrWithError(obj.ptr(), key.ptr());
    if (found < 0) throw py::error_already_set();
    return found;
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

py::object camel_to_snake_case(py::handle text) {
    PyObject* object = text.ptr();
    if (!PyUnicode_Check(object)) {
        // Not text: the regular-expression module raises its own error.
        py::object re = py::module_::import("re");
        py::object step = re.attr("sub")("(.)([A-Z][a-z]+)", R"(\1_\2)", text);
        return call_method(re.attr("sub")("([a-z0-9])([A-Z])", R"(\1_\2)", step), "lower"_id);
    }
    Py_ssize_t length = PyUnicode_GET_LENGTH(object);
    if (PyUnicode_IS_ASCII(object)) {
        std::string words = split_words(std::string(static_cast<const char*>(PyUnicode_DATA(object)), size_t(length)));
        for (char& c : words)
            if (is_upper(static_cast<unsigned char>(c))) c = char(c - 'A' + 'a');
        PyObject* snake = PyUnicode_FromStringAndSize(words.data(), Py_ssize_t(words.size()));
        if (!snake) throw py::error_already_set();
        return py::reinterpret_steal<py::object>(snake);
    }
    std::u32string code_points(size_t(length), U'\0');
    int kind = PyUnicode_KIND(object);
    const void* data = PyUnicode_DATA(object);
    for (Py_ssize_t i = 0; i < length; ++i) code_points[size_t(i)] = PyUnicode_READ(kind, data, i);
    std::u32string words = split_words(code_points);
    PyObject* joined = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, words.data(), Py_ssize_t(words.size()));
    if (!joined) throw py::error_already_set();
    // Full Unicode lower-casing is the host's own.
    return call_method(py::reinterpret_steal<py::object>(joined), "lower"_id);
}

py::object convert_keys_to_snake_case(py::handle data) {
    RecursionGuard guard(" while converting keys to snake case");
    if (is_dict(data)) {
        py::object copy = shallow_copy(data);
        py::dict converted;
        for_each_item(copy, [&](py::object key, py::object value) {
            py::object snake = camel_to_snake_case(key);
            set_item(converted, snake, convert_keys_to_snake_case(value));
        });
        return converted;
    }
    if (is_list(data)) {
        py::object copy = shallow_copy(data);
        py::list converted;
        for_each(copy, [&](py::object element) { converted.append(convert_keys_to_snake_case(element)); });
        return converted;
    }
    return py::reinterpret_borrow<py::object>(data);
}

// ---------------------------------------------------------------- merging and paths

py::object merge_dicts(py::handle d1, py::handle d2) {
    RecursionGuard guard(" while merging dictionaries");
    py::object result = shallow_copy(d1);
    for_each_item(d2, [&](py::object key, py::object value) {
        py::object current;
        if (lookup(result, key, current) && is_dict(current) && is_dict(value))
            set_item(result, key, merge_dicts(current, value));
        else
            set_item(result, key, value);
    });
    return result;
}

// `[item[part] for item in items if isinstance(item, dict) and part in item]`
py::list gather(py::handle items, py::handle part) {
    py::list gathered;
    auto keep = [&](PyObject* value) {
        int failed = PyList_Append(gathered.ptr(), value);
        Py_DECREF(value);
        if (failed < 0) throw py::error_already_set();
    };
    auto visit = [&](py::object element) {
        py::object value;
        if (is_dict(element) && lookup(element, part, value)) keep(value.release().ptr());
    };
    if (!PyList_CheckExact(items.ptr()) || !PyUnicode_CheckExact(part.ptr())) {
        for_each(items, visit);
        return gathered;
    }
    // A plain dict read with a text key, element by element as the list's own
    // iterator reads them. The read can run the `__eq__` of a colliding key, which
    // may empty the list: the element is held, and the size read at every step.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
        py::object element = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(items.ptr(), i));
        if (!PyDict_CheckExact(element.ptr())) {
            visit(std::move(element));
            continue;
        }
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(element.ptr(), part.ptr(), &value) < 0) throw py::error_already_set();
        if (value) keep(value);
    }
    return gathered;
}

py::object get_value_by_path(py::handle data, py::handle path) {
    py::object current = py::reinterpret_borrow<py::object>(data);
    bool ended = false;
    for_each(path, [&](py::object part) -> bool {
        if (is_dict(current)) {
            py::object next;
            ended = !lookup(current, part, next);
            current = std::move(next);
        } else if (is_list(current)) {
            py::list gathered = gather(current, part);
            current = PyList_GET_SIZE(gathered.ptr()) ? py::object(std::move(gathered)) : py::none();
        } else {
            ended = true;
        }
        return !ended;
    });
    return ended ? py::none() : current;
}

// One step of set_value_by_path: `current[part]`, set to a new dict when missing.
py::object step_into(py::handle current, py::handle part) {
    py::object next;
    if (!lookup(current, part, next)) {
        next = py::dict();
        set_item(current, part, next);
        if (!PyDict_CheckExact(current.ptr())) next = item(current, part);
    }
    return next;
}

void set_value_by_path(py::handle target, py::handle path, py::handle value) {
    // Python walks a copy, `path[:-1]`, and reads `path[-1]` afterwards: a key's
    // `__eq__` may change the path in between, and the copy keeps every key alive.
    py::object current = py::reinterpret_borrow<py::object>(target);
    for_each(all_but_last(path), [&](py::object part) { current = step_into(current, part); });
    PyObject* keys = path.ptr();
    py::object last = (PyList_CheckExact(keys) || PyTuple_CheckExact(keys)) && PySequence_Fast_GET_SIZE(keys) > 0
                          ? py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(keys, PySequence_Fast_GET_SIZE(keys) - 1))
                          : item(path, py::int_(-1));
    set_item(current, last, value);
}

// ---------------------------------------------------------------- plain data

struct Classes {
    py::object datetime;
    py::object base_model;
};

py::object to_dict(py::handle obj, const Classes& classes) {
    RecursionGuard guard(" while converting to plain data");
    if (obj.is_none()) return py::none();
    if (is_instance(obj, &PyUnicode_Type) || is_instance(obj, &PyLong_Type) || is_instance(obj, &PyFloat_Type) ||
        is_instance(obj, &PyBool_Type))
        return py::reinterpret_borrow<py::object>(obj);
    if (is_list(obj) || is_instance(obj, &PyTuple_Type)) {
        py::list items;
        for_each(obj, [&](py::object element) { items.append(to_dict(element, classes)); });
        return items;
    }
    if (is_dict(obj)) {
        py::dict converted;
        for_each_item(obj, [&](py::object key, py::object value) { set_item(converted, key, to_dict(value, classes)); });
        return converted;
    }
    if (is_instance(obj, classes.datetime)) return call_method(obj, "isoformat"_id);
    if (is_instance(obj, classes.base_model)) return to_dict(call_method(obj, "model_dump"_id), classes);
    if (has_attribute_dict(obj) && truthy(obj.attr("__dict__"_id))) return to_dict(obj.attr("__dict__"_id), classes);
    return py::str(obj);
}

// ---------------------------------------------------------------- the field filter

// One level's paths grouped by first key: key -> the sub-paths to keep below it,
// or None when the key's whole value is kept.
py::dict group_fields(py::handle fields) {
    py::dict groups;
    for (py::handle path : py::reinterpret_borrow<py::iterable>(fields)) {
        py::object key, rest;
        if (PyUnicode_CheckExact(path.ptr())) {
            Py_ssize_t dot = PyUnicode_FindChar(path.ptr(), '.', 0, PyUnicode_GET_LENGTH(path.ptr()), 1);
            if (dot == -2) throw py::error_already_set();
            if (dot < 0) {
                key = py::reinterpret_borrow<py::object>(path);
            } else {
                key = py::reinterpret_steal<py::object>(PyUnicode_Substring(path.ptr(), 0, dot));
                if (!key) throw py::error_already_set();
                rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(path.ptr(), dot + 1, PY_SSIZE_T_MAX));
                if (!rest) throw py::error_already_set();
            }
        } else {
            py::object parts = call_method(path, "split"_id, "."_id, py::int_(1));
            key = item(parts, py::int_(0));
            Py_ssize_t count = PyObject_Size(parts.ptr());
            if (count < 0) throw py::error_already_set();
            if (count != 1) rest = item(parts, py::int_(1));
        }
        if (!rest) {
            set_item(groups, key, py::none());
            continue;
        }
        py::object sub_paths = dict_get(groups, key);
        if (!contains(groups, key)) {
            sub_paths = py::list();
            set_item(groups, key, sub_paths);
        }
        if (!sub_paths.is_none()) sub_paths.cast<py::list>().append(rest);
    }
    return groups;
}

// The grouping of one `fields` value for every element of a list that it is
// applied to. Grouping paths that are all exact text is pure, so it is made once
// and used again as long as `fields` still holds the very same paths.
class Grouping {
public:
    explicit Grouping(py::handle fields) : fields_(fields) {}

    py::handle fields() const { return fields_; }

    const py::dict& groups() {
        if (!groups_ || !unchanged()) {
            groups_ = group_fields(fields_);
            remember();
        }
        return groups_;
    }

private:
    bool unchanged() const {
        if (!reusable_ || PyList_GET_SIZE(fields_.ptr()) != Py_ssize_t(paths_.size())) return false;
        for (size_t i = 0; i < paths_.size(); ++i)
            if (PyList_GET_ITEM(fields_.ptr(), Py_ssize_t(i)) != paths_[i].ptr()) return false;
        return true;
    }

    void remember() {
        paths_.clear();
        reusable_ = PyList_CheckExact(fields_.ptr());
        for (Py_ssize_t i = 0; reusable_ && i < PyList_GET_SIZE(fields_.ptr()); ++i) {
            PyObject* path = PyList_GET_ITEM(fields_.ptr(), i);
            reusable_ = PyUnicode_CheckExact(path);
            paths_.push_back(py::reinterpret_borrow<py::object>(path));
        }
    }

    py::handle fields_;
    py::dict groups_{py::reinterpret_steal<py::dict>(py::handle())};
    std::vector<py::object> paths_;  // held, so that an identical pointer is the identical path
    bool reusable_ = false;
};

// A filtered value, or a null object for `_NOT_FOUND` (a plain value asked for sub-paths).
py::object filter_value(py::handle value, Grouping& grouping) {
    RecursionGuard guard(" while filtering JSON data");
    if (!truthy(grouping.fields())) return py::reinterpret_borrow<py::object>(value);
    if (is_list(value)) {
        py::list kept;
        for_each(value, [&](py::object element) {
            py::object filtered = filter_value(element, grouping);
            if (filtered) kept.append(filtered);
        });
        return kept;
    }
    bool mapping = is_dict(value);
    if (mapping || has_attribute_dict(value)) {
        py::dict groups = grouping.groups();
        py::dict result;
        for_each_item(groups, [&](py::object key, py::object sub_paths) {
            py::object key_value;
            if (mapping && PyDict_CheckExact(value.ptr()) && PyUnicode_CheckExact(key.ptr())) {
                if (!lookup(value, key, key_value)) return;
            } else {
                if (!has_value(value, key)) return;
                key_value = get_value(value, key);
            }
            if (sub_paths.is_none()) {
                set_item(result, key, key_value);
            } else if (truthy(sub_paths)) {
                Grouping inner(sub_paths);
                py::object filtered = filter_value(key_value, inner);
                if (filtered) set_item(result, key, filtered);
            }
        });
        return result;
    }
    return {};
}

py::object filter_value(py::handle value, py::handle fields) {
    Grouping grouping(fields);
    return filter_value(value, grouping);
}

py::object filter_json(py::handle data, py::handle fields) {
    if (!truthy(fields)) return py::reinterpret_borrow<py::object>(data);
    if (is_dict(data) || has_attribute_dict(data) || is_list(data)) {
        py::object filtered = filter_value(data, fields);
        return filtered ? filtered : py::reinterpret_borrow<py::object>(data);
    }
    return py::reinterpret_borrow<py::object>(data);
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

    m.def("filter_json", {arg("data", ann::Any), arg("fields", str_list)}, ann::Any, body(filter_json), filter_json_doc);
    m.def("_group_fields_by_key", {arg("fields", str_list)},
          ann::dict(ann::str, ann::tuple(ann::bool_, str_list)),
          body([](py::handle fields) -> py::object {
              py::dict groups = group_fields(fields);
              py::dict result;
              for_each_item(groups, [&](py::object key, py::object sub_paths) {
                  result[key] = sub_paths.is_none() ? py::tuple(py::make_tuple(true, py::list()))
                                                    : py::tuple(py::make_tuple(false, sub_paths));
              });
              return result;
          }),
          group_fields_doc);
    m.def("_filter_value", {arg("value", ann::Any), arg("fields", str_list)}, ann::Any,
          body([](Scope scope, py::handle value, py::handle fields) -> py::object {
              py::object filtered = filter_value(value, fields);
              return filtered ? filtered : scope.global("_NOT_FOUND"_id);
          }),
          filter_value_doc);
    m.def("convert_keys_to_snake_case", {arg("data", ann::Any)}, ann::Any, body(convert_keys_to_snake_case),
          convert_keys_doc);
    m.def("get_value", {arg("obj", ann::Any), arg("key", ann::str)}, ann::Any, body(get_value), get_value_doc);
    m.def("has_value", {arg("obj", ann::Any), arg("key", ann::str)}, ann::bool_,
          body([](py::handle obj, py::handle key) -> py::object { return py::bool_(has_value(obj, key)); }), has_value_doc);
    m.def("merge_dicts", {arg("d1", ann::dict), arg("d2", ann::dict)}, ann::dict, body(merge_dicts), merge_dicts_doc);
    m.def("get_value_by_path", {arg("data", ann::Any), arg("path", str_list)}, ann::Any, body(get_value_by_path),
          get_value_by_path_doc);
    m.def("set_value_by_path", {arg("target", ann::dict), arg("path", str_list), arg("value", ann::Any)}, ann::None,
          body(set_value_by_path), set_value_by_path_doc);
    m.def("to_dict", {arg("obj", ann::Any)}, ann::Any,
          body([](Scope scope, py::handle obj) -> py::object {
              return to_dict(obj, {scope.global("datetime"_id), scope.global("BaseModel"_id)});
          }),
          to_dict_doc);
    m.def("camel_to_snake_case", {arg("text", ann::str)}, ann::str, body(camel_to_snake_case), camel_to_snake_doc);
}

}  // namespace vexa_core::helpers::json
