"""The library's public surface as a host reads it, stated once: the docstrings of
its packages, modules, classes and functions, the members that classes define
themselves, and the signatures of the plugin framework and the exceptions.

Names are dotted paths: the longest prefix that imports is the module, the rest
attributes read from it (a property as the class holds it)."""

import importlib
import inspect

import pytest

from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager
from vexa_core.exception.base import NotFoundException, VexaException
from vexa_core.plugin.registry import ServiceRegistry

DOCSTRINGS = {
    # plugin framework, configuration, exceptions, helpers
    "vexa_core.plugin.handler.PluginHandler": "Base interface for classes that can provide injections to the plugin system.",
    "vexa_core.plugin.manager.HandlerNotFoundError": "Raised when a requested plugin handler is not found.",
    "vexa_core.plugin.plugin.Plugin": "Base class for VEXA Plugins.",
    "vexa_core.plugin.registry.ServiceRegistry": "Registry for core services that can be injected into plugins.",
    "vexa_core.services": "Services module for VEXA Core.",
    "vexa_core.services.config": "Configuration service for accessing environment variables.",
    "vexa_core.services.config.ConfigService": "Service for accessing environment variables with type conversion.",
    "vexa_core.exception": "Exception modules.",
    "vexa_core.exception.base.VexaException": "Base exception.",
    "vexa_core.exception.base.UninitializedException": "Exception raised when database adapter is not initialized.",
    "vexa_core.exception.base.DatabaseConnectionException": "Exception raised when database connection fails.",
    "vexa_core.exception.base.UnauthorizedException": "Exception raised when user is unauthorized.",
    "vexa_core.exception.base.InvalidClientException": "Exception raised when client is invalid.",
    "vexa_core.exception.base.UserAlreadyExistsException": "Exception raised when user already exists.",
    "vexa_core.exception.base.NotFoundException": "Exception raised when a resource is not found.",
    "vexa_core.helpers": "Module for helpers classes and functions.",
    "vexa_core.helpers.json": "JSON helper functions for filtering and manipulating JSON data.",
    "vexa_core.logger": "Logger Modules.",
    "vexa_core.logger.ner_pii_logger_handler.NerLoggerHandler": "Handler for preprocessing log messages using NER.",
    # authentication
    "vexa_core.authentication": "Authentication modules.",
    "vexa_core.authentication.client": "Authentication Client.",
    "vexa_core.authentication.client.exception": None,
    "vexa_core.authentication.client.exception.base": "Client authentication Exception.",
    "vexa_core.authentication.client.exception.base.InvalidClientNameException":
        "Exception raised for client authentication errors.",
    "vexa_core.authentication.client.helper": "Client helpers.",
    "vexa_core.authentication.client.helper.helper": "Client helper functions.",
    "vexa_core.authentication.client.helper.helper.ClientHelper": "Client helper functions.",
    "vexa_core.authentication.client.repository": "Client repository.",
    "vexa_core.authentication.client.repository.models": "Client models.",
    "vexa_core.authentication.client.repository.sqlalchemy": "SQLAlchemy Module.",
    "vexa_core.authentication.client.service": "Services for Client Related.",
    "vexa_core.authentication.database_migration.base_migration.DbMigration": "Base class for database migrations.",
    "vexa_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings.V4EncryptAuthStrings":
        "Migration to encrypt existing plaintext auth_strings.",
    "vexa_core.authentication.database_migration.migration_versions.V4_encrypt_auth_strings.V4EncryptAuthStrings.migrate":
        "Encrypt all plaintext auth_strings in the database.",
    "vexa_core.authentication.plugin.repository.base_repository.BaseRepository":
        "Third-party integration repository interface.",
    "vexa_core.authentication.plugin.repository.sqlalchemy.repository.SqlAlchemyThirdPartyIntegrationRepository":
        "SQLAlchemy third-party integration repository.",
    "vexa_core.authentication.plugin.service": "Third-party integration service.",
    "vexa_core.authentication.plugin.service.third_party_integration_service": "Third-party integration service.",
    "vexa_core.authentication.security": "Security Module for Auth.",
    "vexa_core.authentication.security.encryption_manager":
        "Encryption manager uses AES-256-GCM for authenticated encryption.",
    "vexa_core.authentication.security.hash.PasswordHashService":
        "Base class for password hashing services.",
    "vexa_core.authentication.security.argon2.Argon2PasswordHashService": "Argon2 Password Hash Service.",
    "vexa_core.authentication.token.service": "Token related services.",
    "vexa_core.authentication.token.service.create_token_service.CreateTokenService": "Create Token Service.",
    "vexa_core.authentication.token.service.revoke_token_service.RevokeTokenService": "Revoke Token Service.",
    "vexa_core.authentication.token.service.verify_token_service.VerifyTokenService": "Verify Token Service.",
    "vexa_core.authentication.user.helper.helper": "User helper functions.",
    "vexa_core.authentication.user.helper.helper.UserHelper": "User helper class.",
    "vexa_core.authentication.user.repository.base_repository": "Base user repository.",
    "vexa_core.authentication.user.repository.base_repository.BaseRepository": "Base repository interface.",
    "vexa_core.authentication.user.repository.sqlalchemy.repository": "User repository using SQLAlchemy.",
    "vexa_core.authentication.user.repository.sqlalchemy.repository.SqlAlchemyUserRepository": "User repository.",
    "vexa_core.authentication.user.service.authentication_service": "Authenticate user service.",
    "vexa_core.authentication.user.service.authentication_service.AuthenticateUserService":
        "Authenticate user service.",
    "vexa_core.authentication.user.service.create_user_service": "Module for Create User service.",
    "vexa_core.authentication.user.service.create_user_service.CreateUserService": "Create user service.",
    "vexa_core.authentication.user.service.get_user_service": "Get user service.",
    "vexa_core.authentication.user.service.get_user_service.GetUserService": "Get user service.",
    # observability
    "vexa_core.telemetry": "Telemetry Modules.",
    "vexa_core.telemetry.initializer.TelemetryConfig": "Configuration class for telemetry config.",
    "vexa_core.telemetry.opentelemetry": "Open Telemetry modules.",
    "vexa_core.telemetry.opentelemetry.instrument": "VEXA Custom OpenTelemetry Instrumentation.",
    "vexa_core.telemetry.opentelemetry.instrument.functions":
        "OpenTelemetry Instrumentor for generic class and module functions.",
    "vexa_core.telemetry.opentelemetry.instrument.http.RequestInfo":
        "Container for HTTP request information passed to request hooks.",
    "vexa_core.telemetry.sentry": "Sentry Modules.",
    # the toolkit's test module
    "vexa_core._testing.Widget.size": "The size; never negative.",
}

# The names that a package publishes, in order.
EXPORTS = {
    "vexa_core.services": ["ConfigService"],
    "vexa_core.exception": ["VexaException", "DatabaseConnectionException", "UnauthorizedException",
                            "InvalidClientException", "UserAlreadyExistsException"],
    "vexa_core.authentication": ["init_auth_services", "AuthenticationDbSettings"],
    "vexa_core.authentication.client.service": ["ClientAwareService", "CreateClientService", "VerifyClientService"],
    "vexa_core.authentication.plugin.service": ["ThirdPartyIntegrationService"],
    "vexa_core.authentication.security": ["PasswordHashService", "Argon2PasswordHashService", "EncryptionManager"],
    "vexa_core.authentication.token.service": ["CreateTokenService", "RevokeTokenService", "VerifyTokenService"],
}

# The members that a class defines itself, in their order: everything in its
# namespace but the special names (other than `__init__`) and ABCMeta's own cache.
MEMBERS = {
    "vexa_core.services.config.ConfigService":
        ["get_string", "get_int", "get_float", "get_bool", "get_list", "require", "require_as"],
    "vexa_core.cache.interface.CacheService": ["build_key", "set", "get", "delete", "compare_and_set"],
    "vexa_core.logger.regex_pii_logger_handler.RegexLoggerHandler":
        ["REGEX_KTP", "REGEX_NPWP", "REGEX_PHONE_NUMBER", "REGEX_EMAIL_ADDRESS", "__init__", "process_message_using_regex",
         "mask_ktp_number", "mask_npwp_number", "mask_phone_number", "mask_email_address", "emit"],
    "vexa_core.authentication.client.helper.helper.ClientHelper":
        ["API_KEY_PREFIX", "API_KEY_LENGTH", "DELIMITER", "generate_secret", "build_api_key", "to_client", "_segmentize"],
    "vexa_core.authentication.user.helper.helper.UserHelper":
        ["SECRET_PREFIX", "SECRET_LENGTH", "DELIMITER", "generate_secret", "build_api_key", "to_user", "_segmentize"],
    "vexa_core.authentication.user.service.get_user_service.GetUserService":
        ["__init__", "get_user", "get_user_by_client_id", "get_user_by_identifier", "get_user_complete"],
    "vexa_core.authentication.token.service.create_token_service.CreateTokenService":
        ["__init__", "create_token", "get_token_expiration", "_create_access_token", "_store_token"],
    "vexa_core.authentication.token.service.verify_token_service.VerifyTokenService":
        ["__init__", "verify_token_and_get_user_id", "_extend_token_if_needed", "_get_token"],
}

# The signatures of the plugin framework's and the exceptions' callables, as `inspect` shows them.
SIGNATURES = [
    (
        PluginManager,
        "(*, handlers: Optional[List[vexa_core.plugin.handler.PluginHandler]] = None, env_file: Optional[str] = None, "
        "global_services: List[Any] = (), key_instance: Optional[str] = None) -> 'PluginManager'",
    ),
    (
        PluginManager.register_plugin,
        "(self, plugin_class: Type[vexa_core.plugin.plugin.Plugin], "
        "custom_initializer: Optional[Callable[[vexa_core.plugin.plugin.Plugin], NoneType]] = None, "
        "additional_params: Optional[Dict[str, Any]] = None) -> None",
    ),
    (
        PluginManager.get_plugins,
        "(self, handler_type: Optional[Type[vexa_core.plugin.handler.PluginHandler]] = None, "
        "plugin_names: Optional[List[str]] = None) -> List[vexa_core.plugin.plugin.Plugin]",
    ),
    (PluginManager.get_handler, "(self, handler_type: Type[~T]) -> ~T"),
    (PluginHandler.create_injections, "(instance: Any) -> Dict[Type[Any], Any]"),
    (PluginHandler.ainitialize_plugin, "(instance: Any, plugin: Any) -> None"),
    (Plugin, "(*args, **kwargs)"),
    (Plugin.set_registry, "(registry: vexa_core.plugin.registry.ServiceRegistry) -> None"),
    (ServiceRegistry.get, "(self, service_type: Type[~T]) -> ~T"),
    (ConfigService.get_list, "(key: str, separator: str = ',', default: Optional[list[str]] = None) -> Optional[list[str]]"),
    (ConfigService.require_as, "(key: str, type_: Type[~U]) -> ~U"),
    (VexaException, "(message: str, *, status_code: int, extra_info: dict = None) -> None"),
    (NotFoundException, "(message: str = 'Not found') -> None"),
]


def resolve(name):
    """The object a dotted name names: a module, or what its attributes lead to."""
    parts = name.split(".")
    for split in range(len(parts), 0, -1):
        try:
            found = importlib.import_module(".".join(parts[:split]))
        except ModuleNotFoundError:
            continue
        for attribute in parts[split:]:
            found = inspect.getattr_static(found, attribute) if isinstance(found, type) else getattr(found, attribute)
            if isinstance(found, (classmethod, staticmethod)):
                found = found.__func__
        return found
    raise LookupError(name)


def own_members(cls):
    return [name for name in vars(cls)
            if name != "_abc_impl" and (name == "__init__" or not (name.startswith("__") and name.endswith("__")))]


@pytest.mark.parametrize("function, expected", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", "sig"))
def test_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


@pytest.mark.parametrize("name, doc", DOCSTRINGS.items(), ids=list(DOCSTRINGS))
def test_docstrings(name, doc):
    assert resolve(name).__doc__ == doc


@pytest.mark.parametrize("name, names", EXPORTS.items(), ids=list(EXPORTS))
def test_packages_publish_their_names(name, names):
    assert importlib.import_module(name).__all__ == names


@pytest.mark.parametrize("name, members", MEMBERS.items(), ids=list(MEMBERS))
def test_classes_define_their_members_in_order(name, members):
    assert own_members(resolve(name)) == members
