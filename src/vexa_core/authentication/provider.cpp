// vexa_core.authentication.provider: the one start-up call that assembles the authentication layer.
#include "vexa_core/authentication/database.hpp"
#include "vexa_core/authentication/security/encryption_manager.hpp"
#include "vexa_core/authentication/token/service/steps.hpp"
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"

namespace vexa_core::authentication::provider {

using namespace binding;

namespace {

// Builds everything on one data store, one cache service, one client-aware
// service and one create-token service, and publishes the services last, so a
// failure at any step leaves the slots as they were. Settings that the services
// could not use are refused first, before anything reaches the database: a
// signing algorithm that the key cannot sign with, a token lifetime that gives no
// storable expiry, encryption variables that the credential key could not be
// derived from (its derivation stays where it was, in migration 4 or in the
// integration service), and a database setting that names no usable PostgreSQL
// database.
void init_auth_services(Scope scope, py::handle settings, py::handle cache_settings) {
    // Every name looked up through this helper must be one that exec binds with from_import, so
    // adding a class here needs a matching import there.
    auto global = [&](const char* name) { return scope.global(name); };
    // These three checks take no arguments and run before the database URL is even read, so a
    // refused setting raises before any connection or migration happens.
    token::service::steps::check_signing();
    token::service::steps::check_lifetime();
    security::encryption_manager::check_key_variables();

    py::object url = settings.attr("database_authentication_url"_id);
    // The data store class is passed in rather than named in database::start_up_store. This one
    // store is the only store built, and all four repositories below are built on it.
    py::object data_store = database::start_up_store(global("SQLAlchemySQLDataStore"), url);
    // The schema is brought up to date before any repository is built, so no repository ever runs
    // against an older schema during start-up.
    call(global("initialize_authentication_db"), data_store);

    // A missing attribute on the cache settings raises at this point, still before set_services,
    // so nothing has been published yet.
    py::object host = cache_settings.attr("redis_host");
    py::object port = cache_settings.attr("redis_port");
    py::object db = cache_settings.attr("redis_db");
    py::object password = cache_settings.attr("redis_password");
    py::object tls_enabled = cache_settings.attr("redis_tls_enabled");
    // The cache values are passed by keyword, so the order of RedisCacheService's parameters does
    // not matter here.
    py::object cache_service = call(global("RedisCacheService"), kw<"host">(host), kw<"port">(port), kw<"db">(db),
                                    kw<"password">(password), kw<"tls_enabled">(tls_enabled));

    // Each repository gets the same data store, so all of them share the store's thread-scoped
    // session registry.
    py::object client_repository = call(global("SqlAlchemyClientRepository"), data_store);
    py::object user_repository = call(global("SqlAlchemyUserRepository"), data_store);
    py::object integration_repository = call(global("SqlAlchemyThirdPartyIntegrationRepository"), data_store);
    py::object token_repository = call(global("SqlAlchemyTokenRepository"), data_store);

    // The construction order is required: client_aware_service must exist before the token and
    // user services, create_token_service before VerifyTokenService and AuthenticateUserService,
    // and get_user_service before AuthenticateUserService. Each of those services receives the
    // same shared instance.
    py::object create_client_service = call(global("CreateClientService"), client_repository);
    py::object client_aware_service = call(global("ClientAwareService"), client_repository);
    py::object verify_client_service = call(global("VerifyClientService"), client_repository);
    py::object third_party_integration_service = call(global("ThirdPartyIntegrationService"), integration_repository);
    py::object create_token_service = call(global("CreateTokenService"), cache_service, token_repository);
    py::object verify_token_service = call(global("VerifyTokenService"), client_aware_service, cache_service,
                                           create_token_service, token_repository);
    py::object revoke_token_service =
        call(global("RevokeTokenService"), client_aware_service, cache_service, token_repository);
    py::object get_user_service =
        call(global("GetUserService"), user_repository, client_aware_service, third_party_integration_service);
    py::object create_user_service = call(global("CreateUserService"), user_repository, client_aware_service);
    py::object authenticate_user_service = call(global("AuthenticateUserService"), create_token_service, get_user_service);

    // Eleven services are published. The repositories and the data store are left out of the dict
    // and are reached only through the services that hold them.
    py::dict services;
    services["create_client_service"] = create_client_service;
    services["client_aware_service"] = client_aware_service;
    services["verify_client_service"] = verify_client_service;
    services["create_user_service"] = create_user_service;
    services["get_user_service"] = get_user_service;
    services["authenticate_user_service"] = authenticate_user_service;
    services["create_token_service"] = create_token_service;
    services["verify_token_service"] = verify_token_service;
    services["revoke_token_service"] = revoke_token_service;
    services["third_party_integration_service"] = third_party_integration_service;
    services["cache_service"] = cache_service;
    // This is the only call that writes to the service slots, and it runs after every constructor
    // above has succeeded.
    call(global("set_services"), services);
}

// This text becomes the Python function's docstring through m.def in exec. Its Raises section
// describes the checks at the top of init_auth_services and the store's start-up, so it must be
// updated whenever those change.
constexpr const char* init_doc = R"(Initialize authentication services using the provided settings.

First refuses settings that the services could not use, before anything
reaches the database. Then opens the authentication database and brings its
schema up to date, builds the Redis cache service, every repository and every
service, and publishes the services in the slots of
``vexa_core.authentication.service``. The services are published last: when a
step fails, the slots keep what they held.

Args:
    settings: The authentication settings; ``database_authentication_url`` is read.
    cache_settings: The Redis settings.

Raises:
    ValueError: If AUTH_ALGORITHM cannot sign tokens with the key of
        AUTH_SECRET_KEY, if AUTH_ACCESS_TOKEN_EXPIRE_MINUTES is not a positive
        whole number or gives tokens issued now an expiry after 2038-01-19
        03:14:07 UTC, if VEXA_AUTH_ENCRYPTION_PASSWORD or
        VEXA_AUTH_ENCRYPTION_SALT is missing or not base32 (unless the process's
        encryption manager already holds its key), if DATABASE_AUTHENTICATION_URL
        is not a database URL, names another database than PostgreSQL or a
        driver that cannot be loaded (or is an engine of another database), or
        the settings are incomplete.
)";

}  // namespace

// The from_import calls bind the module-level names that init_auth_services looks up when it is
// called, not while exec runs.
void exec(Module& m) {
    m.doc("Authentication Provider.\n\nThis module provides factory functions for creating authentication services.\n");
    m.from_import("vexa_core.authentication.client.repository.sqlalchemy.repository", "SqlAlchemyClientRepository");
    m.from_import("vexa_core.authentication.client.service",
                  {"ClientAwareService", "CreateClientService", "VerifyClientService"});
    // AuthenticationDbSettings is imported only for the settings parameter's annotation in m.def
    // below. CacheSettings is imported further down for the same reason.
    m.from_import("vexa_core.authentication.config", "AuthenticationDbSettings");
    m.from_import("vexa_core.authentication.database", {"SQLAlchemySQLDataStore", "initialize_authentication_db"});
    m.from_import("vexa_core.authentication.plugin.repository.sqlalchemy.repository",
                  "SqlAlchemyThirdPartyIntegrationRepository");
    m.from_import("vexa_core.authentication.plugin.service.third_party_integration_service",
                  "ThirdPartyIntegrationService");
    // set_services comes from vexa_core.authentication.service, whose slots hold the published
    // services.
    m.from_import("vexa_core.authentication.service", "set_services");
    m.from_import("vexa_core.authentication.token.repository.sqlalchemy.repository", "SqlAlchemyTokenRepository");
    m.from_import("vexa_core.authentication.token.service",
                  {"CreateTokenService", "RevokeTokenService", "VerifyTokenService"});
    m.from_import("vexa_core.authentication.user.repository.sqlalchemy.repository", "SqlAlchemyUserRepository");
    m.from_import("vexa_core.authentication.user.service",
                  {"AuthenticateUserService", "CreateUserService", "GetUserService"});
    m.from_import("vexa_core.cache.config", "CacheSettings");
    m.from_import("vexa_core.cache.redis", "RedisCacheService");

    // The two annotations name the classes imported above, so those imports must stay even though
    // init_auth_services never looks them up.
    m.def("init_auth_services",
          {arg("settings", Ann::object("vexa_core.authentication.config", "AuthenticationDbSettings")),
           arg("cache_settings", Ann::object("vexa_core.cache.config", "CacheSettings"))},
          {}, body(init_auth_services), init_doc);
}

}  // namespace vexa_core::authentication::provider
