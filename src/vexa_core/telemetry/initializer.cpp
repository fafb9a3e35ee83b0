// vexa_core.telemetry.initializer: the host's one call to switch telemetry on.
#include "vexa_core/binding/modules.hpp"

namespace vexa_core::telemetry::initializer {

using namespace binding;

namespace {

void config_init(py::handle self, py::handle sentry_config, py::handle otel_config) {
    self.attr("sentry_config") = sentry_config;
    self.attr("otel_config") = otel_config;
}

void init_telemetry(Scope scope, py::handle config) {
    py::object sentry_config = config.attr("sentry_config"_id);
    if (truthy(sentry_config)) {
        call(scope.global("init_sentry"_id), sentry_config);
        return;
    }
    py::object otel_config = config.attr("otel_config"_id);
    if (truthy(otel_config)) call(scope.global("init_otel_with_external_exporter"_id), otel_config);
}

constexpr const char* config_init_doc = R"(Store the chosen set-up.

Args:
    sentry_config: The Sentry set-up to run; it wins when both are given.
    otel_config: The OpenTelemetry set-up with an external OTLP exporter to run.
)";

constexpr const char* init_doc = R"(Switch telemetry on with the configured set-up.

Runs the Sentry set-up when the configuration has one, else the OpenTelemetry
set-up with an external exporter when it has that, else nothing.

Args:
    config: The telemetry configuration.
)";

}  // namespace

void exec(Module& m) {
    m.doc("Telemetry start-up.");
    m.from_import("vexa_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_with_external_exporter"});
    m.from_import("vexa_core.telemetry.sentry.initializer", {"SentryConfig", "init_sentry"});

    m.cls("TelemetryConfig")
        .doc("Configuration class for telemetry config.")
        .method("__init__",
                {arg("self"),
                 arg("sentry_config", ann::Optional(Ann::object("vexa_core.telemetry.sentry.initializer", "SentryConfig")),
                     py::none()),
                 arg("otel_config",
                     ann::Optional(Ann::object("vexa_core.telemetry.opentelemetry.initializer", "OpenTelemetryConfig")),
                     py::none())},
                ann::None, body(config_init), config_init_doc)
        .build();

    m.def("init_telemetry", {arg("config", Ann::object("vexa_core.telemetry.initializer", "TelemetryConfig"))}, ann::None,
          body(init_telemetry), init_doc);
}

}  // namespace vexa_core::telemetry::initializer
