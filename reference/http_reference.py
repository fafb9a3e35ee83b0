"""A plain-Python HTTP-client instrumentor with the same rules as
vexa_core.telemetry.opentelemetry.instrument.http: what the native wrappers are
measured against (bench/http_client.py)."""

import http.client
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Callable, Optional
from urllib.parse import unquote_plus, urlparse

from opentelemetry import propagate, trace
from opentelemetry.semconv.attributes import http_attributes, server_attributes, url_attributes
from opentelemetry.trace import SpanKind, Status, StatusCode, Tracer

METHOD_INDEX, URL_INDEX, BODY_INDEX, HEADERS_INDEX = 0, 1, 2, 3


@dataclass
class RequestInfo:
    method: str
    url: str
    headers: dict
    body: Any
    connection: http.client.HTTPConnection


@dataclass
class ResponseInfo:
    status_code: int
    headers: dict
    response: http.client.HTTPResponse
    connection: http.client.HTTPConnection


@dataclass
class InstrumentationContext:
    tracer: Tracer
    request_hook: Optional[Callable]
    response_hook: Optional[Callable]


def _normalize_headers(headers):
    if headers is None:
        return {}
    if isinstance(headers, dict):
        return headers
    if hasattr(headers, "__iter__"):
        return dict(headers)
    return {}


def _build_full_url(instance, url):
    scheme = "https" if isinstance(instance, http.client.HTTPSConnection) else "http"
    if url.startswith(("http://", "https://")):
        return scheme, url
    port = "" if instance.port == instance.default_port else f":{instance.port}"
    return scheme, f"{scheme}://{instance.host}{port}{url}"


# Query parameters whose values never reach a span: those that OpenTelemetry's
# conventions name, and, in any letter case, names holding one of these words.
SENSITIVE_PARAMETERS = ("AWSAccessKeyId", "Signature", "sig", "X-Goog-Signature")
SENSITIVE_WORDS = ("key", "token", "secret", "password", "passwd", "pwd", "auth", "credential", "session",
                   "signature")
_SENSITIVE_NAMES = frozenset(name.lower() for name in SENSITIVE_PARAMETERS)
_SCHEME_CHARACTERS = frozenset("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.")


def _is_sensitive(name):
    # The name as a server reads it: without the tabs and line breaks that URL
    # parsers drop, percent-decoded, "+" as a space.
    name = unquote_plus(name.replace("\t", "").replace("\r", "").replace("\n", "")).lower()
    return name in _SENSITIVE_NAMES or any(word in name for word in SENSITIVE_WORDS)


def _secret_values(url, begin=0):
    """The (start, end) of the value of each sensitive parameter in the query of
    the URL that begins at begin in url."""
    question = url.find("?", begin)
    hash_ = url.find("#", begin)
    if question < 0 or 0 <= hash_ < question:
        return []
    end = len(url) if hash_ < 0 else hash_
    found = []
    start = question + 1
    while start <= end:
        stop = url.find("&", start, end)
        stop = end if stop < 0 else stop
        equals = url.find("=", start, stop)
        if equals >= 0 and _is_sensitive(url[start:equals]):
            found.append((equals + 1, stop))
        start = stop + 1
    return found


def _user_information(url, start, stop):
    """The (start, end) of the user information of an authority that begins at
    start, looking no further than stop; None when there is none. A password may
    hold any character, "/", "?", "#" and "@" included: whenever a ":" comes
    before an "@", everything up to the last "@" is taken."""
    at = url.rfind("@", start, stop)
    if at < 0:
        return None
    if url.find(":", start, at) < 0:  # no password; a user name only within the authority
        end = stop
        for mark in "/?#":
            found = url.find(mark, start, end)
            if found >= 0:
                end = found
        at = url.rfind("@", start, end)
        if at < 0:
            return None
    return start, at


def _authority_start(url, start):
    """Where the authority of the target that begins at start begins ("scheme:"
    or two slashes, then any "/" and "\\", as lenient parsers read them); None
    when the target has none."""
    position = start
    if position < len(url) and url[position].isascii() and url[position].isalpha():
        while position < len(url) and url[position] in _SCHEME_CHARACTERS:
            position += 1
        if position < len(url) and url[position] == ":":
            position += 1
        else:
            position = start
    if position == start:
        if url[start:start + 2] not in ("//", "/\\", "\\/", "\\\\"):
            return None
    while position < len(url) and url[position] in "/\\":
        position += 1
    return position


def _hide(url, runs):
    """url with each run (start, end, is_user_information) replaced, runs that
    touch or overlap merged."""
    parts, position, current = [], 0, None
    for start, end, user in sorted(runs):
        if current and start <= current[1]:
            current = [current[0], max(current[1], end), current[2] or user]
            continue
        if current:
            parts += [url[position:current[0]], "REDACTED:REDACTED" if current[2] else "REDACTED"]
            position = current[1]
        current = [start, end, user]
    if current:
        parts += [url[position:current[0]], "REDACTED:REDACTED" if current[2] else "REDACTED"]
        position = current[1]
    return "".join(parts) + url[position:]


def _shown_url(instance, url, scheme, full_url):
    """The full URL as a span shows it: no user information, and no value of a
    sensitive query parameter, however the URL is read."""
    if url.startswith(("http://", "https://")):
        hosts, target = [], 0
    else:
        host = len(scheme) + 3
        hosts, target = [(host, host + len(f"{instance.host}"))], len(full_url) - len(url)
    users = [_user_information(full_url, start, stop) for start, stop in hosts]
    authority = _authority_start(full_url, target)
    if authority is not None:
        users.append(_user_information(full_url, authority, len(full_url)))
    users = [found for found in users if found]
    # The query as a server reads it, and, where the user information is unclear,
    # the query of each reading in which it ends at another "@".
    secrets = _secret_values(full_url)
    for start, at in users:
        for position in range(start, at + 1):
            if full_url[position] == "@":
                secrets += _secret_values(full_url, position + 1)
    shown = _hide(full_url, [(start, at, True) for start, at in users] + [(start, end, False) for start, end in secrets])
    if users:  # the query of what is shown may begin elsewhere
        shown = _hide(shown, [(start, end, False) for start, end in _secret_values(shown)])
    return shown


def _set_request_span_attributes(span, method, url, scheme, instance):
    span.set_attribute(http_attributes.HTTP_REQUEST_METHOD, method)
    span.set_attribute(url_attributes.URL_FULL, url)
    span.set_attribute(url_attributes.URL_SCHEME, scheme)
    span.set_attribute(server_attributes.SERVER_ADDRESS, instance.host)
    span.set_attribute(server_attributes.SERVER_PORT, instance.port)
    parsed = urlparse(url)
    span.set_attribute(url_attributes.URL_PATH, parsed.path or "/")
    if parsed.query:
        span.set_attribute(url_attributes.URL_QUERY, parsed.query)
    if parsed.fragment:
        span.set_attribute(url_attributes.URL_FRAGMENT, parsed.fragment)


def _set_response_attributes(span, response):
    span.set_attribute(http_attributes.HTTP_RESPONSE_STATUS_CODE, response.status)
    length = response.getheader("Content-Length")
    if length:
        try:
            span.set_attribute("http.response.body.size", int(length))
        except ValueError:
            pass


def _set_response_status(span, status):
    if status >= HTTPStatus.INTERNAL_SERVER_ERROR:
        span.set_status(Status(StatusCode.ERROR, f"HTTP {status}"))
    else:
        span.set_status(Status(StatusCode.OK))


def _create_request_wrapper(ctx):
    def traced_request(wrapped, instance, args, kwargs):
        method = args[METHOD_INDEX] if len(args) > METHOD_INDEX else kwargs.get("method", "GET")
        url = args[URL_INDEX] if len(args) > URL_INDEX else kwargs.get("url", "/")
        body = args[BODY_INDEX] if len(args) > BODY_INDEX else kwargs.get("body", None)
        headers = args[HEADERS_INDEX] if len(args) > HEADERS_INDEX else kwargs.get("headers", {})
        headers = _normalize_headers(headers)
        scheme, full_url = _build_full_url(instance, url)
        shown_url = _shown_url(instance, url, scheme, full_url)
        span = ctx.tracer.start_span(f"{method} {shown_url}", kind=SpanKind.CLIENT)
        instance._otel_span = span
        try:
            _set_request_span_attributes(span, method, shown_url, scheme, instance)
            carrier = {}
            propagate.inject(carrier, context=trace.set_span_in_context(span))
            updated = {**headers, **carrier}
            if len(args) > HEADERS_INDEX:
                args = args[:HEADERS_INDEX] + (updated,) + args[HEADERS_INDEX + 1:]
            else:
                kwargs = {**kwargs, "headers": updated}
            if ctx.request_hook:
                ctx.request_hook(span, RequestInfo(method=method, url=full_url, headers=updated, body=body,
                                                   connection=instance))
            return wrapped(*args, **kwargs)
        except Exception as error:
            span.record_exception(error)
            span.set_status(Status(StatusCode.ERROR, str(error)))
            span.end()
            if hasattr(instance, "_otel_span"):
                del instance._otel_span
            raise

    return traced_request


def _create_getresponse_wrapper(ctx):
    def traced_getresponse(wrapped, instance, args, kwargs):
        span = getattr(instance, "_otel_span", None)
        if hasattr(instance, "_otel_span"):
            del instance._otel_span
        if span is None:
            return wrapped(*args, **kwargs)
        try:
            response = wrapped(*args, **kwargs)
            _set_response_attributes(span, response)
            if ctx.response_hook:
                ctx.response_hook(span, ResponseInfo(status_code=response.status, headers=dict(response.getheaders()),
                                                     response=response, connection=instance))
            _set_response_status(span, response.status)
            return response
        except Exception as error:
            span.record_exception(error)
            span.set_status(Status(StatusCode.ERROR, str(error)))
            raise
        finally:
            span.end()

    return traced_getresponse
