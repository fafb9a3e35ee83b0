// vexa_core.authentication.plugin.repository.models: the integration-credential records.
#include "vexa_core/authentication/repository_framework/record.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::plugin::repository::models {

using namespace binding;

// Builds the module in order: imports first, then the base record, then the full record that takes
// the base record as its parent, so basic must exist before the second call.
void exec(Module& m) {
    m.doc("Models for third-party integration.");
    m.from_import("uuid", "UUID");
    // Only BaseModel's object is kept, as the base class of the first record; the other imports
    // are just bound as names in the module.
    py::object base_model = m.from_import("pydantic", "BaseModel");
    m.from_import("pydantic", {"ConfigDict", "Field"});

    // Here id may be a UUID or None and defaults to None, and selected defaults to False;
    // client_id, user_id, connector and user_identifier are given no default.
    py::object basic = record(m, "ThirdPartyIntegrationAuthBasic", base_model, "Third-party integration auth basic model.",
                              RecordConfig::inherited,
                              {through_field("id", ann::UUID | ann::None, py::none()), field("client_id", ann::UUID),
                               field("user_id", ann::UUID), field("connector", ann::str), field("user_identifier", ann::str),
                               through_field("selected", ann::bool_, py::bool_(false))});
    // Declares the base's identity fields again, in place, and leaves `selected` as the base has it.
    record(m, "ThirdPartyIntegrationAuth", basic, "Third-party integration auth model.", RecordConfig::from_attributes,
           {through_field("id", ann::UUID | ann::None, py::none()), field("client_id", ann::UUID), field("user_id", ann::UUID),
            field("connector", ann::str), field("user_identifier", ann::str), field("auth_string", ann::str),
            field("auth_scopes", ann::list(ann::str))});
}

}  // namespace vexa_core::authentication::plugin::repository::models
