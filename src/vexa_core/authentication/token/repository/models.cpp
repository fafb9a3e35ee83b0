// vexa_core.authentication.token.repository.models: the token records.
#include "vexa_core/authentication/repository_framework/record.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::token::repository::models {

using namespace binding;

void exec(Module& m) {
    m.doc("Token models.");
    m.from_import("datetime", "datetime");
    m.from_import("uuid", "UUID");
    // Both records take BaseModel as their base, and from_attributes lets each one be validated
    // from an object's attributes, such as a table row.
    py::object base_model = m.from_import("pydantic", "BaseModel");
    m.from_import("pydantic", "ConfigDict");

    // TokenComplete carries every stored column, including the token string and its type, with
    // expires_at as a datetime; none of its seven fields has a default.
    record(m, "TokenComplete", base_model, "Token model with complete data.", RecordConfig::from_attributes,
           {field("id", ann::UUID), field("token", ann::str), field("token_type", ann::str),
            field("expires_at", ann::datetime), field("is_revoked", ann::bool_),
            field("user_id", ann::UUID), field("client_id", ann::UUID)});
    // Token is the narrower record the repositories read and write: expires_at is an int or None
    // and defaults to None, matching the nullable Integer column of the tokens table.
    record(m, "Token", base_model, "Token model.", RecordConfig::from_attributes,
           {field("id", ann::UUID), field("user_id", ann::UUID), field("client_id", ann::UUID), field("is_revoked", ann::bool_),
            field("expires_at", ann::int_ | ann::None, py::none())});
}

}  // namespace vexa_core::authentication::token::repository::models
