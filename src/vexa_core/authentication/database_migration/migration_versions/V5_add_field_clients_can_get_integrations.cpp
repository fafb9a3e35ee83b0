// vexa_core.authentication.database_migration.migration_versions.V5_add_field_clients_can_get_integrations
#include "vexa_core/authentication/database_migration/base_migration.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::database_migration::migration_versions::V5_add_field_clients_can_get_integrations {

// Version 5 goes through the shared add-column helper, with no class body of its own.
void exec(binding::Module& m) {
    // A Boolean column can_get_integrations on clients, with false where V6 passes std::nullopt,
    // and an UPDATE that turns the NULLs of pre-existing rows into FALSE.
    add_column_migration(m, {"Database v5 migration class.", "V5AddFieldClientsCanGetIntegrations", 5,
                             "Add field to clients table to indicate if they can get integrations", "clients",
                             "can_get_integrations", "Boolean", false,
                             "UPDATE clients SET can_get_integrations = FALSE WHERE can_get_integrations IS NULL", {}});
}

}  // namespace vexa_core::authentication::database_migration::migration_versions::V5_add_field_clients_can_get_integrations
