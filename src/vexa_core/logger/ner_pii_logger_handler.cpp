// vexa_core.logger.ner_pii_logger_handler: a logging handler that has an outside
// named-entity-recognition (NER) service rewrite each record's text, so that the
// handlers after it write the text with personal data masked.
#include "vexa_core/binding/modules.hpp"
#include "vexa_core/logger/handler.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace vexa_core::logger::ner_pii_logger_handler {

using namespace binding;

namespace {

py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }
py::object borrow(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

// The whole request, from the connection to the last byte of the answer (and any
// redirection on the way), ends within this many seconds.
constexpr double time_out = 3.0;

double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Resolved {
    py::object partial;    // functools.partial
    py::object timeout;    // urllib3's Timeout, as requests takes it
    py::object bytes_io;   // io.BytesIO
    py::object timed_out;  // requests.exceptions.ReadTimeout
    py::object socket;     // socket.socket
};

const Resolved& resolved() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Resolved> storage;
    return storage
        .call_once_and_store_result([] {
            Resolved r;
            r.partial = py::module_::import("functools").attr("partial");
            r.timeout = py::module_::import("urllib3.util").attr("Timeout");
            r.bytes_io = py::module_::import("io").attr("BytesIO");
            r.timed_out = py::module_::import("requests.exceptions").attr("ReadTimeout");
            r.socket = py::module_::import("socket").attr("socket");
            return r;
        })
        .get_stored();
}

// `getattr(object, name, None)`, as null; a failing lookup counts as none.
py::object member(py::handle object, py::handle name) {
    PyObject* found = nullptr;
    if (PyObject_GetOptionalAttr(object.ptr(), name.ptr(), &found) < 0) PyErr_Clear();
    return steal(found);
}

// The socket under a streamed response (urllib3's response, over the standard
// library's, over a buffered socket file), or null when it is not to be found.
py::object socket_of(py::handle raw) {
    py::object sock = member(raw, "_fp"_id);
    for (py::handle name : {"fp"_id, "raw"_id, "_sock"_id}) sock = sock ? member(sock, name) : py::object();
    if (!sock) return {};
    int is_socket = PyObject_IsInstance(sock.ptr(), resolved().socket.ptr());
    if (is_socket < 0) PyErr_Clear();
    return is_socket > 0 ? sock : py::object();
}

// Seconds left until `until`; 0 with requests' read time-out raised once none are.
double left_until(double until) {
    double left = until - monotonic();
    if (left > 0) return left;
    PyErr_SetString(resolved().timed_out.ptr(), "The request did not end within its time-out");
    return 0;
}

// Reads a streamed body into `chunks` in pieces, each read given only the time
// left until `until`. False with the Python error set.
bool read_in_pieces(py::handle raw, py::handle read1, double until, py::handle chunks) {
    py::object sock = socket_of(raw);
    py::object amount = steal(PyLong_FromLong(65536));
    if (!amount) return false;
    for (;;) {
        double left = left_until(until);
        if (!left) return false;
        if (sock) {
            py::object seconds = steal(PyFloat_FromDouble(left));
            if (!seconds || !try_call_method(sock, "settimeout"_id, seconds)) return false;
        }
        py::object data = try_call(read1, amount, kw<"decode_content">(Py_True));
        int more = data ? PyObject_IsTrue(data.ptr()) : -1;
        if (more <= 0) return more == 0;
        if (PyList_Append(chunks.ptr(), data.ptr()) < 0) return false;
    }
}

// `raw.close()`, keeping the error in flight: false when there is one.
bool close(py::handle raw) {
    py::object raised = steal(PyErr_GetRaisedException());
    bool closed = bool(try_call_method(raw, "close"_id));
    if (!raised) return closed;
    PyErr_SetRaisedException(raised.release().ptr());
    return false;
}

// The response hook of each answer on the way (redirections included): the body
// is read in pieces and kept in memory for requests to decode, and the next
// redirection gets only the time left to connect and answer. Raises requests'
// read time-out once the time is up.
py::object read_in_time(py::handle deadline, py::handle budget, py::handle response, py::handle) {
    double until = PyFloat_AsDouble(deadline.ptr());
    if (until == -1.0 && PyErr_Occurred()) return {};
    py::object raw = member(response, "raw"_id);
    py::object read1 = raw && !raw.is_none() ? member(raw, "read1"_id) : py::object();
    if (read1) {
        py::object chunks = steal(PyList_New(0));
        bool read = chunks && read_in_pieces(raw, read1, until, chunks);
        if (!close(raw) || !read) return {};
        py::object empty = steal(PyBytes_FromStringAndSize(nullptr, 0));
        py::object body = empty ? try_call_method(empty, "join"_id, chunks) : py::object();
        py::object kept = body ? try_call(resolved().bytes_io, body) : py::object();
        if (!kept || PyObject_SetAttr(response.ptr(), "raw"_id.ptr(), kept.ptr()) < 0) return {};
    }
    double left = left_until(until);
    if (!left) return {};
    if (!budget.is_none()) {
        py::object seconds = steal(PyFloat_FromDouble(left));
        if (!seconds || PyObject_SetAttr(budget.ptr(), "total"_id.ptr(), seconds.ptr()) < 0) return {};
    }
    return py::none();
}

// `requests.post(self.api_url, json=body, ...)`, then the reply's member
// `self.api_field`. `message` itself when the exchange fails in any way: nothing
// the service sends raises out of a logging call. The closure holds the response
// hook. Null with the Python error set when the handler's own settings fail.
py::object process_message_using_ner(Scope scope, py::handle self, py::handle message) {
    const Resolved& r = resolved();
    py::object post = steal(PyObject_GetAttr(scope.global("requests"_id).ptr(), "post"_id.ptr()));
    py::object url = steal(PyObject_GetAttr(self.ptr(), "api_url"_id.ptr()));
    if (!post || !url) return {};
    py::object entities = steal(PyList_New(4));
    py::object body = steal(PyDict_New());
    if (!entities || !body) return {};
    PyList_SET_ITEM(entities.ptr(), 0, Py_NewRef("EMAIL_ADDRESS"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 1, Py_NewRef("ID_KTP"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 2, Py_NewRef("ID_NPWP"_id.ptr()));
    PyList_SET_ITEM(entities.ptr(), 3, Py_NewRef("PHONE_NUMBER"_id.ptr()));
    if (PyDict_SetItem(body.ptr(), "text"_id.ptr(), message.ptr()) < 0 ||
        PyDict_SetItem(body.ptr(), "entities"_id.ptr(), entities.ptr()) < 0)
        return {};
    // The time-out bounds the connection and the wait for the answer (urllib3's
    // total); the hook bounds the rest.
    py::object deadline = steal(PyFloat_FromDouble(monotonic() + time_out));
    py::object seconds = steal(PyFloat_FromDouble(time_out));
    py::object budget = seconds ? try_call(r.timeout, kw<"total">(seconds)) : py::object();
    py::object hook = budget && deadline ? try_call(r.partial, scope.closure(), deadline, budget) : py::object();
    py::object hooks = steal(PyDict_New());
    if (!hook || !hooks || PyDict_SetItem(hooks.ptr(), "response"_id.ptr(), hook.ptr()) < 0) return {};

    bool failed = false;
    py::object decoded = try_except(
        [&]() -> py::object {
            py::object response = try_call(post, url, kw<"json">(body), kw<"timeout">(budget),
                                           kw<"stream">(Py_True), kw<"hooks">(hooks));
            if (!response || !try_call_method(response, "raise_for_status"_id)) return {};
            return try_call_method(response, "json"_id);
        },
        [&](py::object) {
            failed = true;
            return py::none();
        });
    if (!decoded) return {};
    if (failed || !PyDict_Check(decoded.ptr())) return borrow(message.ptr());
    py::object field = steal(PyObject_GetAttr(self.ptr(), "api_field"_id.ptr()));
    if (!field) return {};
    if (!PyDict_CheckExact(decoded.ptr())) return try_call_method(decoded, "get"_id, field, message);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(decoded.ptr(), field.ptr(), &value) < 0) return {};
    return value ? steal(value) : borrow(message.ptr());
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
        py::object value = steal(PyObject_GetAttr(self.ptr(), setting.ptr()));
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

void init(Scope scope, py::handle self, py::handle api_url, py::handle api_field, py::handle pii_ner_process_enabled) {
    call_super(scope.owner(), self, "__init__"_id);
    self.attr("api_url"_id) = api_url;
    self.attr("api_field"_id) = api_field;
    self.attr("pii_ner_process_enabled"_id) = pii_ner_process_enabled;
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
whole request, from the connection to the last byte of the answer, ends within
3 seconds.

Args:
    message: The text to process.

Returns:
    The member ``api_field`` of the service's JSON object, or ``message`` itself
    when the member is missing, the reply is not an object, or the request fails
    or takes too long, whatever the service sent.
)";

constexpr const char* read_in_time_doc =
    "Read the body of an answer of the NER service within the request's deadline.";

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

}  // namespace

void exec(Module& m) {
    m.doc(module_doc);
    m.import("logging");
    m.from_import("typing", "Any");
    m.import("requests");
    resolved();
    // The response hook of the requests to the service; bound to each request's
    // deadline and time-out, it is not a name of the module.
    py::object hook = make_function({"read_in_time", "read_in_time",
                                     {arg("deadline", ann::float_), arg("budget", ann::Any), arg("response", ann::Any),
                                      star_kwargs("kwargs", ann::Any)},
                                     ann::None, body(read_in_time), read_in_time_doc},
                                    m.object());
    const Ann LogRecord = Ann::object("logging", "LogRecord");

    m.cls("NerLoggerHandler")
        .base(py::module_::import("logging").attr("Handler"))
        .doc("Handler for preprocessing log messages using NER.")
        .method("__init__",
                {arg("self"), arg("api_url", ann::str), arg("api_field", ann::str),
                 arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
                {}, body(init), nullptr)
        .method("process_message_using_ner", {arg("self"), arg("message", ann::str)}, ann::str,
                body(process_message_using_ner), process_doc, hook)
        .method("emit", {arg("self"), arg("record", LogRecord)}, {}, body(emit), emit_doc)
        .build();

    m.def("init_ner_pii_logging_handler",
          {arg("logger_name", ann::str), arg("api_url", ann::str), arg("api_field", ann::str),
           arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
          ann::None, body(init_ner_pii_logging_handler), init_doc);
}

}  // namespace vexa_core::logger::ner_pii_logger_handler
