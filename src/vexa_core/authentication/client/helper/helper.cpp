// vexa_core.authentication.client.helper.helper: the client API-key format.
//
// A client key has the shape of every key of the library (common/key_format.hpp):
// the prefix, then the unpadded URL-safe base64 of the client id's text, ".",
// the same of the client name, ".", and the secret as stored. InvalidClientException
// from parsing passes as it is; any other failure of `to_client` becomes one,
// carrying the text of what failed, chained to it.
#include "vexa_core/authentication/common/key_format.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"

namespace vexa_core::authentication::client::helper::helper {

using namespace binding;

namespace {

namespace key_format = common::key_format;

constexpr key_format::KeySpec client_key{
    .prefix_name = "API_KEY_PREFIX", .length_name = "API_KEY_LENGTH", .name_field = "name",
    .record_module = "vexa_core.authentication.client.repository.models", .record_class = "ClientBasic",
    .error_class = "InvalidClientException", .too_few = "Invalid API Key.", .own_error_passes = true};

// ---------------------------------------------------------------- documentation

constexpr const char* generate_secret_doc = R"(Generate a new client secret.

Returns:
    str: URL-safe text of ``API_KEY_LENGTH`` random bytes (43 characters).
)";

constexpr const char* build_api_key_doc = R"(Build the API key of a client.

Args:
    client (ClientBasic): The client, with its id, name and secret.

Returns:
    str: The prefix, then the encoded id, the encoded name and the secret joined by the delimiter.
)";

constexpr const char* to_client_doc = R"(Parse an API key into a client.

Args:
    api_key (str): The API key.

Returns:
    ClientBasic: The client's id, name and secret.

Raises:
    InvalidClientException: If the key cannot be parsed.
)";

constexpr const char* segmentize_doc = R"(Split an API key into its segments, after the prefix.

Args:
    api_key (str): The API key.

Returns:
    list[str]: The segments.

Raises:
    InvalidClientException: If there are fewer than three segments.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Client helper functions.");
    m.import("secrets");
    m.from_import("uuid", "UUID");
    m.from_import("vexa_core.authentication.client.repository.models", "ClientBasic");
    m.from_import("vexa_core.authentication.common.base64_helper", {"decode_base64", "encode_base64"});
    m.from_import("vexa_core.exception", "InvalidClientException");
    const Ann client_basic = Ann::object("vexa_core.authentication.client.repository.models", "ClientBasic");
    key_format::resolve<client_key>();  // what the key steps use, resolved while the module loads

    m.cls("ClientHelper")
        .doc("Client helper functions.")
        .class_attribute("API_KEY_PREFIX", ann::str, py::str("vexa_ckey_"))
        .class_attribute("API_KEY_LENGTH", ann::int_, py::int_(32))
        .class_attribute("DELIMITER", ann::str, py::str("."))
        .method("generate_secret", {arg("self")}, ann::str, body(key_format::generate_secret<client_key>), generate_secret_doc)
        .method("build_api_key", {arg("self"), arg("client", client_basic)}, ann::str, body(key_format::build_api_key<client_key>),
                build_api_key_doc)
        .method("to_client", {arg("self"), arg("api_key", ann::str)}, client_basic, body(key_format::to_record<client_key>), to_client_doc)
        .method("_segmentize", {arg("self"), arg("api_key", ann::str)}, ann::list(ann::str), body(key_format::segmentize<client_key>),
                segmentize_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::helper::helper
