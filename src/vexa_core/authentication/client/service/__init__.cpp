// vexa_core.authentication.client.service
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::client::service {

using namespace binding;

void exec(Module& m) {
    m.doc("Services for Client Related.");
    m.from_import("vexa_core.authentication.client.service.client_aware_service", "ClientAwareService");
    m.from_import("vexa_core.authentication.client.service.create_client_service", "CreateClientService");
    m.from_import("vexa_core.authentication.client.service.verify_client_service", "VerifyClientService");
    m.all({"ClientAwareService", "CreateClientService", "VerifyClientService"});
}

}  // namespace vexa_core::authentication::client::service
