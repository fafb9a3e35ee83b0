// vexa_core.exception.base: the library's domain errors, each with an HTTP status.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::exception::base {

using namespace binding;

namespace {

// One generated subclass: its class name, its docstring, its default message, and the HTTP status
// it passes on to `VexaException`.
struct Subclass {
    const char* name;
    const char* doc;
    const char* message;
    int status_code;
};

// Each entry becomes a class in `exec`, in this order. Two entries share status 404.
constexpr Subclass subclasses[] = {
    {"UninitializedException", "Exception raised when database adapter is not initialized.",
     "Database adapter is not initialized.", 500},
    {"DatabaseConnectionException", "Exception raised when database connection fails.", "Database connection failed", 503},
    {"UnauthorizedException", "Exception raised when user is unauthorized.", "Unauthorized", 401},
    {"InvalidClientException", "Exception raised when client is invalid.", "Client not found", 404},
    {"UserAlreadyExistsException", "Exception raised when user already exists.", "User already exists", 409},
    {"NotFoundException", "Exception raised when a resource is not found.", "Not found", 404},
};

constexpr const char* vexa_init_doc = R"(Initialize the exception.

Args:
    message (str): The exception message.
    status_code (int): The HTTP status code of the error.
    extra_info (dict, optional): Additional information about the error. Defaults to None.
)";

// `super().__init__(message)`, then the two attributes.
py::object vexa_init(Scope scope, py::handle self, py::handle message, py::handle status_code, py::handle extra_info) {
    // `super()` starts from `scope.owner()`, the class that defines this method. The attributes
    // are set only after `Exception.__init__` succeeds. A failure in either step returns null with
    // the Python error set.
    if (!try_call_super(scope.owner(), self, "__init__"_id, message) ||
        !set_attributes(self, {{"status_code"_id, status_code}, {"extra_info"_id, extra_info}}))
        return {};
    return py::none();
}

// The status code of each subclass is the closure of its initializer.
py::object subclass_init(Scope scope, py::handle self, py::handle message) {
    // The closure is the `py::int_` given last to `.method` in `exec`. So
    // `UnauthorizedException()` runs `VexaException.__init__(self, "Unauthorized",
    // status_code=401)`.
    return try_call_super(scope.owner(), self, "__init__"_id, message, kw<"status_code">(scope.closure()));
}

}  // namespace

void exec(Module& m) {
    // The module docstring.
    m.doc("Base exception.\n\nThe library's domain errors, each carrying the HTTP status code the host answers with.");

    // Built first, because every subclass below needs it as its base. `status_code` is a keyword
    // argument with no default given; `extra_info` defaults to None.
    py::object vexa_exception =
        m.cls("VexaException")
            .base(PyExc_Exception)
            .doc("Base exception.")
            // What __init__ stores, named for type checkers and editors.
            .declare("status_code", ann::int_)
            .declare("extra_info", ann::Optional(ann::dict))
            .method("__init__",
                    {arg("self"), arg("message", ann::str), kwarg("status_code", ann::int_),
                     kwarg("extra_info", ann::dict, py::none())},
                    ann::None, body(vexa_init), vexa_init_doc)
            .build();

    // One class per table entry. Its `__init__` takes only a message, which defaults to the
    // entry's message.
    for (const Subclass& s : subclasses) {
        // Per-class docstring naming its default. For example, it reads `Default is "Not found".`
        // for `NotFoundException`.
        std::string doc = std::string("Initialize the exception.\n\nArgs:\n    message (str): The exception message. Default is \"") +
                          s.message + "\".\n";
        m.cls(s.name)
            .base(vexa_exception)
            .doc(s.doc)
            .method("__init__", {arg("self"), arg("message", ann::str, py::str(s.message))}, ann::None,
                    body(subclass_init), doc.c_str(), py::int_(s.status_code))
            .build();
    }
}

}  // namespace vexa_core::exception::base
