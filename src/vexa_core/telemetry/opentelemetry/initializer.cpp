// vexa_core.telemetry.opentelemetry.initializer: tracing with an OTLP exporter or
// bridged into Sentry, always on the one tracer provider of the process.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::telemetry::opentelemetry::initializer {

using namespace binding;

namespace {

// The one provider of the process lives on the configuration class.
py::object shared_provider(const Scope& scope) { return scope.global("OpenTelemetryConfig"_id).attr("provider"_id); }

// `print(line)` with the interpreter's own print, as a host may have replaced it.
void print_line(py::handle line) {
    // PyEval_GetBuiltins gives the builtins of the running frame; the lookup returns a borrowed
    // reference, or null with no error set when the key is absent.
    PyObject* print = PyDict_GetItemWithError(PyEval_GetBuiltins(), "print"_id.ptr());
    if (!print) {
        // An absent print gets the same NameError Python itself would raise.
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
        throw py::error_already_set();
    }
    // hold takes a strong reference, since the dict entry is only borrowed and could be dropped
    // during the call.
    call(hold(print), line);
}

// ---------------------------------------------------------------- configuration

void fastapi_config_init(py::handle self, py::handle app) { py::setattr(self, "app"_id, app); }

// Stores each setting on the instance. provider is never set here, so instance lookups of provider
// fall through to the class attribute.
py::object config_init(py::handle self, py::handle endpoint, py::handle trace_sampler, py::handle headers,
                       py::handle attributes, py::handle use_grpc, py::handle fastapi_config, py::handle use_langchain,
                       py::handle use_httpx, py::handle use_requests, py::handle disable_sentry_distributed_tracing) {
    // fresh owns the new dict until set_attributes stores it, because attributes only borrows it.
    // Each instance therefore gets its own empty dict, not a shared default.
    py::object fresh;
    if (attributes.is_none()) {
        fresh = steal(PyDict_New());
        if (!fresh) return {};
        attributes = fresh;
    }
    if (!set_attributes(self, {{"endpoint"_id, endpoint},
                                 {"trace_sampler"_id, trace_sampler},
                                 {"headers"_id, headers},
                                 {"attributes"_id, attributes},
                                 {"use_grpc"_id, use_grpc},
                                 {"fastapi_config"_id, fastapi_config},
                                 {"use_langchain"_id, use_langchain},
                                 {"use_httpx"_id, use_httpx},
                                 {"use_requests"_id, use_requests},
                                 {"disable_sentry_distributed_tracing"_id, disable_sentry_distributed_tracing}}))
        return {};
    return py::none();
}

// ---------------------------------------------------------------- set-up

py::object init_otel_with_external_exporter(Scope scope, py::handle initializer) {
    // The default endpoint is "", which is falsy, so a config built without one raises ValueError
    // before any provider is created or changed.
    if (!truthy(initializer.attr("endpoint"_id))) {
        PyErr_SetString(PyExc_ValueError, "Endpoint must be set before initializing OpenTelemetry.");
        return {};
    }
    // This must run first: it guarantees OpenTelemetryConfig.provider is set before the provider
    // is read on the instance below.
    call(scope.global("_setup_tracer_provider"_id), initializer);
    py::object exporter_class =
        scope.global(truthy(initializer.attr("use_grpc"_id)) ? "OTLPSpanExporter"_id : "OTLPHTTPSpanExporter"_id);
    py::object exporter = call(exporter_class, kw<"endpoint">(initializer.attr("endpoint"_id)),
                               kw<"headers">(initializer.attr("headers"_id)));
    py::object processor = call(scope.global("BatchSpanProcessor"_id), exporter);
    py::object provider = initializer.attr("provider"_id);
    // The provider is the shared one, so each run of this set-up adds one more batch processor to
    // it.
    call_method(provider, "add_span_processor"_id, processor);
    call_method(scope.global("trace"_id), "set_tracer_provider"_id, provider);
    // Instrumentations are switched on last, after the provider is installed globally.
    call(scope.global("_auto_initialize_services"_id), initializer);
    return py::none();
}

// Unlike the OTLP set-up, this checks no endpoint and adds no exporter; spans leave through
// SentrySpanProcessor.
void init_otel_sentry(Scope scope, py::handle initializer) {
    call(scope.global("_setup_tracer_provider"_id), initializer);
    py::object provider = initializer.attr("provider"_id);
    call_method(provider, "add_span_processor"_id, call(scope.global("SentrySpanProcessor"_id)));
    call_method(scope.global("trace"_id), "set_tracer_provider"_id, provider);
    // The flag defaults to False, so the Sentry propagator is installed unless a config disables
    // it.
    if (!truthy(initializer.attr("disable_sentry_distributed_tracing"_id)))
        call(scope.global("set_global_textmap"_id), call(scope.global("SentryPropagator"_id)));
    call(scope.global("_auto_initialize_services"_id), initializer);
}

// The provider is kept as a class attribute, so every OpenTelemetryConfig instance and later
// set-up see the same one.
void setup_tracer_provider(Scope scope, py::handle initializer) {
    py::object resource_class = scope.global("Resource"_id);
    // The class attribute starts as None, which is falsy, so only the first set-up of the process
    // takes this branch.
    if (!truthy(shared_provider(scope))) {
        py::object resource = call(resource_class, kw<"attributes">(initializer.attr("attributes"_id)));
        // A trace_sampler of None is passed on as is, leaving the choice to TracerProvider.
        py::object provider = call(scope.global("TracerProvider"_id), kw<"sampler">(initializer.attr("trace_sampler"_id)),
                                   kw<"resource">(resource));
        // The provider is assigned to the class, not the instance, so every config instance reads
        // this same object afterwards.
        scope.global("OpenTelemetryConfig"_id).attr("provider"_id) = provider;
        return;
    }
    // A later set-up keeps the provider, its sampler and its processors, and
    // merges its resource attributes over the current ones.
    py::object provider = initializer.attr("provider"_id);
    // `dict(attributes)`: always a new dict, even of a dict.
    py::object merged = call(reinterpret_cast<PyObject*>(&PyDict_Type), provider.attr("resource").attr("attributes"));
    print_line(py::str("Current resource attributes: {}").format(merged));
    // Keys from the configuration overwrite equal keys; config_init turns None attributes into {},
    // so iteration has a mapping to walk.
    for_each_item(initializer.attr("attributes"_id), [&](py::object key, py::object value) {
        if (PyDict_SetItem(merged.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    });
    // Only the resource is swapped, through the provider's _resource attribute; the sampler and
    // the span processors already added stay.
    py::setattr(provider, "_resource"_id, call(resource_class, kw<"attributes">(merged)));
}

// Each flag is checked on its own, so any mix is allowed; a fastapi_config of None skips FastAPI.
void auto_initialize_services(Scope scope, py::handle initializer) {
    py::object fastapi_config = initializer.attr("fastapi_config"_id);
    // The application is taken from the FastAPIConfig wrapper's app attribute.
    if (truthy(fastapi_config)) call(scope.global("_init_fastapi"_id), fastapi_config.attr("app"_id));
    if (truthy(initializer.attr("use_langchain"_id))) call(scope.global("_init_langchain"_id));
    if (truthy(initializer.attr("use_httpx"_id))) call(scope.global("_init_httpx"_id));
    if (truthy(initializer.attr("use_requests"_id))) call(scope.global("_init_requests"_id));
}

void init_fastapi(Scope scope, py::handle app) {
    // instrument_app instruments the one application passed, not every FastAPI app.
    call_method(call(scope.global("FastAPIInstrumentor"_id)), "instrument_app"_id, app);
}

// `Instrumentor().instrument()` for the instrumentor class bound under `name`.
void instrument_with(const Scope& scope, py::handle name) { call_method(call(scope.global(name)), "instrument"_id); }

// Each of these three builds a fresh instrumentor through instrument_with and calls instrument()
// on it.
void init_langchain(Scope scope) { instrument_with(scope, "LangchainInstrumentor"_id); }
void init_httpx(Scope scope) { instrument_with(scope, "HTTPXClientInstrumentor"_id); }
void init_requests(Scope scope) { instrument_with(scope, "RequestsInstrumentor"_id); }

// ---------------------------------------------------------------- documentation

constexpr const char* config_doc = "Configuration-based initializer for OpenTelemetry with FastAPI and Langchain support.";

constexpr const char* config_init_doc = R"(Store the OpenTelemetry settings.

Args:
    endpoint: OTLP collector endpoint, with its port after a colon; required by the OTLP set-up.
    trace_sampler: Sampler of the tracer provider, used when the provider is first created;
        None keeps the SDK's default.
    headers: Headers the OTLP exporter sends to the collector.
    attributes: Resource attributes of the tracer provider; None gives an empty dictionary.
    use_grpc: Export over gRPC when true, over HTTP otherwise.
    fastapi_config: The FastAPI application to instrument.
    use_langchain: Instrument Langchain.
    use_httpx: Instrument httpx.
    use_requests: Instrument requests.
    disable_sentry_distributed_tracing: When bridged into Sentry, install no Sentry propagator.
)";

constexpr const char* external_doc = R"(Set up OpenTelemetry with an external OTLP exporter.

Sets up the shared tracer provider, adds a batch span processor with the OTLP
span exporter (gRPC or HTTP) for the configured endpoint, installs the provider
as the global tracer provider and switches on the configured instrumentations.

Args:
    initializer: The OpenTelemetry configuration.

Raises:
    ValueError: If the configuration has no endpoint.
)";

constexpr const char* sentry_doc = R"(Set up OpenTelemetry bridged into Sentry.

Sets up the shared tracer provider, adds a Sentry span processor, installs the
provider as the global tracer provider, installs the Sentry propagator unless
distributed tracing is disabled, and switches on the configured instrumentations.

Args:
    initializer: The OpenTelemetry configuration.
)";

constexpr const char* setup_doc = R"(Create the shared tracer provider, or merge the resource attributes into it.

The first set-up creates the provider with the configuration's sampler and
attributes. A later one prints the current resource attributes and replaces the
provider's resource with the current attributes updated by the configuration's;
the provider, its sampler and its span processors stay.

Args:
    initializer: The OpenTelemetry configuration.
)";

constexpr const char* auto_doc = R"(Switch on the instrumentations the configuration asks for.

Args:
    initializer: The OpenTelemetry configuration.
)";

}  // namespace

// Imports come first because the functions defined below resolve these names through the module
// scope at call time.
void exec(Module& m) {
    m.doc("OpenTelemetry set-up with an external OTLP exporter or bridged into Sentry.");
    m.from_import("fastapi", "FastAPI");
    m.from_import("opentelemetry", "trace");
    m.from_import("opentelemetry.exporter.otlp.proto.grpc.trace_exporter", "OTLPSpanExporter");
    // Both exporter modules name their class OTLPSpanExporter; the HTTP one is bound under another
    // name so both can live in this module.
    m.set("OTLPHTTPSpanExporter",
          py::module_::import("opentelemetry.exporter.otlp.proto.http.trace_exporter").attr("OTLPSpanExporter"));
    m.from_import("opentelemetry.instrumentation.fastapi", "FastAPIInstrumentor");
    m.from_import("opentelemetry.instrumentation.httpx", "HTTPXClientInstrumentor");
    m.from_import("opentelemetry.instrumentation.langchain", "LangchainInstrumentor");
    m.from_import("opentelemetry.instrumentation.requests", "RequestsInstrumentor");
    m.from_import("opentelemetry.propagate", "set_global_textmap");
    m.from_import("opentelemetry.sdk.resources", "Resource");
    m.from_import("opentelemetry.sdk.trace", "TracerProvider");
    m.from_import("opentelemetry.sdk.trace.export", "BatchSpanProcessor");
    m.from_import("opentelemetry.sdk.trace.sampling", "Sampler");
    m.from_import("sentry_sdk.integrations.opentelemetry", {"SentryPropagator", "SentrySpanProcessor"});

    // These annotations only shape the signatures and docstrings below.
    const Ann FastAPI = Ann::object("fastapi", "FastAPI");
    const Ann Sampler = Ann::object("opentelemetry.sdk.trace.sampling", "Sampler");
    const Ann TracerProvider = Ann::object("opentelemetry.sdk.trace", "TracerProvider");
    const Ann text_dict = ann::Optional(ann::Dict(ann::str, ann::str));
    const Ann config = Ann::object("vexa_core.telemetry.opentelemetry.initializer", "OpenTelemetryConfig");

    m.cls("FastAPIConfig")
        .doc("Configuration class for FastAPI application.")
        .method("__init__", {arg("self"), arg("app", FastAPI)}, ann::None, body(fastapi_config_init),
                "Store the FastAPI application to instrument.")
        .build();

    // provider starts as None and is the process-wide slot that _setup_tracer_provider fills on
    // its first run.
    m.cls("OpenTelemetryConfig")
        .doc(config_doc)
        .class_attribute("provider", ann::Optional(TracerProvider), py::none())
        .method("__init__",
                {arg("self"), arg("endpoint", ann::str, py::str("")), arg("trace_sampler", ann::Optional(Sampler), py::none()),
                 arg("headers", text_dict, py::none()), arg("attributes", text_dict, py::none()),
                 arg("use_grpc", ann::bool_, py::bool_(true)),
                 arg("fastapi_config", ann::Optional(Ann::object("vexa_core.telemetry.opentelemetry.initializer", "FastAPIConfig")), py::none()),
                 arg("use_langchain", ann::bool_, py::bool_(false)), arg("use_httpx", ann::bool_, py::bool_(true)),
                 arg("use_requests", ann::bool_, py::bool_(true)),
                 arg("disable_sentry_distributed_tracing", ann::bool_, py::bool_(false))},
                ann::None, body(config_init), config_init_doc)
        .build();

    // The set-up functions reach the underscore helpers through these module bindings, so a helper
    // rebound on the module is the one used.
    m.def("init_otel_with_external_exporter", {arg("initializer", config)}, ann::None, body(init_otel_with_external_exporter),
          external_doc);
    m.def("init_otel_sentry", {arg("initializer", config)}, ann::None, body(init_otel_sentry), sentry_doc);
    m.def("_setup_tracer_provider", {arg("initializer", config)}, ann::None, body(setup_tracer_provider), setup_doc);
    m.def("_auto_initialize_services", {arg("initializer", config)}, ann::None, body(auto_initialize_services), auto_doc);
    m.def("_init_fastapi", {arg("app", FastAPI)}, ann::None, body(init_fastapi), "Instrument the FastAPI application.");
    m.def("_init_langchain", {}, ann::None, body(init_langchain), "Instrument Langchain.");
    m.def("_init_httpx", {}, ann::None, body(init_httpx), "Instrument httpx.");
    m.def("_init_requests", {}, ann::None, body(init_requests), "Instrument requests.");
}

}  // namespace vexa_core::telemetry::opentelemetry::initializer
