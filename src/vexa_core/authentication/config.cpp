// vexa_core.authentication.config: the process-wide settings of the authentication layer.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/settings.hpp"

namespace vexa_core::authentication::config {

using namespace binding;

namespace {

// Python's mangled form of `__initialized` written inside class AuthenticationDbSettings, so a
// class-body `self.__initialized` names the same flag that exec sets on the class and
// settings_init sets on the instance.
constexpr const char* initialized = "_AuthenticationDbSettings__initialized";

py::object settings_new(Scope scope, py::handle cls, py::handle) {
    // __new__ takes the constructor's keyword arguments only so that it accepts the same call as
    // __init__; it ignores them and passes the class and the flag's name to single_instance.
    return single_instance(scope.owner(), cls, initialized);
}

// Stores the argument, else the environment variable, then requires it to be truthy.
void required(py::handle self, const Environment& env, const char* field, py::handle argument, const char* variable) {
    self.attr(field) = env.setting(argument, py::str(variable));
    // An empty string counts as missing too: AUTH_SECRET_KEY set to "" with no argument raises
    // "auth_secret_key must be provided either through initialization or AUTH_SECRET_KEY
    // environment variable".
    if (!truthy(self.attr(field)))
        raise(PyExc_ValueError,
              std::string(field) + " must be provided either through initialization or " + variable + " environment variable");
}

void settings_init(Scope scope, py::handle self, py::handle database_authentication_url, py::handle auth_secret_key,
                   py::handle auth_algorithm, py::handle auth_access_token_expire_minutes) {
    // A construction after a completed initialization stops here, so its arguments change nothing,
    // even ones that differ from the first.
    if (settings_initialized(scope, self, initialized)) return;
    Environment env(scope);
    required(self, env, "database_authentication_url", database_authentication_url, "DATABASE_AUTHENTICATION_URL");
    required(self, env, "auth_secret_key", auth_secret_key, "AUTH_SECRET_KEY");
    self.attr("auth_algorithm") = env.setting(auth_algorithm, "AUTH_ALGORITHM"_id, py::str("HS256"));
    // The variable is read, and must convert, whether or not the argument is given.
    py::object from_env = env.get_int("AUTH_ACCESS_TOKEN_EXPIRE_MINUTES"_id);
    // The argument wins, then the variable, then 43200 minutes (30 × 24 × 60, thirty days); the
    // default is built only when both are absent.
    self.attr("auth_access_token_expire_minutes") =
        or_else(auth_access_token_expire_minutes, [&] { return or_else(from_env, [] { return py::int_(43200); }); });
    // Looked up in the module's globals at call time, so it relies on exec's from_import of
    // Argon2PasswordHashService; each completed initialization makes a fresh service.
    self.attr("password_hash_service") = scope.global("Argon2PasswordHashService")();
    // Set only after every step above has succeeded: a construction that raised leaves the flag
    // false.
    self.attr(initialized) = true;
}

constexpr const char* init_doc = R"(Initialize the settings once for the process.

Each value is the argument when it is given (truthy), else its environment
variable, else the default. Once an initialization has completed, later
constructions return the same object unchanged.

Args:
    database_authentication_url: Database URL (DATABASE_AUTHENTICATION_URL); required.
    auth_secret_key: Key that signs access tokens (AUTH_SECRET_KEY); required.
    auth_algorithm: Signing algorithm (AUTH_ALGORITHM, default "HS256").
    auth_access_token_expire_minutes: Token lifetime in minutes
        (AUTH_ACCESS_TOKEN_EXPIRE_MINUTES, default 43200).

Raises:
    ValueError: If the database URL or the signing key is missing, or
        AUTH_ACCESS_TOKEN_EXPIRE_MINUTES is set but not an integer.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Authentication settings.");
    m.import("os");
    m.from_import("vexa_core.authentication.security.argon2", "Argon2PasswordHashService");
    m.from_import("vexa_core.authentication.security.hash", "PasswordHashService");
    const Ann optional_str = ann::Optional(ann::str);

    // The class-level defaults let auth_algorithm and the token lifetime be read on the class
    // before any initialization, while the URL and the key are only annotated and exist on an
    // instance once __init__ stores them.
    m.cls("AuthenticationDbSettings")
        .doc("Process-wide settings of the authentication layer, from arguments, environment variables or defaults.")
        .class_attribute(initialized, py::bool_(false))
        .class_attribute("_instance", py::none())
        .declare("database_authentication_url", ann::str)
        .declare("auth_secret_key", ann::str)
        .class_attribute("auth_algorithm", ann::str, py::str("HS256"))
        .class_attribute("auth_access_token_expire_minutes", ann::int_, py::int_(43200))
        .declare("password_hash_service", Ann::object("vexa_core.authentication.security.hash", "PasswordHashService"))
        .staticmethod("__new__", {arg("cls"), star_kwargs()}, Ann::forward("AuthenticationDbSettings"), body(settings_new),
                      "Return the one settings object of the process.")
        .method("__init__",
                {arg("self"), kwarg("database_authentication_url", optional_str, py::none()),
                 kwarg("auth_secret_key", optional_str, py::none()), kwarg("auth_algorithm", optional_str, py::none()),
                 kwarg("auth_access_token_expire_minutes", ann::Optional(ann::int_), py::none())},
                ann::None, body(settings_init), init_doc)
        .build();
}

}  // namespace vexa_core::authentication::config
