// vexa_core.authentication
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication {

using namespace binding;

void exec(Module& m) {
    m.doc("Authentication modules.");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    // Until the start-up function joins (it loads every repository and service),
    // the package loads the client repository, and with it all four table models,
    // so that their mapping is complete before any repository runs.
    py::module_::import("vexa_core.authentication.client.repository.sqlalchemy.repository");
    // The start-up function joins here, after the settings:
    //     m.from_import("vexa_core.authentication.provider", "init_auth_services");
    // and leads __all__.
    m.all({"AuthenticationDbSettings"});
}

}  // namespace vexa_core::authentication
