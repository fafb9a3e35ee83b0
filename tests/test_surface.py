"""The library's public surface as a host reads it: the docstrings of its packages,
modules, classes and functions, checked against the type stubs that the build writes
from its declarations; the members that classes define themselves; and the
signatures of the plugin framework and the exceptions.

Names are dotted paths: the longest prefix that imports is the module, the rest
attributes read from it (a property as the class holds it)."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

import vexa_core
from tools import stubgen
from vexa_core import ConfigService, Plugin, PluginHandler, PluginManager
from vexa_core.exception.base import NotFoundException, VexaException
from vexa_core.plugin.registry import ServiceRegistry

STUBS = Path(vexa_core.__file__).parent / "vexa_core"

# The stub of each public module, as the build installed it, by the module's name.
STUB_FILES = {
    ".".join(parts[:-1] if parts[-1] == "__init__" else parts): path
    for path in sorted(STUBS.rglob("*.pyi"))
    for parts in [path.relative_to(STUBS.parent).with_suffix("").parts]
}

# The toolkit's test module has no installed stub: the build's generator writes one.
TOOLKIT = "vexa_core._testing"

# What is declared without a docstring: packages with no body of their own, and the
# log handlers' constructors.
UNDOCUMENTED = {
    "vexa_core.authentication.client.exception",
    "vexa_core.authentication.plugin.repository",
    "vexa_core.authentication.user",
    "vexa_core.authentication.user.repository",
    "vexa_core.authentication.user.repository.sqlalchemy",
    "vexa_core.logger.ner_pii_logger_handler.NerLoggerHandler.__init__",
    "vexa_core.logger.regex_pii_logger_handler.RegexLoggerHandler.__init__",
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


def stub_text(module):
    if module == TOOLKIT:
        return stubgen.Writer(importlib.import_module(module)).write()
    return STUB_FILES[module].read_text()


def declarations(module):
    """What a module's stub declares with a body of its own, as (dotted name, stub
    node, the object a host reads): the module, and each class, function, method
    and property (a property's setter is its getter's declaration) at any depth."""
    tree = ast.parse(stub_text(module))
    found = [(module, tree, importlib.import_module(module))]

    def walk(body, prefix, owner):
        for node in body:
            if not isinstance(node, ast.ClassDef | ast.FunctionDef | ast.AsyncFunctionDef):
                continue
            if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in node.decorator_list):
                continue
            value = getattr(owner, node.name)
            found.append((f"{prefix}.{node.name}", node, value))
            if isinstance(node, ast.ClassDef):
                walk(node.body, f"{prefix}.{node.name}", value)

    walk(tree.body, module, found[0][2])
    return found


def cleaned(doc):
    """A docstring as `help()` shows it (the stubs write it so)."""
    return None if doc is None else inspect.cleandoc(doc)


def own_members(cls):
    return [name for name in vars(cls)
            if name != "_abc_impl" and (name == "__init__" or not (name.startswith("__") and name.endswith("__")))]


@pytest.mark.parametrize("function, expected", SIGNATURES, ids=lambda v: getattr(v, "__qualname__", "sig"))
def test_signatures(function, expected):
    assert str(inspect.signature(function)) == expected


@pytest.mark.parametrize("module", [*STUB_FILES, TOOLKIT])
def test_docstrings_are_those_the_stubs_declare(module):
    declared = declarations(module)
    differing = {name: (cleaned(value.__doc__), ast.get_docstring(node)) for name, node, value in declared
                 if cleaned(value.__doc__) != ast.get_docstring(node)}
    assert differing == {}
    # Every declaration has a docstring, but those declared without one.
    assert {name for name, node, _ in declared if not ast.get_docstring(node)} == \
        UNDOCUMENTED & {name for name, _, _ in declared}


def test_what_is_declared_without_a_docstring_is_declared():
    assert UNDOCUMENTED <= {name for module in STUB_FILES for name, _, _ in declarations(module)}


@pytest.mark.parametrize("name, names", EXPORTS.items(), ids=list(EXPORTS))
def test_packages_publish_their_names(name, names):
    assert importlib.import_module(name).__all__ == names


@pytest.mark.parametrize("name, members", MEMBERS.items(), ids=list(MEMBERS))
def test_classes_define_their_members_in_order(name, members):
    assert own_members(resolve(name)) == members
