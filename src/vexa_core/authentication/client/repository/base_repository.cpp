// vexa_core.authentication.client.repository.base_repository: the interface of client storage.
#include "vexa_core/authentication/client/repository/base_repository.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::repository::base_repository {

using namespace binding;

namespace {

// Each of these docstrings goes with one operation in `operations()`, the list that declares the
// interface.
constexpr const char* create_doc = R"(Create a new client.

Args:
    client (ClientBasic): The client to create.

Returns:
    ClientModel: The created client.

Raises:
    ValueError: If the client already exists or a constraint is violated.
    DatabaseConnectionException: If any other error occurs while creating.
)";

constexpr const char* get_doc = R"(Get a client by its id.

Args:
    client_id (UUID): The client's id.

Returns:
    Optional[ClientModel]: The client, or None when not found.

Raises:
    ValueError: If the data format is invalid.
    DatabaseConnectionException: If any other error occurs while reading.
)";

constexpr const char* list_doc = R"(Get the list of clients.

Returns:
    List[ClientModel]: The clients.

Raises:
    DatabaseConnectionException: If an error occurs while reading the list.
)";

constexpr const char* update_doc = R"(Update a client, identified by its id.

Args:
    client (ClientModel): The client to update.

Returns:
    Optional[ClientModel]: The updated client.

Raises:
    ValueError: If the client is not found or a constraint is violated.
    DatabaseConnectionException: If any other error occurs while updating.
)";

}  // namespace

// Each entry gives a method name, its parameters with `self` first, the return annotation and the
// docstring. The model annotations name their class by module path, so the records module does not
// have to be loaded to write them.
std::vector<Operation> operations() {
    const Ann basic = Ann::object("vexa_core.authentication.client.repository.models", "ClientBasic");
    const Ann model = Ann::object("vexa_core.authentication.client.repository.models", "ClientModel");
    // Four operations: create takes a ClientBasic and returns a ClientModel, get by id and update
    // may return None, and the list operation returns every client.
    return {
        {"create_client", {arg("self"), arg("client", basic)}, model, create_doc},
        {"get_client_by_id", {arg("self"), arg("client_id", ann::UUID)}, ann::Optional(model), get_doc},
        {"get_client_list", {arg("self")}, ann::List(model), list_doc},
        {"update_client", {arg("self"), arg("client", model)}, ann::Optional(model), update_doc},
    };
}

void exec(Module& m) {
    m.doc("Base client repository.");
    // Binds these names in the module namespace, where code importing them from this module can
    // find them.
    m.from_import("abc", {"ABC", "abstractmethod"});
    m.from_import("typing", {"List", "Optional"});
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.client.repository.models", {"ClientBasic", "ClientModel"});

    // Turns the docstring and the four operations into the module's interface, one method for each
    // entry.
    declare_interface(m, "Interface of the storage of API clients.", operations());
}

}  // namespace vexa_core::authentication::client::repository::base_repository
