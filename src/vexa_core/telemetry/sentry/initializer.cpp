// vexa_core.telemetry.sentry.initializer: the Sentry SDK, optionally with
// OpenTelemetry bridged into it.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::telemetry::sentry::initializer {

using namespace binding;

namespace {

void config_init(py::handle self, py::handle dsn, py::handle environment, py::handle release,
                 py::handle profiles_sample_rate, py::handle send_default_pii, py::handle traces_sampler,
                 py::handle open_telemetry_config, py::handle kwargs) {
    py::setattr(self, "dsn"_id, dsn);
    py::setattr(self, "environment"_id, environment);
    py::setattr(self, "release"_id, release);
    py::setattr(self, "profiles_sample_rate"_id, profiles_sample_rate);
    py::setattr(self, "send_default_pii"_id, send_default_pii);
    py::setattr(self, "traces_sampler"_id, traces_sampler);
    py::setattr(self, "open_telemetry_config"_id, open_telemetry_config);
    py::setattr(self, "additional_options"_id, kwargs);
}

void init_sentry(Scope scope, py::handle given) {
    py::object config = truthy(given) ? py::reinterpret_borrow<py::object>(given) : call(scope.global("SentryConfig"_id));
    py::dict options;
    for (py::handle name : {"dsn"_id, "environment"_id, "release"_id, "traces_sampler"_id, "send_default_pii"_id,
                            "profiles_sample_rate"_id})
        if (PyDict_SetItem(options.ptr(), name.ptr(), py::getattr(config, name).ptr()) < 0) throw py::error_already_set();
    py::object open_telemetry_config = config.attr("open_telemetry_config"_id);
    if (truthy(open_telemetry_config)) {
        if (PyDict_SetItem(options.ptr(), "instrumenter"_id.ptr(), "otel"_id.ptr()) < 0) throw py::error_already_set();
        call(scope.global("init_otel_sentry"_id), open_telemetry_config);
    }
    py::object additional_options = config.attr("additional_options"_id);
    if (PyDict_CheckExact(additional_options.ptr())) {
        if (PyDict_Update(options.ptr(), additional_options.ptr()) < 0) throw py::error_already_set();
    } else {
        call_method(options, "update"_id, additional_options);
    }
    py::object init = scope.global("sentry_sdk"_id).attr("init"_id);
    py::object done = py::reinterpret_steal<py::object>(PyObject_VectorcallDict(init.ptr(), nullptr, 0, options.ptr()));
    if (!done) throw py::error_already_set();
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
