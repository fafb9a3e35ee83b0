// vexa_core.authentication.user.repository.sqlalchemy
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::repository::sqlalchemy {

using namespace binding;

void exec(Module&) {}  // a package without a body of its own

}  // namespace vexa_core::authentication::user::repository::sqlalchemy
