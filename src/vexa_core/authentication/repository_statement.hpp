// The statements of the SQL repositories: built once per process with bound
// parameters and run through the session's 2.0 API.
//
// Reads that only build records select the table's columns (a Core select: no
// entity is loaded); the records are validated from the rows' attributes as from
// the entities', so they come out the same. Writes are Core statements too: an
// INSERT or an UPDATE that returns the stored row's columns in its own round trip
// (where the ORM would flush the entity, commit, then read it again to refresh it),
// so the record comes out as the refreshed entity's would.
//
// A statement is written once, as a builder over the right-hand sides of its
// comparisons (and of its written values), and built once with a bound parameter
// on each side. It names the table model, never an engine or a session: SQLAlchemy
// compiles it for each engine's dialect and caches it there, so a repository on
// another data store, session factory or schema translation runs the same
// statement against its own database.
//
//     Statement by_id{{"client_id"}, [table](const Sides& side) {
//         return select(table.__table__).where(equals(table.attr("id"), side[0])).limit(1);  // as calls
//     }};
//     py::object row = first_row(session, by_id.with({client_id}));
//
// A bound parameter takes the type of the column it is compared with, while a
// value compares in a type of its own (`column == None` as IS NULL, an integer
// as an integer). A compared value that is not of its column's Python type (a
// text for an id, None) runs a variant of the statement that compares it as
// `column == value` would, built once for that combination of types, so that the
// database answers, and refuses, as it does for a query with those values.
//
// The runners return a null object with the Python error set when the database
// refuses the statement: the repository frame maps that error, without a C++ unwind.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <algorithm>
#include <deque>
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
    py::object select, insert, update, delete_, bindparam, bind_parameter;
};

inline const Sql& sql() {
    return resolve_once<Sql>([] {
        py::module_ sa = py::module_::import("sqlalchemy");
        return Sql{sa.attr("select"), sa.attr("insert"), sa.attr("update"), sa.attr("delete"), sa.attr("bindparam"),
                   sa.attr("BindParameter")};
    });
}

// `column == side`, the side a bound parameter or a value.
inline py::object equals(py::handle column, py::handle side) {
    return checked(steal(PyObject_RichCompare(column.ptr(), side.ptr(), Py_EQ)));
}

// The right-hand sides of a statement's comparisons and written values, in the
// order of its parameters.
using Sides = std::vector<py::object>;

// An UPDATE or DELETE that leaves the session's loaded rows as they are
// (`synchronize_session=False`): an operation runs it on a session that it closes
// when it ends, so no row loaded there outlives the operation.
inline py::object unsynchronized(py::handle statement) {
    return call_method(statement, "execution_options"_id, kw<"synchronize_session">(Py_False));
}

// A statement and the parameters that run it.
struct Bound {
    py::object statement;
    py::object parameters;
};

// A parameter: its name and, for a side compared with a column, that column
// (none for a written value).
struct Parameter {
    const char* name;
    py::handle column = {};
};

class Statement {
public:
    using Build = std::function<py::object(const Sides&)>;

    Statement(std::vector<Parameter> parameters, Build build) : build_(std::move(build)) {
        Sides sides;
        for (const Parameter& parameter : parameters) {
            names_.emplace_back(py::str(parameter.name));
            columns_.push_back(hold(parameter.column.ptr()));
            types_.push_back(parameter.column ? py::object(parameter.column.attr("type").attr("python_type")) : py::object());
            sides.push_back(call(sql().bindparam, names_.back()));
        }
        bound_ = build_(sides);
    }

    // The statement for these values, in the order of the parameters, with its parameters.
    Bound with(std::initializer_list<py::handle> values = {}) const {
        if (values.size() != names_.size()) throw std::logic_error("a statement's values do not match its parameters");
        std::vector<PyObject*> kinds;  // per compared side, the value's type where it is not the column's
        size_t i = 0;
        for (py::handle value : values) {
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
            kinds.push_back(types_[i] && types_[i].ptr() != type ? type : nullptr);
            ++i;
        }
        const py::object* statement = &bound_;
        if (std::any_of(kinds.begin(), kinds.end(), [](PyObject* kind) { return kind != nullptr; })) {
            statement = variant(kinds, values);
            if (!statement) return fresh(values);
        }
        py::dict parameters;
        i = 0;
        for (py::handle value : values) {
            // A None compared with a column stands in the statement itself, as IS NULL.
            if (!(kinds[i] && value.is_none()) && PyDict_SetItem(parameters.ptr(), names_[i].ptr(), value.ptr()) < 0)
                throw py::error_already_set();
            ++i;
        }
        return {*statement, std::move(parameters)};
    }

    // The statement built afresh with the values themselves.
    Bound fresh(std::initializer_list<py::handle> values) const {
        Sides sides;
        for (py::handle value : values) sides.push_back(hold(value.ptr()));
        return {build_(sides), py::dict()};
    }

private:
    // The statement for values of these types, built on first use: a None is
    // compared as `column == None` compares it, another value by a parameter of the
    // type that `column == value` gives it. Null for a value that compares as no
    // parameter at all (an SQL expression): that statement is built for each call.
    const py::object* variant(const std::vector<PyObject*>& kinds, std::initializer_list<py::handle> values) const {
        for (const Variant& known : variants_)
            if (std::equal(kinds.begin(), kinds.end(), known.kinds.begin(), known.kinds.end(),
                           [](PyObject* kind, const py::object& held) { return kind == held.ptr(); }))
                return &known.statement;
        Variant made;
        Sides sides;
        size_t i = 0;
        for (py::handle value : values) {
            made.kinds.push_back(hold(kinds[i]));
            if (!kinds[i]) {
                sides.push_back(call(sql().bindparam, names_[i]));
            } else if (value.is_none()) {
                sides.push_back(py::none());
            } else {
                py::object right = equals(columns_[i], value).attr("right");
                if (!is_instance(right, sql().bind_parameter)) return nullptr;
                sides.push_back(call(sql().bindparam, names_[i], kw<"type_">(right.attr("type"))));
            }
            ++i;
        }
        made.statement = build_(sides);
        variants_.push_back(std::move(made));
        return &variants_.back().statement;
    }

    struct Variant {
        std::vector<py::object> kinds;
        py::object statement;
    };

    Build build_;
    std::vector<py::object> names_, columns_, types_;
    py::object bound_;
    mutable std::deque<Variant> variants_;  // few: one per combination of unexpected types met
};

// session.execute(statement, parameters).<take>(): the rows of columns, `first`
// (the first or None) or `all` (a list).
inline py::object fetch(py::handle session, const Bound& bound, py::handle take) {
    py::object result = try_call_method(session, "execute"_id, bound.statement, bound.parameters);
    return result ? try_call_method(result, take) : result;
}

inline py::object first_row(py::handle session, const Bound& bound) { return fetch(session, bound, "first"_id); }
inline py::object all_rows(py::handle session, const Bound& bound) { return fetch(session, bound, "all"_id); }

// session.execute(statement, parameters): the result.
inline py::object execute(py::handle session, const Bound& bound) {
    return try_call_method(session, "execute"_id, bound.statement, bound.parameters);
}

// statement.returning(<every column of the table model's table>): the row as a
// refresh of its entity would read it.
inline py::object returning_row(py::handle statement, py::handle table_model) {
    Ref columns = checked(steal(PySequence_Tuple(table_model.attr("__table__").attr("columns").ptr())));
    return checked(steal(PyObject_CallObject(statement.attr("returning").ptr(), columns.ptr())));
}

// The INSERT of one row of a table model, built once: each run's values are its
// parameters, the columns' defaults fill in what they leave out (as for an entity
// added to the session), and the stored row comes back with every column in the
// same round trip, as a refresh of the entity would read it after the commit.
class Insert {
public:
    // `returning`: whether the run gives the stored row (else None).
    explicit Insert(py::handle table_model, bool returning = true) : returning_(returning) {
        statement_ = call(sql().insert, table_model.attr("__table__"));
        if (returning) statement_ = returning_row(statement_, table_model);
    }

    // session.execute(insert, values), its row read, then session.commit(): the
    // stored row (None when not returning), or null with the error set.
    py::object run(py::handle session, py::handle values) const {
        py::object result = try_call_method(session, "execute"_id, statement_, values);
        if (!result) return result;
        py::object row = returning_ ? try_call_method(result, "one"_id) : py::none();
        if (!row || !try_call_method(session, "commit"_id)) return {};
        return row;
    }

private:
    py::object statement_;
    bool returning_ = true;
};

// {name: object.name for each name}, the values of a row taken from a record's
// attributes: null with the error set when one cannot be read.
inline py::object values_of(py::handle object, std::initializer_list<py::handle> names) {
    py::dict values;
    for (py::handle name : names) {
        Ref value = attribute(object, name);
        if (!value || PyDict_SetItem(values.ptr(), name.ptr(), value.ptr()) < 0) return {};
    }
    return std::move(values);
}

}  // namespace vexa_core::authentication::repository_statement
