// vexa_core.logger.regex_pii_logger_handler: a logging handler that masks
// identity-card numbers (KTP), taxpayer numbers (NPWP), phone numbers and e-mail
// addresses in each record's text, by regular expressions.
//
// The patterns are Python `re` patterns, compiled once; a host may put other
// pattern objects in their place. Before a scan, a pass over the text's characters
// may show that one of the library's patterns cannot match anywhere (too few digits
// in a row, no "@"); the scan is then skipped, which gives what `findall` would
// have given: nothing to replace. Where a mask method finds its own pattern and
// the text is a str, the pattern is matched and the text masked natively, in time
// linear in the text's length (regex_masking.cpp), with the result of `re` and of
// the replacement loop below; any other pattern object is asked for its `findall`,
// and what it returns is iterated as Python's `for` iterates it.
#include "vexa_core/binding/annotation.hpp"
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/function.hpp"
#include "vexa_core/binding/module.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/logger/handler.hpp"
#include "vexa_core/logger/regex_masking.hpp"

#include <algorithm>

namespace vexa_core::logger::regex_pii_logger_handler {

using namespace binding;

namespace {

constexpr const char* ktp_source = R"((\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9]))";
constexpr const char* npwp_source = R"(([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b))";
constexpr const char* phone_source =
    R"((?<!\w)(?:\+62|0|62)(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])[0-9]{7,10}\b)";
constexpr const char* phone_separated_source =
    R"((?<!\w)(?:\+62|0|62)\s?(?:8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8])\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b)";
constexpr const char* email_source = R"(([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}))";

// ---------------------------------------------------------------- patterns

enum Pattern { ktp, npwp, phone, phone_separated, email, pattern_count };

// The compiled patterns, made once per process and shared by every class built
// from this module. Knowing them by identity tells the pre-scan which rule holds.
struct Patterns {
    py::object compiled[pattern_count];
};

const Patterns& patterns() {
    return resolve_once<Patterns>([] {
        py::object compile = py::module_::import("re").attr("compile");
        Patterns p;
        const char* sources[] = {ktp_source, npwp_source, phone_source, phone_separated_source, email_source};
        for (int i = 0; i < pattern_count; ++i) p.compiled[i] = compile(sources[i]);
        return p;
    });
}

// ---------------------------------------------------------------- masking

// What a mask method does with each match: the matched text (for KTP, the first
// item of the match), the characters it keeps and the text between them, and the
// library's patterns that it masks natively.
struct Pass {
    Py_ssize_t head;
    py::handle (*middle)();
    Py_ssize_t tail;
    bool first_group;
    Pattern own, also;
};

constexpr Pass ktp_pass{2, [] { return "******"_id; }, 2, true, ktp, ktp};
constexpr Pass npwp_pass{2, [] { return ".***.***."_id; }, 2, false, npwp, npwp};
constexpr Pass phone_pass{4, [] { return "******"_id; }, 4, false, phone, phone_separated};
constexpr Pass email_pass{2, [] { return "******"_id; }, 2, false, email, email};


// `value[:head] + middle + value[-tail:]`
py::object masked(py::handle value, const Pass& pass, py::handle middle) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) {
        Py_ssize_t length = PyUnicode_GET_LENGTH(v);
        py::object head = steal(PyUnicode_Substring(v, 0, std::min(pass.head, length)));
        if (!head) return {};
        py::object tail = steal(PyUnicode_Substring(v, std::max<Py_ssize_t>(length - pass.tail, 0), length));
        if (!tail) return {};
        py::object front = steal(PyUnicode_Concat(head.ptr(), middle.ptr()));
        return front ? steal(PyUnicode_Concat(front.ptr(), tail.ptr())) : py::object();
    }
    py::object head_bound = steal(PyLong_FromSsize_t(pass.head)), tail_bound = steal(PyLong_FromSsize_t(-pass.tail));
    if (!head_bound || !tail_bound) return {};
    py::object head_slice = steal(PySlice_New(nullptr, head_bound.ptr(), nullptr));
    py::object tail_slice = steal(PySlice_New(tail_bound.ptr(), nullptr, nullptr));
    if (!head_slice || !tail_slice) return {};
    py::object head = steal(PyObject_GetItem(v, head_slice.ptr()));
    if (!head) return {};
    py::object front = steal(PyNumber_Add(head.ptr(), middle.ptr()));
    if (!front) return {};
    py::object tail = steal(PyObject_GetItem(v, tail_slice.ptr()));
    return tail ? steal(PyNumber_Add(front.ptr(), tail.ptr())) : py::object();
}

// `match[0]`
py::object first_item(PyObject* match) {
    if (PyTuple_CheckExact(match) && PyTuple_GET_SIZE(match) > 0) return hold(PyTuple_GET_ITEM(match, 0));
    py::object zero = steal(PyLong_FromLong(0));
    return zero ? steal(PyObject_GetItem(match, zero.ptr())) : py::object();
}

// One pass of one pattern over `text`:
//     for match in pattern.findall(text):
//         value = match[0] if first_group else match
//         text = text.replace(value, value[:head] + middle + value[-tail:])
// Null with the Python error set on failure.
py::object mask_pass(py::handle pattern, py::handle text, const Pass& pass) {
    py::handle middle = pass.middle();
    const Patterns& ours = patterns();
    int own = -1;
    for (int i = 0; i < pattern_count; ++i)
        if (pattern.is(ours.compiled[i])) own = i;
    bool mine = own == pass.own || own == pass.also;
    if (own >= 0 && PyUnicode_CheckExact(text.ptr())) {
        // The pre-scan (and for the pass's own patterns the masking after it), with
        // the GIL released for a long text.
        if (mine) return steal(masking::mask_pass(masking::Kind(own), text.ptr(), {pass.head, pass.tail, middle.ptr()}));
        if (!masking::may_match(masking::Kind(own), text.ptr())) return hold(text.ptr());
    }
    bool native = mine && PyUnicode_Check(text.ptr());
    // The matched texts themselves, for a text of a class of str's; anything that
    // another pattern object returns, as `for` takes it.
    py::object found = native ? steal(masking::find_all(masking::Kind(own), text.ptr()))
                              : try_call_method(pattern, "findall"_id, text);
    if (!found) return {};
    bool first_group = pass.first_group && !native;
    py::object current = hold(text.ptr());
    int failed = try_for_each(found.ptr(), [&](PyObject* match) -> int {
        py::object value = first_group ? first_item(match) : hold(match);
        if (!value) return -1;
        if (PyUnicode_CheckExact(current.ptr())) {
            py::object replacement = masked(value, pass, middle);
            if (!replacement) return -1;
            current = PyUnicode_CheckExact(value.ptr()) && PyUnicode_CheckExact(replacement.ptr())
                          ? steal(PyUnicode_Replace(current.ptr(), value.ptr(), replacement.ptr(), -1))
                          : try_call_method(current, "replace"_id, value, replacement);
        } else {
            // `text.replace` is looked up before its arguments are made, as Python does.
            py::object replace = try_attribute(current, "replace"_id);
            if (!replace) return -1;
            py::object replacement = masked(value, pass, middle);
            if (!replacement) return -1;
            current = try_call(replace, value, replacement);
        }
        return current ? 1 : -1;
    });
    return failed ? py::object() : current;
}

// A mask of one pattern: the instance's pattern `Name`, applied as `pass` says.
template <Literal Name, const Pass& pass>
py::object mask_one(py::handle self, py::handle text) {
    py::object pattern = try_attribute(self, operator""_id<Name>());
    return pattern ? mask_pass(pattern, text, pass) : py::object();
}

py::object mask_phone_number(py::handle self, py::handle phone_number) {
    py::object patterns = try_attribute(self, "REGEX_PHONE_NUMBER"_id);
    if (!patterns) return {};
    py::object current = hold(phone_number);
    int failed = try_for_each(patterns.ptr(), [&](PyObject* pattern) -> int {
        current = mask_pass(pattern, current, phone_pass);
        return current ? 1 : -1;
    });
    return failed ? py::object() : current;
}

// The four passes, each through the instance, in their fixed order.
py::object process_message_using_regex(py::handle self, py::handle message) {
    py::object current = hold(message);
    for (py::handle pass : {"mask_ktp_number"_id, "mask_npwp_number"_id, "mask_phone_number"_id,
                            "mask_email_address"_id}) {
        current = try_call_method(self, pass, current);
        if (!current) return {};
    }
    return current;
}

py::object init(Scope scope, py::handle self, py::handle pii_regex_process_enabled) {
    if (!try_call_super(scope.owner(), self, "__init__"_id) ||
        !set_attributes(self, {{"pii_regex_process_enabled"_id, pii_regex_process_enabled}}))
        return {};
    return py::none();
}

py::object emit(py::handle self, py::handle record) {
    py::object enabled = try_attribute(self, "pii_regex_process_enabled"_id);
    if (!enabled) return {};
    int on = PyObject_IsTrue(enabled.ptr());
    if (on <= 0) return on < 0 ? py::object() : py::none();
    py::object text = steal(get_message(record.ptr()));
    if (!text) return handle_error(self.ptr(), record.ptr()) ? py::none() : py::object();
    py::object processed = try_call_method(self, "process_message_using_regex"_id, text);
    if (!processed || !rewrite(record.ptr(), processed.ptr())) return {};
    return py::none();
}

void init_regex_pii_logging_handler(Scope scope, py::handle logger_name, py::handle pii_regex_process_enabled) {
    py::object handler = call(scope.global("RegexLoggerHandler"_id), pii_regex_process_enabled);
    py::object logger = call_method(scope.global("logging"_id), "getLogger"_id, logger_name);
    call_method(logger, "addHandler"_id, handler);
}

constexpr const char* module_doc = R"(Logger handler for regex-based preprocessing.

``RegexLoggerHandler`` masks Indonesian identity-card numbers (KTP), taxpayer
numbers (NPWP), phone numbers and e-mail addresses in the text of each log record
that reaches it, and leaves the record's writing to the handlers after it.
)";

constexpr const char* process_doc = R"(Mask every kind of personal data in a text.

Runs ``mask_ktp_number``, ``mask_npwp_number``, ``mask_phone_number`` and
``mask_email_address`` in this order, each on the result of the one before.

Args:
    message: The text to mask.

Returns:
    The masked text.
)";

constexpr const char* ktp_doc = R"(Mask every KTP number in a text.

Each number keeps its first two and last two characters around six asterisks.
)";

constexpr const char* npwp_doc = R"(Mask every NPWP number in a text.

Each number keeps its first two and last two characters around ".***.***.".
)";

constexpr const char* phone_doc = R"(Mask every phone number in a text.

Numbers without separators are masked first, then numbers with separators; each
keeps its first four and last four characters around six asterisks.
)";

constexpr const char* email_doc = R"(Mask every e-mail address in a text.

Each address keeps its first two and last two characters around six asterisks.
)";

constexpr const char* emit_doc = R"(Mask the record's text in place when masking is switched on.

The record's message becomes the masked text of ``record.getMessage()`` and its
arguments the empty tuple; nothing is written.
)";

constexpr const char* init_doc = R"(Add a ``RegexLoggerHandler`` to a logger.

Args:
    logger_name: Name of the logger, as ``logging.getLogger`` takes it.
    pii_regex_process_enabled: Switch masking on.
)";

}  // namespace

void exec(Module& m) {
    m.doc(module_doc);
    m.import("logging");
    m.import("re");
    const Patterns& p = patterns();
    py::list phone_patterns;
    phone_patterns.append(p.compiled[phone]);
    phone_patterns.append(p.compiled[phone_separated]);
    const Ann LogRecord = Ann::object("logging", "LogRecord");

    m.cls("RegexLoggerHandler")
        .base(py::module_::import("logging").attr("Handler"))
        .doc("Handler for preprocessing log messages using regex.")
        .class_attribute("REGEX_KTP", p.compiled[ktp])
        .class_attribute("REGEX_NPWP", p.compiled[npwp])
        .class_attribute("REGEX_PHONE_NUMBER", phone_patterns)
        .class_attribute("REGEX_EMAIL_ADDRESS", p.compiled[email])
        .method("__init__", {arg("self"), arg("pii_regex_process_enabled", ann::bool_, py::bool_(false))}, {},
                body(init), nullptr)
        .method("process_message_using_regex", {arg("self"), arg("message", ann::str)}, ann::str,
                body(process_message_using_regex), process_doc)
        .method("mask_ktp_number", {arg("self"), arg("ktp_number", ann::str)}, ann::str,
                body(mask_one<"REGEX_KTP", ktp_pass>), ktp_doc)
        .method("mask_npwp_number", {arg("self"), arg("npwp_number", ann::str)}, ann::str,
                body(mask_one<"REGEX_NPWP", npwp_pass>), npwp_doc)
        .method("mask_phone_number", {arg("self"), arg("phone_number", ann::str)}, ann::str, body(mask_phone_number),
                phone_doc)
        .method("mask_email_address", {arg("self"), arg("email_address", ann::str)}, ann::str,
                body(mask_one<"REGEX_EMAIL_ADDRESS", email_pass>), email_doc)
        .method("emit", {arg("self"), arg("record", LogRecord)}, {}, body(emit), emit_doc)
        .build();

    m.def("init_regex_pii_logging_handler",
          {arg("logger_name", ann::str), arg("pii_regex_process_enabled", ann::bool_, py::bool_(false))}, ann::None,
          body(init_regex_pii_logging_handler), init_doc);
}

}  // namespace vexa_core::logger::regex_pii_logger_handler
