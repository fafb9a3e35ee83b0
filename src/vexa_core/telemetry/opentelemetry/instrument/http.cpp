// vexa_core.telemetry.opentelemetry.instrument.http: client spans for every
// request sent through the interpreter's `http.client` connections.
//
// `request` starts the span and keeps it on the connection (`_otel_span`);
// `getresponse` takes it back, records the response and ends it. What a span
// shows of the request's URL is redacted by url_redaction.*.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/telemetry/opentelemetry/instrument/url_redaction.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa_core::telemetry::opentelemetry::instrument::http {

using namespace binding;
using namespace url_redaction;

namespace {

constexpr const char* module_name = "vexa_core.telemetry.opentelemetry.instrument.http";

constexpr Py_ssize_t METHOD_INDEX = 0;
constexpr Py_ssize_t URL_INDEX = 1;
constexpr Py_ssize_t BODY_INDEX = 2;
constexpr Py_ssize_t HEADERS_INDEX = 3;

// ---------------------------------------------------------------- resolved once

// The OpenTelemetry and standard-library objects the wrappers use at every request.
struct Resolved {
    py::object client;               // SpanKind.CLIENT
    py::object inject;               // propagate.inject
    py::object set_span_in_context;  // trace.set_span_in_context
    py::object status;               // Status
    py::object ok, error;            // StatusCode.OK, StatusCode.ERROR
    py::object ok_status;            // Status(StatusCode.OK): no state of its own, shared
    py::object http_connection, https_connection;  // http.client's two classes
    py::object server_error;         // HTTPStatus.INTERNAL_SERVER_ERROR
    py::object format_exception;     // traceback.format_exception
    // attribute keys, from the semantic conventions
    py::object method_key, full_key, scheme_key, address_key, port_key, path_key, query_key, fragment_key,
        status_code_key, message_key, stacktrace_key;
};

const Resolved& resolved() {
    return resolve_once<Resolved>([] {
        py::module_ trace = py::module_::import("opentelemetry.trace");
        py::module_ http_attributes = py::module_::import("opentelemetry.semconv.attributes.http_attributes");
        py::module_ url_attributes = py::module_::import("opentelemetry.semconv.attributes.url_attributes");
        py::module_ server_attributes = py::module_::import("opentelemetry.semconv.attributes.server_attributes");
        py::module_ exception_attributes =
            py::module_::import("opentelemetry.semconv.attributes.exception_attributes");
        py::object status_code = trace.attr("StatusCode");
        Resolved r;
        r.client = trace.attr("SpanKind").attr("CLIENT");
        r.inject = py::module_::import("opentelemetry.propagate").attr("inject");
        r.set_span_in_context = trace.attr("set_span_in_context");
        r.status = trace.attr("Status");
        r.ok = status_code.attr("OK");
        r.error = status_code.attr("ERROR");
        r.ok_status = r.status(r.ok);
        py::module_ client = py::module_::import("http.client");
        r.http_connection = client.attr("HTTPConnection");
        r.https_connection = client.attr("HTTPSConnection");
        r.server_error = py::module_::import("http").attr("HTTPStatus").attr("INTERNAL_SERVER_ERROR");
        r.format_exception = py::module_::import("traceback").attr("format_exception");
        r.method_key = http_attributes.attr("HTTP_REQUEST_METHOD");
        r.full_key = url_attributes.attr("URL_FULL");
        r.scheme_key = url_attributes.attr("URL_SCHEME");
        r.address_key = server_attributes.attr("SERVER_ADDRESS");
        r.port_key = server_attributes.attr("SERVER_PORT");
        r.path_key = url_attributes.attr("URL_PATH");
        r.query_key = url_attributes.attr("URL_QUERY");
        r.fragment_key = url_attributes.attr("URL_FRAGMENT");
        r.status_code_key = http_attributes.attr("HTTP_RESPONSE_STATUS_CODE");
        r.message_key = exception_attributes.attr("EXCEPTION_MESSAGE");
        r.stacktrace_key = exception_attributes.attr("EXCEPTION_STACKTRACE");
        return r;
    });
}

// ---------------------------------------------------------------- small steps
// Each returns a null object (or false) with the Python error set when it fails.

// `str(value)`, the object (`binding::text` is its C++ string).
py::object to_str(py::handle value) { return steal(PyObject_Str(value.ptr())); }

// `f"{a}{b}..."`: the texts of the parts, joined.
py::object join(std::initializer_list<py::handle> parts) {
    // The pieces are copied straight into the result, as an f-string does: no
    // tuple of them to make, track and free.
    std::array<py::object, 8> pieces;
    if (parts.size() > pieces.size()) throw std::length_error("join: too many parts");
    Py_ssize_t length = 0;
    Py_UCS4 widest = 127;
    size_t count = 0;
    for (py::handle part : parts) {
        py::object& piece = pieces[count++];
        piece = PyUnicode_CheckExact(part.ptr()) ? hold(part.ptr()) : to_str(part);
        if (!piece) return {};
        length += PyUnicode_GET_LENGTH(piece.ptr());
        widest = std::max(widest, PyUnicode_MAX_CHAR_VALUE(piece.ptr()));
    }
    py::object joined = steal(PyUnicode_New(length, widest));
    if (!joined) return {};
    Py_ssize_t position = 0;
    for (size_t i = 0; i < count; ++i) {
        Py_ssize_t size = PyUnicode_GET_LENGTH(pieces[i].ptr());
        if (PyUnicode_CopyCharacters(joined.ptr(), position, pieces[i].ptr(), 0, size) < 0) return {};
        position += size;
    }
    return joined;
}

// `args[index] if len(args) > index else kwargs.get(name, fallback)`
py::object argument(py::handle args, Py_ssize_t count, Py_ssize_t index, py::handle kwargs, py::handle name,
                    py::handle fallback) {
    if (count > index) return steal(PySequence_GetItem(args.ptr(), index));
    if (PyDict_CheckExact(kwargs.ptr())) {
        PyObject* value = nullptr;
        if (PyDict_GetItemRef(kwargs.ptr(), name.ptr(), &value) < 0) return {};
        return value ? steal(value) : hold(fallback.ptr());
    }
    return try_call_method(kwargs, "get"_id, name, fallback);
}

py::object set_attribute(py::handle span, py::handle key, py::handle value) {
    return try_call_method(span, "set_attribute"_id, key, value);
}

// The exception on the span, then `Status(StatusCode.ERROR, str(error))`; with
// `forms`, the event's message and stack trace and the description hide them.
bool record_failure(py::handle span, py::handle error, const Replacements& forms = {}) {
    const Resolved& r = resolved();
    py::object description;
    if (forms.empty()) {
        if (!try_call_method(span, "record_exception"_id, error)) return false;
        description = to_str(error);
    } else {
        py::object lines = try_call(r.format_exception, error);
        py::object stacktrace = lines ? without(steal(PyUnicode_Join(""_id.ptr(), lines.ptr())), forms) : py::object();
        description = stacktrace ? without(to_str(error), forms) : py::object();
        py::object event = description ? steal(PyDict_New()) : py::object();
        if (!event || PyDict_SetItem(event.ptr(), r.message_key.ptr(), description.ptr()) < 0 ||
            PyDict_SetItem(event.ptr(), r.stacktrace_key.ptr(), stacktrace.ptr()) < 0 ||
            !try_call_method(span, "record_exception"_id, error, kw<"attributes">(event)))
            return false;
    }
    if (!description) return false;
    py::object status = try_call(r.status, r.error, description);
    return status && try_call_method(span, "set_status"_id, status);
}

// ---------------------------------------------------------------- module functions

py::object normalize_headers(py::handle headers) {
    if (headers.is_none()) return steal(PyDict_New());
    if (PyDict_Check(headers.ptr())) return hold(headers.ptr());
    int is_dict = PyObject_IsInstance(headers.ptr(), reinterpret_cast<PyObject*>(&PyDict_Type));
    if (is_dict < 0) return {};
    if (is_dict) return hold(headers.ptr());
    int iterable = PyObject_HasAttrWithError(headers.ptr(), "__iter__"_id.ptr());
    if (iterable < 0) return {};
    if (iterable) return steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), headers.ptr()));
    return steal(PyDict_New());
}

// `url.startswith(("http://", "https://"))`
int is_absolute(py::handle url) {
    PyObject* u = url.ptr();
    if (PyUnicode_CheckExact(u)) {
        for (py::handle prefix : {"http://"_id, "https://"_id}) {
            Py_ssize_t found = PyUnicode_Tailmatch(u, prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (found != 0) return int(found);
        }
        return 0;
    }
    py::object prefixes = steal(PyTuple_Pack(2, "http://"_id.ptr(), "https://"_id.ptr()));
    if (!prefixes) return -1;
    py::object found = try_call_method(url, "startswith"_id, prefixes);
    return found ? PyObject_IsTrue(found.ptr()) : -1;
}

// Scheme and full URL of a request target, with where its host and target lie
// in it. False with the Python error set.
bool build_target(py::handle instance, py::handle url, Target& target) {
    // isinstance(instance, HTTPSConnection), settled at once for the two standard
    // classes themselves.
    const Resolved& r = resolved();
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr()));
    int https = type == r.https_connection.ptr() ? 1
                : type == r.http_connection.ptr() ? 0
                                                  : PyObject_IsInstance(instance.ptr(), r.https_connection.ptr());
    if (https < 0) return false;
    target.scheme = hold((https ? "https"_id : "http"_id).ptr());
    int absolute = is_absolute(url);
    if (absolute < 0) return false;
    target.absolute = absolute;
    if (absolute) {
        target.full = hold(url.ptr());
        return true;
    }
    py::object port = try_attribute(instance, "port"_id), default_port = try_attribute(instance, "default_port"_id);
    if (!port || !default_port) return false;
    int same = PyObject_RichCompareBool(port.ptr(), default_port.ptr(), Py_EQ);
    if (same < 0) return false;
    py::object host = try_attribute(instance, "host"_id);
    py::object host_text = host ? text_of(host) : py::object();
    py::object url_text = host_text ? text_of(url) : py::object();
    if (!url_text) return false;
    target.full = same ? join({target.scheme, "://"_id, host_text, url_text})
                       : join({target.scheme, "://"_id, host_text, ":"_id, port, url_text});
    if (!target.full) return false;
    target.host_begin = PyUnicode_GET_LENGTH(target.scheme.ptr()) + 3;
    target.host_end = target.host_begin + PyUnicode_GET_LENGTH(host_text.ptr());
    target.target_begin = PyUnicode_GET_LENGTH(target.full.ptr()) - PyUnicode_GET_LENGTH(url_text.ptr());
    return true;
}

py::object build_full_url(py::handle instance, py::handle url) {
    Target target;
    if (!build_target(instance, url, target)) return {};
    return steal(PyTuple_Pack(2, target.scheme.ptr(), target.full.ptr()));
}

// The method, the URL as shown and its parts, and the server's address and port on the span.
bool set_request_attributes(py::handle span, py::handle method, const Shown& shown, py::handle scheme,
                            py::handle instance) {
    const Resolved& r = resolved();
    py::object host = try_attribute(instance, "host"_id);
    if (!host) return false;
    py::object port = try_attribute(instance, "port"_id);
    if (!port) return false;
    if (!set_attribute(span, r.method_key, method) || !set_attribute(span, r.full_key, shown.full) ||
        !set_attribute(span, r.scheme_key, scheme) || !set_attribute(span, r.address_key, host) ||
        !set_attribute(span, r.port_key, port))
        return false;
    bool has_path = PyUnicode_GET_LENGTH(shown.path.ptr()) > 0;
    if (!set_attribute(span, r.path_key, has_path ? shown.path : hold("/"_id))) return false;
    for (auto [value, key] : {std::pair{shown.query.ptr(), r.query_key.ptr()},
                              std::pair{shown.fragment.ptr(), r.fragment_key.ptr()}}) {
        if (value && PyUnicode_GET_LENGTH(value) > 0 && !set_attribute(span, key, value)) return false;
    }
    return true;
}

// The response's status code and body size on the span.
bool set_response_attributes(py::handle span, py::handle response, py::object& status) {
    const Resolved& r = resolved();
    status = try_attribute(response, "status"_id);
    if (!status || !set_attribute(span, r.status_code_key, status)) return false;
    py::object length = try_call_method(response, "getheader"_id, "Content-Length"_id);
    if (!length) return false;
    int given = PyObject_IsTrue(length.ptr());
    if (given < 0) return false;
    if (!given) return true;
    py::object size = steal(PyNumber_Long(length.ptr()));
    if (size) return bool(set_attribute(span, "http.response.body.size"_id, size));
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
    PyErr_Clear();
    return true;
}

// The span's outcome: an error from status 500 on, else OK.
bool set_response_status(py::handle span, py::handle status) {
    const Resolved& r = resolved();
    int failed = PyObject_RichCompareBool(status.ptr(), r.server_error.ptr(), Py_GE);
    if (failed < 0) return false;
    py::object outcome;
    if (failed) {
        py::object description = join({"HTTP "_id, status});
        if (!description) return false;
        outcome = try_call(r.status, r.error, description);
    } else {
        outcome = r.ok_status;
    }
    return outcome && try_call_method(span, "set_status"_id, outcome);
}

bool set_response_span_attributes(py::handle span, py::handle response) {
    py::object status;
    return set_response_attributes(span, response, status) && set_response_status(span, status);
}

// ---------------------------------------------------------------- the span of a request in flight
//
// A connection keeps the span of its request in flight in `_otel_span` until the
// response is read. Whoever takes a span off the connection (`getresponse`, the
// next `request`, or its own `request` failing while the connection still holds
// it) ends it, so that every span ends exactly once, also when threads share a
// connection.
//
// A request goes on writing to its span once the connection holds it: the
// attributes, then the request hook. A call that takes the span and finds the
// request still writing (another thread's request or `getresponse`, or one the hook itself
// sends on the connection) writes what it has to write but leaves the end to the
// request, which ends the span after its last write. So no span is ever written
// to once it has ended.

// A request writing to its span. The entries of the requests under way live on
// their own stacks, in one list that is read and changed only with the GIL held
// and without calling into Python in between, so that the call that takes a span and
// the request agree on who ends the span. The span is held by the request while it is listed.
class Writing {
public:
    explicit Writing(py::handle span) noexcept : span_(span.ptr()), next_(first_) { first_ = this; }
    ~Writing() { finish(); }
    Writing(const Writing&) = delete;
    Writing& operator=(const Writing&) = delete;

    // The request's writes are over: whether the call that took the span left
    // its end to it.
    // Only the first call can answer true.
    bool finish() noexcept {
        if (!listed_) return false;
        for (Writing** link = &first_; *link; link = &(*link)->next_) {
            if (*link == this) {
                *link = next_;
                break;
            }
        }
        listed_ = false;
        return left_;
    }

    // Asked by the call that took `span`, about to end it: true when the request of the span is
    // still writing to it, and now ends it itself once it is done.
    static bool leave_end(py::handle span) noexcept {
        for (Writing* writing = first_; writing; writing = writing->next_)
            if (writing->span_ == span.ptr()) return writing->left_ = true;
        return false;
    }

private:
    static inline Writing* first_ = nullptr;
    PyObject* span_;
    Writing* next_;
    bool listed_ = true, left_ = false;
};

// The end of a span taken off the connection: now, or by its request.
bool end_taken(py::handle span) { return Writing::leave_end(span) || try_call_method(span, "end"_id); }

constexpr const char* unanswered = "No response was read before the next request on the connection";

// An earlier request's span, taken off the connection by the next request.
bool end_unanswered(py::handle span) {
    const Resolved& r = resolved();
    py::object description = steal(PyUnicode_FromString(unanswered));
    py::object status = description ? try_call(r.status, r.error, description) : py::object();
    return status && try_call_method(span, "set_status"_id, status) && end_taken(span);
}

// Takes `span` off the connection if the connection still holds it: 1 when it
// did, 0 when the connection holds another span or none, -1 with the Python
// error set.
int take_back(py::handle instance, py::handle span) {
    PyObject* found = nullptr;
    int present = PyObject_GetOptionalAttr(instance.ptr(), "_otel_span"_id.ptr(), &found);
    if (present <= 0) return present;
    bool same = found == span.ptr();
    Py_DECREF(found);
    if (!same) return 0;
    return PyObject_DelAttr(instance.ptr(), "_otel_span"_id.ptr()) < 0 ? -1 : 1;
}

// ---------------------------------------------------------------- the wrappers

// Whether the header name `name` (a `str` or `bytes`, as `http.client` takes
// them) is the injected name `injected` spelled with other letter cases. Names
// are ASCII: any other character matches only itself.
bool other_spelling(PyObject* name, PyObject* injected) {
    if (!PyUnicode_Check(injected)) return false;
    Chars wanted(injected);
    auto lower = [](Py_UCS4 c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
    auto alike = [&](Py_UCS4 c, Py_UCS4 w) { return c == w || (c < 128 && w < 128 && lower(c) == lower(w)); };
    if (PyBytes_Check(name)) {  // never the same key as a `str`
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(name));
        if (PyBytes_GET_SIZE(name) != wanted.length) return false;
        for (Py_ssize_t i = 0; i < wanted.length; ++i)
            if (wanted[i] >= 128 || !alike(bytes[i], wanted[i])) return false;
        return true;
    }
    if (!PyUnicode_Check(name)) return false;
    Chars given(name);
    if (given.length != wanted.length) return false;
    bool same = true;
    for (Py_ssize_t i = 0; i < wanted.length; ++i) {
        if (!alike(given[i], wanted[i])) return false;
        same = same && given[i] == wanted[i];
    }
    return !same;  // the very same name is replaced in place by the update
}

// Header names are read without regard to letter case: each entry of `headers`
// (a dictionary of our own) that spells a name of `carrier` otherwise gives way
// to it, so that every injected header goes out once. False with the Python
// error set.
bool drop_other_spellings(py::handle headers, py::handle carrier) {
    std::vector<py::object> others;
    PyObject *name = nullptr, *value = nullptr, *injected = nullptr;
    for (Py_ssize_t at = 0; PyDict_Next(headers.ptr(), &at, &name, &value);) {
        for (Py_ssize_t position = 0; PyDict_Next(carrier.ptr(), &position, &injected, &value);) {
            if (other_spelling(name, injected)) {
                others.push_back(hold(name));
                break;
            }
        }
    }
    for (const py::object& other : others)  // deleting may run a key's `__eq__`: the names are held
        if (PyDict_DelItem(headers.ptr(), other.ptr()) < 0) return false;
    return true;
}

// The rest of a traced request once its span is open: attributes, the trace
// context in the headers, the request hook, the real `request`.
py::object send(const Scope& scope, py::handle span, Writing& writing, py::handle wrapped, py::handle instance,
                py::handle args, Py_ssize_t count, py::handle kwargs, py::handle method, py::handle full_url,
                const Shown& shown, py::handle scheme, py::handle body, py::handle headers) {
    const Resolved& r = resolved();
    py::handle ctx = scope.closure();
    if (!set_request_attributes(span, method, shown, scheme, instance)) return {};

    // The context announced downstream is the client span's own, so that the
    // server's spans become its children.
    py::object carrier = steal(PyDict_New());
    py::object context = carrier ? try_call(r.set_span_in_context, span) : py::object();
    if (!context) return {};
    if (!try_call(r.inject, carrier, kw<"context">(context))) return {};
    py::object updated = steal(PyDict_New());
    if (!updated || PyDict_Update(updated.ptr(), headers.ptr()) < 0 || !drop_other_spellings(updated, carrier) ||
        PyDict_Update(updated.ptr(), carrier.ptr()) < 0)
        return {};

    py::object call_args, call_kwargs;
    if (count > HEADERS_INDEX) {
        call_args = steal(PySequence_Tuple(args.ptr()));
        if (!call_args) return {};
        py::object copy = steal(PyTuple_New(PyTuple_GET_SIZE(call_args.ptr())));
        if (!copy) return {};
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(call_args.ptr()); ++i)
            PyTuple_SET_ITEM(copy.ptr(), i,
                             Py_NewRef(i == HEADERS_INDEX ? updated.ptr() : PyTuple_GET_ITEM(call_args.ptr(), i)));
        call_args = std::move(copy);
        call_kwargs = hold(kwargs.ptr());
    } else {
        call_args = steal(PySequence_Tuple(args.ptr()));
        call_kwargs = steal(PyDict_New());
        if (!call_args || !call_kwargs || PyDict_Update(call_kwargs.ptr(), kwargs.ptr()) < 0 ||
            PyDict_SetItem(call_kwargs.ptr(), "headers"_id.ptr(), updated.ptr()) < 0)
            return {};
    }

    py::object hook = try_attribute(ctx, "request_hook"_id);
    if (!hook) return {};
    int hooked = PyObject_IsTrue(hook.ptr());
    if (hooked < 0) return {};
    if (hooked) {
        py::object info = try_call(scope.global("RequestInfo"_id), kw<"method">(method), kw<"url">(full_url),
                                   kw<"headers">(updated), kw<"body">(body), kw<"connection">(instance));
        if (!info || !try_call(hook, span, info)) return {};
    }
    // The last write is done: a span taken meanwhile ends here, before the request goes out.
    if (writing.finish() && !try_call_method(span, "end"_id)) return {};
    return steal(PyObject_Call(wrapped.ptr(), call_args.ptr(), call_kwargs.ptr()));
}

py::object traced_request(Scope scope, py::handle wrapped, py::handle instance, py::handle args, py::handle kwargs) {
    const Resolved& r = resolved();
    Py_ssize_t count = PyObject_Size(args.ptr());
    if (count < 0) return {};
    py::object method = argument(args, count, METHOD_INDEX, kwargs, "method"_id, "GET"_id);
    if (!method) return {};
    py::object url = argument(args, count, URL_INDEX, kwargs, "url"_id, "/"_id);
    if (!url) return {};
    py::object body = argument(args, count, BODY_INDEX, kwargs, "body"_id, Py_None);
    if (!body) return {};
    // An absent headers argument stands for a new empty dictionary; None normalizes to one.
    py::object given = argument(args, count, HEADERS_INDEX, kwargs, "headers"_id, Py_None);
    py::object headers = given ? normalize_headers(given) : py::object();
    if (!headers) return {};
    Target target;
    if (!build_target(instance, url, target)) return {};
    Shown shown;
    py::object name = show(target, shown) ? join({method, " "_id, shown.full}) : py::object();
    py::object tracer = name ? try_attribute(scope.closure(), "tracer"_id) : py::object();
    if (!tracer) return {};
    py::object span = call_method(tracer, "start_span"_id, name, kw<"kind">(r.client));

    Writing writing(span);
    bool stored = false;
    py::object result = try_except(
        [&]() -> py::object {
            // The span takes the place of any earlier one on the connection, which
            // is ended here: its request never had its response read.
            PyObject* found = nullptr;
            if (PyObject_GetOptionalAttr(instance.ptr(), "_otel_span"_id.ptr(), &found) < 0) return {};
            py::object earlier = steal(found);
            if (!set_attributes(instance, {{"_otel_span"_id, span}})) return {};
            stored = true;
            if (earlier && !earlier.is_none() && !end_unanswered(earlier)) return {};
            return send(scope, span, writing, wrapped, instance, args, count, kwargs, method, target.full, shown,
                        target.scheme, body, headers);
        },
        [&](py::object error) -> py::object {  // recorded on the span, which ends; then raised again
            // Once stored, the span is ended by whoever takes it off the connection:
            // here while the connection still holds it, or when the call that took it
            // left the end to this request (the failure is then not recorded, as that
            // call has recorded the span's outcome).
            bool left = writing.finish();
            int mine = left || !stored ? 1 : take_back(instance, span);
            Replacements forms;
            bool record = mine > 0 && !left;
            if (record && !shown.hidden.empty() && !failure_forms(target, shown, forms)) return {};
            if (mine < 0 || (mine && ((record && !record_failure(span, error, forms)) ||
                                      !try_call_method(span, "end"_id))))
                return {};
            PyErr_SetRaisedException(error.release().ptr());
            return {};
        });
    // An error that is not an Exception passes (the handler took the others), and
    // the span stays on the connection; one that the call that took it left to this
    // request still ends, with the error in flight handled.
    if (!result && PyErr_Occurred() && writing.finish()) {
        Ref raised = steal(PyErr_GetRaisedException());
        while_handling(raised, [&] { Ref ended = try_call_method(span, "end"_id); });
    }
    return result;
}

// The response of a traced request: attributes, the response hook, the outcome.
// The outcome is set last: OK is final for the SDK's spans, so a response hook
// that raises could not turn an OK span into an ERROR one afterwards.
py::object receive(const Scope& scope, py::handle span, py::handle wrapped, py::handle instance, py::handle args,
                   py::handle kwargs) {
    py::object response = steal(PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr()));
    py::object status;
    if (!response || !set_response_attributes(span, response, status)) return {};
    py::object hook = try_attribute(scope.closure(), "response_hook"_id);
    if (!hook) return {};
    int hooked = PyObject_IsTrue(hook.ptr());
    if (hooked < 0) return {};
    if (hooked) {
        py::object pairs = try_call_method(response, "getheaders"_id);
        py::object headers = pairs ? steal(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), pairs.ptr()))
                                   : py::object();
        py::object status = headers ? try_attribute(response, "status"_id) : py::object();
        if (!status) return {};
        py::object info = try_call(scope.global("ResponseInfo"_id), kw<"status_code">(status), kw<"headers">(headers),
                                   kw<"response">(response), kw<"connection">(instance));
        if (!info || !try_call(hook, span, info)) return {};
    }
    return set_response_status(span, status) ? response : py::object();
}

py::object traced_getresponse(Scope scope, py::handle wrapped, py::handle instance, py::handle args,
                              py::handle kwargs) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(instance.ptr(), "_otel_span"_id.ptr(), &found) < 0) return {};
    py::object span = steal(found);
    if (span && PyObject_DelAttr(instance.ptr(), "_otel_span"_id.ptr()) < 0) return {};
    if (!span || span.is_none()) return steal(PyObject_Call(wrapped.ptr(), args.ptr(), kwargs.ptr()));

    // An error that is not an Exception passes unrecorded; the span ends all the same.
    py::object result = try_except([&] { return receive(scope, span, wrapped, instance, args, kwargs); },
                                   [&](py::object error) -> py::object {  // recorded on the span, then raised again
                                       if (record_failure(span, error)) PyErr_SetRaisedException(error.release().ptr());
                                       return {};
                                   });
    // finally: the span ends on every way out, with the error in flight handled; an
    // error of `end` replaces it, with it as its context.
    Ref raised = steal(PyErr_GetRaisedException());
    while_handling(raised, [&] { end_taken(span); });
    return PyErr_Occurred() ? py::object() : result;
}

constexpr const char* traced_request_doc = "Traced wrapper for HTTPConnection.request.";
constexpr const char* traced_getresponse_doc = "Traced wrapper for HTTPConnection.getresponse.";

std::vector<Param> wrapper_params() {
    return {arg("wrapped", ann::Callable), arg("instance", Ann::object("http.client", "HTTPConnection")),
            arg("args", ann::tuple), arg("kwargs", ann::dict)};
}

py::object create_request_wrapper(Scope scope, py::handle ctx) {
    return make_function({"traced_request", "_create_request_wrapper.<locals>.traced_request", wrapper_params(),
                          ann::Any, body(traced_request), traced_request_doc},
                         scope, ctx);
}

py::object create_getresponse_wrapper(Scope scope, py::handle ctx) {
    return make_function({"traced_getresponse", "_create_getresponse_wrapper.<locals>.traced_getresponse",
                          wrapper_params(), Ann::object("http.client", "HTTPResponse"), body(traced_getresponse),
                          traced_getresponse_doc},
                         scope, ctx);
}

// Python-facing forms of the module functions.
// The URL is read as an absolute target.
py::object set_request_span_attributes(py::handle span, py::handle method, py::handle url, py::handle scheme,
                                       py::handle instance) {
    Target target;
    target.full = hold(url.ptr());
    target.absolute = true;
    Shown shown;
    return show(target, shown) && set_request_attributes(span, method, shown, scheme, instance) ? py::none() : Ref();
}

py::object set_response_span_attributes_function(py::handle span, py::handle response) {
    return set_response_span_attributes(span, response) ? py::none() : Ref();
}

// ---------------------------------------------------------------- the instrumentor

py::object instrumentation_dependencies(py::handle) { return py::list(); }

void instrument(Scope scope, py::handle self, py::handle tracer_provider, py::handle request_hook,
                py::handle response_hook, py::handle kwargs) {
    py::dict keywords;
    keywords["tracer_provider"] = tracer_provider;
    keywords["request_hook"] = request_hook;
    keywords["response_hook"] = response_hook;
    for_each_item(kwargs, [&](py::object key, py::object value) { keywords[key] = value; });
    py::object method = super(scope.owner(), self).attr("instrument"_id);
    if (!steal(PyObject_Call(method.ptr(), py::tuple().ptr(), keywords.ptr()))) throw py::error_already_set();
}

void instrument_classes(Scope scope, py::handle, py::handle kwargs) {
    py::object provider = dict_get(kwargs, "tracer_provider"_id);
    py::object tracer = scope.global("trace"_id).attr("get_tracer")(module_name, py::arg("tracer_provider") = provider);
    py::object ctx = scope.global("InstrumentationContext"_id)(py::arg("tracer") = tracer,
                                                               py::arg("request_hook") = dict_get(kwargs, "request_hook"_id),
                                                               py::arg("response_hook") = dict_get(kwargs, "response_hook"_id));
    py::object traced_request = scope.global("_create_request_wrapper"_id)(ctx);
    py::object traced_getresponse = scope.global("_create_getresponse_wrapper"_id)(ctx);
    py::object wrap_function_wrapper = scope.global("wrapt"_id).attr("wrap_function_wrapper");
    py::object client = scope.global("http"_id).attr("client");
    for (const char* class_name : {"HTTPConnection", "HTTPSConnection"}) {
        py::object own = client.attr(class_name).attr("__dict__");
        // A class that inherits a method from one wrapped here already goes through that wrapper.
        for (auto [method, wrapper] : {std::pair{"request", traced_request.ptr()},
                                       std::pair{"getresponse", traced_getresponse.ptr()}}) {
            if (contains(own, py::str(method)))
                wrap_function_wrapper("http.client", std::string(class_name) + "." + method, py::handle(wrapper));
        }
    }
}

void uninstrument_classes(Scope scope, py::handle, py::handle) {
    py::object client = scope.global("http"_id).attr("client");
    py::object unwrap = scope.global("inspect"_id).attr("unwrap");
    for (const char* class_name : {"HTTPConnection", "HTTPSConnection"}) {
        py::object cls = client.attr(class_name);
        for (const char* method : {"request", "getresponse"}) {
            py::object value = cls.attr(method);
            if (py::hasattr(value, "__wrapped__")) cls.attr(method) = unwrap(value);
        }
    }
}

constexpr const char* module_doc = R"(HTTP Client Instrumentation for OpenTelemetry.

``HTTPClientInstrumentor`` traces the interpreter's standard HTTP client,
``http.client``: every request sent through ``HTTPConnection`` or
``HTTPSConnection`` gives one span of kind CLIENT, from ``request()`` until its
response has been read with ``getresponse()``. The request carries the span's
trace context in its headers, and optional hooks receive the span with a record
of the request or of the response.

Usage::

    HTTPClientInstrumentor().instrument(request_hook=..., response_hook=...)
)";

constexpr const char* instrumentor_doc =
    "Instrumentor for the standard http.client library: wraps HTTPConnection.request() and getresponse() to create "
    "spans for HTTP requests.";

constexpr const char* dependencies_doc = R"(Return the packages and versions this instrumentation needs.

``http.client`` belongs to the interpreter, so there are none.
)";

constexpr const char* instrument_doc = R"(Instrument ``http.client``.

Args:
    tracer_provider: Provider of the tracer; the global provider when None.
    request_hook: Called with the span and a ``RequestInfo`` before each request is sent.
    response_hook: Called with the span and a ``ResponseInfo`` once each response is read.
    **kwargs: Further options of the instrumentor base class.
)";

constexpr const char* normalize_doc = R"(Give the headers argument of a request as a dictionary.

None and objects that cannot be iterated give a new empty dictionary, a
dictionary is returned itself, and anything else is passed to ``dict``.
)";

constexpr const char* build_url_doc = R"(Return the scheme of the connection and the full URL of a request target.

An absolute target is the full URL as it is; otherwise the connection's host,
and its port unless it is the default one, are put in front of it.
)";

constexpr const char* request_attributes_doc =
    "Record the method, the URL and its parts as a span shows them (without user information or secret values), "
    "and the server's address and port on the span.";
constexpr const char* response_attributes_doc =
    "Record the status, the body size and the outcome (an error from status 500 on) on the span.";
constexpr const char* request_wrapper_doc = "Make the wrapper of HTTPConnection.request for this context.";
constexpr const char* getresponse_wrapper_doc = "Make the wrapper of HTTPConnection.getresponse for this context.";

}  // namespace

void exec(Module& m) {
    m.doc(module_doc);
    m.import("http.client");
    m.import("inspect");
    m.from_import("dataclasses", "dataclass");
    m.from_import("http", "HTTPStatus");
    m.from_import("typing", {"Any", "Callable", "Optional"});
    m.from_import("urllib.parse", "urlparse");
    m.import("wrapt");
    m.from_import("opentelemetry", {"propagate", "trace"});
    m.from_import("opentelemetry.instrumentation.instrumentor", "BaseInstrumentor");
    m.from_import("opentelemetry.semconv.attributes", {"http_attributes", "server_attributes", "url_attributes"});
    m.from_import("opentelemetry.trace", {"Span", "SpanKind", "Status", "StatusCode", "Tracer", "TracerProvider"});
    resolved();
    url_redaction::resolve();

    m.set("METHOD_INDEX", py::int_(METHOD_INDEX));
    m.set("URL_INDEX", py::int_(URL_INDEX));
    m.set("BODY_INDEX", py::int_(BODY_INDEX));
    m.set("HEADERS_INDEX", py::int_(HEADERS_INDEX));

    const Ann connection = Ann::object("http.client", "HTTPConnection");
    const Ann headers = ann::dict(ann::str, ann::str);
    const Ann span = Ann::object("opentelemetry.trace", "Span");
    py::object dataclass = m.object().attr("dataclass");
    auto record = [&](const char* name, Class& cls) { m.set(name, dataclass(cls.make())); };
    record("RequestInfo", m.cls("RequestInfo")
               .doc("Container for HTTP request information passed to request hooks.")
               .declare("method", ann::str)
               .declare("url", ann::str)
               .declare("headers", headers)
               .declare("body", ann::Any)
               .declare("connection", connection));
    record("ResponseInfo", m.cls("ResponseInfo")
               .doc("Container for HTTP response information passed to response hooks.")
               .declare("status_code", ann::int_)
               .declare("headers", headers)
               .declare("response", Ann::object("http.client", "HTTPResponse"))
               .declare("connection", connection));
    const Ann RequestHookT = Ann::object(module_name, "RequestHookT");
    const Ann ResponseHookT = Ann::object(module_name, "ResponseHookT");
    m.set("RequestHookT", ann::Callable(Ann::list({span, Ann::object(module_name, "RequestInfo")}), ann::None).resolve());
    m.set("ResponseHookT", ann::Callable(Ann::list({span, Ann::object(module_name, "ResponseInfo")}), ann::None).resolve());
    record("InstrumentationContext", m.cls("InstrumentationContext")
               .doc("Context for instrumentation configuration.")
               .declare("tracer", Ann::object("opentelemetry.trace", "Tracer"))
               .declare("request_hook", ann::Optional(RequestHookT))
               .declare("response_hook", ann::Optional(ResponseHookT)));

    m.def("_normalize_headers", {arg("headers", ann::Any)}, headers, body(normalize_headers), normalize_doc);
    m.def("_build_full_url", {arg("instance", connection), arg("url", ann::str)}, ann::tuple(ann::str, ann::str),
          body(build_full_url), build_url_doc);
    m.def("_set_request_span_attributes",
          {arg("span", span), arg("method", ann::str), arg("url", ann::str), arg("scheme", ann::str),
           arg("instance", connection)},
          ann::None, body(set_request_span_attributes), request_attributes_doc);
    m.def("_set_response_span_attributes", {arg("span", span), arg("response", Ann::object("http.client", "HTTPResponse"))},
          ann::None, body(set_response_span_attributes_function), response_attributes_doc);
    m.def("_create_request_wrapper", {arg("ctx", Ann::object(module_name, "InstrumentationContext"))}, {},
          body(create_request_wrapper), request_wrapper_doc);
    m.def("_create_getresponse_wrapper", {arg("ctx", Ann::object(module_name, "InstrumentationContext"))}, {},
          body(create_getresponse_wrapper), getresponse_wrapper_doc);

    const Ann optional_provider = ann::Optional(Ann::object("opentelemetry.trace", "TracerProvider"));
    m.cls("HTTPClientInstrumentor")
        .base(m.object().attr("BaseInstrumentor"))
        .doc(instrumentor_doc)
        .method("instrumentation_dependencies", {arg("self")}, ann::list(ann::str), body(instrumentation_dependencies),
                dependencies_doc)
        .method("instrument",
                {arg("self"), kwarg("tracer_provider", optional_provider, py::none()),
                 kwarg("request_hook", ann::Optional(RequestHookT), py::none()),
                 kwarg("response_hook", ann::Optional(ResponseHookT), py::none()), star_kwargs("kwargs", ann::Any)},
                ann::None, body(instrument), instrument_doc)
        .method("_instrument", {arg("self"), star_kwargs("kwargs", ann::Any)}, ann::None, body(instrument_classes),
                "Wrap ``request`` and ``getresponse`` of the HTTP connection classes.")
        .method("_uninstrument", {arg("self"), star_kwargs("kwargs", ann::Any)}, ann::None, body(uninstrument_classes),
                "Put the unwrapped ``request`` and ``getresponse`` back on the HTTP connection classes.")
        .build();
}

}  // namespace vexa_core::telemetry::opentelemetry::instrument::http
