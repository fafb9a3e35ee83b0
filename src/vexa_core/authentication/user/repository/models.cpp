// vexa_core.authentication.user.repository.models: the user records.
#include "vexa_core/authentication/repository_framework/record.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::repository::models {

using namespace binding;

// Defines the records in dependency order. UserBasic and User derive from pydantic's BaseModel,
// and UserModel and UserComplete extend User, so User must be built before those two.
void exec(Module& m) {
    m.doc("Models for user.");
    m.from_import("uuid", "UUID");
    py::object base_model = m.from_import("pydantic", "BaseModel");
    m.from_import("pydantic", "ConfigDict");
    m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuthBasic");

    // Holds the three values a user key carries: id, identifier and plain secret. The helper's
    // to_user returns this record.
    record(m, "UserBasic", base_model, "Basic User Information for further processing.", RecordConfig::inherited,
           {field("id", ann::UUID), field("identifier", ann::str), field("secret", ann::str)});
    // Built from attributes, so a table row can be read into it. Its id may be None, and it
    // defaults to None when omitted.
    py::object user =
        record(m, "User", base_model, "User model for public use.", RecordConfig::from_attributes,
               {field("id", ann::UUID | ann::None, py::none()), field("identifier", ann::str),
                field("secret_preview", ann::str), field("is_active", ann::bool_), field("client_id", ann::UUID)});
    // Adds secret to User's fields. The SQL repository reads records of this class and returns
    // them.
    record(m, "UserModel", user, "User model for internal use.", RecordConfig::inherited, {field("secret", ann::str)});
    // Adds the user's integrations, as a list of ThirdPartyIntegrationAuthBasic records.
    record(m, "UserComplete", user, "User model with integration list.", RecordConfig::inherited,
           {field("integrations",
                  ann::list(Ann::object("vexa_core.authentication.plugin.repository.models",
                                        "ThirdPartyIntegrationAuthBasic")))});
}

}  // namespace vexa_core::authentication::user::repository::models
