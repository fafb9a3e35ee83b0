"""Plain-Python log handlers with the same rules as vexa_core.logger's: what the
native handlers are measured against (bench/log_handlers.py) and proven equal to
(tests/logger)."""

import logging
import re


class RegexLoggerHandler(logging.Handler):
    REGEX_KTP = re.compile(r"(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])")
    REGEX_NPWP = re.compile(r"([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)")
    REGEX_PHONE_NUMBER = [
        re.compile(r"(?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b"),
        re.compile(
            r"(?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b"
        ),
    ]
    REGEX_EMAIL_ADDRESS = re.compile(r"([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})")

    def __init__(self, pii_regex_process_enabled=False):
        super().__init__()
        self.pii_regex_process_enabled = pii_regex_process_enabled

    def process_message_using_regex(self, message):
        message = self.mask_ktp_number(message)
        message = self.mask_npwp_number(message)
        message = self.mask_phone_number(message)
        return self.mask_email_address(message)

    def mask_ktp_number(self, ktp_number):
        for match in self.REGEX_KTP.findall(ktp_number):
            number = match[0]
            ktp_number = ktp_number.replace(number, number[:2] + "******" + number[-2:])
        return ktp_number

    def mask_npwp_number(self, npwp_number):
        for number in self.REGEX_NPWP.findall(npwp_number):
            npwp_number = npwp_number.replace(number, number[:2] + ".***.***." + number[-2:])
        return npwp_number

    def mask_phone_number(self, phone_number):
        for pattern in self.REGEX_PHONE_NUMBER:
            for number in pattern.findall(phone_number):
                phone_number = phone_number.replace(number, number[:4] + "******" + number[-4:])
        return phone_number

    def mask_email_address(self, email_address):
        for address in self.REGEX_EMAIL_ADDRESS.findall(email_address):
            email_address = email_address.replace(address, address[:2] + "******" + address[-2:])
        return email_address

    def emit(self, record):
        if not self.pii_regex_process_enabled:
            return
        try:
            message = record.getMessage()
        except Exception:
            self.handleError(record)
            return
        record.msg = self.process_message_using_regex(message)
        record.args = ()


NER_TIME_OUT = 3  # seconds, for the whole request


def _read_in_time(deadline, budget, response, **kwargs):
    """Response hook of the NER requests: the body is read in pieces, each read
    bounded by the time left, and the next redirection gets only the time left."""
    import io
    import socket
    import time

    import requests

    raw = response.raw
    read1 = getattr(raw, "read1", None)
    if read1 is not None:
        # The socket under urllib3's response, the standard library's, and its file.
        sock = getattr(getattr(getattr(getattr(raw, "_fp", None), "fp", None), "raw", None), "_sock", None)
        chunks = []
        try:
            while True:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise requests.exceptions.ReadTimeout("The request did not end within its time-out")
                if isinstance(sock, socket.socket):
                    sock.settimeout(left)
                data = read1(65536, decode_content=True)
                if not data:
                    break
                chunks.append(data)
        finally:
            raw.close()
        response.raw = io.BytesIO(b"".join(chunks))
    left = deadline - time.monotonic()
    if left <= 0:
        raise requests.exceptions.ReadTimeout("The request did not end within its time-out")
    budget.total = left


class NerLoggerHandler(logging.Handler):
    def __init__(self, api_url, api_field, pii_ner_process_enabled=False):
        super().__init__()
        self.api_url = api_url
        self.api_field = api_field
        self.pii_ner_process_enabled = pii_ner_process_enabled

    def process_message_using_ner(self, message):
        import functools
        import time

        import requests
        from urllib3.util import Timeout

        post, url = requests.post, self.api_url
        body = {"text": message, "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}
        budget = Timeout(total=NER_TIME_OUT)
        hook = functools.partial(_read_in_time, time.monotonic() + NER_TIME_OUT, budget)
        try:
            response = post(url, json=body, timeout=budget, stream=True, hooks={"response": hook})
            response.raise_for_status()
            data = response.json()
        except Exception:  # nothing the service sends raises out of a logging call
            return message
        if not isinstance(data, dict):
            return message
        return data.get(self.api_field, message)

    def emit(self, record):
        if not self.pii_ner_process_enabled or not self.api_url:
            return
        try:
            message = record.getMessage()
        except Exception:
            self.handleError(record)
            return
        record.msg = self.process_message_using_ner(message)
        record.args = ()
