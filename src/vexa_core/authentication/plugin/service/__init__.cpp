// vexa_core.authentication.plugin.service: the third-party integration service.
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin::service {

void exec(binding::Module& m) {
    m.doc("Third-party integration service.");
    // Each pair names a submodule and a name in it; this package has one pair, the service module
    // and its class.
    m.publish({
        {"third_party_integration_service", "ThirdPartyIntegrationService"},
    });
}

}  // namespace vexa_core::authentication::plugin::service
