// vexa_core.authentication.client.repository.models: the client records.
#include "vexa_core/authentication/repository_framework/record.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::repository::models {

using namespace binding;

void exec(Module& m) {
    m.doc("Client models.");
    m.from_import("datetime", "datetime");
    m.from_import("uuid", "UUID");
    py::object base_model = m.from_import("pydantic", "BaseModel");
    m.from_import("pydantic", "ConfigDict");
    // `created_at` may be a datetime or None, and both records that use it default it to None.
    const Ann created_at = ann::datetime | ann::None;

    // The public record carries `api_key` but no `secret`. `can_get_integrations` defaults to
    // False.
    record(m, "Client", base_model, "Client model for public use.", RecordConfig::inherited,
           {field("id", ann::UUID), field("name", ann::str), field("api_key", ann::str), field("is_active", ann::bool_),
            field("created_at", created_at, py::none()), field("can_get_integrations", ann::bool_, py::bool_(false))});
    // Kept because ClientModel extends it. Its from_attributes config lets pydantic build it from
    // an object's attributes as well as from a mapping.
    py::object basic =
        record(m, "ClientBasic", base_model, "Client model with only the basic values for validation.",
               RecordConfig::from_attributes,
               {field("id", ann::UUID), field("name", ann::str), field("secret", ann::str),
                field("can_get_integrations", ann::bool_, py::bool_(false))});
    // Adds `is_active` and `created_at` to ClientBasic's four fields, so a ClientModel holds all
    // six.
    record(m, "ClientModel", basic, "Client model for internal purposes.", RecordConfig::inherited,
           {field("is_active", ann::bool_), field("created_at", created_at, py::none())});
}

}  // namespace vexa_core::authentication::client::repository::models
