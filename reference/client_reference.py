"""The plain-Python API-client key format and services, as the tests know them:
those of the plain-Python stack (python_stack.py), which the tests prove the
native code equal to and the benchmarks compare against."""

from reference.python_stack import (  # noqa: F401
    ClientAwareService, ClientHelper, ClientRepository as SqlAlchemyClientRepository, CreateClientService,
    VerifyClientService, decode_base64, encode_base64, public_client,
)
