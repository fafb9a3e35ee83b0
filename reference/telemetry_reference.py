"""Plain-Python configuration classes with the same rules as vexa_core.telemetry's:
what the native ones are measured against (bench/telemetry.py) and compared with
(tests/test_same_as_python.py)."""


class PyTelemetryConfig:
    def __init__(self, sentry_config=None, otel_config=None):
        self.sentry_config = sentry_config
        self.otel_config = otel_config


class PyOpenTelemetryConfig:
    provider = None

    def __init__(self, endpoint="", trace_sampler=None, headers=None, attributes=None, use_grpc=True,
                 fastapi_config=None, use_langchain=False, use_httpx=True, use_requests=True,
                 disable_sentry_distributed_tracing=False):
        self.endpoint = endpoint
        self.trace_sampler = trace_sampler
        self.headers = headers
        self.attributes = attributes if attributes is not None else {}
        self.use_grpc = use_grpc
        self.fastapi_config = fastapi_config
        self.use_langchain = use_langchain
        self.use_httpx = use_httpx
        self.use_requests = use_requests
        self.disable_sentry_distributed_tracing = disable_sentry_distributed_tracing


class PySentryConfig:
    def __init__(self, dsn=None, environment=None, release=None, profiles_sample_rate=None, send_default_pii=None,
                 traces_sampler=None, open_telemetry_config=None, **kwargs):
        self.dsn = dsn
        self.environment = environment
        self.release = release
        self.profiles_sample_rate = profiles_sample_rate
        self.send_default_pii = send_default_pii
        self.traces_sampler = traces_sampler
        self.open_telemetry_config = open_telemetry_config
        self.additional_options = kwargs


def setup_tracer_provider(initializer, config_class=PyOpenTelemetryConfig):
    """The tracer-provider set-up: the first makes the provider; a later one merges
    its attributes over a copy of the provider's and gives it a new resource."""
    from opentelemetry.sdk.resources import Resource
    from opentelemetry.sdk.trace import TracerProvider

    if not config_class.provider:
        resource = Resource(attributes=initializer.attributes)
        config_class.provider = TracerProvider(sampler=initializer.trace_sampler, resource=resource)
        return
    attributes = dict(initializer.provider.resource.attributes)
    print(f"Current resource attributes: {attributes}")
    for key, value in initializer.attributes.items():
        attributes[key] = value
    initializer.provider._resource = Resource(attributes=attributes)
