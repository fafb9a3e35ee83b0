// vexa_core.authentication.client.service
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::service {

using namespace binding;

// Sets the docstring and publishes the three service classes from their submodules under the
// package.
void exec(Module& m) {
    m.doc("Services for Client Related.");
    m.publish({
        {"client_aware_service", "ClientAwareService"},
        {"create_client_service", "CreateClientService"},
        {"verify_client_service", "VerifyClientService"},
    });
}

}  // namespace vexa_core::authentication::client::service
