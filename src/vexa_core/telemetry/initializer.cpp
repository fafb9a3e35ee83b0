// vexa_core.telemetry.initializer: the host's one call to switch telemetry on.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::telemetry::initializer {

using namespace binding;

namespace {

// Stores both set-ups on the instance as given, None included. An empty object is returned when
// set_attributes fails, which reports the error already set.
py::object config_init(py::handle self, py::handle sentry_config, py::handle otel_config) {
    if (!set_attributes(self, {{"sentry_config"_id, sentry_config}, {"otel_config"_id, otel_config}})) return {};
    return py::none();
}

// Runs the set-up bound under `name` with `config` when `config` is truthy. 1 when
// it ran, 0 when `config` is falsy, -1 with the error set. The set-up is read from
// the module at call time: a host may replace it.
int run_if_given(const Scope& scope, py::handle name, py::handle config) {
    // PyObject_IsTrue gives -1 on error, so the early return passes both the falsy case (0) and a
    // failure (-1) through unchanged.
    int given = PyObject_IsTrue(config.ptr());
    if (given <= 0) return given;
    Ref set_up = scope.try_global(name);
    // A missing binding and a set-up that raises both end in -1 with the error set.
    return set_up && try_call(set_up, config) ? 1 : -1;
}

// Sentry wins. otel_config is read only when sentry_config is falsy, so a config holding both runs
// init_sentry alone, and one holding neither runs nothing and returns None.
py::object init_telemetry(Scope scope, py::handle config) {
    Ref sentry_config = try_attribute(config, "sentry_config"_id);
    if (!sentry_config) return {};
    int ran = run_if_given(scope, "init_sentry"_id, sentry_config);
    // 0 means only that sentry_config was falsy; a failed Sentry set-up (-1) skips the
    // OpenTelemetry branch and is reported.
    if (ran == 0) {
        Ref otel_config = try_attribute(config, "otel_config"_id);
        if (!otel_config) return {};
        ran = run_if_given(scope, "init_otel_with_external_exporter"_id, otel_config);
    }
    // 1 and 0 both end in None; -1 returns an empty object so the error set below surfaces to the
    // caller.
    return ran < 0 ? py::object() : py::none();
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

// The two set-up functions are imported into this module's namespace because run_if_given looks
// them up there by name on every call.
void exec(Module& m) {
    m.doc("Telemetry start-up.");
    m.from_import("vexa_core.telemetry.opentelemetry.initializer", {"OpenTelemetryConfig", "init_otel_with_external_exporter"});
    m.from_import("vexa_core.telemetry.sentry.initializer", {"SentryConfig", "init_sentry"});

    // Both arguments default to None, so TelemetryConfig() is valid and makes init_telemetry a
    // no-op.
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
