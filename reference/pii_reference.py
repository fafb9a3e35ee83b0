"""Plain-Python log handlers with the same rules as vexa_core.logger's: what the
native handlers are measured against (bench/log_handlers.py) and proven equal to
(tests/logger)."""

import contextvars
import logging
import re
import socket
import ssl
import threading
import time

import requests.adapters
import urllib3.connection
import urllib3.connectionpool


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

# The deadline of the NER request under way in this context (time.monotonic()).
_deadline = contextvars.ContextVar("ner_deadline")


def _time_left():
    """Seconds left before the deadline (None when no request is under way)."""
    until = _deadline.get(None)
    if until is None:
        return None
    left = until - time.monotonic()
    if left <= 0:
        raise TimeoutError("The request did not end within its time-out")
    return left


def _keep_to_deadline(sock):
    left = _time_left()
    if left is not None:
        current = sock.gettimeout()
        if current is None or current > left:
            sock.settimeout(left)


class _DeadlineSocket(socket.socket):
    __slots__ = ()

    def recv(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().recv(*args, **kwargs)

    def recv_into(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().recv_into(*args, **kwargs)

    def send(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().send(*args, **kwargs)

    def sendall(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().sendall(*args, **kwargs)


class _DeadlineSSLSocket(ssl.SSLSocket):
    __slots__ = ()

    def read(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().read(*args, **kwargs)

    def write(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().write(*args, **kwargs)

    def send(self, *args, **kwargs):
        _keep_to_deadline(self)
        return super().send(*args, **kwargs)


_SOCKETS = {socket.socket: _DeadlineSocket, ssl.SSLSocket: _DeadlineSSLSocket}


class _DeadlineConnection(urllib3.connection.HTTPConnection):
    def _new_conn(self):
        left = _time_left()
        if left is not None and (self.timeout is None or self.timeout > left):
            self.timeout = left
        sock = super()._new_conn()
        try:
            sock.__class__ = _SOCKETS.get(type(sock), type(sock))
            _keep_to_deadline(sock)
        except BaseException:
            sock.close()
            raise
        return sock

    def connect(self):
        super().connect()
        self.sock.__class__ = _SOCKETS.get(type(self.sock), type(self.sock))


class _DeadlineHTTPSConnection(_DeadlineConnection, urllib3.connection.HTTPSConnection):
    pass


_CONNECTIONS = {
    urllib3.connectionpool.HTTPConnectionPool: _DeadlineConnection,
    urllib3.connectionpool.HTTPSConnectionPool: _DeadlineHTTPSConnection,
}


_asked = threading.local()  # connections asked for by this thread's requests


class _DeadlineAdapter(requests.adapters.HTTPAdapter):
    def get_connection_with_tls_context(self, *args, **kwargs):
        _asked.count = getattr(_asked, "count", 0) + 1
        pool = super().get_connection_with_tls_context(*args, **kwargs)
        if type(pool) in _CONNECTIONS:
            pool.ConnectionCls = _CONNECTIONS[type(pool)]
        return pool


class NerLoggerHandler(logging.Handler):
    def __init__(self, api_url, api_field, pii_ner_process_enabled=False):
        super().__init__()
        self.api_url = api_url
        self.api_field = api_field
        self.pii_ner_process_enabled = pii_ner_process_enabled

    def process_message_using_ner(self, message):
        url = self.api_url
        body = {"text": message, "entities": ["EMAIL_ADDRESS", "ID_KTP", "ID_NPWP", "PHONE_NUMBER"]}
        until = time.monotonic() + NER_TIME_OUT
        token = _deadline.set(min(until, _deadline.get(until)))
        asked = getattr(_asked, "count", 0)
        try:
            with requests.Session() as session:
                adapter = _DeadlineAdapter()
                session.mount("https://", adapter)
                session.mount("http://", adapter)
                response = session.post(url, json=body, timeout=NER_TIME_OUT)
                response.raise_for_status()
                data = response.json()
        except requests.exceptions.RequestException:
            return message
        except Exception:
            if getattr(_asked, "count", 0) == asked:  # failed before anything was sent
                raise
            return message  # nothing the service sends raises out of a logging call
        finally:
            _deadline.reset(token)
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
