// vexa_core.telemetry.sentry.initializer: the Sentry SDK, optionally with
// OpenTelemetry bridged into it.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"

namespace vexa_core::telemetry::sentry::initializer {

using namespace binding;

namespace {

// Backs `SentryConfig.__init__`: each argument becomes an attribute of the same name, and the
// collected keyword arguments become `additional_options`; no value is checked here.
py::object config_init(py::handle self, py::handle dsn, py::handle environment, py::handle release,
                       py::handle profiles_sample_rate, py::handle send_default_pii, py::handle traces_sampler,
                       py::handle open_telemetry_config, py::handle kwargs) {
    // `set_attributes` fails by returning false with the Python error set, and the empty object
    // returned passes that error on.
    if (!set_attributes(self, {{"dsn"_id, dsn},
                                 {"environment"_id, environment},
                                 {"release"_id, release},
                                 {"profiles_sample_rate"_id, profiles_sample_rate},
                                 {"send_default_pii"_id, send_default_pii},
                                 {"traces_sampler"_id, traces_sampler},
                                 {"open_telemetry_config"_id, open_telemetry_config},
                                 {"additional_options"_id, kwargs}}))
        return {};
    return py::none();
}

py::object init_sentry(Scope scope, py::handle given) {
    // Truthiness decides, not a None check: any falsy config, the default None included, is
    // replaced by a fresh `SentryConfig()` whose options are all None. A negative result means
    // `__bool__` raised.
    int configured = PyObject_IsTrue(given.ptr());
    if (configured < 0) return {};
    // The module's `SentryConfig`, `init_otel_sentry` and `sentry_sdk` are read at
    // call time: a host may replace them.
    Ref make_config = configured ? Ref() : scope.try_global("SentryConfig"_id);
    if (!configured && !make_config) return {};
    py::object config = configured ? hold(given) : try_call(make_config);
    if (!config) return {};
    py::object options = steal(PyDict_New());
    if (!options) return {};
    // The six named options are copied whatever their values, None included, so `sentry_sdk.init`
    // always receives each of them explicitly.
    for (py::handle name : {"dsn"_id, "environment"_id, "release"_id, "traces_sampler"_id, "send_default_pii"_id,
                            "profiles_sample_rate"_id}) {
        Ref value = try_attribute(config, name);
        if (!value || PyDict_SetItem(options.ptr(), name.ptr(), value.ptr()) < 0) return {};
    }
    Ref open_telemetry_config = try_attribute(config, "open_telemetry_config"_id);
    if (!open_telemetry_config) return {};
    // Truthiness again: a falsy OpenTelemetry configuration counts as none, and the SDK keeps its
    // default instrumenter.
    int bridged = PyObject_IsTrue(open_telemetry_config.ptr());
    if (bridged < 0) return {};
    if (bridged) {
        // Set before `additional_options` is merged, so an `instrumenter` given through the
        // keyword arguments replaces this one. The bridge runs before `sentry_sdk.init`.
        if (PyDict_SetItem(options.ptr(), "instrumenter"_id.ptr(), "otel"_id.ptr()) < 0) return {};
        Ref bridge = scope.try_global("init_otel_sentry"_id);
        if (!bridge || !try_call(bridge, open_telemetry_config)) return {};
    }
    Ref additional_options = try_attribute(config, "additional_options"_id);
    if (!additional_options) return {};
    // Merged last, so the keyword arguments win over the named options. An exact dict goes through
    // `PyDict_Update`; anything else goes through `dict.update`, which also takes other mappings
    // or key-value pairs.
    if (PyDict_CheckExact(additional_options.ptr())) {
        if (PyDict_Update(options.ptr(), additional_options.ptr()) < 0) return {};
    } else if (!try_call_method(options, "update"_id, additional_options)) {
        return {};
    }
    Ref sentry_sdk = scope.try_global("sentry_sdk"_id);
    // When the global lookup fails, its null result is passed on unchanged, so the error it set
    // reaches the caller.
    Ref init = sentry_sdk ? try_attribute(sentry_sdk, "init"_id) : sentry_sdk;
    if (!init) return {};
    // Calls `init` with keyword arguments only, one per key of the dict.
    py::object done = steal(PyObject_VectorcallDict(init.ptr(), nullptr, 0, options.ptr()));
    if (!done) return {};
    // The SDK's return value is dropped; the function always returns None on success.
    return py::none();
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

// The imports create the module globals `SentryConfig`, `init_otel_sentry` and `sentry_sdk` that
// `init_sentry` reads at call time, so they must stay in place for `init_sentry` to work.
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

    // With no argument, `config` is None, which `init_sentry` treats like any falsy value and
    // replaces with a default `SentryConfig`.
    m.def("init_sentry",
          {arg("config", ann::Optional(Ann::object("vexa_core.telemetry.sentry.initializer", "SentryConfig")), py::none())},
          ann::None, body(init_sentry), init_sentry_doc);
}

}  // namespace vexa_core::telemetry::sentry::initializer
