// vexa_core.telemetry.sentry.initializer: the Sentry SDK, optionally with
// OpenTelemetry bridged into it.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::telemetry::sentry::initializer {

using namespace binding;

namespace {

void config_init(py::handle self, py::handle dsn, py::handle environment, py::handle release,
                 py::handle profiles_sample_rate, py::handle send_default_pii, py::handle traces_sampler,
                 py::handle open_telemetry_config, py::handle kwargs) {
    self.attr("dsn") = dsn;
    self.attr("environment") = environment;
    self.attr("release") = release;
    self.attr("profiles_sample_rate") = profiles_sample_rate;
    self.attr("send_default_pii") = send_default_pii;
    self.attr("traces_sampler") = traces_sampler;
    self.attr("open_telemetry_config") = open_telemetry_config;
    self.attr("additional_options") = kwargs;
}

void init_sentry(Scope scope, py::handle given) {
    py::object config = truthy(given) ? py::reinterpret_borrow<py::object>(given) : call(scope.global("SentryConfig"_id));
    py::dict options;
    for (py::handle name : {"dsn"_id, "environment"_id, "release"_id, "traces_sampler"_id, "send_default_pii"_id,
                            "profiles_sample_rate"_id})
        options[name] = config.attr(name);
    py::object open_telemetry_config = config.attr("open_telemetry_config"_id);
    if (truthy(open_telemetry_config)) {
        options["instrumenter"_id] = "otel"_id;
        call(scope.global("init_otel_sentry"_id), open_telemetry_config);
    }
    call_method(options, "update"_id, config.attr("additional_options"_id));
    py::object init = scope.global("sentry_sdk"_id).attr("init"_id);
    py::tuple no_arguments;
    PyObject* result = PyObject_Call(init.ptr(), no_arguments.ptr(), options.ptr());
    if (!result) throw py::error_already_set();
    Py_DECREF(result);
}

constexpr const char* config_doc = R"(Configuration object for Sentry initialization.

Holds the options handed to the Sentry SDK, and optionally an OpenTelemetry
configuration to bridge into Sentry.)";

constexpr const char* config_init_doc = R"(Store the Sentry options.

Args:
    dsn: DSN of the Sentry project the events go to.
    environment: Environment name reported to Sentry.
    release: Release version reported to Sentry.
    profiles_sample_rate: Sample rate of performance profiling.
    send_default_pii: Whether the SDK sends its default personal data.
    traces_sampler: Sampler function of Sentry traces.
    open_telemetry_config: When given, OpenTelemetry is bridged into Sentry with it.
    **kwargs: Further options for the Sentry SDK, which take precedence over the ones above.
)";

constexpr const char* init_sentry_doc = R"(Initialize the Sentry SDK.

When the configuration carries an OpenTelemetry configuration, OpenTelemetry is
first bridged into Sentry and the SDK is told that OpenTelemetry instruments.

Args:
    config: The Sentry configuration; by default one with every option None.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Sentry set-up for error tracking and performance monitoring.");
    m.from_import("typing", "Any");
    m.import("sentry_sdk");
    m.from_import("vexa_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_sentry"});

    const Ann optional_str = ann::Optional(ann::str);
    m.cls("SentryConfig")
        .doc(config_doc)
        .method("__init__",
                {arg("self"), arg("dsn", optional_str, py::none()), arg("environment", optional_str, py::none()),
                 arg("release", optional_str, py::none()), arg("profiles_sample_rate", ann::Optional(ann::float_), py::none()),
                 arg("send_default_pii", ann::Optional(ann::bool_), py::none()), arg("traces_sampler", {}, py::none()),
                 arg("open_telemetry_config",
                     ann::Optional(Ann::object("vexa_core.telemetry.opentelemetry.initializer", "OpenTelemetryConfig")),
                     py::none()),
                 star_kwargs("kwargs", ann::Any)},
                ann::None, body(config_init), config_init_doc)
        .build();

    m.def("init_sentry",
          {arg("config", ann::Optional(Ann::object("vexa_core.telemetry.sentry.initializer", "SentryConfig")), py::none())},
          ann::None, body(init_sentry), init_sentry_doc);
}

}  // namespace vexa_core::telemetry::sentry::initializer
