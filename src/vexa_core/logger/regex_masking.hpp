// The regex handler's own patterns, matched and masked in time linear in the
// text's length, with the results that Python's `re` and the handler's
// `str.replace` loop give (see regex_masking.cpp for why they are the same).
#pragma once

#include <Python.h>

#include <vector>

namespace vexa_core::logger::masking {

// The library's patterns, by what they find.
enum class Kind { ktp, npwp, phone, phone_separated, email };

struct Span {
    Py_ssize_t start, end;
};

// What a pass keeps of each match: its first `head` and last `tail` characters
// around the `middle` text (an exact, ASCII str).
struct Mask {
    Py_ssize_t head;
    Py_ssize_t tail;
    PyObject* middle;
};

// False when the pattern of `kind` cannot match anywhere in `text` (an exact str):
// a count that every match needs is missing (sixteen digits in a row for KTP, a
// "-" for NPWP, ten ASCII digits in a row or nine digits in two runs of three for
// the phone patterns, an "@" for e-mail), so a scan would find nothing. Long
// texts are read with the GIL released.
bool may_match(Kind kind, PyObject* text);

// One pass of the pattern of `kind` over `text` (an exact str):
//     for value in pattern.findall(text):
//         text = text.replace(value, value[:head] + middle + value[-tail:])
// (each pattern's first group, where it has one, is its whole match). A new
// reference: `text` itself when nothing matched, null with the Python error set
// when memory runs out. The text is pre-scanned first (`may_match`) and not
// searched when nothing can match. Long texts are worked on with the GIL
// released throughout: pre-scan, search and cuts, but for the result's making.
PyObject* mask_pass(Kind kind, PyObject* text, const Mask& mask);

// `pattern.findall(text)` for the pattern of `kind` and any str (subclasses
// included): a new list of the matched texts, as exact str.
PyObject* find_all(Kind kind, PyObject* text);

}  // namespace vexa_core::logger::masking
