// vexa_core.authentication.plugin.repository.base_repository: the interface of the
// third-party integration repository.
#include "vexa_core/authentication/plugin/repository/base_repository.hpp"

#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::plugin::repository::base_repository {

using namespace binding;

namespace {

constexpr const char* has_integration_doc = R"(Returns whether the user has at least one third-party integration for the specified connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.

Returns:
    True if the user has at least one integration for the connector, False otherwise.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while checking the integration.
)";

constexpr const char* get_integration_doc = R"(Returns the third-party integration for the specified connector and user identifier.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
    user_identifier: User identifier.

Returns:
    The third-party integration, or None if not found.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while getting the integration.
)";

constexpr const char* get_selected_integration_doc = R"(Returns the selected (default) third-party integration for the specified connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.

Returns:
    The selected third-party integration, or None if not found.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while getting the selected integration.
)";

constexpr const char* get_latest_created_integration_doc = R"(Returns the latest created third-party integration for the specified connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.

Returns:
    The latest created third-party integration, or None if not found.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while getting the latest integration.
)";

constexpr const char* get_integrations_doc = R"(Returns all third-party integrations for the specified client and user, across all connectors.

If connector is provided, returns all third-party integrations for the specified connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.

Returns:
    The list of third-party integrations.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while getting the integrations.
)";

constexpr const char* create_integration_doc = R"(Creates a third-party integration.

Args:
    integration: Third-party integration.

Returns:
    The created third-party integration.

Raises:
    ValueError: If the integration already exists or a constraint is violated.
    DatabaseConnectionException: If an error occurs while creating the integration.
)";

constexpr const char* update_integration_doc = R"(Updates an existing third-party integration.

Args:
    integration: Third-party integration to update.

Returns:
    The updated third-party integration.

Raises:
    ValueError: If a constraint is violated or the data is invalid.
    DatabaseConnectionException: If an error occurs while updating the integration.
)";

constexpr const char* delete_integration_doc = R"(Deletes a third-party integration by user identifier for the specified connector.

Args:
    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
    user_identifier: User identifier.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while deleting the integration.
)";

constexpr const char* get_integrations_by_connector_doc = R"(Returns all third-party integrations for a specific connector.

Args:
    connector: Connector name.

Returns:
    The list of third-party integrations.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while getting the integrations by connector.
)";

constexpr const char* delete_integrations_doc = R"(Deletes multiple third-party integrations.

Args:
    integration_ids: List of third-party integration IDs.

Raises:
    ValueError: If an invalid data format is provided.
    DatabaseConnectionException: If an error occurs while deleting the integrations.
)";

}  // namespace

std::vector<Operation> operations() {
    const Ann record = Ann::object("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    const Ann record_or_none = record | ann::None;
    const Ann records = ann::list(record);
    const Param self = arg("self"), client_id = arg("client_id", ann::UUID), user_id = arg("user_id", ann::UUID),
                connector = arg("connector", ann::str), user_identifier = arg("user_identifier", ann::str),
                integration = arg("integration", record);
    return {
        {"has_integration", {self, client_id, user_id, connector}, ann::bool_, has_integration_doc},
        {"get_integration", {self, client_id, user_id, connector, user_identifier}, record_or_none, get_integration_doc},
        {"get_selected_integration", {self, client_id, user_id, connector}, record_or_none, get_selected_integration_doc},
        {"get_latest_created_integration", {self, client_id, user_id, connector}, record_or_none,
         get_latest_created_integration_doc},
        {"get_integrations", {self, client_id, user_id, arg("connector", ann::Optional(ann::str), py::none())}, records,
         get_integrations_doc},
        {"create_integration", {self, integration}, record, create_integration_doc},
        {"update_integration", {self, integration}, record_or_none, update_integration_doc},
        {"delete_integration", {self, client_id, user_id, connector, user_identifier}, ann::None, delete_integration_doc},
        {"get_integrations_by_connector", {self, connector}, records, get_integrations_by_connector_doc},
        {"delete_integrations", {self, arg("integration_ids", ann::list(ann::UUID))}, ann::None, delete_integrations_doc},
    };
}

void exec(Module& m) {
    m.doc("Third-party integration repository interface.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", "Optional");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");

    declare_interface(m, "Third-party integration repository interface.", operations());
}

}  // namespace vexa_core::authentication::plugin::repository::base_repository
