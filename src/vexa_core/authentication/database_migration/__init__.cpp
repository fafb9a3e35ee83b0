// vexa_core.authentication.database_migration
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::database_migration {

using namespace binding;

// Sets only the package docstring; the package binds no functions or classes of its own.
void exec(Module& m) { m.doc("database migration."); }

}  // namespace vexa_core::authentication::database_migration
