// vexa_core.authentication.client.repository.sqlalchemy
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::repository::sqlalchemy {

using namespace binding;

// Runs when the package module loads; it only sets the module's docstring and binds no other
// names.
void exec(Module& m) { m.doc("SQLAlchemy Module."); }

}  // namespace vexa_core::authentication::client::repository::sqlalchemy
