// vexa_core.authentication.database_migration.migration_versions
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::database_migration::migration_versions {

using namespace binding;

// The package only gets a docstring; each versioned migration lives in its own submodule.
void exec(Module& m) { m.doc("migration versions."); }

}  // namespace vexa_core::authentication::database_migration::migration_versions
