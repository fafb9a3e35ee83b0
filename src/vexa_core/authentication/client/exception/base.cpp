// vexa_core.authentication.client.exception.base: the API-client subsystem's exception.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::authentication::client::exception::base {

using namespace binding;

namespace {

void init(Scope scope, py::handle self, py::handle message) {
    super(scope.owner(), self).attr("__init__")(message, py::arg("status_code") = 400);
}

constexpr const char* init_doc = R"(Initialize the exception.

Args:
    message (str): The exception message. Default is "Client authentication failed".
)";

}  // namespace

void exec(Module& m) {
    m.doc("Client authentication Exception.");
    py::object vexa_exception = m.from_import("vexa_core.exception.base", "VexaException");
    m.cls("InvalidClientNameException")
        .base(vexa_exception)
        .doc("Exception raised for client authentication errors.")
        .method("__init__", {arg("self"), arg("message", ann::Optional(ann::str), py::str("Client authentication failed"))},
                ann::None, body(init), init_doc)
        .build();
}

}  // namespace vexa_core::authentication::client::exception::base
