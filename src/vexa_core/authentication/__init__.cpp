// vexa_core.authentication
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication {

using namespace binding;

// The start-up function's module imports every repository and service, and with
// them all four table models, so their mapping is complete before any repository runs.
void exec(Module& m) {
    m.doc("Authentication modules.");
    m.publish({
        {"provider", "init_auth_services"},
        {"config", "AuthenticationDbSettings"},
    });
}

}  // namespace vexa_core::authentication
