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

#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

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

// SQLAlchemy's statement constructors, and what a statement alone needs (see below),
// resolved once.
struct Sql {
    py::object select, insert, update, delete_, bindparam, bind_parameter;
    py::object session;     // sqlalchemy.orm.Session
    py::object engine;      // sqlalchemy.engine.Engine
};

namespace detail {
inline Loaded<Sql> loaded_sql;
}

// Made while the repository modules execute (their statements need it).
inline const Sql& make_sql() {
    return detail::loaded_sql.make([] {
        py::module_ sa = py::module_::import("sqlalchemy");
        return Sql{sa.attr("select"), sa.attr("insert"), sa.attr("update"), sa.attr("delete"), sa.attr("bindparam"),
                   sa.attr("BindParameter"), py::module_::import("sqlalchemy.orm").attr("Session"),
                   py::module_::import("sqlalchemy.engine").attr("Engine")};
    });
}

inline const Sql& sql() noexcept { return *detail::loaded_sql; }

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
            sides.push_back(call(make_sql().bindparam, names_.back()));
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
        } catch (...) {  // the Python error, or a C++ exception (no memory) as Python would see it
            binding::detail::set_current_error();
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

// ---------------------------------------------------------------- statements alone
//
// A statement that is its operation's only one (a lookup, a listing, the UPDATE
// that extends or revokes a token) needs no transaction around it: one SELECT
// sees the same rows at every isolation level, and one UPDATE is atomic. Where
// the session has no transaction of its own and the statement's bind is an
// engine, the statement runs on a connection of the engine's pool in the driver's
// autocommit mode, and the session is not used at all:
//
//     with engine.connect() as connection:
//         driver = connection.connection.dbapi_connection
//         original, driver.autocommit = driver.autocommit, True
//         try:
//             return take(connection.execute(statement, parameters))
//         finally:
//             try:
//                 driver.autocommit = original
//             except Exception:
//                 connection.invalidate()
//
// The driver sends the statement alone, without a BEGIN before it and a ROLLBACK
// or COMMIT after it: a warm token verification waits for two round trips (the
// cache's GET and this SELECT). The engine's events see the statement as any
// other; the connection's isolation level is never touched, so the pool has
// nothing to put back but the autocommit flag, which the driver keeps on its own
// side (no round trip; an engine in AUTOCOMMIT has it set already), and a
// connection whose flag cannot be put back (it died under the statement) is
// dropped from the pool instead of going back into it.
// However the connection fails, it leaves the pool's count of connections in use.
//
// A session already in a transaction (the savepoint session of a call made in a
// host's transaction, see repository_frame.hpp) or bound to a connection (the
// session of a selection change, joined to its connection's transaction) runs the
// statement in that transaction, as it runs any statement; so does an object that
// is not an SQLAlchemy session. (A token's row read and writes run alone whatever
// the session is in: see `outside_host_transaction` in repository_frame.hpp.)

// The engine to run `statement` alone on: None when it runs on the session, or
// null with the error set.
inline Ref engine_alone(py::handle session, py::handle statement) noexcept {
    const Sql& names = sql();
    int is_session = PyObject_IsInstance(session.ptr(), names.session.ptr());
    if (is_session <= 0) return is_session == 0 ? py::none() : Ref();
    Ref busy = try_call_method(session, "in_transaction"_id);
    int in_transaction = busy ? PyObject_IsTrue(busy.ptr()) : -1;
    if (in_transaction != 0) return in_transaction > 0 ? py::none() : Ref();
    Ref bind = try_call_method(session, "get_bind"_id, kw<"clause">(statement));
    int on_engine = bind ? PyObject_IsInstance(bind.ptr(), names.engine.ptr()) : -1;
    if (on_engine <= 0) return on_engine == 0 ? py::none() : Ref();
    return bind;
}

// The engine whose connection `statement` runs on, whatever the session is in
// (`session.get_bind(clause=statement).engine`: an engine is its own): None when
// the session is not an SQLAlchemy session, or null with the error set.
inline Ref engine_of(py::handle session, py::handle statement) noexcept {
    int is_session = PyObject_IsInstance(session.ptr(), sql().session.ptr());
    if (is_session <= 0) return is_session == 0 ? py::none() : Ref();
    Ref bind = try_call_method(session, "get_bind"_id, kw<"clause">(statement));
    return bind ? try_attribute(bind, "engine"_id) : bind;
}

// The driver's own connection under a pooled `connection`, and its autocommit
// flag as it was, the flag then set to `value` (unless it was already): true, or
// false with the error set (`driver` and `original` are left null when not read).
inline bool switch_autocommit(py::handle connection, py::handle value, Ref& driver, Ref& original) noexcept {
    Ref pooled = try_attribute(connection, "connection"_id);
    driver = pooled ? try_attribute(pooled, "dbapi_connection"_id) : pooled;
    original = driver ? try_attribute(driver, "autocommit"_id) : driver;
    if (!original) {
        driver = Ref();
        return false;
    }
    int same = PyObject_RichCompareBool(original.ptr(), value.ptr(), Py_EQ);
    return same > 0 || (same == 0 && PyObject_SetAttr(driver.ptr(), "autocommit"_id.ptr(), value.ptr()) == 0);
}

// Closes a pooled connection whose driver's autocommit flag was switched (`driver`
// set; null when it never was): the flag put back to `original` first, or, when it
// cannot be (the connection died under a statement), the connection dropped from
// the pool instead of going back into it. An interrupt (an error outside
// `Exception`) met on the way leaves once the connection is closed; other errors
// of putting the flag back or dropping the connection do not.
// All of it runs with `failure` (the error that ended the work on the connection,
// if any) handled: an error of closing leaves, with it as its context; else
// `failure` is set again.
inline void close_restoring(py::handle connection, py::handle driver, py::handle original, Ref failure) noexcept {
    while_handling(failure, [&] {
        Ref interrupt;
        if (driver) {
            Ref invalidated = try_attribute(connection, "invalidated"_id);
            int dead = invalidated ? PyObject_IsTrue(invalidated.ptr()) : -1;
            if (dead == 0 && PyObject_SetAttr(driver.ptr(), "autocommit"_id.ptr(), original.ptr()) < 0) dead = -1;
            if (dead < 0) {
                if (!clear_exception()) interrupt = steal(PyErr_GetRaisedException());
                while_handling(interrupt, [&] {
                    if (!try_call_method(connection, "invalidate"_id)) clear_exception();
                });
                interrupt = steal(PyErr_GetRaisedException());
            }
        }
        while_handling(interrupt, [&] { Ref closed = try_call_method(connection, "close"_id); });
    });
}

// `take(connection.execute(statement, parameters))` on a connection of `engine`
// in autocommit mode, as above: take's result, or null with the error set.
template <class Take>
Ref on_connection_alone(py::handle engine, const Bound& bound, Take&& take) noexcept {
    Ref connection = try_call_method(engine, "connect"_id);
    if (!connection) return connection;
    Ref driver, original, result;
    if (switch_autocommit(connection, Py_True, driver, original)) {
        Ref executed = try_call_method(connection, "execute"_id, bound.statement, bound.parameters);
        result = executed ? take(py::handle(executed)) : executed;
    }
    close_restoring(connection, driver, original, result ? Ref() : steal(PyErr_GetRaisedException()));
    return PyErr_Occurred() ? Ref() : result;
}

// `take(session.execute(statement, parameters))` for a statement that is its
// operation's only one: alone on an engine's connection where it may, else on the
// session.
template <class Take>
Ref alone(py::handle session, const Bound& bound, Take&& take) noexcept {
    if (!bound.statement) return {};
    Ref engine = engine_alone(session, bound.statement);
    if (!engine) return engine;
    if (!engine.is_none()) return on_connection_alone(engine, bound, take);
    Ref executed = execute(session, bound);
    return executed ? take(py::handle(executed)) : executed;
}

// `session.commit()` unless the session has no transaction (its statement ran
// alone): true, or false with the error set.
inline bool commit_begun(py::handle session) noexcept {
    int is_session = PyObject_IsInstance(session.ptr(), sql().session.ptr());
    if (is_session < 0) return false;
    if (is_session) {
        Ref busy = try_call_method(session, "in_transaction"_id);
        int begun = busy ? PyObject_IsTrue(busy.ptr()) : -1;
        if (begun <= 0) return begun == 0;
    }
    return bool(try_call_method(session, "commit"_id));
}

// `fetch`, `first_row` and `all_rows` of a read that is its operation's only statement.
inline Ref fetch_alone(py::handle session, const Bound& bound, py::handle take) noexcept {
    return alone(session, bound, [take](py::handle result) noexcept { return try_call_method(result, take); });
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
        statement_ = call(make_sql().insert, table_model.attr("__table__"));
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
