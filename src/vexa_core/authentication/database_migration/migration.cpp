// vexa_core.authentication.database_migration.migration: runs the schema migrations in order.
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/object.hpp"

#include <algorithm>

namespace vexa_core::authentication::database_migration::migration {

using namespace binding;

namespace {

// The migration classes, in version order; each module holds one.
constexpr std::pair<const char*, const char*> migrations[] = {
    {"V1_init_table_auth", "V1initTableAuth"},
    {"V2_multi_account_integration", "V2multiAccountIntegration"},
    {"V3_add_integration_indexes", "V3AddIntegrationIndexes"},
    {"V4_encrypt_auth_strings", "V4EncryptAuthStrings"},
    {"V5_add_field_clients_can_get_integrations", "V5AddFieldClientsCanGetIntegrations"},
    {"V6_add_field_token_expire", "V6AddFieldTokenExpire"},
    {"V7_one_selected_integration", "V7OneSelectedIntegration"},
};

// Looks each class up by name in the module's globals, where `exec` bound it, then sorts by
// `version` so the array's order does not decide the run order. With current_version 5, a class of
// version 5 is skipped and one of version 6 runs.
void run_migrations(Scope scope, py::handle engine, py::handle current_version) {
    py::list classes;
    for (auto [module, name] : migrations) classes.append(scope.global(name));
    // `sorted` is stable, so two classes sharing a version keep their order in the array.
    classes = py::module_::import("builtins").attr("sorted")(classes, py::arg("key") = py::module_::import("operator").attr("attrgetter")("version"));
    for (py::handle cls : classes) {
        // Converted with `int` so the comparison with `current_version` is numeric.
        py::object version = py::int_(cls.attr("version"));
        if (version <= current_version) {
            debug("Skipping migration " + text(version) + " (current version: " + text(current_version) + ")");
            continue;
        }
        py::object migration = cls();
        debug("Running migration: " + text(cls.attr("__name__")));
        // `migrate` comes before `record_version`, so a migration that raises ends the loop with
        // its version and every later one unrecorded.
        migration.attr("migrate")(engine);
        debug("Migration " + text(version) + " applied.");
        migration.attr("record_version")(engine);
    }
}

constexpr const char* run_doc = R"(Apply, in version order, every migration newer than the current version.

Each migration is recorded in the version table after it has been applied.

Args:
    engine: The database engine, or a connection (with no transaction open) on
        which every migration and record runs in turn.
    current_version: The version the database is at.
)";

}  // namespace

// Imports every migration class into this module's namespace, where `run_migrations` finds it
// through `scope.global`. `current_version` defaults to 0, so every class with a positive version
// runs.
void exec(Module& m) {
    m.doc("Runs the database migrations.");
    m.import("logging");
    for (auto [module, name] : migrations)
        m.from_import(("vexa_core.authentication.database_migration.migration_versions." + std::string(module)).c_str(), name);
    m.def("run_migrations", {arg("engine"), arg("current_version", ann::int_, py::int_(0))}, ann::None, body(run_migrations),
          run_doc);
}

}  // namespace vexa_core::authentication::database_migration::migration
