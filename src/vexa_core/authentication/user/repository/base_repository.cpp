// vexa_core.authentication.user.repository.base_repository: what a user store offers.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::user::repository::base_repository {

using namespace binding;

namespace {

py::object nothing(py::handle, py::handle, py::handle) { return py::none(); }

constexpr const char* get_user_doc = R"(Get user.

Args:
    client_id: The id of the client the user belongs to.
    user_id: The user's id.

Returns:
    The user, or None when the client has no such user.
)";

constexpr const char* by_identifier_doc = R"(Get user by identifier.

Args:
    client_id: The id of the client the user belongs to.
    identifier: The user's identifier.

Returns:
    The user, or None when the client has no such user.
)";

constexpr const char* create_doc = R"(Creates a new user.

Args:
    user: The user to store, with its id, secret hash and client id.

Returns:
    The stored user.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Base user repository.");
    m.import("uuid");
    m.from_import("abc", {"ABC", "abstractmethod"});
    const Ann uuid = Ann::object("uuid", "UUID");
    const Ann user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");

    m.cls("BaseRepository")
        .base(m.object().attr("ABC"))
        .doc("Base repository interface.")
        .abstractmethod("get_user", {arg("self"), arg("client_id", uuid), arg("user_id", uuid)}, user_model,
                        body(nothing), get_user_doc)
        .abstractmethod("get_user_by_identifier", {arg("self"), arg("client_id", uuid), arg("identifier", ann::str)},
                        user_model, body(nothing), by_identifier_doc)
        .abstractmethod("create_user", {arg("self"), arg("user", user_model)}, user_model,
                        body([](py::handle, py::handle) -> py::object { return py::none(); }), create_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::repository::base_repository
