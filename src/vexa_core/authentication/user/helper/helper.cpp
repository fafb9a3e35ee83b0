// vexa_core.authentication.user.helper.helper: the user key, built and read back.
//
// A user key has the shape of every key of the library (common/key_format.hpp):
// the prefix, then three segments joined by ".": the user's id and identifier,
// each as unpadded URL-safe base64 of its text, and the plain secret. Reading a
// key never looks at the prefix; every failure of `to_user` is an
// UnauthorizedException carrying the text of what failed, chained to it.
#include "vexa_core/authentication/common/key_format.hpp"

#include "vexa_core/binding/modules.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace vexa_core::authentication::user::helper::helper {

using namespace binding;

namespace {

// The user key's format, resolved on first use.
const common::key_format::KeyFormat& format() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<common::key_format::KeyFormat> storage;
    return storage
        .call_once_and_store_result([] {
            auto name = [](py::handle interned) { return py::reinterpret_borrow<py::object>(interned); };
            return common::key_format::KeyFormat{
                name("SECRET_PREFIX"_id),
                name("SECRET_LENGTH"_id),
                name("identifier"_id),
                py::module_::import("vexa_core.authentication.user.repository.models").attr("UserBasic"),
                py::make_tuple("id", "identifier", "secret"),
                py::module_::import("vexa_core.exception").attr("UnauthorizedException"),
                py::str("Invalid token."),
                false};
        })
        .get_stored();
}

py::object generate_secret(py::handle self) { return common::key_format::generate_secret(self, format()); }

py::object build_api_key(py::handle self, py::handle user) { return common::key_format::build_api_key(self, user, format()); }

py::object to_user(py::handle self, py::handle secret_key) { return common::key_format::to_record(self, secret_key, format()); }

py::object segmentize(py::handle self, py::handle api_key) { return common::key_format::segmentize(self, api_key, format()); }

constexpr const char* generate_doc = R"(Generate user secret.

Returns:
    A new secret: SECRET_LENGTH random bytes of the operating system's secure
    source, as 43 characters of unpadded URL-safe base64.
)";

constexpr const char* build_doc = R"(Build API key.

Args:
    user: A record whose ``id``, ``identifier`` and plain ``secret`` make the key.

Returns:
    SECRET_PREFIX, then the base64 of the id and of the identifier and the
    secret, joined by DELIMITER.
)";

constexpr const char* to_user_doc = R"(Convert secret key to user.

Args:
    secret_key: A user key. Its first characters (the prefix) are not read.

Returns:
    The id, identifier and plain secret the key carries.

Raises:
    UnauthorizedException: If the key cannot be read: "Invalid token." when it
        has fewer than three segments, else the text of what failed.
)";

constexpr const char* segmentize_doc = R"(Segmentize API key.

Args:
    api_key: A user key.

Returns:
    The "."-separated segments after the prefix; three or more.

Raises:
    UnauthorizedException: "Invalid token." if there are fewer than three.
)";

}  // namespace

void exec(Module& m) {
    m.doc("User helper functions.");
    m.import("secrets");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    m.from_import("vexa_core.authentication.user.repository.models", {"UserBasic", "UserModel"});
    m.from_import("vexa_core.exception", "UnauthorizedException");
    const Ann models_user_basic = Ann::object("vexa_core.authentication.user.repository.models", "UserBasic");
    const Ann models_user_model = Ann::object("vexa_core.authentication.user.repository.models", "UserModel");

    m.cls("UserHelper")
        .doc("User helper class.")
        .attr("SECRET_PREFIX", py::str("vexa_usr"))
        .attr("SECRET_LENGTH", py::int_(32))
        .attr("DELIMITER", py::str("."))
        .method("generate_secret", {arg("self")}, ann::str, body(generate_secret), generate_doc)
        .method("build_api_key", {arg("self"), arg("user", models_user_model)}, ann::str, body(build_api_key), build_doc)
        .method("to_user", {arg("self"), arg("secret_key", ann::str)}, models_user_basic, body(to_user), to_user_doc)
        .method("_segmentize", {arg("self"), arg("api_key", ann::str)}, ann::list(ann::str), body(segmentize),
                segmentize_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::helper::helper
