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


class NerLoggerHandler(logging.Handler):
    def __init__(self, api_url, api_field, pii_ner_process_enabled=False):
        super().__init__()
        self.api_url = api_url
        self.api_field = api_field
        self.pii_ner_process_enabled = pii_ner_process_enabled

    def process_message_using_ner(self, message):
        import requests

        body = {"text": message, "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}
        try:
            response = requests.post(self.api_url, json=body, timeout=3)
            response.raise_for_status()
            data = response.json()
            if not isinstance(data, dict):
                return message
            return data.get(self.api_field, message)
        except requests.exceptions.RequestException:
            return message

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
