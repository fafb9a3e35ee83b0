"""A plain-Python HTTP-client instrumentor with the same rules as
vexa_core.telemetry.opentelemetry.instrument.http: what the native wrappers are
measured against (bench/http_client.py)."""

import http.client
import re
import traceback
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Callable, Optional
from urllib.parse import unquote_plus, uses_params

from opentelemetry import propagate, trace
from opentelemetry.semconv.attributes import exception_attributes, http_attributes, server_attributes, url_attributes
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
_DROPPED = "\t\r\n"  # URL parsers remove these
_AMPERSAND, _AMPERSAND_OR_SEMICOLON = re.compile("&"), re.compile("[&;]")
_PARAMETER_END = re.compile("[;/]")
_AUTHORITY_END = re.compile("[/?#]")
_DROPPED_CHARACTERS = re.compile("[\t\r\n]")


def _is_sensitive(name):
    # The name as a server reads it: without the tabs and line breaks that URL
    # parsers drop, percent-decoded, "+" as a space.
    name = unquote_plus(name.replace("\t", "").replace("\r", "").replace("\n", "")).lower()
    return name in _SENSITIVE_NAMES or any(word in name for word in SENSITIVE_WORDS)


def _secret_pairs(url, start, end, found, separator):
    """The value of each sensitive name=value pair of url[start:end], pairs
    separated by what separator matches."""
    for stop in [*(match.start() for match in separator.finditer(url, start, end)), end]:
        equals = url.find("=", start, stop)
        if equals >= 0 and _is_sensitive(url[start:equals]):
            found.append((equals + 1, stop, False))
        start = stop + 1


def _secret_query_values(url, start, end, found):
    """The secret values of a query or fragment in url[start:end], read both
    ways: pairs separated by "&" alone, and by "&" or ";"."""
    _secret_pairs(url, start, end, found, _AMPERSAND)
    if url.find(";", start, end) >= 0:
        _secret_pairs(url, start, end, found, _AMPERSAND_OR_SEMICOLON)


def _secret_parameters(url, start, end, found):
    """The value of each sensitive ";" parameter of the path segments in url[start:end]."""
    semicolon = url.find(";", start, end)
    while semicolon >= 0:
        match = _PARAMETER_END.search(url, semicolon + 1, end)
        stop = match.start() if match else end
        equals = url.find("=", semicolon + 1, stop)
        if equals >= 0 and _is_sensitive(url[semicolon + 1:equals]):
            found.append((equals + 1, stop, False))
        semicolon = url.find(";", semicolon + 1, end)


def _layout(url, path):
    """(path end, query start, query end, fragment start) of the URL whose path
    begins at path; -1 for an absent query or fragment."""
    hash_ = url.find("#", path)
    query_end = len(url) if hash_ < 0 else hash_
    question = url.find("?", path, query_end)
    return (query_end if question < 0 else question, -1 if question < 0 else question + 1, query_end,
            -1 if hash_ < 0 else hash_ + 1)


def _secret_values(url, path, layout, found):
    path_end, query, query_end, fragment = layout
    _secret_parameters(url, path, path_end, found)
    if query >= 0:
        _secret_query_values(url, query, query_end, found)
    if fragment >= 0:
        _secret_query_values(url, fragment, len(url), found)


def _kept(url, position):
    while position < len(url) and url[position] in _DROPPED:
        position += 1
    return position


def _parse(url):
    """Where urlparse finds the parts of url, without its checks of the host (it
    raises on hosts that http.client sends as they are): (path start, end of
    urlparse's path, which leaves out the last segment's parameters, layout).
    Tabs and line breaks, which urlparse removes first, are passed over."""
    start = 0
    while start < len(url) and url[start] <= " ":
        start += 1
    rest, scheme, first = start, "", _kept(url, start)
    colon = url.find(":", start)
    if first < colon and url[first].isascii() and url[first].isalpha():
        name = _DROPPED_CHARACTERS.sub("", url[first:colon])
        if all(c in _SCHEME_CHARACTERS for c in name):
            rest, scheme = colon + 1, name.lower()
    path = rest
    slash = _kept(url, rest)
    if url[slash:slash + 1] == "/":
        second = _kept(url, slash + 1)
        if url[second:second + 1] == "/":
            match = _AUTHORITY_END.search(url, second + 1)
            path = match.start() if match else len(url)
    layout = _layout(url, path)
    shown_end = layout[0]
    if scheme in uses_params:
        slash = url.rfind("/", path, shown_end)
        semicolon = url.find(";", path if slash < 0 else slash, shown_end)
        if semicolon >= 0:
            shown_end = semicolon
    return path, shown_end, layout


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
    while start < len(url) and url[start] <= " ":  # parsers strip these, and drop tabs and line breaks
        start += 1
    position = start
    if position < len(url) and url[position].isascii() and url[position].isalpha():
        while position < len(url) and (url[position] in _SCHEME_CHARACTERS or url[position] in _DROPPED):
            position += 1
        if position < len(url) and url[position] == ":":
            position += 1
        else:
            position = start
    if position == start:
        one = _kept(url, start)
        two = _kept(url, one + 1)
        if not (two < len(url) and url[one] in "/\\" and url[two] in "/\\"):
            return None
    while position < len(url) and (url[position] in "/\\" or url[position] in _DROPPED):
        position += 1
    return position


def _merge(runs):
    """The runs (start, end, is_user_information) sorted, those that touch or
    overlap merged."""
    merged = []
    for start, end, user in sorted(runs):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end), merged[-1][2] or user)
        else:
            merged.append((start, end, user))
    return merged


def _hide(url, runs, begin=0, end=None, clean=False):
    """url[begin:end] with the merged runs that fall in it replaced; a run that
    either end cuts reads "REDACTED". With clean, without tabs and line breaks,
    as urlparse gives the parts of a URL."""
    end = len(url) if end is None else end
    parts, position = [], begin
    if begin < end:
        for start, stop, user in runs:
            if stop < begin or start > end or (start < stop and (stop == begin or start == end)):
                continue
            cut = start < begin or stop > end
            parts += [url[position:max(start, begin)], "REDACTED" if cut or not user else "REDACTED:REDACTED"]
            position = min(stop, end)
    shown = "".join(parts) + url[position:end]
    return _DROPPED_CHARACTERS.sub("", shown) if clean else shown


def _rehide(text, collect):
    found = []
    collect(text, found)
    return _hide(text, _merge(found)) if found else text


def _full_secrets(url, found):
    path, _, layout = _parse(url)
    _secret_values(url, path, layout, found)


def _shown(instance, url, scheme, full_url):
    """What a span shows of a request's URL: (url.full, url.path, url.query,
    url.fragment), the last two None when absent. The parts are those urlparse
    finds in the URL as given; no user information, and no value of a sensitive
    parameter, however the URL is read, shows in any of them. With them, the
    runs they hide and where the target begins in the full URL."""
    if url.startswith(("http://", "https://")):
        hosts, target = [], 0
    else:
        host = len(scheme) + 3
        hosts, target = [(host, host + len(f"{instance.host}"))], len(full_url) - len(url)
    return *_shown_parts(full_url, hosts, target), target


def _shown_parts(full_url, hosts=(), target=0):
    users = [_user_information(full_url, start, stop) for start, stop in hosts]
    authority = _authority_start(full_url, target)
    if authority is not None:
        users.append(_user_information(full_url, authority, len(full_url)))
    users = [found for found in users if found]
    # The parameters as a server reads them, and, where the user information is
    # unclear, those of each reading in which it ends at another "@".
    path, path_end, layout = _parse(full_url)
    secrets = []
    _secret_values(full_url, path, layout, secrets)
    for start, at in users:
        for position in range(start, at + 1):
            if full_url[position] == "@":
                match = _AUTHORITY_END.search(full_url, position + 1)
                other = match.start() if match else len(full_url)
                _secret_values(full_url, other, _layout(full_url, other), secrets)
    runs = _merge([(start, at, True) for start, at in users] + secrets)
    _, query, query_end, fragment = layout
    shown = [_hide(full_url, runs), _hide(full_url, runs, path, path_end, True),
             None if query < 0 else _hide(full_url, runs, query, query_end, True),
             None if fragment < 0 else _hide(full_url, runs, fragment, len(full_url), True)]
    if users:
        # Each text, read on its own, may show pairs that no reading of the URL has.
        shown[0] = _rehide(shown[0], _full_secrets)
        shown[1] = _rehide(shown[1], lambda text, found: _secret_parameters(text, 0, len(text), found))
        for index in (2, 3):
            if shown[index] is not None:
                shown[index] = _rehide(shown[index], lambda text, found: _secret_query_values(text, 0, len(text),
                                                                                             found))
    return shown, runs


def _repr_forms(text, instead):
    """repr(text) without its quotes, and again with "'" escaped where repr left it."""
    body = repr(text)[1:-1]
    forms = [(body, instead)]
    if "'" in text and "\\'" not in body:
        forms.append((body.replace("'", "\\'"), instead))
    return forms


def _failure_forms(full_url, target, shown_full, runs):
    """The texts of the URL that a failed request's error may show (http.client
    quotes the target, or the authority up to a "%"), each with what shows
    instead: the full URL and the target as given or as repr shows them, then
    the user information, whole or up to its first "%"."""
    wholes = [(full_url, shown_full)]
    if 0 < target < len(full_url):
        wholes.append((full_url[target:], _hide(full_url, runs, target)))
    forms = [(repr(given), repr(hidden)) for given, hidden in wholes] + wholes
    for start, end, user in runs:
        if user and start < end:
            percent = full_url.find("%", start, end)
            for stop, instead in ((end, "REDACTED:REDACTED"), (percent, "REDACTED")):
                if stop > start:
                    forms += [*_repr_forms(full_url[start:stop], instead), (full_url[start:stop], instead)]
    return forms


def _without(text, forms):
    for secret, instead in forms:
        if secret:
            text = text.replace(secret, instead)
    return text


def _folded(name):
    """A header name in lower case (ASCII letters only), None for other objects."""
    if isinstance(name, bytes):
        name = name.decode("latin-1")
    return name.lower() if isinstance(name, str) and name.isascii() else None


def _set_request_span_attributes(span, method, url, scheme, instance):
    _set_shown_attributes(span, method, _shown_parts(url)[0], scheme, instance)


def _set_shown_attributes(span, method, shown, scheme, instance):
    full, path, query, fragment = shown
    span.set_attribute(http_attributes.HTTP_REQUEST_METHOD, method)
    span.set_attribute(url_attributes.URL_FULL, full)
    span.set_attribute(url_attributes.URL_SCHEME, scheme)
    span.set_attribute(server_attributes.SERVER_ADDRESS, instance.host)
    span.set_attribute(server_attributes.SERVER_PORT, instance.port)
    span.set_attribute(url_attributes.URL_PATH, path or "/")
    if query:
        span.set_attribute(url_attributes.URL_QUERY, query)
    if fragment:
        span.set_attribute(url_attributes.URL_FRAGMENT, fragment)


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
        shown, hidden, target = _shown(instance, url, scheme, full_url)
        span = ctx.tracer.start_span(f"{method} {shown[0]}", kind=SpanKind.CLIENT)
        instance._otel_span = span
        try:
            _set_shown_attributes(span, method, shown, scheme, instance)
            carrier = {}
            propagate.inject(carrier, context=trace.set_span_in_context(span))
            # header names in any letter case: the injected ones go out once
            updated = {**headers}
            folded = {name.lower() for name in carrier}
            for name in [name for name in updated if name not in carrier and _folded(name) in folded]:
                del updated[name]
            updated.update(carrier)
            if len(args) > HEADERS_INDEX:
                args = args[:HEADERS_INDEX] + (updated,) + args[HEADERS_INDEX + 1:]
            else:
                kwargs = {**kwargs, "headers": updated}
            if ctx.request_hook:
                ctx.request_hook(span, RequestInfo(method=method, url=full_url, headers=updated, body=body,
                                                   connection=instance))
            return wrapped(*args, **kwargs)
        except Exception as error:
            if hidden:  # the event hides what url.full hides
                forms = _failure_forms(full_url, target, shown[0], hidden)
                stacktrace = _without("".join(traceback.format_exception(error)), forms)
                description = _without(str(error), forms)
                span.record_exception(error, attributes={exception_attributes.EXCEPTION_MESSAGE: description,
                                                         exception_attributes.EXCEPTION_STACKTRACE: stacktrace})
            else:
                span.record_exception(error)
                description = str(error)
            span.set_status(Status(StatusCode.ERROR, description))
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
