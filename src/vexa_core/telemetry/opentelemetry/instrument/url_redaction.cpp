// The redaction of a request's URL for the HTTP-client instrumentor's spans
// (see url_redaction.hpp).
#include "vexa_core/telemetry/opentelemetry/instrument/url_redaction.hpp"

#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace vexa_core::telemetry::opentelemetry::instrument::url_redaction {

using namespace binding;

namespace {

// urllib.parse.unquote_plus
const py::object& unquote_plus() {
    return resolve_once<py::object>([] { return py::module_::import("urllib.parse").attr("unquote_plus"); });
}

// ---------------------------------------------------------------- what a span shows of a URL

// Parameters that OpenTelemetry's conventions name, in lower case, and the words
// that make any parameter name sensitive, in any letter case.
constexpr std::string_view sensitive_names[] = {"awsaccesskeyid", "signature", "sig", "x-goog-signature"};
constexpr std::string_view sensitive_words[] = {"key",  "token", "secret",     "password", "passwd",
                                                "pwd",  "auth",  "credential", "session",  "signature"};

bool sensitive_text(std::string_view name) {
    for (std::string_view known : sensitive_names)
        if (name == known) return true;
    for (std::string_view word : sensitive_words)
        if (name.find(word) != std::string_view::npos) return true;
    return false;
}

bool dropped(Py_UCS4 c) { return c == '\t' || c == '\r' || c == '\n'; }  // URL parsers remove these

// Whether the parameter name `chars[start:end]` is sensitive, read as a server
// reads it: without tabs and line breaks, percent-decoded, "+" as a space, in
// lower case. -1 with the Python error set.
int sensitive(const Chars& chars, Py_ssize_t start, Py_ssize_t end) {
    std::string lowered;
    lowered.reserve(size_t(end - start));
    bool plain = true;
    for (Py_ssize_t i = start; i < end && plain; ++i) {
        Py_UCS4 c = chars[i];
        if (dropped(c)) continue;
        plain = c < 128 && c != '%' && c != '+';
        lowered.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    }
    if (plain) return sensitive_text(lowered);
    // Escapes or other than ASCII: Python decodes and lowers the name.
    std::u32string kept;
    for (Py_ssize_t i = start; i < end; ++i)
        if (!dropped(chars[i])) kept.push_back(chars[i]);
    py::object name = steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, kept.data(), Py_ssize_t(kept.size())));
    py::object decoded = name ? try_call(unquote_plus(), name) : py::object();
    py::object lower = decoded ? try_call_method(decoded, "lower"_id) : py::object();
    if (!lower) return -1;
    if (!PyUnicode_Check(lower.ptr())) return 0;
    // The names and words are ASCII: any other character (a lone surrogate
    // included, which has no UTF-8) stands as one byte that none of them holds.
    Chars decoded_chars(lower.ptr());
    lowered.clear();
    for (Py_ssize_t i = 0; i < decoded_chars.length; ++i)
        lowered.push_back(decoded_chars[i] < 128 ? char(decoded_chars[i]) : '\x80');
    return sensitive_text(lowered);
}

// The value of each sensitive `name=value` pair of `chars[begin:end]`, whose
// pairs are separated by any of `separators`. False with the Python error set.
bool secret_pairs(const Chars& chars, Py_ssize_t begin, Py_ssize_t end, std::u32string_view separators,
                  std::vector<Run>& runs) {
    for (Py_ssize_t start = begin; start <= end;) {
        Py_ssize_t stop = chars.find_any(separators, start, end);
        Py_ssize_t equals = chars.find('=', start, stop);
        if (equals >= 0) {
            int secret = sensitive(chars, start, equals);
            if (secret < 0) return false;
            if (secret) runs.push_back({equals + 1, stop, false});
        }
        start = stop + 1;
    }
    return true;
}

// The secret values of a query or fragment in `chars[begin:end]`, read both
// ways: pairs separated by "&" alone, and by "&" or ";".
bool secret_query_values(const Chars& chars, Py_ssize_t begin, Py_ssize_t end, std::vector<Run>& runs) {
    return secret_pairs(chars, begin, end, U"&", runs) &&
           (chars.find(';', begin, end) < 0 || secret_pairs(chars, begin, end, U"&;", runs));
}

// The value of each sensitive ";" parameter of the path segments in `chars[begin:end]`.
bool secret_parameters(const Chars& chars, Py_ssize_t begin, Py_ssize_t end, std::vector<Run>& runs) {
    for (Py_ssize_t semicolon = chars.find(';', begin, end); semicolon >= 0;
         semicolon = chars.find(';', semicolon + 1, end)) {
        if (!secret_pairs(chars, semicolon + 1, chars.find_any(U";/", semicolon + 1, end), U"", runs))
            return false;
    }
    return true;
}

// Where the parts of a URL lie, read from where its path begins: the path runs
// to the first "?" or "#", the query from that "?" to the "#", the fragment
// from the "#" to the end. An absent query or fragment begins at -1.
struct Layout {
    Py_ssize_t path = 0, path_end = 0, query = -1, query_end = 0, fragment = -1;
};

Layout layout_from(const Chars& chars, Py_ssize_t path) {
    Layout at;
    at.path = path;
    Py_ssize_t hash = chars.find('#', path, chars.length);
    at.query_end = hash < 0 ? chars.length : hash;
    at.fragment = hash < 0 ? -1 : hash + 1;
    Py_ssize_t question = chars.find('?', path, at.query_end);
    at.path_end = question < 0 ? at.query_end : question;
    at.query = question < 0 ? -1 : question + 1;
    return at;
}

// The secret values of the reading laid out as `at`. False with the Python error set.
bool secret_values(const Chars& chars, const Layout& at, std::vector<Run>& runs) {
    return secret_parameters(chars, at.path, at.path_end, runs) &&
           (at.query < 0 || secret_query_values(chars, at.query, at.query_end, runs)) &&
           (at.fragment < 0 || secret_query_values(chars, at.fragment, chars.length, runs));
}

bool scheme_character(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}
bool slash(Py_UCS4 c) { return c == '/' || c == '\\'; }

// The schemes whose last path segment `urlparse` splits its parameters off
// (`urllib.parse.uses_params`; "" when the URL names none).
constexpr std::string_view parameter_schemes[] = {"",     "ftp", "hdl",   "prospero", "http",  "imap",
                                                  "https", "shttp", "rtsp", "rtsps",   "rtspu", "sip",
                                                  "sips",  "mms",   "sftp", "tel"};

// The first position from `i` of a character that URL parsers keep.
Py_ssize_t kept(const Chars& chars, Py_ssize_t i) {
    while (i < chars.length && dropped(chars[i])) ++i;
    return i;
}

// The parts of a URL where `urlparse` finds them, without its checks of the
// host (it raises on hosts that `http.client` sends as they are); `shown_end`
// is where its path ends, before the parameters of the last segment. Tabs and
// line breaks, which it removes first, are passed over.
Layout parse(const Chars& chars, Py_ssize_t& shown_end) {
    Py_ssize_t start = 0;
    while (start < chars.length && chars[start] <= ' ') ++start;
    Py_ssize_t rest = start, first = kept(chars, start), colon = chars.find(':', start, chars.length);
    bool parameters = true;
    if (first < colon && chars[first] < 128 && ((chars[first] | 0x20) >= 'a' && (chars[first] | 0x20) <= 'z')) {
        std::string scheme;
        bool valid = true;
        for (Py_ssize_t i = first; i < colon && valid; ++i) {
            Py_UCS4 c = chars[i];
            if (dropped(c)) continue;
            valid = scheme_character(c);
            scheme.push_back(char(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
        }
        if (valid) {
            rest = colon + 1;
            parameters = std::find(std::begin(parameter_schemes), std::end(parameter_schemes), scheme) !=
                         std::end(parameter_schemes);
        }
    }
    Py_ssize_t path = rest, one = kept(chars, rest);
    if (one < chars.length && chars[one] == '/') {
        Py_ssize_t two = kept(chars, one + 1);
        if (two < chars.length && chars[two] == '/') path = chars.find_any(U"/?#", two + 1, chars.length);
    }
    Layout at = layout_from(chars, path);
    shown_end = at.path_end;
    if (parameters) {
        Py_ssize_t last = chars.rfind('/', at.path, at.path_end);
        Py_ssize_t semicolon = chars.find(';', last < 0 ? at.path : last, at.path_end);
        if (semicolon >= 0) shown_end = semicolon;
    }
    return at;
}

// The user information of the authority that begins at `start`, looking no
// further than `stop`: up to the last "@" when a ":" (a password) comes before
// it, else a user name within the authority. False when there is none.
bool user_information(const Chars& chars, Py_ssize_t start, Py_ssize_t stop, Run& found) {
    Py_ssize_t at = chars.rfind('@', start, stop);
    if (at < 0) return false;
    if (chars.find(':', start, at) < 0) {
        at = chars.rfind('@', start, chars.find_any(U"/?#", start, stop));
        if (at < 0) return false;
    }
    found = {start, at, true};
    return true;
}

// Where the authority of the target that begins at `start` begins: after
// "scheme:" or two slashes, and any further "/" and "\" (lenient parsers take
// both); -1 when the target has none. As URL parsers read it: after leading
// control characters and spaces, and passing over tabs and line breaks.
Py_ssize_t authority_start(const Chars& chars, Py_ssize_t start) {
    while (start < chars.length && chars[start] <= ' ') ++start;
    Py_ssize_t position = start;
    if (position < chars.length && ((chars[position] | 0x20) >= 'a' && (chars[position] | 0x20) <= 'z')) {
        while (position < chars.length && (scheme_character(chars[position]) || dropped(chars[position])))
            ++position;
        position = position < chars.length && chars[position] == ':' ? position + 1 : start;
    }
    if (position == start) {
        Py_ssize_t one = kept(chars, start), two = kept(chars, one + 1);
        if (!(two < chars.length && slash(chars[one]) && slash(chars[two]))) return -1;
    }
    while (position < chars.length && (slash(chars[position]) || dropped(chars[position]))) ++position;
    return position;
}

// The runs sorted, those that touch or overlap merged.
void merge(std::vector<Run>& runs) {
    std::sort(runs.begin(), runs.end());
    size_t kept = 0;
    for (const Run& run : runs) {
        if (kept && run.start <= runs[kept - 1].end) {
            Run& last = runs[kept - 1];
            last.end = std::max(last.end, run.end);
            last.user = last.user || run.user;
        } else {
            runs[kept++] = run;
        }
    }
    runs.resize(kept);
}

// `text[begin:end]` with each of the merged runs that falls in it replaced; a
// run that either end cuts reads "REDACTED". With `clean`, without tabs and
// line breaks, as `urlparse` gives the parts of a URL.
py::object hide(PyObject* text, const Chars& chars, Py_ssize_t begin, Py_ssize_t end, const std::vector<Run>& runs,
                bool clean) {
    auto inside = [&](const Run& run) {
        return run.start < run.end ? run.start < end && run.end > begin : begin <= run.start && run.start <= end;
    };
    bool plain = begin == end || std::none_of(runs.begin(), runs.end(), inside);
    for (Py_ssize_t i = begin; plain && clean && i < end; ++i) plain = !dropped(chars[i]);
    if (plain) return begin == 0 && end == chars.length ? hold(text) : steal(PyUnicode_Substring(text, begin, end));
    std::u32string shown;
    shown.reserve(size_t(end - begin) + 16);
    auto put = [&](Py_ssize_t from, Py_ssize_t to) {
        for (Py_ssize_t i = from; i < to; ++i)
            if (!clean || !dropped(chars[i])) shown.push_back(chars[i]);
    };
    Py_ssize_t position = begin;
    for (const Run& run : runs) {
        if (!inside(run)) continue;
        bool cut = run.start < begin || run.end > end;
        put(position, std::max(run.start, begin));
        for (char c : std::string_view(run.user && !cut ? "REDACTED:REDACTED" : "REDACTED"))
            shown.push_back(char32_t(c));
        position = std::min(run.end, end);
    }
    put(position, end);
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, shown.data(), Py_ssize_t(shown.size())));
}

// `text` again with the secrets that `collect` finds in it, read on its own,
// hidden. False with the Python error set.
template <typename Collect>
bool hide_again(py::object& text, Collect collect) {
    if (!text) return true;
    Chars chars(text.ptr());
    std::vector<Run> runs;
    if (!collect(chars, runs)) return false;
    if (runs.empty()) return true;
    merge(runs);
    text = hide(text.ptr(), chars, 0, chars.length, runs, false);
    return bool(text);
}

}  // namespace

void resolve() { unquote_plus(); }

py::object text_of(py::handle value) {
    if (PyUnicode_CheckExact(value.ptr())) return hold(value.ptr());
    py::object made = steal(PyObject_Str(value.ptr()));
    return !made || PyUnicode_CheckExact(made.ptr()) ? made : steal(PyUnicode_Substring(made.ptr(), 0, PY_SSIZE_T_MAX));
}

bool show(const Target& target, Shown& shown) {
    py::object full = PyUnicode_Check(target.full.ptr()) ? target.full : text_of(target.full);
    if (!full) return false;
    PyObject* text = full.ptr();
    Chars chars(text);
    bool parts = !target.absolute && 0 <= target.host_begin && target.host_begin <= target.host_end &&
                 target.host_end <= target.target_begin && target.target_begin <= chars.length;
    std::vector<Run> users, runs;
    Run found{};
    if (parts && user_information(chars, target.host_begin, target.host_end, found)) users.push_back(found);
    Py_ssize_t authority = authority_start(chars, parts ? target.target_begin : 0);
    if (authority >= 0 && user_information(chars, authority, chars.length, found)) users.push_back(found);
    // The parameters as a server reads them, and, where the user information is
    // unclear, those of each reading in which it ends at another "@".
    Py_ssize_t path_end = 0;
    Layout url = parse(chars, path_end);
    if (!secret_values(chars, url, runs)) return false;
    for (const Run& user : users)
        for (Py_ssize_t position = user.start; position <= user.end; ++position)
            if (chars[position] == '@' &&
                !secret_values(chars, layout_from(chars, chars.find_any(U"/?#", position + 1, chars.length)), runs))
                return false;
    runs.insert(runs.end(), users.begin(), users.end());
    merge(runs);
    shown.full = hide(text, chars, 0, chars.length, runs, false);
    shown.path = shown.full ? hide(text, chars, url.path, path_end, runs, true) : py::object();
    if (!shown.path) return false;
    if (url.query >= 0 && !(shown.query = hide(text, chars, url.query, url.query_end, runs, true))) return false;
    if (url.fragment >= 0 && !(shown.fragment = hide(text, chars, url.fragment, chars.length, runs, true)))
        return false;
    shown.text = full;
    shown.hidden = std::move(runs);
    if (users.empty()) return true;
    // Where user information was hidden, each text read on its own may show
    // pairs that no reading of the URL has.
    auto pairs = [](const Chars& chars, std::vector<Run>& runs) {
        return secret_query_values(chars, 0, chars.length, runs);
    };
    return hide_again(shown.full,
                      [](const Chars& chars, std::vector<Run>& runs) {
                          Py_ssize_t unused = 0;
                          return secret_values(chars, parse(chars, unused), runs);
                      }) &&
           hide_again(shown.path,
                      [](const Chars& chars, std::vector<Run>& runs) {
                          return secret_parameters(chars, 0, chars.length, runs);
                      }) &&
           hide_again(shown.query, pairs) && hide_again(shown.fragment, pairs);
}

// ---------------------------------------------------------------- what a failure shows

namespace {

// `repr(text)` without its quotes, then again with every "'" escaped when
// `repr` left it as it is (a text around it that holds both quotes escapes it).
bool repr_forms(py::handle text, py::handle shown, Replacements& forms) {
    py::object quoted = steal(PyObject_Repr(text.ptr()));
    py::object body = quoted ? steal(PyUnicode_Substring(quoted.ptr(), 1, PyUnicode_GET_LENGTH(quoted.ptr()) - 1))
                             : py::object();
    if (!body) return false;
    forms.emplace_back(body, hold(shown));
    if (PyUnicode_FindChar(text.ptr(), '\'', 0, PY_SSIZE_T_MAX, 1) < 0) return true;
    Py_ssize_t escaped = PyUnicode_Find(body.ptr(), "\\'"_id.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (escaped < -1) return false;
    if (escaped >= 0) return true;
    py::object other = steal(PyUnicode_Replace(body.ptr(), "'"_id.ptr(), "\\'"_id.ptr(), -1));
    if (!other) return false;
    forms.emplace_back(std::move(other), hold(shown));
    return true;
}

}  // namespace

bool failure_forms(const Target& target, const Shown& shown, Replacements& forms) {
    // An exact `str` of the URL: `repr` of it runs no code of the host.
    PyObject* given = shown.text.ptr();
    Chars chars(given);
    py::object text = steal(PyUnicode_Substring(given, 0, chars.length));
    if (!text) return false;
    Replacements wholes{{text, shown.full}};
    if (!target.absolute && 0 < target.target_begin && target.target_begin < chars.length) {
        py::object part = steal(PyUnicode_Substring(given, target.target_begin, chars.length));
        py::object hidden = part ? hide(given, chars, target.target_begin, chars.length, shown.hidden, false)
                                 : py::object();
        if (!hidden) return false;
        wholes.emplace_back(std::move(part), std::move(hidden));
    }
    for (auto& [whole, hidden] : wholes) {
        py::object quoted = steal(PyObject_Repr(whole.ptr())), shown_quoted = steal(PyObject_Repr(hidden.ptr()));
        if (!quoted || !shown_quoted) return false;
        forms.emplace_back(std::move(quoted), std::move(shown_quoted));
    }
    for (auto& [whole, hidden] : wholes) forms.emplace_back(whole, hidden);
    for (const Run& run : shown.hidden) {
        if (!run.user || run.start == run.end) continue;
        Py_ssize_t percent = chars.find('%', run.start, run.end);
        for (auto [end, instead] :
             {std::pair{run.end, "REDACTED:REDACTED"_id.ptr()}, std::pair{percent, "REDACTED"_id.ptr()}}) {
            if (end <= run.start) continue;
            py::object piece = steal(PyUnicode_Substring(given, run.start, end));
            if (!piece || !repr_forms(piece, instead, forms)) return false;
            forms.emplace_back(std::move(piece), hold(instead));
        }
    }
    return true;
}

py::object without(py::object text, const Replacements& forms) {
    for (const auto& [secret, instead] : forms) {
        if (!text) break;
        if (PyUnicode_GET_LENGTH(secret.ptr()) > 0)
            text = steal(PyUnicode_Replace(text.ptr(), secret.ptr(), instead.ptr(), -1));
    }
    return text;
}

}  // namespace vexa_core::telemetry::opentelemetry::instrument::url_redaction
