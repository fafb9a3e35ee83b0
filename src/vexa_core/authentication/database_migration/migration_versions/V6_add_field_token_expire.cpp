// vexa_core.authentication.database_migration.migration_versions.V6_add_field_token_expire
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V6_add_field_token_expire {

void exec(binding::Module& m) {
    // An Integer expires_at on tokens, given std::nullopt and nullptr where V5 passes a value and
    // an UPDATE, and with the engine argument annotated as a sqlalchemy Engine where V5 leaves {}.
    add_column_migration(m, {"Database v6 migration class.", "V6AddFieldTokenExpire", 6,
                             "Add field to tokens table to indicate expiration time", "tokens", "expires_at", "Integer",
                             std::nullopt, nullptr, binding::Ann::object("sqlalchemy", "Engine")});
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V6_add_field_token_expire
