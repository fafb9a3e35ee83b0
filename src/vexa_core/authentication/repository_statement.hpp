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
// `with` and the runners return a null object (a null statement) with the Python
// error set when a statement cannot be made or the database refuses it: the
// repository frame maps that error, without a C++ unwind. The builders are
// throwing code run while the module loads; where a call meets a variant for the
// first time, or a value that builds a statement of its own, `Statement` runs
// them behind the one conversion of a C++ exception into the Python error.
#pragma once

#include "vexa_core/binding/python.hpp"

#include <pybind11/detail/exception_translation.h>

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

// SQLAlchemy's statement constructors, and what a read alone needs (see below),
// resolved once.
struct Sql {
    py::object select, insert, update, delete_, bindparam, bind_parameter;
    py::object session;     // sqlalchemy.orm.Session
    py::object engine;      // sqlalchemy.engine.Engine
    py::object autocommit;  // {"isolation_level": "AUTOCOMMIT"}, read-only (it is handed to the session)
};

inline const Sql& sql() {
    return resolve_once<Sql>([] {
        py::module_ sa = py::module_::import("sqlalchemy");
        py::dict autocommit;
        autocommit["isolation_level"] = "AUTOCOMMIT";
        return Sql{sa.attr("select"), sa.attr("insert"), sa.attr("update"), sa.attr("delete"), sa.attr("bindparam"),
                   sa.attr("BindParameter"), py::module_::import("sqlalchemy.orm").attr("Session"),
                   py::module_::import("sqlalchemy.engine").attr("Engine"),
                   py::module_::import("types").attr("MappingProxyType")(autocommit)};
    });
}

// `column == side`, the side a bound parameter or a value: null with the error set
// on failure.
inline Ref try_equals(py::handle column, py::handle side) noexcept {
    return steal(PyObject_RichCompare(column.ptr(), side.ptr(), Py_EQ));
}

// `try_equals`, throwing: for the builders of statements.
inline py::object equals(py::handle column, py::handle side) { return checked(try_equals(column, side)); }

// The right-hand sides of a statement's comparisons and written values, in the
// order of its parameters.
using Sides = std::vector<py::object>;

// An UPDATE or DELETE that leaves the session's loaded rows as they are
// (`synchronize_session=False`): an operation runs it on a session that it closes
// when it ends, so no row loaded there outlives the operation.
inline py::object unsynchronized(py::handle statement) {
    return call_method(statement, "execution_options"_id, kw<"synchronize_session">(Py_False));
}

// A statement and the parameters that run it; a null statement when making them
// failed, with the Python error set.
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

    // The most parameters a statement takes.
    static constexpr size_t most = 8;

    Statement(std::vector<Parameter> parameters, Build build) : build_(std::move(build)) {
        if (parameters.size() > most) throw std::logic_error("a statement takes at most 8 parameters");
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
    Bound with(std::initializer_list<py::handle> values = {}) const noexcept { return with(values.begin(), values.size()); }

    // The statement for the `count` values at `values`.
    Bound with(const py::handle* values, size_t count) const noexcept {
        if (count != names_.size()) {
            PyErr_SetString(PyExc_SystemError, "a statement's values do not match its parameters");
            return {};
        }
        PyObject* kinds[most];  // per compared side, the value's type where it is not the column's
        bool unexpected = false;
        for (size_t i = 0; i < count; ++i) {
            PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(values[i].ptr()));
            kinds[i] = types_[i] && types_[i].ptr() != type ? type : nullptr;
            unexpected = unexpected || kinds[i];
        }
        const py::object* statement = &bound_;
        if (unexpected) {
            statement = variant(kinds, values, count);
            if (!statement) return PyErr_Occurred() ? Bound{} : fresh(values, count);
        }
        Ref parameters = steal(PyDict_New());
        if (!parameters) return {};
        for (size_t i = 0; i < count; ++i) {
            // A None compared with a column stands in the statement itself, as IS NULL.
            if (!(kinds[i] && values[i].is_none()) &&
                PyDict_SetItem(parameters.ptr(), names_[i].ptr(), values[i].ptr()) < 0)
                return {};
        }
        return {*statement, std::move(parameters)};
    }

    // The statement built afresh with the values themselves.
    Bound fresh(std::initializer_list<py::handle> values) const noexcept { return fresh(values.begin(), values.size()); }

private:
    Bound fresh(const py::handle* values, size_t count) const noexcept {
        return made([&] {
            Sides sides;
            for (size_t i = 0; i < count; ++i) sides.push_back(hold(values[i].ptr()));
            return Bound{build_(sides), py::dict()};
        }, Bound{});
    }

    // What `make` returns, or `failed` with the Python error set: the statements
    // made on a call (a variant met for the first time, a statement for an SQL
    // expression) run the builders, which throw, as they do when the module loads.
    // This is the one place where a C++ exception of the repositories is turned
    // into the Python error.
    template <class Make, class Result>
    static Result made(Make&& make, Result failed) noexcept {
        try {
            return make();
        } catch (py::error_already_set& error) {
            error.restore();
        } catch (...) {  // a C++ exception (no memory), as Python would see it
            py::detail::try_translate_exceptions();
        }
        return failed;
    }

    // The statement for values of these types, built on first use: a None is
    // compared as `column == None` compares it, another value by a parameter of the
    // type that `column == value` gives it. Null for a value that compares as no
    // parameter at all (an SQL expression): that statement is built for each call.
    // Null with the error set when it cannot be built.
    const py::object* variant(PyObject* const* kinds, const py::handle* values, size_t count) const noexcept {
        for (const Variant& known : variants_)
            if (std::equal(kinds, kinds + count, known.kinds.begin(), known.kinds.end(),
                           [](PyObject* kind, const py::object& held) { return kind == held.ptr(); }))
                return &known.statement;
        return made([&]() -> const py::object* {
            Variant variant;
            Sides sides;
            for (size_t i = 0; i < count; ++i) {
                variant.kinds.push_back(hold(kinds[i]));
                if (!kinds[i]) {
                    sides.push_back(call(sql().bindparam, names_[i]));
                } else if (values[i].is_none()) {
                    sides.push_back(py::none());
                } else {
                    py::object right = equals(columns_[i], values[i]).attr("right");
                    if (!is_instance(right, sql().bind_parameter)) return nullptr;
                    sides.push_back(call(sql().bindparam, names_[i], kw<"type_">(right.attr("type"))));
                }
            }
            variant.statement = build_(sides);
            variants_.push_back(std::move(variant));
            return &variants_.back().statement;
        }, static_cast<const py::object*>(nullptr));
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

// session.execute(statement, parameters): the result, or null with the error set
// (also for a statement that could not be made).
inline Ref execute(py::handle session, const Bound& bound) noexcept {
    if (!bound.statement) return {};
    return try_call_method(session, "execute"_id, bound.statement, bound.parameters);
}

// session.execute(statement, parameters).<take>(): the rows of columns, `first`
// (the first or None) or `all` (a list).
inline Ref fetch(py::handle session, const Bound& bound, py::handle take) noexcept {
    Ref result = execute(session, bound);
    return result ? try_call_method(result, take) : result;
}

inline Ref first_row(py::handle session, const Bound& bound) noexcept { return fetch(session, bound, "first"_id); }
inline Ref all_rows(py::handle session, const Bound& bound) noexcept { return fetch(session, bound, "all"_id); }

// ---------------------------------------------------------------- reads alone
//
// A read that is its operation's only statement (a lookup, a listing) needs no
// transaction around it: one SELECT sees the same rows at every isolation level.
// Where the session has no transaction of its own yet and the statement's bind is
// an engine, the session takes its connection in autocommit mode
// (`session.connection(execution_options={"isolation_level": "AUTOCOMMIT"})`),
// so the driver sends the SELECT alone, without a BEGIN before it and a ROLLBACK
// after it: a warm token verification waits for two round trips (the cache's GET
// and this SELECT) where it waited for four. The session still owns the
// connection and gives it back when it closes, and the pool puts back the
// engine's own isolation level (its `isolation_level`, or the server's default)
// before anyone else takes it; psycopg2 sends a SET for that, psycopg nothing.
//
// A session already in a transaction (a host's own, begun on the thread's
// session) or bound to a connection (the session of a selection change, joined to
// its connection's transaction) runs the read in that transaction, as it runs any
// statement; so does an object that is not an SQLAlchemy session.

// Takes the session's connection for `statement` in autocommit mode when the
// read may run outside a transaction: true, or false with the error set.
inline bool autocommit_for(py::handle session, py::handle statement) noexcept {
    const Sql& names = sql();
    int is_session = PyObject_IsInstance(session.ptr(), names.session.ptr());
    if (is_session <= 0) return is_session == 0;
    Ref busy = try_call_method(session, "in_transaction"_id);
    int in_transaction = busy ? PyObject_IsTrue(busy.ptr()) : -1;
    if (in_transaction != 0) return in_transaction > 0;
    Ref bind = try_call_method(session, "get_bind"_id, kw<"clause">(statement));
    int on_engine = bind ? PyObject_IsInstance(bind.ptr(), names.engine.ptr()) : -1;
    if (on_engine <= 0) return on_engine == 0;
    Ref arguments = steal(PyDict_New());  // a new dict each time: the session takes "bind" out of it
    if (!arguments || PyDict_SetItem(arguments.ptr(), "bind"_id.ptr(), bind.ptr()) < 0) return false;
    return bool(try_call_method(session, "connection"_id, kw<"bind_arguments">(arguments),
                                kw<"execution_options">(names.autocommit)));
}

// `fetch`, `first_row` and `all_rows` of a read that is its operation's only statement.
inline Ref fetch_alone(py::handle session, const Bound& bound, py::handle take) noexcept {
    if (bound.statement && !autocommit_for(session, bound.statement)) return {};
    return fetch(session, bound, take);
}

inline Ref first_row_alone(py::handle session, const Bound& bound) noexcept {
    return fetch_alone(session, bound, "first"_id);
}
inline Ref all_rows_alone(py::handle session, const Bound& bound) noexcept { return fetch_alone(session, bound, "all"_id); }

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
    Ref run(py::handle session, py::handle values) const noexcept {
        Ref result = try_call_method(session, "execute"_id, statement_, values);
        if (!result) return result;
        Ref row = returning_ ? try_call_method(result, "one"_id) : py::none();
        if (!row || !try_call_method(session, "commit"_id)) return {};
        return row;
    }

private:
    py::object statement_;
    bool returning_ = true;
};

// `model.model_validate(row)`: the record of a row; None for no row, and null for
// the null of a step that failed.
inline Ref record_of(py::handle model, py::handle row) noexcept {
    if (!row || row.is_none()) return hold(row.ptr());
    return try_call_method(model, "model_validate"_id, row);
}

// `[model.model_validate(row) for row in rows]`; null for the null of a step that
// failed, or with the error set.
inline Ref records_of(py::handle model, py::handle rows) noexcept {
    Ref records = rows ? steal(PyList_New(0)) : Ref();
    if (!records) return records;
    int done = try_for_each(rows.ptr(), [&](PyObject* row) {
        Ref record = try_call_method(model, "model_validate"_id, row);
        return record && PyList_Append(records.ptr(), record.ptr()) == 0 ? 1 : -1;
    });
    return done < 0 ? Ref() : records;
}

}  // namespace vexa_core::authentication::repository_statement
