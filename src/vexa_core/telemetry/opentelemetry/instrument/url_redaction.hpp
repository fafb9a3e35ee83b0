// What a span of the HTTP-client instrumentor (http.cpp) shows of a request's
// URL, and what the record of a failed request shows of it.
//
// Defined in url_redaction.cpp, support code of the instrumentor's module (it
// has no `exec`). Each function but `resolve` returns a null object (or false)
// with the Python error set when it fails.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace vexa_core::telemetry::opentelemetry::instrument::url_redaction {

namespace py = pybind11;

// Resolves the Python objects the redaction uses, once for the process: the
// instrumentor's module calls it while it loads. Throws.
void resolve();

// `str(value)` as an exact `str`, so that joining it reads it as it is.
py::object text_of(py::handle value);

// Characters of a `str`, read in place. The object is held by the caller.
struct Chars {
    explicit Chars(PyObject* text)
        : kind(PyUnicode_KIND(text)), data(PyUnicode_DATA(text)), length(PyUnicode_GET_LENGTH(text)) {}
    Py_UCS4 operator[](Py_ssize_t i) const { return PyUnicode_READ(kind, data, i); }
    Py_ssize_t find(Py_UCS4 c, Py_ssize_t from, Py_ssize_t to) const {
        for (Py_ssize_t i = from; i < to; ++i)
            if ((*this)[i] == c) return i;
        return -1;
    }
    Py_ssize_t rfind(Py_UCS4 c, Py_ssize_t from, Py_ssize_t to) const {
        for (Py_ssize_t i = to - 1; i >= from; --i)
            if ((*this)[i] == c) return i;
        return -1;
    }
    // The first position in [from, to) of one of `marks`; `to` when there is none.
    Py_ssize_t find_any(std::u32string_view marks, Py_ssize_t from, Py_ssize_t to) const {
        for (Py_ssize_t i = from; i < to; ++i)
            if (marks.find(char32_t((*this)[i])) != std::u32string_view::npos) return i;
        return to;
    }
    int kind;
    const void* data;
    Py_ssize_t length;
};

// ---------------------------------------------------------------- what a span shows of a URL
//
// The request is sent exactly as the host gave it: the parts a span shows are
// read from the URL as given, and only the texts that go into the span are
// redacted. A span never shows the user information of the URL
// (`user:password@`) nor the value of a parameter that may hold a secret: a
// pair of the query or of the fragment, whether pairs are separated by "&"
// alone or by "&" and ";", or a ";" parameter of a path segment. A password
// may hold any character that `http.client` lets through, "/", "?", "#" and
// "@" included, so where the URL can be read more than one way every reading
// is covered: the user information runs to the last "@" whenever a ":" comes
// before it, and each reading (the one a server sees, and one for every "@" at
// which the user information might end) has its secret values hidden. Every
// text a span shows hides what the full URL hides.

struct Run {  // text[start:end] hidden; user information or a value
    Py_ssize_t start, end;
    bool user;
    bool operator<(const Run& other) const {
        return std::tie(start, end, user) < std::tie(other.start, other.end, other.user);
    }
};

// A request's full URL and where its parts lie in it.
struct Target {
    py::object scheme, full;
    bool absolute = false;
    Py_ssize_t host_begin = 0, host_end = 0, target_begin = 0;
};

// What a span shows of a request's URL: the full URL and the path, query and
// fragment that `urlparse` finds in it (null when the URL has no query or no
// fragment), each redacted; and the runs that they hide of the URL's text.
struct Shown {
    py::object full, path, query, fragment;
    py::object text;          // the full URL read as a `str`
    std::vector<Run> hidden;  // merged; empty when the URL shows as it is
};

// The texts a span shows of the target's URL. False with the Python error set.
bool show(const Target& target, Shown& shown);

// ---------------------------------------------------------------- what a failure shows
//
// `http.client` refuses some targets with an error whose text holds a piece of
// the URL: the target as `repr` shows it (control characters), or the authority
// up to its first "%" as `repr` shows bytes (the Host header of an IPv6 zone).
// The exception event and the status of a failed request hide what the span's
// URL hides, and the exception the caller gets stays as it is: in the message
// and the stack trace, the full URL and the request target, as given or as
// `repr` shows them, become their redacted texts, and then the user
// information, whole or cut at its first "%", as given or as `repr` shows it,
// becomes "REDACTED:REDACTED" ("REDACTED" when cut).

using Replacements = std::vector<std::pair<py::object, py::object>>;  // (secret text, what shows instead)

// The texts of the URL that a failure may show, each with what shows instead.
// False with the Python error set.
bool failure_forms(const Target& target, const Shown& shown, Replacements& forms);

// `text` with each secret text of `forms`, in order, replaced.
py::object without(py::object text, const Replacements& forms);

}  // namespace vexa_core::telemetry::opentelemetry::instrument::url_redaction
