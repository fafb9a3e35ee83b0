// vexa_core.authentication.token.repository
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::repository {

using namespace binding;

// Only the docstring is set here; the interface, the records and the SQLAlchemy implementation are
// its submodules.
void exec(Module& m) { m.doc("Token repository."); }

}  // namespace vexa_core::authentication::token::repository
