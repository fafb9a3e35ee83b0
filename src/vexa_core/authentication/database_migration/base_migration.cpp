// vexa_core.authentication.database_migration.base_migration: the base class of the schema migrations.
#include "vexa_core/authentication/database_migration/base_migration.hpp"

#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/object.hpp"

#include <optional>

namespace vexa_core::authentication::database_migration {

using namespace binding;

namespace {

// Whether `table` exists without `column`, as committed now.
bool lacks_column(py::handle bind, const char* table, py::handle column) {
    // Stays false when the table is missing or already has the column. Only a table that is
    // present without a matching name sets it, so the caller raises just for that case.
    bool lacking = false;
    transaction(bind, [&](py::object connection) {
        py::object catalogue = inspector(connection);
        if (!truthy(catalogue.attr("has_table")(table))) return;
        for (py::handle entry : catalogue.attr("get_columns")(table))
            if (py::object(entry["name"]).equal(column)) return;
        lacking = true;
    });
    return lacking;
}

}  // namespace

// Imports `DbMigration` into the migration's module and derives the class from it with `version`
// and `description` as class attributes. The Class comes back unbuilt, so the caller can add
// `migrate` before `build`.
Class migration_class(Module& m, const char* name, const char* doc, int version, const char* description) {
    py::object base = m.from_import("vexa_core.authentication.database_migration.base_migration", "DbMigration");
    Class cls = m.cls(name);
    cls.base(base)
        .doc(doc)
        .class_attribute("version", ann::int_, py::int_(version))
        .class_attribute("description", ann::str, py::str(description));
    return cls;
}

void add_column_unless_present(py::handle bind, const char* table, py::handle column, const char* fill) {
    py::object name = column.attr("name");
    py::object print = py::module_::import("builtins").attr("print");
    // An error from the body is caught inside the transaction and kept here. The transaction block
    // itself returns normally, and the decision to raise waits until after it.
    std::optional<py::error_already_set> failure;
    transaction(bind, [&](py::object connection) {
        py::object op = operations(connection);
        py::object catalogue = inspector(connection);
        try_except([&] {
            if (!truthy(catalogue.attr("has_table")(table))) return;
            py::list columns;
            for (py::handle entry : catalogue.attr("get_columns")(table)) columns.append(entry["name"]);
            print("Current columns in " + std::string(table) + " table:", columns);
            // When the name is already listed, nothing is added and `fill` is not run either.
            if (contains(columns, name)) return;
            print("Adding '" + text(name) + "' column to " + table + " table");
            op.attr("add_column")(table, column);
            // `fill` runs on the same connection right after the column is added, so it runs only
            // in the call that created the column.
            if (fill) connection.attr("execute")(sql(fill));
        }, [&](py::error_already_set& error) {
            // The error's own text, kept as Python text: whatever it holds prints as it would.
            print(py::str("Error adding column: ") + py::str(error.value()));
            // Moved into the optional so that `raise_from` can later make it the cause of the
            // RuntimeError.
            failure = std::move(error);
        });
    });
    // Recorded as applied only with the column in place: a missing column would
    // otherwise stay missing, since no later start-up runs this migration again.
    if (failure && lacks_column(bind, table, name))
        raise_from(*failure, PyExc_RuntimeError,
                   "Column '" + text(name) + "' could not be added to the " + table + " table");
}

namespace {

// `migrate` of a migration made by `add_column_migration`: its closure holds
// (table, column, type, default or None, fill or None).
void add_column(Scope scope, py::handle, py::handle engine) {
    // Indexes follow the tuple built by `add_column_migration`: 0 table, 1 column name, 2 name of
    // a sqlalchemy type, 3 default or None, 4 fill SQL or None.
    py::tuple spec = hold(scope.closure().ptr());
    py::module_ sa = py::module_::import("sqlalchemy");
    // The type is looked up by name on the sqlalchemy module, e.g. a spec type of "Boolean" gives
    // `sqlalchemy.Boolean`.
    py::object type = sa.attr(spec[2]);
    // `default` is passed only when one is set, so a column without one gets no default keyword at
    // all rather than default=None.
    py::object column = spec[3].is_none()
                            ? sa.attr("Column")(spec[1], type, py::arg("nullable") = true)
                            : sa.attr("Column")(spec[1], type, py::arg("default") = spec[3], py::arg("nullable") = true);
    // Both strings are kept in locals so their `c_str()` pointers stay valid through the call. A
    // None fill becomes a null pointer, which skips the SQL step.
    std::string table = text(spec[0]);
    std::string fill = spec[4].is_none() ? std::string() : text(spec[4]);
    add_column_unless_present(engine, table.c_str(), column, spec[4].is_none() ? nullptr : fill.c_str());
}

}  // namespace

void add_column_migration(Module& m, const AddColumn& spec) {
    m.doc(spec.module_doc);
    m.import("logging");
    m.import("sqlalchemy");
    m.from_import("alembic.runtime.migration", "MigrationContext");
    m.from_import("alembic.operations", "Operations");
    m.logger();
    py::object default_value = spec.default_value ? py::object(py::bool_(*spec.default_value)) : py::none();
    py::object fill = spec.fill ? py::object(py::str(spec.fill)) : py::none();
    py::tuple closure = py::make_tuple(spec.table, spec.column, spec.type, default_value, fill);
    // `migrate` reads its spec from the closure passed here rather than from the instance.
    migration_class(m, spec.class_name, "Base class for database migrations.", spec.version, spec.description)
        .method("migrate", {arg("self"), arg("engine", spec.engine)}, {}, body(add_column), "Apply the migration.",
                closure)
        .build();
}

namespace base_migration {

namespace {

void record_version(py::handle self, py::handle engine) {
    py::object version = self.attr("version");
    py::object description = self.attr("description");
    // `PyUnicode_Check` comes first so only a string is judged by truthiness. An empty or
    // non-string description falls back, e.g. version 6 with "" records "Migration for 6".
    bool described = PyUnicode_Check(description.ptr()) && truthy(description);
    transaction(engine, [&](py::object connection) {
        py::dict parameters;
        parameters["version"] = version;
        parameters["description"] = described ? description : py::str("Migration for " + text(version));
        connection.attr("execute")(
            sql("UPDATE vexa_auth_database_versions SET version = :version, description = :description "), parameters);
        debug("Recorded migration v" + text(version) + " in database_versions table.");
    });
}

constexpr const char* record_version_doc = R"(Record this migration's version and description in the version table.

Args:
    engine: The database engine, or a connection (with no transaction open).
)";

}  // namespace

void exec(Module& m) {
    m.doc("Base class of the database migrations.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.import("sqlalchemy");

    // `version` is only declared, so each subclass has to assign it. `description` defaults to "",
    // which `record_version` replaces, and the abstract `migrate` keeps `DbMigration` itself from
    // being instantiated.
    m.cls("DbMigration")
        .base(m.object().attr("ABC"))
        .doc("Base class for database migrations.")
        .declare("version", ann::int_)
        .class_attribute("description", ann::str, py::str(""))
        .abstractmethod("migrate", {arg("self"), arg("engine")}, {}, migrate_doc)
        .method("record_version", {arg("self"), arg("engine")}, ann::None, body(record_version), record_version_doc)
        .build();
}

}  // namespace base_migration

}  // namespace vexa_core::authentication::database_migration
