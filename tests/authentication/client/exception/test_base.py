"""The API-client subsystem's exception."""

import pytest

from vexa_core.authentication.client.exception import base
from vexa_core.authentication.client.exception.base import InvalidClientNameException
from vexa_core.exception.base import VexaException


@pytest.mark.parametrize("args, message", [((), "Client authentication failed"), (("bad name",), "bad name")])
def test_status_400(args, message):
    error = InvalidClientNameException(*args)
    assert isinstance(error, VexaException)
    assert (str(error), error.status_code, error.extra_info) == (message, 400, None)


def test_documentation():
    assert base.VexaException is VexaException
