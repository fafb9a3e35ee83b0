"""A plain-Python encryption manager with the same rules for `encrypt` and
`decrypt` as vexa_core.authentication.security.encryption_manager's
`EncryptionManager`: AES-256-GCM under the key derived from the environment
(python_stack.credential_cipher), a fresh 12-byte nonce per encryption, and every
failure logged and raised again. What the native one is measured against
(bench/integrations.py)."""

import base64
import json
import logging
import secrets

from reference.python_stack import credential_cipher

logger = logging.getLogger("vexa_core.authentication.security.encryption_manager")


class EncryptionManager:
    def __init__(self):
        self._cipher = credential_cipher()

    def encrypt(self, data):
        if not data:
            return ""
        try:
            text = json.dumps(data, sort_keys=True) if isinstance(data, dict) else str(data)
            nonce = secrets.token_bytes(12)
            sealed = self._cipher.encrypt(nonce=nonce, data=text.encode("utf-8"), associated_data=None)
            return base64.urlsafe_b64encode(nonce + sealed).decode()
        except Exception as error:
            logger.error(f"Failed to encrypt auth data: {error}")
            raise

    def decrypt(self, encrypted_data):
        if not encrypted_data:
            return ""
        try:
            blob = base64.urlsafe_b64decode(encrypted_data.encode("utf-8"))
            return self._cipher.decrypt(nonce=blob[:12], data=blob[12:], associated_data=None).decode()
        except Exception as error:
            logger.error(f"Failed to decrypt auth data: {error}")
            raise
