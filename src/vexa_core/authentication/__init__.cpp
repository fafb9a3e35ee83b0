// vexa_core.authentication
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication {

using namespace binding;

// The start-up function's module imports every repository and service, and with
// them all four table models, so their mapping is complete before any repository runs.
void exec(Module& m) {
    m.doc("Authentication modules.");
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.provider", "init_auth_services");
    m.all({"init_auth_services", "AuthenticationDbSettings"});
}

}  // namespace vexa_core::authentication
