// vexa_core.authentication.user.helper.helper: the user key, built and read back.
//
// A user key has the shape of every key of the library (common/key_format.hpp):
// the prefix, then three segments joined by ".": the user's id and identifier,
// each as unpadded URL-safe base64 of its text, and the plain secret. Reading a
// key never looks at the prefix; every failure of `to_user` is an
// UnauthorizedException carrying the text of what failed, chained to it.
#include "vexa_core/authentication/common/key_format.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::user::helper::helper {

using namespace binding;

namespace {

namespace key_format = common::key_format;

constexpr key_format::KeySpec user_key{
    .prefix_name = "SECRET_PREFIX", .length_name = "SECRET_LENGTH", .name_field = "identifier",
    .record_module = "vexa_core.authentication.user.repository.models", .record_class = "UserBasic",
    .error_class = "UnauthorizedException", .too_few = "Invalid token.", .own_error_passes = false};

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
    key_format::resolve<user_key>();  // what the key steps use, resolved while the module loads

    m.cls("UserHelper")
        .doc("User helper class.")
        .class_attribute("SECRET_PREFIX", py::str("vexa_usr"))
        .class_attribute("SECRET_LENGTH", py::int_(32))
        .class_attribute("DELIMITER", py::str("."))
        .method("generate_secret", {arg("self")}, ann::str, body(key_format::generate_secret<user_key>), generate_doc)
        .method("build_api_key", {arg("self"), arg("user", models_user_model)}, ann::str, body(key_format::build_api_key<user_key>), build_doc)
        .method("to_user", {arg("self"), arg("secret_key", ann::str)}, models_user_basic, body(key_format::to_record<user_key>), to_user_doc)
        .method("_segmentize", {arg("self"), arg("api_key", ann::str)}, ann::list(ann::str), body(key_format::segmentize<user_key>),
                segmentize_doc)
        .build();
}

}  // namespace vexa_core::authentication::user::helper::helper
