// What the repositories rely on of the schema that the migrations make.
#pragma once

namespace vexa_core::authentication::schema {

// The partial unique index of `third_party_integration_auths` on (client_id,
// user_id, connector) over the selected rows: at most one account of a user's
// connector is selected, whatever writes the rows.
inline constexpr const char* one_selected_account = "uix_third_party_integration_auths_selected";

}  // namespace vexa_core::authentication::schema
