"""Exception hierarchy with HTTP status codes."""

import pytest

import vexa_core.exception as package
from vexa_core.exception import base

SUBCLASSES = [
    ("UninitializedException", "Database adapter is not initialized.", 500),
    ("DatabaseConnectionException", "Database connection failed", 503),
    ("UnauthorizedException", "Unauthorized", 401),
    ("InvalidClientException", "Client not found", 404),
    ("UserAlreadyExistsException", "User already exists", 409),
    ("NotFoundException", "Not found", 404),
]


@pytest.mark.parametrize("name, message, status", SUBCLASSES)
def test_subclass_defaults(name, message, status):
    cls = getattr(base, name)
    error = cls()
    assert str(error) == message and error.args == (message,)
    assert error.status_code == status and error.extra_info is None
    assert isinstance(error, base.VexaException) and isinstance(error, Exception)
    assert cls.__bases__ == (base.VexaException,)
    assert f'Default is "{message}"' in cls.__init__.__doc__
    assert cls.__module__ == "vexa_core.exception.base" and cls.__qualname__ == name


def test_a_subclass_keeps_the_text_it_is_given():
    error = base.UnauthorizedException("Token not found.")
    assert str(error) == "Token not found." and error.status_code == 401
    assert base.InvalidClientException(message="Client not found.").args == ("Client not found.",)
    assert repr(base.NotFoundException()) == "NotFoundException('Not found')"


def test_vexa_exception_keeps_its_arguments():
    extra = {"field": "name"}
    error = base.VexaException("Broken", status_code=418, extra_info=extra)
    assert str(error) == "Broken" and error.args == ("Broken",)
    assert error.status_code == 418 and error.extra_info is extra
    assert base.VexaException.__init__.__doc__.startswith("Initialize the exception.")
    # nothing is validated
    odd = base.VexaException(42, status_code="x")
    assert odd.args == (42,) and odd.status_code == "x"


def test_a_subclass_initialiser_follows_the_host_class_order():
    # super().__init__ of a subclass reaches the next class of the instance's own
    # order: here a host mixin placed between the subclass and VexaException.
    class Audited(base.VexaException):
        def __init__(self, message, **keywords):
            self.audited = keywords
            super().__init__(message, **keywords)

    class AuditedNotFound(base.NotFoundException, Audited):
        pass

    error = AuditedNotFound()
    assert error.audited == {"status_code": 404} and error.status_code == 404
    assert error.args == ("Not found",) and error.extra_info is None

    # A patched base initialiser is the one that runs.
    original = base.VexaException.__init__
    try:
        base.VexaException.__init__ = lambda self, message, **kw: Exception.__init__(self, "patched:" + message)
        error = base.UnauthorizedException("Token not found.")
        assert error.args == ("patched:Token not found.",) and not hasattr(error, "status_code")
    finally:
        base.VexaException.__init__ = original
    assert base.UnauthorizedException("Token not found.").status_code == 401

    # So is a replaced initialiser of the subclass itself, and of a host subclass.
    original = base.UnauthorizedException.__init__
    try:
        base.UnauthorizedException.__init__ = lambda self, message="gone": Exception.__init__(self, message.upper())
        error = base.UnauthorizedException("Token not found.")
        assert error.args == ("TOKEN NOT FOUND.",) and not hasattr(error, "status_code")
    finally:
        base.UnauthorizedException.__init__ = original

    class Expired(base.UnauthorizedException):
        def __init__(self):
            super().__init__("Token expired.")
            self.expired = True

    error = Expired()
    assert (error.args, error.status_code, error.expired) == (("Token expired.",), 401, True)
    assert vars(base.UnauthorizedException("Token not found.")) == {"status_code": 401, "extra_info": None}


def test_catching_the_base_catches_every_subclass():
    for name, *_ in SUBCLASSES:
        with pytest.raises(base.VexaException):
            raise getattr(base, name)()


def test_package_publishes_five_classes():
    assert package.UnauthorizedException is base.UnauthorizedException
    for name in ("NotFoundException", "UninitializedException"):
        with pytest.raises(ImportError):
            exec(f"from vexa_core.exception import {name}", {})
    assert base.__doc__.splitlines()[0] == "Base exception."
