"""Plain-Python equivalents of the API-client key format and services: what a
good developer would write for the same rules. The tests prove the native code
equal to these, and the benchmarks compare against them."""

import base64
import hmac
import secrets
from uuid import UUID

from vexa_core.authentication.client.repository.models import ClientBasic
from vexa_core.exception import InvalidClientException


def encode_base64(to_encode):
    return base64.urlsafe_b64encode(str(to_encode).encode("utf-8")).decode("utf-8").strip("=")


def decode_base64(to_decode):
    padding = "=" * (4 - len(to_decode) % 4)
    return base64.urlsafe_b64decode(to_decode + padding).decode("utf-8")


class ClientHelper:
    API_KEY_PREFIX = "vexa_ckey_"
    API_KEY_LENGTH = 32
    DELIMITER = "."

    def generate_secret(self):
        return secrets.token_urlsafe(self.API_KEY_LENGTH)

    def build_api_key(self, client):
        segments = [encode_base64(client.id), encode_base64(client.name), client.secret]
        return self.API_KEY_PREFIX + self.DELIMITER.join(segments)

    def to_client(self, api_key):
        try:
            segments = self._segmentize(api_key)
            id_text = decode_base64(segments[0])
            name = decode_base64(segments[1])
            secret = segments[2]
            return ClientBasic(id=UUID(id_text), name=name, secret=secret)
        except InvalidClientException:
            raise
        except Exception as error:
            raise InvalidClientException(str(error)) from error

    def _segmentize(self, api_key):
        segments = api_key[len(self.API_KEY_PREFIX):].split(self.DELIMITER)
        if len(segments) < 3:
            raise InvalidClientException("Invalid API Key.")
        return segments


class VerifyClientService:
    def __init__(self, client_repository):
        self.client_repository = client_repository
        self.client_helper = ClientHelper()

    def is_api_key_valid(self, client_api_key):
        client = self.client_helper.to_client(client_api_key)
        stored = self.client_repository.get_client_by_id(client.id)
        if stored is None or not stored.is_active:
            return False
        try:
            return hmac.compare_digest(client.secret.encode("utf-8"), stored.secret.encode("utf-8"))
        except UnicodeEncodeError:
            return False
