"""A plain-Python HTTP-client instrumentor with the same rules as
vexa_core.telemetry.opentelemetry.instrument.http: what the native wrappers are
measured against (bench/http_client.py)."""

import http.client
from dataclasses import dataclass
from http import HTTPStatus
from typing import Any, Callable, Optional
from urllib.parse import urlparse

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


def _without_credentials(url):
    start = url.find("://")
    if start < 0:
        return url
    start += 3
    end = len(url)
    for mark in "/?#":
        found = url.find(mark, start)
        if found >= 0:
            end = min(end, found)
    at = url.rfind("@", start, end)
    return url if at < 0 else url[:start] + "REDACTED:REDACTED" + url[at:]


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
        shown_url = _without_credentials(full_url)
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
