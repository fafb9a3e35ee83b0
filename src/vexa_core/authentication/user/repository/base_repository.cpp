// vexa_core.authentication.user.repository.base_repository: what a user store offers.
#include "vexa_core/authentication/user/repository/base_repository.hpp"

#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

#include <string>

namespace vexa_core::authentication::user::repository::base_repository {

using namespace binding;

namespace {

// The two lookups' documentation: each its own summary and arguments, then what
// both return and raise.
constexpr const char* get_user_head = R"(Get user.

Args:
    client_id: The id of the client the user belongs to.
    user_id: The user's id.
)";

// Only the summary and Args part; operations() appends lookup_outcome to it, so both lookups
// document the same Returns and Raises.
constexpr const char* by_identifier_head = R"(Get user by identifier.

Args:
    client_id: The id of the client the user belongs to.
    identifier: The user's identifier, compared exactly.
)";

// Starts with a newline: appended to a head that ends after its Args line, it leaves one blank
// line before Returns.
constexpr const char* lookup_outcome = R"(
Returns:
    The user (active or not), or None when the client has no such user.

Raises:
    ValueError: If the database rejects the query's values.
    DatabaseConnectionException: On any other database error.
)";

// Complete on its own, unlike the two lookup heads, so create_user's entry passes it directly.
constexpr const char* create_doc = R"(Creates a new user.

Args:
    user: The user to store: id, identifier, secret (its hash), secret preview,
        active flag and client id are stored as given.

Returns:
    The stored user, as read back from the database.

Raises:
    ValueError: If the identifier is taken, the client does not exist or the data is invalid.
    DatabaseConnectionException: On any other database error.
)";

}  // namespace

// Lists the three abstract operations with their argument and return annotations. The SQL
// repository passes this same list to declare its concrete class, so both classes share names,
// signatures and documentation.
std::vector<Operation> operations() {
    // Static because each entry keeps only the c_str() pointer; with a local string that pointer
    // would dangle once operations() returned.
    static const std::string get_user_doc = std::string(get_user_head) + lookup_outcome;
    static const std::string by_identifier_doc = std::string(by_identifier_head) + lookup_outcome;
    const Ann user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");
    return {
        {"get_user", {arg("self"), arg("client_id", ann::UUID), arg("user_id", ann::UUID)}, user_model,
         get_user_doc.c_str(), "Retrieves a user."},
        {"get_user_by_identifier", {arg("self"), arg("client_id", ann::UUID), arg("identifier", ann::str)}, user_model,
         by_identifier_doc.c_str(), "Retrieves a user."},
        {"create_user", {arg("self"), arg("user", user_model)}, user_model, create_doc},
    };
}

// Imports uuid and abc's ABC and abstractmethod into the module before declare_interface builds
// the interface class from operations().
void exec(Module& m) {
    m.doc("Base user repository.");
    m.import("uuid");
    m.from_import("abc", {"ABC", "abstractmethod"});

    declare_interface(m, "Base repository interface.", operations());
}

}  // namespace vexa_core::authentication::user::repository::base_repository
