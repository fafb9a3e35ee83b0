// vexa_core.authentication.client.exception.base: the API-client subsystem's exception.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"

namespace vexa_core::authentication::client::exception::base {

using namespace binding;

namespace {

// The status code is the closure of the initializer.
py::object init(Scope scope, py::handle self, py::handle message) {
    // The closure is the 400 given when the method was declared. The message and status_code=400
    // go to the parent's `__init__`, and a failure comes back as a null result rather than a
    // throw.
    return try_call_super(scope.owner(), self, "__init__"_id, message, kw<"status_code">(scope.closure()));
}

constexpr const char* init_doc = R"(Initialize the exception.

Args:
    message (str): The exception message. Default is "Client authentication failed".
)";

}  // namespace

void exec(Module& m) {
    m.doc("Client authentication Exception.");
    py::object vexa_exception = m.from_import("vexa_core.exception.base", "VexaException");
    // The last argument, 400, becomes the closure that `init` reads. A message of None is passed
    // on as it is, since the annotation allows it.
    m.cls("InvalidClientNameException")
        .base(vexa_exception)
        .doc("Exception raised for client authentication errors.")
        .method("__init__", {arg("self"), arg("message", ann::Optional(ann::str), py::str("Client authentication failed"))},
                ann::None, body(init), init_doc, py::int_(400))
        .build();
}

}  // namespace vexa_core::authentication::client::exception::base
