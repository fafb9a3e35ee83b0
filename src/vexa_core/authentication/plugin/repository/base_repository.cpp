// vexa_core.authentication.plugin.repository.base_repository: the interface of the
// third-party integration repository.
#include "vexa_core/authentication/plugin/repository/base_repository.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

#include <string>

namespace vexa_core::authentication::plugin::repository::base_repository {

using namespace binding;

namespace {

// The arguments that name one user's connector, and one account of it.
constexpr const char* connector_args = R"(    client_id: Client ID.
    user_id: User ID.
    connector: Connector name.
)";
// Appended after connector_args by the operations that address one account rather than a whole
// connector.
constexpr const char* account_arg = "    user_identifier: User identifier.\n";

// The documentation of an operation: its summary (with any paragraph after it),
// its `Args:` entries, what it returns (null: nothing), and the `Raises:` section
// every operation has: a ValueError for bad input, then the connection error of
// what it does.
std::string document(const char* summary, const std::string& args, const char* returns, const char* activity,
                     const char* value_error = "If an invalid data format is provided.") {
    // Trace for delete_integrations: the summary, a blank line, "Args:" with its entry, then the
    // Raises section giving the default ValueError text and "…while deleting the integrations.";
    // no Returns section appears, since returns is null.
    std::string doc = std::string(summary) + "\n\nArgs:\n" + args;
    // The Returns text is indented four spaces, as the Args entries are.
    if (returns) doc += std::string("\nReturns:\n    ") + returns + "\n";
    // Each args string ends with a newline, so the "\nRaises:" leaves one blank line before the
    // section.
    return doc + "\nRaises:\n    ValueError: " + value_error + "\n    DatabaseConnectionException: If an error occurs while " +
           activity + ".\n";
}

// One docstring per operation; aggregate initialisation fills them in declaration order.
struct Docs {
    std::string has_integration, get_integration, get_selected_integration, get_latest_created_integration,
        get_integrations, create_integration, update_integration, delete_integration, get_integrations_by_connector,
        delete_integrations;
};

// Made once, kept for the process: the operations' tables point into them.
const Docs& docs() {
    // A function-local static, built on the first call; its entries must follow the field order of
    // Docs, or a docstring lands on the wrong operation.
    static const Docs made{
        document("Returns whether the user has at least one third-party integration for the specified connector.",
                 connector_args, "True if the user has at least one integration for the connector, False otherwise.",
                 "checking the integration"),
        document("Returns the third-party integration for the specified connector and user identifier.",
                 connector_args + std::string(account_arg), "The third-party integration, or None if not found.",
                 "getting the integration"),
        document("Returns the selected (default) third-party integration for the specified connector.", connector_args,
                 "The selected third-party integration, or None if not found.", "getting the selected integration"),
        document("Returns the latest created third-party integration for the specified connector.", connector_args,
                 "The latest created third-party integration, or None if not found.", "getting the latest integration"),
        document("Returns all third-party integrations for the specified client and user, across all connectors.\n\n"
                 "If connector is provided, returns all third-party integrations for the specified connector.",
                 connector_args, "The list of third-party integrations.", "getting the integrations"),
        document("Creates a third-party integration.", "    integration: Third-party integration.\n",
                 "The created third-party integration.", "creating the integration",
                 "If the integration already exists or a constraint is violated."),
        document("Updates an existing third-party integration.", "    integration: Third-party integration to update.\n",
                 "The updated third-party integration.", "updating the integration",
                 "If a constraint is violated or the data is invalid."),
        document("Deletes a third-party integration by user identifier for the specified connector.",
                 connector_args + std::string(account_arg), nullptr, "deleting the integration"),
        document("Returns all third-party integrations for a specific connector.", "    connector: Connector name.\n",
                 "The list of third-party integrations.", "getting the integrations by connector"),
        document("Deletes multiple third-party integrations.",
                 "    integration_ids: List of third-party integration IDs.\n", nullptr, "deleting the integrations"),
    };
    // The returned reference lives for the whole process, which keeps the c_str pointers handed
    // out by operations() valid after it returns.
    return made;
}

}  // namespace

// Each entry gives a method name, its parameters with annotations, a return annotation, and a
// pointer to its docstring.
std::vector<Operation> operations() {
    const Ann record = Ann::object("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");
    // Lookups that can miss return the record or None.
    const Ann record_or_none = record | ann::None;
    const Ann records = ann::list(record);
    const Docs& d = docs();
    // These parameters are shared across the entries below; get_integrations builds its own
    // connector argument instead, as Optional[str] defaulting to None.
    const Param self = arg("self"), client_id = arg("client_id", ann::UUID), user_id = arg("user_id", ann::UUID),
                connector = arg("connector", ann::str), user_identifier = arg("user_identifier", ann::str),
                integration = arg("integration", record);
    // create_integration is declared to return a record, while update_integration may return None.
    return {
        {"has_integration", {self, client_id, user_id, connector}, ann::bool_, d.has_integration.c_str()},
        {"get_integration", {self, client_id, user_id, connector, user_identifier}, record_or_none, d.get_integration.c_str()},
        {"get_selected_integration", {self, client_id, user_id, connector}, record_or_none, d.get_selected_integration.c_str()},
        {"get_latest_created_integration", {self, client_id, user_id, connector}, record_or_none,
         d.get_latest_created_integration.c_str()},
        {"get_integrations", {self, client_id, user_id, arg("connector", ann::Optional(ann::str), py::none())}, records,
         d.get_integrations.c_str()},
        {"create_integration", {self, integration}, record, d.create_integration.c_str()},
        {"update_integration", {self, integration}, record_or_none, d.update_integration.c_str()},
        {"delete_integration", {self, client_id, user_id, connector, user_identifier}, ann::None, d.delete_integration.c_str()},
        {"get_integrations_by_connector", {self, connector}, records, d.get_integrations_by_connector.c_str()},
        {"delete_integrations", {self, arg("integration_ids", ann::list(ann::UUID))}, ann::None, d.delete_integrations.c_str()},
    };
}

// The imports provide the names the annotations refer to (Optional, UUID,
// ThirdPartyIntegrationAuth), along with ABC and abstractmethod from abc.
void exec(Module& m) {
    m.doc("Third-party integration repository interface.");
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", "Optional");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.plugin.repository.models", "ThirdPartyIntegrationAuth");

    // operations() is called once at module load, and its docstring pointers stay valid because
    // docs() is static.
    declare_interface(m, "Third-party integration repository interface.", operations());
}

}  // namespace vexa_core::authentication::plugin::repository::base_repository
