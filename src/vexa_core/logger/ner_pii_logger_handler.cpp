// vexa_core.logger.ner_pii_logger_handler: a logging handler that has an outside
// named-entity-recognition (NER) service rewrite each record's text, so that the
// handlers after it write the text with personal data masked.
#include "vexa_core/binding/modules.hpp"
#include "vexa_core/logger/handler.hpp"

#include <algorithm>
#include <vector>

namespace vexa_core::logger::ner_pii_logger_handler {

using namespace binding;

namespace {

py::object steal(PyObject* object) { return py::reinterpret_steal<py::object>(object); }


// `requests.post(self.api_url, json=body, timeout=3)`, then the reply's member
// `self.api_field`; `message` itself when the request fails in any way that
// requests reports (the closure holds `requests.exceptions.RequestException`).
// Null with the Python error set for any other failure.
py::object process_message_using_ner(Scope scope, py::handle self, py::handle message) {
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
    py::object timeout = steal(PyLong_FromLong(3));
    if (!timeout) return {};

    return try_except(
        scope.closure(),
        [&]() -> py::object {
            py::object response = try_call(post, url, kw<"json">(body), kw<"timeout">(timeout));
            if (!response || !try_call_method(response, "raise_for_status"_id)) return {};
            py::object decoded = try_call_method(response, "json"_id);
            if (!decoded) return {};
            if (!PyDict_Check(decoded.ptr())) return py::reinterpret_borrow<py::object>(message);
            py::object field = steal(PyObject_GetAttr(self.ptr(), "api_field"_id.ptr()));
            if (!field) return {};
            if (!PyDict_CheckExact(decoded.ptr())) return try_call_method(decoded, "get"_id, field, message);
            PyObject* value = nullptr;
            if (PyDict_GetItemRef(decoded.ptr(), field.ptr(), &value) < 0) return {};
            return value ? steal(value) : py::reinterpret_borrow<py::object>(message);
        },
        [&](py::object) { return py::reinterpret_borrow<py::object>(message); });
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

Posts ``{"text": message, "entities": [...]}`` as JSON to ``api_url`` with a
time-out of 3 seconds.

Args:
    message: The text to process.

Returns:
    The member ``api_field`` of the service's JSON object, or ``message`` itself
    when the member is missing, the reply is not an object or the request fails.
)";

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
    py::module_ requests = m.import("requests");
    py::object request_exception = requests.attr("exceptions").attr("RequestException");
    const Ann LogRecord = Ann::object("logging", "LogRecord");

    m.cls("NerLoggerHandler")
        .base(py::module_::import("logging").attr("Handler"))
        .doc("Handler for preprocessing log messages using NER.")
        .method("__init__",
                {arg("self"), arg("api_url", ann::str), arg("api_field", ann::str),
                 arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
                {}, body(init), nullptr)
        .method("process_message_using_ner", {arg("self"), arg("message", ann::str)}, ann::str,
                body(process_message_using_ner), process_doc, request_exception)
        .method("emit", {arg("self"), arg("record", LogRecord)}, {}, body(emit), emit_doc)
        .build();

    m.def("init_ner_pii_logging_handler",
          {arg("logger_name", ann::str), arg("api_url", ann::str), arg("api_field", ann::str),
           arg("pii_ner_process_enabled", ann::bool_, py::bool_(false))},
          ann::None, body(init_ner_pii_logging_handler), init_doc);
}

}  // namespace vexa_core::logger::ner_pii_logger_handler
