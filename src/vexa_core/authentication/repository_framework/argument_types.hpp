// What the authentication layer's calls take: the types of the values they bind
// into statements, checked before any statement runs, so that a value of a type
// its column cannot take is refused as the caller's error (TypeError) and never
// reaches the driver, whose refusal would read as an outage.
//
//     if (!argument_types::check({"SqlAlchemyUserRepository.get_user", "user_id"}, Kind::id, user_id)) return {};
//
// refuses `get_user(client_id, 5)` with
//
//     TypeError: SqlAlchemyUserRepository.get_user() argument 'user_id' must be UUID or str, not int
//
// What each kind takes:
// - text: a `str`;
// - id: a `uuid.UUID`, or its text (which the database reads, and refuses as bad
//   input when it is no UUID);
// - flag: a `bool` (or 0 or 1, which a boolean column takes as false and true);
// - texts: a list or tuple of `str` (an array column of text);
// - ids: a list or tuple of ids; any other collection passes as it is given;
// and each takes None (compared as IS NULL, or refused by the column's NOT NULL
// constraint as bad input) and an SQL expression (which the statement compares as
// it is). An exact type is tested first: on the code paths that serve requests a
// check costs a pointer comparison.
//
// Support code, not a module: a header of inline helpers.
#pragma once

#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <initializer_list>

namespace vexa_core::authentication::argument_types {

namespace py = pybind11;
using namespace binding;

enum class Kind { any, text, id, flag, texts, ids };

// Where a value was given: the call (its qualified name), its argument, and the
// field of that argument (the name of a record's attribute) when it is one.
struct Place {
    const char* call;
    const char* argument;
    py::handle field = {};
};

namespace detail {

// `uuid.UUID` and SQLAlchemy's `ClauseElement`, made by `resolve()` while a
// module that checks loads.
struct Types {
    py::object uuid, clause;
};
inline Loaded<Types> loaded_types;
inline py::handle uuid_type() noexcept { return (*loaded_types).uuid; }
inline py::handle clause_type() noexcept { return (*loaded_types).clause; }

inline const char* expected(Kind kind) noexcept {
    switch (kind) {
        case Kind::text: return "str";
        case Kind::id: return "UUID or str";
        case Kind::flag: return "bool";
        case Kind::texts: return "a list of str";
        case Kind::ids: return "a list of UUID";
        default: return "";
    }
}

// Sets the TypeError for `value` at `place` (item `item` of a sequence, if not -1): 0.
inline int refuse(const Place& place, Py_ssize_t item, Kind kind, PyObject* value) noexcept {
    const char* type = Py_TYPE(value)->tp_name;
    if (place.field && item >= 0)
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' field '%U' item %zd must be %s, not %.200s", place.call,
                     place.argument, place.field.ptr(), item, expected(kind), type);
    else if (place.field)
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' field '%U' must be %s, not %.200s", place.call,
                     place.argument, place.field.ptr(), expected(kind), type);
    else if (item >= 0)
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' item %zd must be %s, not %.200s", place.call, place.argument,
                     item, expected(kind), type);
    else
        PyErr_Format(PyExc_TypeError, "%s() argument '%s' must be %s, not %.200s", place.call, place.argument,
                     expected(kind), type);
    return 0;
}

// 1 when a value that is not of the kind's exact type is taken, 0 when not, -1
// with the error set.
inline int takes_other(Kind kind, PyObject* value) noexcept {
    if (value == Py_None) return 1;
    switch (kind) {
        case Kind::text:
            if (PyUnicode_Check(value)) return 1;
            break;
        case Kind::id: {
            if (PyUnicode_Check(value)) return 1;
            int is_uuid = PyObject_IsInstance(value, uuid_type().ptr());
            if (is_uuid) return is_uuid;
            break;
        }
        case Kind::flag:
            if (PyBool_Check(value)) return 1;
            if (PyLong_CheckExact(value)) {
                int overflow = 0;
                long number = PyLong_AsLongAndOverflow(value, &overflow);
                if (!overflow && (number == 0 || number == 1)) return 1;
            }
            break;
        default:
            return 1;
    }
    return PyObject_IsInstance(value, clause_type().ptr());
}

// 1 when the kind takes the value, 0 when not, -1 with the error set.
inline int takes(Kind kind, PyObject* value) noexcept {
    PyTypeObject* type = Py_TYPE(value);
    if ((kind == Kind::text && type == &PyUnicode_Type) || (kind == Kind::flag && type == &PyBool_Type) ||
        (kind == Kind::id && reinterpret_cast<PyObject*>(type) == uuid_type().ptr()))
        return 1;
    return takes_other(kind, value);
}

}  // namespace detail

// Resolves what the checks use: for a module's `exec`.
inline void resolve() {
    detail::loaded_types.make([] {
        return detail::Types{py::module_::import("uuid").attr("UUID"),
                             py::module_::import("sqlalchemy.sql.expression").attr("ClauseElement")};
    });
}

// 1 when `value` is of `kind`; 0 when it is not, with a TypeError naming the
// place set; -1 with another error of the check set.
inline int examine(const Place& place, Kind kind, py::handle value) noexcept {
    PyObject* object = value.ptr();
    if (kind == Kind::texts || kind == Kind::ids) {
        if (!PyList_Check(object) && !PyTuple_Check(object)) {
            if (kind == Kind::ids || object == Py_None) return 1;  // another collection, as the statement takes it
            int clause = PyObject_IsInstance(object, detail::clause_type().ptr());
            return clause ? clause : detail::refuse(place, -1, kind, object);
        }
        Kind item_kind = kind == Kind::texts ? Kind::text : Kind::id;
        Ref held = hold(object);  // a check may run Python code: the size is read again after each
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(object); ++i) {
            Ref item = hold(PySequence_Fast_GET_ITEM(object, i));
            int taken = detail::takes(item_kind, item.ptr());
            if (taken <= 0) return taken < 0 ? -1 : detail::refuse(place, i, item_kind, item.ptr());
        }
        return 1;
    }
    int taken = detail::takes(kind, object);
    return taken ? taken : detail::refuse(place, -1, kind, object);
}

// True when `value` is of `kind`; false with the TypeError (or another error of
// the check) set.
inline bool check(const Place& place, Kind kind, py::handle value) noexcept { return examine(place, kind, value) > 0; }

// An argument of a call: its name, what it takes, and its value (a null handle
// for one that was not given).
struct Argument {
    const char* name;
    Kind kind;
    py::handle value;
};

// True when every argument given is of its kind; false with the TypeError of the
// first that is not (or another error of the check) set.
inline bool check(const char* call, std::initializer_list<Argument> arguments) noexcept {
    for (const Argument& argument : arguments)
        if (argument.value && !check({call, argument.name}, argument.kind, argument.value)) return false;
    return true;
}

// `check` of the values that name a user's connector of an integration (client
// id, user id, connector) and, when given, an account of it (its user identifier).
inline bool check_account(const char* call, py::handle client_id, py::handle user_id, py::handle connector,
                          py::handle user_identifier = {}) noexcept {
    return check(call, {{"client_id", Kind::id, client_id},
                        {"user_id", Kind::id, user_id},
                        {"connector", Kind::text, connector},
                        {"user_identifier", Kind::text, user_identifier}});
}

// A field of a record that a repository writes: its name and what it takes.
struct Field {
    py::handle name;
    Kind kind = Kind::any;
};

// The fields of a record, read in order and checked: the values a write binds.
class Fields {
public:
    static constexpr size_t most = 8;

    // 1 when every field was read and taken; 0 when a value was refused (the
    // TypeError set); -1 when a field could not be read (its error set).
    int read(const char* call, const char* argument, py::handle record, std::initializer_list<Field> fields) noexcept {
        if (fields.size() > most) {
            PyErr_SetString(PyExc_SystemError, "a record is read for at most 8 fields");
            return -1;
        }
        count_ = 0;
        for (const Field& field : fields) {
            Ref value = try_attribute(record, field.name);
            if (!value) return -1;
            names_[count_] = field.name;
            values_[count_] = value;
            handles_[count_++] = value;
            if (field.kind == Kind::any) continue;
            int taken = examine({call, argument, field.name}, field.kind, value);
            if (taken <= 0) return taken;
        }
        return 1;
    }

    size_t size() const noexcept { return count_; }
    const py::handle* values() const noexcept { return handles_; }

    // {name: value} of the fields read: null with the error set on failure.
    Ref dict() const noexcept {
        Ref values = steal(PyDict_New());
        for (size_t i = 0; values && i < count_; ++i)
            if (PyDict_SetItem(values.ptr(), names_[i].ptr(), values_[i].ptr()) < 0) return {};
        return values;
    }

private:
    Ref values_[most];
    py::handle handles_[most], names_[most];
    size_t count_ = 0;
};

}  // namespace vexa_core::authentication::argument_types
