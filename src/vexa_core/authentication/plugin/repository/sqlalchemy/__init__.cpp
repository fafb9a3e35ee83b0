// vexa_core.authentication.plugin.repository.sqlalchemy
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin::repository::sqlalchemy {

using namespace binding;

// Sets only the package's docstring; nothing else is imported or defined in this module.
void exec(Module& m) { m.doc("SQLAlchemy plugin repository module."); }

}  // namespace vexa_core::authentication::plugin::repository::sqlalchemy
