// vexa_core.logger.ner_pii_logger_handler: a logging handler that has an outside
// named-entity-recognition (NER) service rewrite each record's text, so that the
// handlers after it write the text with personal data masked.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/logger/handler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <vector>

namespace vexa_core::logger::ner_pii_logger_handler {

using namespace binding;

namespace {


// The whole request, from the connection to the last byte of the answer (and any
// redirection on the way), ends within this many seconds.
constexpr long time_out = 3;

constexpr double none_set = std::numeric_limits<double>::infinity();

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The deadline of the handler's request under way, on the steady clock: a context
// variable, so that each thread (and each task or green thread with a context of
// its own) sees only its own request's.
const py::object& deadline_variable() {
    return resolve_once<py::object>([] {
        py::object variable = steal(PyContextVar_New("vexa_core.logger.ner_pii_logger_handler.deadline", nullptr));
        if (!variable) throw py::error_already_set();
        return variable;
    });
}

// The deadline in force (`none_set` when no request is under way). False with the
// Python error set.
bool current_deadline(double& until) {
    PyObject* value = nullptr;
    if (PyContextVar_Get(deadline_variable().ptr(), nullptr, &value) < 0) return false;
    if (!value) {
        until = none_set;
        return true;
    }
    until = PyFloat_AsDouble(value);
    Py_DECREF(value);
    return !(until == -1.0 && PyErr_Occurred());
}

// Seconds left before the deadline in force (`none_set` when there is none). False
// with TimeoutError set once none are left, or with another error.
bool time_left(double& left) {
    double until;
    if (!current_deadline(until)) return false;
    left = until - monotonic();
    if (left > 0) return true;
    PyErr_SetString(PyExc_TimeoutError, "The request did not end within its time-out");
    return false;
}

// Sets the deadline of the request for as long as it lives. A request made while
// another is under way on the same thread (the first one's HTTP client logs, and a
// second handler hears it) keeps to the earlier of the two deadlines, so that the
// first logging call still ends in time.
class Deadline {
public:
    explicit Deadline(double until) {
        double outer;
        if (!current_deadline(outer)) return;
        py::object value = steal(PyFloat_FromDouble(std::min(until, outer)));
        variable_ = deadline_variable().ptr();
        if (value) token_ = steal(PyContextVar_Set(variable_, value.ptr()));
    }
    ~Deadline() {
        if (!token_) return;
        PyObject* raised = PyErr_GetRaisedException();
        if (PyContextVar_Reset(variable_, token_.ptr()) < 0) PyErr_WriteUnraisable(nullptr);
        PyErr_SetRaisedException(raised);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    // False with the Python error set when the deadline could not be set.
    explicit operator bool() const { return bool(token_); }

private:
    PyObject* variable_ = nullptr;  // the deadline variable, kept for the process
    py::object token_;
};

// Whether a time-out of `current` seconds (None: none) waits longer than `left`; a
// value that is no number of seconds counts as longer. 1, 0, or -1 with the error
// set for an interrupt met while converting it.
int waits_longer(py::handle current, double left) {
    if (current.is_none()) return 1;
    double seconds = PyFloat_AsDouble(current.ptr());
    if (seconds == -1.0 && PyErr_Occurred()) return clear_exception() ? 1 : -1;
    return seconds > left;
}

// Lowers the time-out of a socket of the request to the time left, so that its next
// blocking call ends by the deadline; refuses once it has passed. A socket that
// does not block keeps its time-out of 0. False with the Python error set.
bool keep_to_deadline(py::handle sock) {
    double left;
    if (!time_left(left)) return false;
    if (left == none_set) return true;
    py::object current = try_call_method(sock, "gettimeout"_id);
    if (!current) return false;
    int longer = waits_longer(current, left);
    if (longer <= 0) return longer == 0;
    py::object seconds = steal(PyFloat_FromDouble(left));
    return seconds && try_call_method(sock, "settimeout"_id, seconds);
}

// `object.<attribute> = kinds[type(object)]` when the exact type of `object` is a
// key of `kinds` (a dict of the module's own); other objects stay as they are.
// False with the Python error set.
bool assign_kind(py::handle kinds, py::handle object, py::handle attribute) {
    PyObject* kind = nullptr;
    if (PyDict_GetItemRef(kinds.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(object.ptr())), &kind) < 0) return false;
    py::object held = steal(kind);
    return !held || set_attributes(object, {{attribute, held}});
}

// `sock.close()`, keeping the error in flight (handled meanwhile); an interrupt of
// closing leaves instead, with it as its context.
void close_keeping_error(py::handle sock) {
    Ref failure = steal(PyErr_GetRaisedException());
    while_handling(failure, [&] {
        if (!try_call_method(sock, "close"_id)) clear_exception();
    });
}

// A blocking call of the request's sockets (`recv`, `send`, ...; its name is the
// closure): the socket's time-out first lowered to the time left, then the call
// of the base class.
py::object keeping_to_deadline(Scope scope, py::handle self, py::handle args, py::handle kwargs) {
    if (!keep_to_deadline(self)) return {};
    return try_call_super_with(scope.owner(), self, scope.closure(), args, kwargs);
}

// `_new_conn` of the request's connections: the connection made within the time
// left (each address tried, that is, for at most that long), its socket given the
// class that keeps to the deadline (the closure maps the standard socket classes to
// theirs) and the time left as its time-out, for the TLS handshake that may follow.
py::object new_connection(Scope scope, py::handle self) {
    double left;
    if (!time_left(left)) return {};
    if (left != none_set) {
        py::object current = try_attribute(self, "timeout"_id);
        if (!current) return {};
        int longer = waits_longer(current, left);
        if (longer < 0) return {};
        if (longer) {
            py::object seconds = steal(PyFloat_FromDouble(left));
            if (!seconds || !set_attributes(self, {{"timeout"_id, seconds}})) return {};
        }
    }
    py::object sock = try_call_super(scope.owner(), self, "_new_conn"_id);
    if (!sock) return {};
    if (assign_kind(scope.closure(), sock, "__class__"_id) && keep_to_deadline(sock)) return sock;
    close_keeping_error(sock);
    return {};
}

// `connect` of the request's connections: the TLS socket that wraps the connection
// gets the class that keeps to the deadline too.
py::object connect(Scope scope, py::handle self) {
    if (!try_call_super(scope.owner(), self, "connect"_id)) return {};
    py::object sock = try_attribute(self, "sock"_id);
    if (!sock || !assign_kind(scope.closure(), sock, "__class__"_id)) return {};
    return py::none();
}

// How many times the current thread's requests have asked for a connection: a
// request that changed it reached the point of sending to the service.
thread_local unsigned long connections_asked = 0;

// `get_connection_with_tls_context` of the request's transport adapter: the pool
// (of the service's host, or of a proxy's) makes connections of the classes that
// keep to the deadline (the closure maps the standard pool classes to them).
py::object connection_pool(Scope scope, py::handle self, py::handle args, py::handle kwargs) {
    ++connections_asked;
    py::object pool = try_call_super_with(scope.owner(), self, "get_connection_with_tls_context"_id, args, kwargs);
    if (!pool || !assign_kind(scope.closure(), pool, "ConnectionCls"_id)) return {};
    return pool;
}

// Whether the request's failure `error` gives the message back unchanged: an error
// of the `requests` family does, and so does any error once the request reached
// the point of sending (`asked` being the count of connections asked for before
// it): nothing the service sends raises out of a logging call. Anything else (the
// message cannot be sent as JSON, say) reaches the caller. -1 with the Python error set.
int falls_back(const Scope& scope, py::handle error, unsigned long asked) {
    if (connections_asked != asked) return 1;
    Ref requests = scope.try_global("requests"_id);
    Ref exceptions = requests ? try_attribute(requests, "exceptions"_id) : Ref();
    Ref family = exceptions ? try_attribute(exceptions, "RequestException"_id) : Ref();
    return family ? PyObject_IsInstance(error.ptr(), family.ptr()) : -1;
}

// `requests.Session()`, with the transport adapter of the closure for both schemes,
// then `session.post(self.api_url, json=body, timeout=3)` within the session, and the
// reply's member `self.api_field`. The request keeps to its deadline from the
// connection to the last byte of the answer. `message` itself when the exchange
// fails (`falls_back`). Null with the Python error set otherwise, or when the
// handler's own settings fail.
py::object process_message_using_ner(Scope scope, py::handle self, py::handle message) {
    py::object requests = scope.try_global("requests"_id);
    py::object session_class = requests ? try_attribute(requests, "Session"_id) : requests;
    py::object url = try_attribute(self, "api_url"_id);
    if (!session_class || !url) return {};
    py::object entities = steal(PyList_New(4));
    py::object body = steal(PyDict_New());
    py::object seconds = steal(PyLong_FromLong(time_out));
    if (!entities || !body || !seconds) return {};
    PyList_SET_ITEM(entities.ptr(), 0, Py_NewRef("EMAIL_ADDRESS"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 1, Py_NewRef("ID_KTP"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 2, Py_NewRef("ID_NPWP"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 3, Py_NewRef("PHONE_NUMBER"_id.ptr()));
    if (PyDict_SetItem(body.ptr(), "text"_id.ptr(), message.ptr()) < 0 ||
        PyDict_SetItem(body.ptr(), "entities"_id.ptr(), entities.ptr()) < 0)
        return {};

    Deadline deadline(monotonic() + double(time_out));
    if (!deadline) return {};
    bool failed = false;
    unsigned long asked = connections_asked;
    py::object decoded = try_except(
        [&]() -> py::object {
            py::object session = try_call(session_class);
            if (!session) return {};
            return try_with(session, [&]() -> py::object {
                py::object adapter = try_call(scope.closure());
                if (!adapter || !try_call_method(session, "mount"_id, "https://"_id, adapter) ||
                    !try_call_method(session, "mount"_id, "http://"_id, adapter))
                    return {};
                py::object response = try_call_method(session, "post"_id, url, kw<"json">(body), kw<"timeout">(seconds));
                if (!response || !try_call_method(response, "raise_for_status"_id)) return {};
                return try_call_method(response, "json"_id);
            });
        },
        [&](py::object error) -> py::object {
            int back = falls_back(scope, error, asked);
            if (back > 0) {
                failed = true;
                return py::none();
            }
            if (back == 0) PyErr_SetRaisedException(error.release().ptr());
            return {};  // or the error of deciding, with the one handled as its context
        });
    if (!decoded) return {};
    if (failed || !PyDict_Check(decoded.ptr())) return hold(message.ptr());
    py::object field = try_attribute(self, "api_field"_id);
    if (!field) return {};
    if (!PyDict_CheckExact(decoded.ptr())) return try_call_method(decoded, "get"_id, field, message);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(decoded.ptr(), field.ptr(), &value) < 0) return {};
    return value ? steal(value) : hold(message.ptr());
}

// The handlers that the current thread is inside of. The HTTP client logs while a
// request is under way; should those records reach the same handler (one on the
// root logger, say), they pass through untouched instead of asking the service
// again, and again, without end.
thread_local std::vector<PyObject*> active;

class Inside {
public:
    explicit Inside(PyObject* handler) : handler_(handler) { active.push_back(handler); }
    ~Inside() { active.erase(std::find(active.begin(), active.end(), handler_)); }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;
    static bool holds(PyObject* handler) { return std::find(active.begin(), active.end(), handler) != active.end(); }

private:
    PyObject* handler_;
};

py::object emit(py::handle self, py::handle record) {
    for (py::handle setting : {"pii_ner_process_enabled"_id, "api_url"_id}) {
        py::object value = try_attribute(self, setting);
        if (!value) return {};
        int on = PyObject_IsTrue(value.ptr());
        if (on <= 0) return on < 0 ? py::object() : py::none();
    }
    if (Inside::holds(self.ptr())) return py::none();
    Inside inside(self.ptr());
    py::object text = steal(get_message(record.ptr()));
    if (!text) return handle_error(self.ptr(), record.ptr()) ? py::none() : py::object();
    py::object processed = try_call_method(self, "process_message_using_ner"_id, text);
    if (!processed || !rewrite(record.ptr(), processed.ptr())) return {};
    return py::none();
}

py::object init(Scope scope, py::handle self, py::handle api_url, py::handle api_field,
                py::handle pii_ner_process_enabled) {
    if (!try_call_super(scope.owner(), self, "__init__"_id) ||
        !set_attributes(self, {{"api_url"_id, api_url},
                                 {"api_field"_id, api_field},
                                 {"pii_ner_process_enabled"_id, pii_ner_process_enabled}}))
        return {};
    return py::none();
}

void init_ner_pii_logging_handler(Scope scope, py::handle logger_name, py::handle api_url, py::handle api_field,
                                  py::handle pii_ner_process_enabled) {
    py::object handler = call(scope.global("NerLoggerHandler"_id), api_url, api_field, pii_ner_process_enabled);
    py::object logger = call_method(scope.global("logging"_id), "getLogger"_id, logger_name);
    call_method(logger, "addHandler"_id, handler);
}

constexpr const char* module_doc = R"(Logger handler for NER preprocessing.

``NerLoggerHandler`` sends the text of each log record that reaches it to a
named-entity-recognition service and puts the text that the service returns, with
personal data masked, in the record's place; the handlers after it write it.
)";

constexpr const char* process_doc = R"(Have the NER service process a text.

Posts ``{"text": message, "entities": [...]}`` as JSON to ``api_url``; the
whole request, from the connection to the last byte of the answer and across
redirections, ends within 3 seconds (the lookup of the host name aside).

Args:
    message: The text to process.

Returns:
    The member ``api_field`` of the service's JSON object, or ``message`` itself
    when the member is missing, the reply is not an object, or the request fails
    or takes too long, whatever the service sent.

Raises:
    Exception: An error before anything is sent that is not of the ``requests``
        family (a message that is no JSON, for instance).
)";

constexpr const char* socket_doc =
    "A socket of a request of the NER handler: each blocking call ends by the request's deadline.";
constexpr const char* connection_doc =
    "A connection of a request of the NER handler: it connects within the time left, and its sockets keep to the "
    "request's deadline.";
constexpr const char* adapter_doc =
    "The transport adapter of a request of the NER handler: its connections keep to the request's deadline.";
constexpr const char* blocking_doc = "The base class's call, ending by the request's deadline.";

constexpr const char* emit_doc = R"(Replace the record's text by the service's when processing is switched on.

The record's message becomes the processed text of ``record.getMessage()`` and its
arguments the empty tuple; nothing is written. A record that the handler's own
request logs on the same thread is left as it is.
)";

constexpr const char* init_doc = R"(Add a ``NerLoggerHandler`` to a logger.

Args:
    logger_name: Name of the logger, as ``logging.getLogger`` takes it.
    api_url: URL of the NER service.
    api_field: Member of the service's JSON reply that holds the processed text.
    pii_ner_process_enabled: Switch processing on.
)";

// The transport adapter of the handler's requests, with the classes of their
// connections and sockets; none of them is a name of the module.
py::object make_adapter(Module& m) {
    const std::vector<Param> forwarded = {arg("self"), star_args(), star_kwargs()};
    py::module_ socket = py::module_::import("socket"), ssl = py::module_::import("ssl");
    // A socket class of the request: `calls`, its blocking calls, keep to the deadline.
    auto deadline_socket = [&](const char* name, py::handle base, std::initializer_list<const char*> calls) {
        Class cls = m.cls(name);
        cls.base(base).doc(socket_doc).class_attribute("__slots__", py::tuple());
        for (const char* call : calls)
            cls.method(call, forwarded, {}, body(keeping_to_deadline), blocking_doc,
                       checked(steal(PyUnicode_InternFromString(call))));
        return cls.make();
    };
    // The standard library's HTTP client reads through `recv_into` (under its
    // buffered file) and writes with `sendall`.
    py::object plain_socket = deadline_socket("_DeadlineSocket", socket.attr("socket"), {"recv", "recv_into", "send", "sendall"});
    // Every read and write of a TLS socket goes through these three.
    py::object tls_socket = deadline_socket("_DeadlineSSLSocket", ssl.attr("SSLSocket"), {"read", "write", "send"});
    py::dict sockets;
    sockets[socket.attr("socket")] = plain_socket;
    sockets[ssl.attr("SSLSocket")] = tls_socket;

    py::module_ urllib3 = py::module_::import("urllib3.connection");
    py::object connection =
        m.cls("_DeadlineConnection")
            .base(urllib3.attr("HTTPConnection"))
            .doc(connection_doc)
            .method("_new_conn", {arg("self")}, {}, body(new_connection), "Connect within the time left.", sockets)
            .method("connect", {arg("self")}, ann::None, body(connect), "Connect, and keep the socket to the deadline.",
                    sockets)
            .make();
    py::object tls_connection = m.cls("_DeadlineHTTPSConnection")
                                    .base(connection)
                                    .base(urllib3.attr("HTTPSConnection"))
                                    .doc(connection_doc)
                                    .make();
    py::module_ pools = py::module_::import("urllib3.connectionpool");
    py::dict connections;
    connections[pools.attr("HTTPConnectionPool")] = connection;
    connections[pools.attr("HTTPSConnectionPool")] = tls_connection;
    return m.cls("_DeadlineAdapter")
        .base(py::module_::import("requests.adapters").attr("HTTPAdapter"))
        .doc(adapter_doc)
        .method("get_connection_with_tls_context", forwarded, {}, body(connection_pool),
                "The connection pool of the request, making connections that keep to its deadline.", connections)
        .make();
}

}  // namespace

void exec(Module& m) {
    m.doc(module_doc);
    m.import("logging");
    m.from_import("typing", "Any");
    m.import("requests");
    deadline_variable();
    py::object adapter = make_adapter(m);
    const Ann LogRecord = Ann::object("logging", "LogRecord");

    m.cls("NerLoggerHandler")
        .base(py::module_::import("logging").attr("Handler"))
        .doc("Handler for preprocessing log messages using NER.")
        .method("__init__",
                {arg("self"), arg("api_url", ann::str), arg("api_field", ann::str),
                 arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
                {}, body(init), nullptr)
        .method("process_message_using_ner", {arg("self"), arg("message", ann::str)}, ann::str,
                body(process_message_using_ner), process_doc, adapter)
        .method("emit", {arg("self"), arg("record", LogRecord)}, {}, body(emit), emit_doc)
        .build();

    m.def("init_ner_pii_logging_handler",
          {arg("logger_name", ann::str), arg("api_url", ann::str), arg("api_field", ann::str),
           arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
          ann::None, body(init_ner_pii_logging_handler), init_doc);
}

}  // namespace vexa_core::logger::ner_pii_logger_handler
