// vexa_core.authentication.client.helper.helper: the client API-key format.
//
// A key is the prefix, then the unpadded URL-safe base64 of the client id's text,
// ".", the same of the client name, ".", and the secret as stored: the shape all
// of the library's keys share (common/key_format.hpp).
#include "vexa_core/authentication/common/key_format.hpp"

#include "vexa_core/binding/modules.hpp"

#include <pybind11/gil_safe_call_once.h>

namespace vexa_core::authentication::client::helper::helper {

using namespace binding;

namespace {

// The client key's format, resolved on first use.
const common::key_format::KeyFormat& format() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<common::key_format::KeyFormat> storage;
    return storage
        .call_once_and_store_result([] {
            auto name = [](py::handle interned) { return py::reinterpret_borrow<py::object>(interned); };
            return common::key_format::KeyFormat{
                name("API_KEY_PREFIX"_id),
                name("API_KEY_LENGTH"_id),
                name("name"_id),
                py::module_::import("vexa_core.authentication.client.repository.models").attr("ClientBasic"),
                py::make_tuple("id", "name", "secret"),
                py::module_::import("vexa_core.exception").attr("InvalidClientException"),
                py::str("Invalid API Key."),
                true};
        })
        .get_stored();
}

py::object generate_secret(py::handle self) { return common::key_format::generate_secret(self, format()); }

py::object build_api_key(py::handle self, py::handle client) {
    return common::key_format::build_api_key(self, client, format());
}

// InvalidClientException as it is; any other Exception becomes one, with its
// text as the message and itself as the cause.
py::object to_client(py::handle self, py::handle api_key) { return common::key_format::to_record(self, api_key, format()); }

py::object segmentize_method(py::handle self, py::handle api_key) {
    return common::key_format::segmentize(self, api_key, format());
}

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

    m.cls("ClientHelper")
        .doc("Client helper functions.")
        .attr("API_KEY_PREFIX", ann::str, py::str("vexa_ckey_"))
        .attr("API_KEY_LENGTH", ann::int_, py::int_(32))
        .attr("DELIMITER", ann::str, py::str("."))
        .method("generate_secret", {arg("self")}, ann::str, body(generate_secret), generate_secret_doc)
        .method("build_api_key", {arg("self"), arg("client", client_basic)}, ann::str, body(build_api_key),
                build_api_key_doc)
        .method("to_client", {arg("self"), arg("api_key", ann::str)}, client_basic, body(to_client), to_client_doc)
        .method("_segmentize", {arg("self"), arg("api_key", ann::str)}, ann::list(ann::str), body(segmentize_method),
                segmentize_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::helper::helper
