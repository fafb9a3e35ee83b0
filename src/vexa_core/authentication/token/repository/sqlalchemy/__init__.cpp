// vexa_core.authentication.token.repository.sqlalchemy
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::repository::sqlalchemy {

using namespace binding;

// Sets only the subpackage docstring; the table model and the repository are its submodules.
void exec(Module& m) { m.doc("Token SQLAlchemy Module."); }

}  // namespace vexa_core::authentication::token::repository::sqlalchemy
