// The statements of the SQL repositories: built once per process with bound
// parameters and run through the session's 2.0 API.
//
// A statement is written once, as a builder over the right-hand sides of its
// comparisons (and of its written values), and built once with a bound parameter
// on each side. It names the table model, never an engine or a session: SQLAlchemy
// compiles it for each engine's dialect and caches it there, so a repository on
// another data store, session factory or schema translation runs the same
// statement against its own database.
//
//     Statement by_id{{"client_id"}, [table](const Sides& side) {
//         return select(table).where(equals(table.attr("id"), side[0])).limit(1);  // as calls
//     }};
//     py::object row = first(session, by_id.with({client_id}));
//
// A bound parameter takes the type of the column it is compared with, while a
// value compares in a type of its own (`column == None` as IS NULL, an integer
// as an integer): a compared side whose value is not of the parameter's own type
// (uuid.UUID for an id, str for a text) has the statement built afresh with the
// values themselves, as a query with those values writes it, so that the
// database answers, and refuses, as it does for that query.
//
// The runners return a null object with the Python error set when the database
// refuses the statement: the repository frame maps that error, without a C++ unwind.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vexa_core::authentication::repository_statement {

namespace py = pybind11;
using namespace binding;

// SQLAlchemy's statement constructors, resolved once.
struct Sql {
    py::object select, update, delete_, bindparam;
};

inline const Sql& sql() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Sql> storage;
    return storage
        .call_once_and_store_result([] {
            py::module_ sa = py::module_::import("sqlalchemy");
            return Sql{sa.attr("select"), sa.attr("update"), sa.attr("delete"), sa.attr("bindparam")};
        })
        .get_stored();
}

// The right-hand sides of a statement's comparisons and written values, in the
// order of its parameters.
using Sides = std::vector<py::object>;

// A statement and the parameters that run it.
struct Bound {
    py::object statement;
    py::object parameters;
};

// A parameter: its name and, for a side compared with a column, the type of the
// values it stands for (none for a written value).
struct Parameter {
    const char* name;
    py::handle type = {};
};

// The types of the compared values.
inline py::handle uuid_type() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<py::object> storage;
    return storage.call_once_and_store_result([] { return py::object(py::module_::import("uuid").attr("UUID")); })
        .get_stored();
}
inline py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }

class Statement {
public:
    using Build = std::function<py::object(const Sides&)>;

    Statement(std::vector<Parameter> parameters, Build build) : build_(std::move(build)) {
        Sides sides;
        for (const Parameter& parameter : parameters) {
            names_.emplace_back(py::str(parameter.name));
            types_.push_back(py::reinterpret_borrow<py::object>(parameter.type));
            sides.push_back(call(sql().bindparam, names_.back()));
        }
        bound_ = build_(sides);
    }

    // The statement for these values, in the order of the parameters, with its parameters.
    Bound with(std::initializer_list<py::handle> values = {}) const {
        if (values.size() != names_.size()) throw std::logic_error("a statement's values do not match its parameters");
        size_t k = 0;
        if (std::any_of(values.begin(), values.end(), [&](py::handle v) {
                const py::object& type = types_[k++];
                return type && type.ptr() != reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
            }))
            return fresh(values);
        py::dict parameters;
        size_t i = 0;
        for (py::handle value : values)
            if (PyDict_SetItem(parameters.ptr(), names_[i++].ptr(), value.ptr()) < 0) throw py::error_already_set();
        return {bound_, std::move(parameters)};
    }

    // The statement built afresh with the values themselves.
    Bound fresh(std::initializer_list<py::handle> values) const {
        Sides sides;
        for (py::handle value : values) sides.push_back(py::reinterpret_borrow<py::object>(value));
        return {build_(sides), py::dict()};
    }

private:
    Build build_;
    std::vector<py::object> names_, types_;
    py::object bound_;
};

// `column == side`, the side a bound parameter or a value.
inline py::object equals(py::handle column, py::handle side) {
    PyObject* criterion = PyObject_RichCompare(column.ptr(), side.ptr(), Py_EQ);
    if (!criterion) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(criterion);
}

// session.scalars(statement, parameters).first(): the first row or None.
inline py::object first(py::handle session, const Bound& bound) {
    py::object rows = try_call_method(session, "scalars"_id, bound.statement, bound.parameters);
    return rows ? try_call_method(rows, "first"_id) : rows;
}

// session.scalars(statement, parameters).all(): the rows, as a list.
inline py::object all(py::handle session, const Bound& bound) {
    py::object rows = try_call_method(session, "scalars"_id, bound.statement, bound.parameters);
    return rows ? try_call_method(rows, "all"_id) : rows;
}

// session.execute(statement, parameters): the result.
inline py::object execute(py::handle session, const Bound& bound) {
    return try_call_method(session, "execute"_id, bound.statement, bound.parameters);
}

}  // namespace vexa_core::authentication::repository_statement
