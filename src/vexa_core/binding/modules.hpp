// The library's modules: every dotted name the import finder serves, and the
// C++ function that executes it (each defined in the file of its module).
#pragma once

#include "vexa_core/binding/module.hpp"

#include <span>

namespace vexa_core {
void exec(binding::Module&);
namespace exception {
void exec(binding::Module&);
namespace base { void exec(binding::Module&); }
}  // namespace exception
namespace services {
void exec(binding::Module&);
namespace config { void exec(binding::Module&); }
}  // namespace services
namespace cache {
void exec(binding::Module&);
namespace interface { void exec(binding::Module&); }
namespace config { void exec(binding::Module&); }
namespace redis { void exec(binding::Module&); }
}  // namespace cache
namespace helpers {
void exec(binding::Module&);
namespace json { void exec(binding::Module&); }
}  // namespace helpers
namespace authentication {
void exec(binding::Module&);
namespace config { void exec(binding::Module&); }
namespace constants { void exec(binding::Module&); }
namespace common {
void exec(binding::Module&);
namespace base64_helper { void exec(binding::Module&); }
}  // namespace common
namespace database { void exec(binding::Module&); }
namespace service { void exec(binding::Module&); }
namespace provider { void exec(binding::Module&); }
namespace user {
namespace helper {
void exec(binding::Module&);
namespace helper { void exec(binding::Module&); }
}  // namespace helper
namespace repository {
namespace base_repository { void exec(binding::Module&); }
namespace sqlalchemy {
namespace repository { void exec(binding::Module&); }
}  // namespace sqlalchemy
}  // namespace repository
namespace service {
void exec(binding::Module&);
namespace authentication_service { void exec(binding::Module&); }
namespace create_user_service { void exec(binding::Module&); }
namespace get_user_service { void exec(binding::Module&); }
}  // namespace service
}  // namespace user
namespace database_migration {
void exec(binding::Module&);
namespace base_migration { void exec(binding::Module&); }
namespace migration { void exec(binding::Module&); }
namespace migration_versions {
void exec(binding::Module&);
namespace V1_init_table_auth { void exec(binding::Module&); }
namespace V2_multi_account_integration { void exec(binding::Module&); }
namespace V3_add_integration_indexes { void exec(binding::Module&); }
namespace V4_encrypt_auth_strings { void exec(binding::Module&); }
namespace V5_add_field_clients_can_get_integrations { void exec(binding::Module&); }
namespace V6_add_field_token_expire { void exec(binding::Module&); }
}  // namespace migration_versions
}  // namespace database_migration
namespace security {
void exec(binding::Module&);
namespace hash { void exec(binding::Module&); }
namespace argon2 { void exec(binding::Module&); }
namespace encryption_manager { void exec(binding::Module&); }
}  // namespace security
namespace client {
void exec(binding::Module&);
namespace exception {
void exec(binding::Module&);
namespace base { void exec(binding::Module&); }
}  // namespace exception
namespace helper {
void exec(binding::Module&);
namespace helper { void exec(binding::Module&); }
}  // namespace helper
namespace repository {
void exec(binding::Module&);
namespace base_repository { void exec(binding::Module&); }
namespace models { void exec(binding::Module&); }
namespace sqlalchemy {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
namespace repository { void exec(binding::Module&); }
}  // namespace sqlalchemy
}  // namespace repository
namespace service {
void exec(binding::Module&);
namespace client_aware_service { void exec(binding::Module&); }
namespace create_client_service { void exec(binding::Module&); }
namespace verify_client_service { void exec(binding::Module&); }
}  // namespace service
}  // namespace client
namespace plugin {
void exec(binding::Module&);
namespace repository {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
namespace sqlalchemy {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
}  // namespace sqlalchemy
}  // namespace repository
}  // namespace plugin
namespace token {
void exec(binding::Module&);
namespace repository {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
namespace sqlalchemy {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
}  // namespace sqlalchemy
}  // namespace repository
}  // namespace token
namespace user {
void exec(binding::Module&);
namespace repository {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
namespace sqlalchemy {
void exec(binding::Module&);
namespace models { void exec(binding::Module&); }
}  // namespace sqlalchemy
}  // namespace repository
}  // namespace user
}  // namespace authentication
namespace plugin {
void exec(binding::Module&);
namespace registry { void exec(binding::Module&); }
namespace handler { void exec(binding::Module&); }
namespace plugin { void exec(binding::Module&); }
namespace manager { void exec(binding::Module&); }
}  // namespace plugin
}  // namespace vexa_core

namespace vexa_core::binding {

struct ModuleEntry {
    const char* name;
    bool package;
    void (*exec)(Module&);
};

inline constexpr ModuleEntry modules[] = {
    {"vexa_core.exception", true, exception::exec},
    {"vexa_core.exception.base", false, exception::base::exec},
    {"vexa_core.services", true, services::exec},
    {"vexa_core.services.config", false, services::config::exec},
    {"vexa_core.cache", true, cache::exec},
    {"vexa_core.cache.interface", false, cache::interface::exec},
    {"vexa_core.cache.config", false, cache::config::exec},
    {"vexa_core.cache.redis", false, cache::redis::exec},
    {"vexa_core.helpers", true, helpers::exec},
    {"vexa_core.helpers.json", false, helpers::json::exec},
    {"vexa_core.authentication", true, authentication::exec},
    {"vexa_core.authentication.config", false, authentication::config::exec},
    {"vexa_core.authentication.constants", false, authentication::constants::exec},
    {"vexa_core.authentication.common", true, authentication::common::exec},
    {"vexa_core.authentication.common.base64_helper", false, authentication::common::base64_helper::exec},
    {"vexa_core.authentication.database", false, authentication::database::exec},
    {"vexa_core.authentication.service", false, authentication::service::exec},
    {"vexa_core.authentication.provider", false, authentication::provider::exec},
    {"vexa_core.authentication.user.helper", true, authentication::user::helper::exec},
    {"vexa_core.authentication.user.helper.helper", false, authentication::user::helper::helper::exec},
    {"vexa_core.authentication.user.repository.base_repository", false,
     authentication::user::repository::base_repository::exec},
    {"vexa_core.authentication.user.repository.sqlalchemy.repository", false,
     authentication::user::repository::sqlalchemy::repository::exec},
    {"vexa_core.authentication.user.service", true, authentication::user::service::exec},
    {"vexa_core.authentication.user.service.authentication_service", false,
     authentication::user::service::authentication_service::exec},
    {"vexa_core.authentication.user.service.create_user_service", false,
     authentication::user::service::create_user_service::exec},
    {"vexa_core.authentication.user.service.get_user_service", false, authentication::user::service::get_user_service::exec},
    {"vexa_core.authentication.database_migration", true, authentication::database_migration::exec},
    {"vexa_core.authentication.database_migration.base_migration", false,
     authentication::database_migration::base_migration::exec},
    {"vexa_core.authentication.database_migration.migration", false, authentication::database_migration::migration::exec},
    {"vexa_core.authentication.database_migration.migration_versions", true,
     authentication::database_migration::migration_versions::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V1_init_table_auth", false,
     authentication::database_migration::migration_versions::V1_init_table_auth::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V2_multi_account_integration", false,
     authentication::database_migration::migration_versions::V2_multi_account_integration::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V3_add_integration_indexes", false,
     authentication::database_migration::migration_versions::V3_add_integration_indexes::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings", false,
     authentication::database_migration::migration_versions::V4_encrypt_auth_strings::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V5_add_field_clients_can_get_integrations", false,
     authentication::database_migration::migration_versions::V5_add_field_clients_can_get_integrations::exec},
    {"vexa_core.authentication.database_migration.migration_versions.V6_add_field_token_expire", false,
     authentication::database_migration::migration_versions::V6_add_field_token_expire::exec},
    {"vexa_core.authentication.security", true, authentication::security::exec},
    {"vexa_core.authentication.security.hash", false, authentication::security::hash::exec},
    {"vexa_core.authentication.security.argon2", false, authentication::security::argon2::exec},
    {"vexa_core.authentication.security.encryption_manager", false, authentication::security::encryption_manager::exec},
    {"vexa_core.authentication.client", true, authentication::client::exec},
    {"vexa_core.authentication.client.exception", true, authentication::client::exception::exec},
    {"vexa_core.authentication.client.exception.base", false, authentication::client::exception::base::exec},
    {"vexa_core.authentication.client.helper", true, authentication::client::helper::exec},
    {"vexa_core.authentication.client.repository", true, authentication::client::repository::exec},
    {"vexa_core.authentication.client.repository.models", false, authentication::client::repository::models::exec},
    {"vexa_core.authentication.client.repository.sqlalchemy", true,
     authentication::client::repository::sqlalchemy::exec},
    {"vexa_core.authentication.client.repository.sqlalchemy.models", false,
     authentication::client::repository::sqlalchemy::models::exec},
    {"vexa_core.authentication.plugin", true, authentication::plugin::exec},
    {"vexa_core.authentication.plugin.repository", true, authentication::plugin::repository::exec},
    {"vexa_core.authentication.plugin.repository.models", false, authentication::plugin::repository::models::exec},
    {"vexa_core.authentication.plugin.repository.sqlalchemy", true,
     authentication::plugin::repository::sqlalchemy::exec},
    {"vexa_core.authentication.plugin.repository.sqlalchemy.models", false,
     authentication::plugin::repository::sqlalchemy::models::exec},
    {"vexa_core.authentication.token", true, authentication::token::exec},
    {"vexa_core.authentication.token.repository", true, authentication::token::repository::exec},
    {"vexa_core.authentication.token.repository.models", false, authentication::token::repository::models::exec},
    {"vexa_core.authentication.token.repository.sqlalchemy", true, authentication::token::repository::sqlalchemy::exec},
    {"vexa_core.authentication.token.repository.sqlalchemy.models", false,
     authentication::token::repository::sqlalchemy::models::exec},
    {"vexa_core.authentication.user", true, authentication::user::exec},
    {"vexa_core.authentication.user.repository", true, authentication::user::repository::exec},
    {"vexa_core.authentication.user.repository.models", false, authentication::user::repository::models::exec},
    {"vexa_core.authentication.user.repository.sqlalchemy", true, authentication::user::repository::sqlalchemy::exec},
    {"vexa_core.authentication.user.repository.sqlalchemy.models", false,
     authentication::user::repository::sqlalchemy::models::exec},
    {"vexa_core.plugin", true, plugin::exec},
    {"vexa_core.plugin.registry", false, plugin::registry::exec},
    {"vexa_core.plugin.handler", false, plugin::handler::exec},
    {"vexa_core.plugin.plugin", false, plugin::plugin::exec},
    {"vexa_core.plugin.manager", false, plugin::manager::exec},
};

}  // namespace vexa_core::binding
