// Matching and masking for the regex handler's own patterns, in time linear in
// the length of the text (times a logarithm at worst), where Python's `re` and
// the handler's replacement loop take time quadratic in it on crafted lines.
//
// Finding. Each pattern is followed here as Python's `re` follows it: the first
// start from which it matches, then the next search from the end of that match,
// which is what `findall` returns, in its order.
//   - KTP, NPWP and the two phone patterns match a bounded number of characters,
//     so each start is settled in constant time, trying their repetitions in the
//     order `re` backtracks through them.
//   - The e-mail pattern's local part `[a-zA-Z0-9._%+-]+` cannot hold "@": from
//     any start in a run of local-part characters it can only go on at the "@"
//     that ends the run, and what follows is the same for every such start. After
//     that "@" the domain `[a-zA-Z0-9.-]+` takes the run of domain characters and
//     gives them back until `\.[a-zA-Z]{2,}` follows: the match ends after the
//     letters of the run's last ".xx". So a match starts at the first start the
//     search reaches in the run before an "@" whose domain holds a ".xx", and
//     each character is read a bounded number of times, where `re` tries the
//     whole run again from every start.
//
// Masking. The handler then runs, for each match in order,
//     text = text.replace(value, value[:head] + middle + value[-tail:])
// which reads the whole text once per match. For these patterns the masked form
// keeps the value's first `head` and last `tail` characters where they stand
// (every value is longer than head + tail) and puts the middle text, which holds
// "*", in place of the characters between. No value holds "*", and no value
// starts or ends with the "." that the NPWP middle text has at its ends. So
// after any number of replacements the text is the original one with some
// disjoint stretches (the cut middles) replaced by middle texts, and the
// occurrences of a value in it are exactly its occurrences in the original text
// that meet no cut middle. `str.replace` takes them from left to right and skips
// one that overlaps the one it took before; a skipped one meets that one's
// middle (it is gone) or only its kept tail (it stays whole, and the next
// replacement of the same value takes it).
// An occurrence that is whole when its value's first replacement comes was
// whole in every earlier text, so that replacement settles it: it is taken, cut,
// or skipped in the way just described. Each occurrence is therefore dealt with
// once, and the cut middles give the final text in one copy:
//   - for the bounded patterns, every occurrence in the original text of every
//     value is found at once by hashing the stretches of each value's length;
//   - for e-mail addresses, whose values can be long and can hold one another,
//     each "@" is an anchor: an occurrence is a value's local part ending before
//     the "@" and its domain after it. A replacement at one "@" can only shorten
//     what is left of the runs of its two neighbours, so each "@" is looked at a
//     bounded number of times, and what it is looked at for is the earliest
//     replacement that will take it: the first value (in match order) whose local
//     part is a suffix of the run before it and whose domain part is a prefix of
//     the run after it. Tries of the local parts (read backwards) and of the
//     domain parts give the candidates; for each local part, the domain parts of
//     its values are nested or disjoint stretches of the domain trie's order, so
//     the earliest value among those that fit is one binary search.
#include "vexa_core/logger/regex_masking.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <utility>

namespace vexa_core::logger::masking {

namespace {

using Pos = Py_ssize_t;

// Texts at least this long are pre-scanned, matched and masked with the GIL
// released; shorter ones keep it (releasing and taking it again costs more).
constexpr Pos release_from = 4096;
// The replacements are made one by one, as the handler's loop makes them, while
// that is cheap: for a few matches (each a fast pass of `str.replace`, so the time
// stays within a constant times the text's length) or a short text. Beyond, the
// middles are cut as above.
bool one_by_one(size_t matches, Pos length) { return matches <= 8 || Pos(matches) * length <= 4096; }

// ---------------------------------------------------------------- characters

constexpr bool ascii_digit(Py_UCS4 c) { return c - '0' < 10u; }
constexpr bool ascii_letter(Py_UCS4 c) { return (c | 0x20u) - 'a' < 26u; }
constexpr bool ascii_alnum(Py_UCS4 c) { return ascii_digit(c) || ascii_letter(c); }
// `\d`, `\w` and `\s` of a text pattern: Unicode decimal digits, alphanumerics
// and "_", whitespace, as `re` reads them.
inline bool decimal(Py_UCS4 c) { return c < 128 ? ascii_digit(c) : bool(Py_UNICODE_ISDECIMAL(c)); }
inline bool word(Py_UCS4 c) { return c < 128 ? ascii_alnum(c) || c == '_' : bool(Py_UNICODE_ISALNUM(c)); }
inline bool space(Py_UCS4 c) { return Py_UNICODE_ISSPACE(c); }
// `[a-zA-Z0-9._%+-]` and `[a-zA-Z0-9.-]`
constexpr bool local_char(Py_UCS4 c) {
    return ascii_alnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
}
constexpr bool domain_char(Py_UCS4 c) { return ascii_alnum(c) || c == '.' || c == '-'; }

// ---------------------------------------------------------------- finding

// KTP's ninth and tenth digits: `[04][1-9]|[1256][0-9]|[37][01]`
constexpr bool ktp_code(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
    case '0': case '4': return b >= '1' && b <= '9';
    case '1': case '2': case '5': case '6': return ascii_digit(b);
    case '3': case '7': return b == '0' || b == '1';
    default: return false;
    }
}

// A phone number's code: `8[1-9]|2[1-9]|3[1-468]|5[1-9]|7[0-8]|9[0-8]`
constexpr bool phone_code(Py_UCS4 a, Py_UCS4 b) {
    switch (a) {
    case '8': case '2': case '5': return b >= '1' && b <= '9';
    case '3': return b == '1' || b == '2' || b == '3' || b == '4' || b == '6' || b == '8';
    case '7': case '9': return b >= '0' && b <= '8';
    default: return false;
    }
}

template <class C>
struct Text {
    const C* s;
    Pos n;
    Py_UCS4 operator[](Pos i) const { return s[i]; }
};

// `(\d{8}([04][1-9]|[1256][0-9]|[37][01])\d{2}\d{4})(?![a-zA-Z0-9])`: sixteen
// characters, so only runs of at least sixteen decimal digits are tried.
template <class C>
void find_ktp(Text<C> t, std::vector<Span>& out) {
    for (Pos i = 0; i < t.n;) {
        if (!decimal(t[i])) {
            ++i;
            continue;
        }
        Pos end = i + 1;
        while (end < t.n && decimal(t[end])) ++end;
        for (Pos p = i; p + 16 <= end;) {
            if (ktp_code(t[p + 8], t[p + 9]) && !(p + 16 < t.n && ascii_alnum(t[p + 16]))) {
                out.push_back({p, p + 16});
                p += 16;
            } else {
                ++p;
            }
        }
        i = end;
    }
}

// `([\d]{2}[.][\d]{3}[.][\d]{3}[.][\d][-][\d]{3}[.][\d]{3}\b)`: twenty
// characters with its "-" at the thirteenth, so each "-" names the one start to try.
template <class C>
void find_npwp(Text<C> t, std::vector<Span>& out) {
    static constexpr char layout[] = "dd.ddd.ddd.d-ddd.ddd";
    Pos from = 0;
    for (Pos dash = 12; dash + 8 <= t.n; ++dash) {
        if (t[dash] != '-' || dash - 12 < from) continue;
        Pos p = dash - 12;
        bool fits = true;
        for (Pos j = 0; fits && j < 20; ++j)
            fits = layout[j] == 'd' ? decimal(t[p + j]) : t[p + j] == Py_UCS4(layout[j]);
        if (fits && (p + 20 == t.n || !word(t[p + 20]))) {  // \b after a digit
            out.push_back({p, p + 20});
            from = p + 20;
        }
    }
}

// `(?:\+62|0|62)` at `p`: its length, 0 when none fits (at most one can, by
// their first characters).
template <class C>
Pos phone_prefix(Text<C> t, Pos p) {
    switch (t[p]) {
    case '+': return p + 2 < t.n && t[p + 1] == '6' && t[p + 2] == '2' ? 3 : 0;
    case '0': return 1;
    case '6': return p + 1 < t.n && t[p + 1] == '2' ? 2 : 0;
    default: return 0;
    }
}

// Decimal digits from `p`, at most `most`.
template <class C>
Pos decimals(Text<C> t, Pos p, Pos most) {
    Pos count = 0;
    while (count < most && p + count < t.n && decimal(t[p + count])) ++count;
    return count;
}

// `(?<!\w)(?:\+62|0|62)(?:<code>)[0-9]{7,10}\b` from `p`: the end of the match, or 0.
// `[0-9]{7,10}` followed by `\b` fits only a whole run of 7 to 10 ASCII digits.
template <class C>
Pos phone_at(Text<C> t, Pos p) {
    Pos prefix = phone_prefix(t, p);
    if (!prefix || (p > 0 && word(t[p - 1]))) return 0;
    Pos code = p + prefix;
    if (code + 1 >= t.n || !phone_code(t[code], t[code + 1])) return 0;
    Pos end = code + 2, run = 0;
    while (run < 11 && end < t.n && ascii_digit(t[end])) ++end, ++run;
    if (run < 7 || run > 10 || (end < t.n && word(t[end]))) return 0;
    return end;
}

// `-` or `\s`
inline bool separator(Py_UCS4 c) { return c == '-' || space(c); }

// `(?<!\w)(?:\+62|0|62)\s?(?:<code>)\d{0,2}[-\s]\d{3,4}[-\s]\d{3,4}\b` from `p`:
// the end of the match, or 0. The choices are tried in the order `re` backtracks
// through them: the last repetition varies first, each repetition longest first.
template <class C>
Pos phone_separated_at(Text<C> t, Pos p) {
    Pos prefix = phone_prefix(t, p);
    if (!prefix || (p > 0 && word(t[p - 1]))) return 0;
    Pos after = p + prefix;
    for (Pos gap = 1; gap >= 0; --gap) {
        if (gap && !(after < t.n && space(t[after]))) continue;
        Pos code = after + gap;
        if (code + 1 >= t.n || !phone_code(t[code], t[code + 1])) continue;
        for (Pos extra = decimals(t, code + 2, 2); extra >= 0; --extra) {
            Pos first = code + 2 + extra;
            if (!(first < t.n && separator(t[first]))) continue;
            ++first;
            for (Pos one = decimals(t, first, 4); one >= 3; --one) {
                Pos second = first + one;
                if (!(second < t.n && separator(t[second]))) continue;
                ++second;
                for (Pos two = decimals(t, second, 4); two >= 3; --two) {
                    Pos end = second + two;
                    if (end == t.n || !word(t[end])) return end;  // \b after a digit
                }
            }
        }
    }
    return 0;
}

template <class C, Pos (*at)(Text<C>, Pos)>
void find_each_start(Text<C> t, std::vector<Span>& out) {
    for (Pos p = 0; p < t.n;) {
        Pos end = at(t, p);
        if (end) {
            out.push_back({p, end});
            p = end;
        } else {
            ++p;
        }
    }
}

// `([a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,})`, as the file's head explains.
template <class C>
void find_email(Text<C> t, std::vector<Span>& out) {
    Pos from = 0;
    for (Pos at = 0; at < t.n; ++at) {
        if (t[at] != '@') continue;
        Pos start = at;
        while (start > from && local_char(t[start - 1])) --start;
        if (start == at) continue;
        Pos run_end = at + 1;
        while (run_end < t.n && domain_char(t[run_end])) ++run_end;
        Pos dot = run_end - 3;
        while (dot >= at + 2 && !(t[dot] == '.' && ascii_letter(t[dot + 1]) && ascii_letter(t[dot + 2]))) --dot;
        if (dot >= at + 2) {
            Pos end = dot + 3;
            while (end < t.n && ascii_letter(t[end])) ++end;
            out.push_back({start, end});
            from = end;
        }
        at = run_end - 1;  // no "@" in the domain's run
    }
}

template <class C>
void find(Kind kind, Text<C> t, std::vector<Span>& out) {
    switch (kind) {
    case Kind::ktp: return find_ktp(t, out);
    case Kind::npwp: return find_npwp(t, out);
    case Kind::phone: return find_each_start<C, phone_at<C>>(t, out);
    case Kind::phone_separated: return find_each_start<C, phone_separated_at<C>>(t, out);
    case Kind::email: return find_email(t, out);
    }
}

// ---------------------------------------------------------------- the pre-scan

// What one pass over a text learns about where the patterns could match.
struct Shape {
    Pos decimal_run = 0;     // longest run of Unicode decimal digits (what \d matches)
    Pos ascii_run = 0;       // longest run of the digits 0 to 9
    Pos decimals = 0;        // decimal digits in all
    Pos runs_of_three = 0;   // runs of three or more decimal digits
};

template <class C>
Shape shape_of(Text<C> t) {
    Shape s;
    Pos decimal_run = 0, ascii_run = 0;
    for (Pos i = 0; i < t.n; ++i) {
        Py_UCS4 c = t[i];
        bool is_ascii = ascii_digit(c);
        bool is_decimal = is_ascii || (c >= 0x80 && decimal(c));
        ascii_run = is_ascii ? ascii_run + 1 : 0;
        decimal_run = is_decimal ? decimal_run + 1 : 0;
        s.runs_of_three += decimal_run == 3;
        s.decimals += is_decimal;
        s.ascii_run = std::max(s.ascii_run, ascii_run);
        s.decimal_run = std::max(s.decimal_run, decimal_run);
    }
    return s;
}

template <class C>
bool holds(Text<C> t, char ch) {
    if constexpr (sizeof(C) == 1) return t.n > 0 && std::memchr(t.s, ch, size_t(t.n)) != nullptr;
    else return std::find(t.s, t.s + t.n, C(ch)) != t.s + t.n;
}

// False when the pattern of `kind` cannot match anywhere in the text. Each rule is
// a count that every match needs:
//   KTP: sixteen \d in a row;
//   NPWP: a "-" between its digit groups;
//   phone: a prefix and a code of ASCII digits, then seven more: ten in a row;
//   separated phone: prefix (at least "0"), code, then two groups of three or four \d,
//     each after a separator and the last before a boundary: nine \d, two runs of three;
//   e-mail: an "@".
template <class C>
bool possible(Kind kind, Text<C> t) {
    switch (kind) {
    case Kind::ktp: return shape_of(t).decimal_run >= 16;
    case Kind::npwp: return holds(t, '-');
    case Kind::phone: return shape_of(t).ascii_run >= 10;
    case Kind::phone_separated: {
        Shape shape = shape_of(t);
        return shape.decimals >= 9 && shape.runs_of_three >= 2;
    }
    case Kind::email: return holds(t, '@');
    }
    return true;
}

// ---------------------------------------------------------------- tables

uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    return x ^ (x >> 33);
}

// Open addressing from non-zero 64-bit keys to positions, growing as it fills; a
// key may be stored more than once (equal hashes of different texts), the caller
// telling them apart.
class Table {
public:
    explicit Table(size_t expected = 0) {
        size_t capacity = 16;
        while (capacity < 2 * expected + 2) capacity <<= 1;
        slots_.assign(capacity, Slot{0, 0});
    }

    static uint64_t key(uint64_t hash) { return hash ? hash : 1; }

    // The first value stored under `key` that `same` accepts, or -1.
    template <class Same>
    Pos find(uint64_t key, Same&& same) const {
        size_t mask = slots_.size() - 1;
        for (size_t i = mix(key) & mask; slots_[i].key; i = (i + 1) & mask)
            if (slots_[i].key == key && same(slots_[i].value)) return slots_[i].value;
        return -1;
    }

    void insert(uint64_t key, Pos value) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        place(key, value);
        ++size_;
    }

    // The value under `key` (stored once at most), or `value` stored under it.
    Pos find_or_insert(uint64_t key, Pos value) {
        if (2 * (size_ + 1) > slots_.size()) grow();
        size_t mask = slots_.size() - 1, i = mix(key) & mask;
        for (; slots_[i].key; i = (i + 1) & mask)
            if (slots_[i].key == key) return slots_[i].value;
        slots_[i] = {key, value};
        ++size_;
        return value;
    }

private:
    struct Slot {
        uint64_t key;
        Pos value;
    };

    void place(uint64_t key, Pos value) {
        size_t mask = slots_.size() - 1, i = mix(key) & mask;
        while (slots_[i].key) i = (i + 1) & mask;
        slots_[i] = {key, value};
    }

    void grow() {
        std::vector<Slot> old(slots_.size() * 2, Slot{0, 0});
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.key) place(slot.key, slot.value);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
};

// ---------------------------------------------------------------- values

// The matches grouped by the text they matched (their value), in match order:
// a value's replacements are the matches of that text.
struct Values {
    std::vector<Pos> of_match;  // the value of each match
    std::vector<Pos> first;     // each value's first match
    std::vector<Pos> begin;     // each value's matches: order[begin[v] .. begin[v + 1]]
    std::vector<Pos> order;

    Pos count() const { return Pos(first.size()); }

    // The value's first match after match `now`, or -1.
    Pos next_after(Pos value, Pos now) const {
        auto from = order.begin() + begin[value], to = order.begin() + begin[value + 1];
        auto it = std::upper_bound(from, to, now);
        return it == to ? -1 : *it;
    }
};

template <class C>
bool same_text(Text<C> t, const Span& a, const Span& b) {
    return a.end - a.start == b.end - b.start &&
           std::memcmp(t.s + a.start, t.s + b.start, size_t(a.end - a.start) * sizeof(C)) == 0;
}

// Texts are hashed as polynomials modulo 2^64 in an odd base that differs between
// processes (it comes from where the library is loaded), their length mixed in;
// texts of equal hashes are compared character by character.
const uint64_t hash_base = mix(uint64_t(reinterpret_cast<uintptr_t>(&mix)) ^ 0x9e3779b97f4a7c15ULL) | 1;

uint64_t hash_key(uint64_t polynomial, Pos length) { return Table::key(polynomial ^ mix(uint64_t(length))); }

template <class C>
uint64_t polynomial(Text<C> t, Pos from, Pos to) {
    uint64_t h = 0;
    for (Pos i = from; i < to; ++i) h = h * hash_base + uint64_t(t[i]) + 1;
    return h;
}

// Groups the matches into values; `table` then holds each value under the hash
// key of its text.
template <class C>
Values group(Text<C> t, const std::vector<Span>& matches, Table& table) {
    Values v;
    Pos k = Pos(matches.size());
    v.of_match.resize(k);
    std::vector<Pos> counts;
    for (Pos i = 0; i < k; ++i) {
        const Span& m = matches[i];
        uint64_t key = hash_key(polynomial(t, m.start, m.end), m.end - m.start);
        Pos found = table.find(key, [&](Pos value) { return same_text(t, matches[v.first[value]], m); });
        if (found < 0) {
            found = v.count();
            v.first.push_back(i);
            counts.push_back(0);
            table.insert(key, found);
        }
        v.of_match[i] = found;
        ++counts[found];
    }
    v.begin.assign(v.count() + 1, 0);
    for (Pos value = 0; value < v.count(); ++value) v.begin[value + 1] = v.begin[value] + counts[value];
    v.order.resize(k);
    std::vector<Pos> fill(v.begin.begin(), v.begin.end() - 1);
    for (Pos i = 0; i < k; ++i) v.order[fill[v.of_match[i]]++] = i;
    return v;
}

template <class C>
Values group(Text<C> t, const std::vector<Span>& matches) {
    Table table(matches.size());
    return group(t, matches, table);
}

// ---------------------------------------------------------------- bounded values

// The characters that the values of a bounded pattern are made of.
bool value_char(Kind kind, Py_UCS4 c) {
    switch (kind) {
    case Kind::ktp: return decimal(c);
    case Kind::npwp: return decimal(c) || c == '.' || c == '-';
    case Kind::phone: return ascii_digit(c) || c == '+';
    case Kind::phone_separated: return decimal(c) || c == '+' || c == '-' || space(c);
    case Kind::email: break;
    }
    return false;
}

// The cut middles for KTP, NPWP and phone numbers (values of at most eighteen
// characters): every occurrence of every value in the original text is found by
// a rolling hash of each value length over the runs of the characters values are
// made of (a match is an occurrence of its own value without a look-up), then the
// replacements run in match order over the occurrences.
template <class C>
void cut_bounded(Kind kind, Text<C> t, const std::vector<Span>& matches, Pos head, Pos tail,
                 std::vector<Span>& middles) {
    Table table(matches.size());
    Values values = group(t, matches, table);
    Pos count = values.count(), k = Pos(matches.size());
    auto length_of = [&](Pos value) { return matches[values.first[value]].end - matches[values.first[value]].start; };
    std::vector<Pos> lengths;
    for (Pos value = 0; value < count; ++value)
        if (std::find(lengths.begin(), lengths.end(), length_of(value)) == lengths.end()) lengths.push_back(length_of(value));
    std::sort(lengths.begin(), lengths.end());

    // Every occurrence, as (value, start): for each value, in order of start.
    std::vector<std::pair<Pos, Pos>> found;
    Pos next_match = 0;
    for (Pos i = 0; i < t.n;) {
        if (!value_char(kind, t[i])) {
            ++i;
            continue;
        }
        Pos end = i + 1;
        while (end < t.n && value_char(kind, t[end])) ++end;
        while (next_match < k && matches[next_match].start < i) ++next_match;
        for (Pos length : lengths) {
            if (i + length > end) break;
            uint64_t h = polynomial(t, i, i + length), top = 1;
            for (Pos j = 0; j < length; ++j) top *= hash_base;  // base^length
            Pos m = next_match;
            for (Pos p = i;; ++p) {
                while (m < k && matches[m].start < p) ++m;
                if (m < k && matches[m].start == p && matches[m].end - p == length) {
                    found.push_back({values.of_match[m], p});
                } else {
                    Span here{p, p + length};
                    Pos value = table.find(hash_key(h, length), [&](Pos v) {
                        return same_text(t, matches[values.first[v]], here);
                    });
                    if (value >= 0) found.push_back({value, p});
                }
                if (p + length == end) break;
                h = h * hash_base + uint64_t(t[p + length]) + 1 - (uint64_t(t[p]) + 1) * top;
            }
        }
        i = end;
    }
    std::vector<Pos> begin(size_t(count) + 1, 0);
    for (auto& [value, p] : found) ++begin[value + 1];
    for (Pos value = 0; value < count; ++value) begin[value + 1] += begin[value];
    std::vector<Pos> starts(found.size()), fill(begin.begin(), begin.end() - 1);
    for (auto& [value, p] : found) starts[fill[value]++] = p;
    found = {};

    std::vector<uint8_t> cut(size_t(t.n), 0);
    std::vector<std::vector<Pos>> waiting(static_cast<size_t>(count));  // skipped, whole, for the value's next replacement
    std::vector<Pos> skipped;
    for (Pos i = 0; i < k; ++i) {
        Pos value = values.of_match[i], length = length_of(value);
        bool first = values.first[value] == i;
        std::vector<Pos> earlier;
        if (!first) {
            earlier.swap(waiting[value]);
            if (earlier.empty()) continue;
        }
        const Pos* from = first ? starts.data() + begin[value] : earlier.data();
        const Pos* to = first ? starts.data() + begin[value + 1] : earlier.data() + earlier.size();
        skipped.clear();
        Pos taken_end = -1;
        for (const Pos* it = from; it != to; ++it) {
            Pos p = *it;
            if (std::find(cut.begin() + p, cut.begin() + p + length, uint8_t(1)) != cut.begin() + p + length) continue;
            if (p < taken_end) {  // overlaps only the kept tail of the one taken before it
                skipped.push_back(p);
                continue;
            }
            std::fill(cut.begin() + p + head, cut.begin() + p + length - tail, uint8_t(1));
            middles.push_back({p + head, p + length - tail});
            taken_end = p + length;
        }
        if (!skipped.empty() && values.next_after(value, i) >= 0) waiting[value].swap(skipped);
    }
}

// ---------------------------------------------------------------- e-mail addresses

// A trie over ASCII characters; node 0 is the root.
class Trie {
public:
    Trie() { add_node(); }

    Pos child(Pos node, Py_UCS4 c) const {
        if (c >= 128) return -1;
        uint64_t key = edge(node, c);
        return edges_.find(key, [](Pos) { return true; });
    }

    Pos add(Pos node, Py_UCS4 c) {
        Pos found = edges_.find_or_insert(edge(node, c), size());
        if (found == size()) {
            add_node();
            next_sibling_[found] = first_child_[node];
            first_child_[node] = found;
        }
        return found;
    }

    Pos size() const { return Pos(first_child_.size()); }

    // Each node's place in a depth-first walk, and the end of its subtree's places:
    // a node is an ancestor of another (or itself) when the other's place is in
    // its stretch.
    void number(std::vector<Pos>& enter, std::vector<Pos>& leave) const {
        enter.assign(size_t(size()), 0);
        leave.assign(size_t(size()), 0);
        std::vector<std::pair<Pos, Pos>> stack{{0, first_child_[0]}};
        Pos clock = 0;
        enter[0] = clock++;
        while (!stack.empty()) {
            auto& [node, next] = stack.back();
            if (next < 0) {
                leave[node] = clock;
                stack.pop_back();
                continue;
            }
            Pos child = next;
            next = next_sibling_[child];
            enter[child] = clock++;
            stack.push_back({child, first_child_[child]});
        }
    }

private:
    static uint64_t edge(Pos node, Py_UCS4 c) { return (uint64_t(node) << 7 | c) + 1; }

    Pos add_node() {
        first_child_.push_back(-1);
        next_sibling_.push_back(-1);
        return size() - 1;
    }

    Table edges_;
    std::vector<Pos> first_child_, next_sibling_;
};

template <class C>
class EmailCuts {
public:
    EmailCuts(Text<C> t, const std::vector<Span>& matches, std::vector<Span>& middles)
        : t_(t), matches_(matches), middles_(middles), values_(group(t, matches)) {}

    // False when the bookkeeping finds itself wrong (see schedule()).
    bool run() {
        describe_values();
        find_anchors();
        for (Pos a = 0; a < Pos(at_.size()); ++a) schedule(a, -1);
        std::vector<Pos> here, touched;
        std::vector<Pos> stamp(at_.size(), -1);
        for (Pos i = 0; i < Pos(matches_.size()); ++i) {
            here.clear();
            for (Pos e = bucket_[i]; e >= 0; e = entry_next_[e])
                if (alive_[entry_at_[e]] && when_[entry_at_[e]] == i) here.push_back(entry_at_[e]);
            if (here.empty()) continue;
            std::sort(here.begin(), here.end());
            here.erase(std::unique(here.begin(), here.end()), here.end());
            Pos value = values_.of_match[i];
            Pos taken_end = -1;
            touched.clear();
            auto touch = [&](Pos a) {
                if (stamp[a] != i) {
                    stamp[a] = i;
                    touched.push_back(a);
                }
            };
            for (Pos a : here) {
                if (!fits(value, a)) continue;  // cut by a replacement just made
                Pos start = at_[a] - local_[value], end = at_[a] + 1 + domain_[value];
                if (start < taken_end) {  // overlaps only the kept tail of its left neighbour's
                    waiting_[a] = value;
                    touch(a);
                    continue;
                }
                alive_[a] = 0;
                waiting_[a] = -1;
                middles_.push_back({start + 2, end - 2});
                taken_end = end;
                if (a > 0 && alive_[a - 1] && start + 2 < at_[a - 1] + 1 + after_[a - 1]) {
                    after_[a - 1] = start + 2 - (at_[a - 1] + 1);
                    touch(a - 1);
                }
                if (a + 1 < Pos(at_.size()) && alive_[a + 1] && end - 2 > at_[a + 1] - before_[a + 1]) {
                    before_[a + 1] = at_[a + 1] - (end - 2);
                    touch(a + 1);
                }
            }
            for (Pos a : touched)
                if (alive_[a]) schedule(a, i);
        }
        return consistent_;
    }

private:
    // Each value's local part and domain part, in the tries, and for each local
    // part the stretches of its values' domain parts.
    void describe_values() {
        Pos count = values_.count();
        local_.resize(count);
        domain_.resize(count);
        local_node_.resize(count);
        domain_node_.resize(count);
        for (Pos value = 0; value < count; ++value) {
            const Span& m = matches_[values_.first[value]];
            Pos at = m.start;
            while (t_[at] != '@') ++at;
            local_[value] = at - m.start;
            domain_[value] = m.end - at - 1;
            Pos node = 0;
            for (Pos j = at - 1; j >= m.start; --j) node = locals_.add(node, t_[j]);
            local_node_[value] = node;
            node = 0;
            for (Pos j = at + 1; j < m.end; ++j) node = domains_.add(node, t_[j]);
            domain_node_[value] = node;
        }
        domains_.number(enter_, leave_);

        // The values of each local part, by the place of their domain part.
        std::vector<Pos> by_local(static_cast<size_t>(count));
        for (Pos value = 0; value < count; ++value) by_local[value] = value;
        std::sort(by_local.begin(), by_local.end(), [&](Pos a, Pos b) {
            if (local_node_[a] != local_node_[b]) return local_node_[a] < local_node_[b];
            return enter_[domain_node_[a]] < enter_[domain_node_[b]];
        });
        segment_begin_.assign(size_t(locals_.size()) + 1, 0);
        struct Open {
            Pos leave, best, second;
        };
        std::vector<Open> open;
        for (Pos i = 0; i < count;) {
            Pos node = local_node_[by_local[i]];
            Pos from = Pos(segment_start_.size());
            auto emit = [&](Pos at, Pos best, Pos second) {
                if (Pos(segment_start_.size()) > from && segment_start_.back() == at) {
                    segment_best_.back() = best;
                    segment_second_.back() = second;
                } else {
                    segment_start_.push_back(at);
                    segment_best_.push_back(best);
                    segment_second_.push_back(second);
                }
            };
            auto close = [&] {
                Pos leave = open.back().leave;
                open.pop_back();
                if (open.empty())
                    emit(leave, -1, -1);
                else
                    emit(leave, open.back().best, open.back().second);
            };
            for (; i < count && local_node_[by_local[i]] == node; ++i) {
                Pos value = by_local[i], enter = enter_[domain_node_[value]];
                while (!open.empty() && open.back().leave <= enter) close();
                Pos best = value, second = -1;
                if (!open.empty()) {
                    Pos b = open.back().best, s = open.back().second;
                    if (first(b) < first(value)) {
                        best = b;
                        second = s >= 0 && first(s) < first(value) ? s : value;
                    } else {
                        second = b;
                    }
                }
                open.push_back({leave_[domain_node_[value]], best, second});
                emit(enter, best, second);
            }
            while (!open.empty()) close();
            segment_begin_[node + 1] = Pos(segment_start_.size()) - from;
        }
        for (Pos node = 0; node < locals_.size(); ++node) segment_begin_[node + 1] += segment_begin_[node];
    }

    Pos first(Pos value) const { return values_.first[value]; }

    // The best two values (earliest first match) of local part `node` whose domain
    // part is an ancestor of the domain node with place `place`.
    std::pair<Pos, Pos> earliest(Pos node, Pos place) const {
        auto from = segment_start_.begin() + segment_begin_[node], to = segment_start_.begin() + segment_begin_[node + 1];
        auto it = std::upper_bound(from, to, place);
        if (it == from) return {-1, -1};
        size_t k = size_t(it - segment_start_.begin()) - 1;
        return {segment_best_[k], segment_second_[k]};
    }

    void find_anchors() {
        for (Pos i = 0; i < t_.n; ++i)
            if (t_[i] == '@') at_.push_back(i);
        Pos count = Pos(at_.size());
        before_.resize(count);
        after_.resize(count);
        for (Pos a = 0; a < count; ++a) {
            Pos q = at_[a], b = q, e = q + 1;
            while (b > 0 && local_char(t_[b - 1])) --b;
            while (e < t_.n && domain_char(t_[e])) ++e;
            before_[a] = q - b;
            after_[a] = e - q - 1;
        }
        alive_.assign(size_t(count), 1);
        waiting_.assign(size_t(count), -1);
        when_.assign(size_t(count), -1);
        bucket_.assign(matches_.size(), -1);
    }

    // Whether the value fits at anchor `a` in what is left of its runs.
    bool fits(Pos value, Pos a) const { return local_[value] <= before_[a] && domain_[value] <= after_[a]; }

    // The earliest replacement after match `now` that takes anchor `a`, filed
    // under that match.
    void schedule(Pos a, Pos now) {
        Pos q = at_[a], when = -1, waiting = waiting_[a];
        if (waiting >= 0 && fits(waiting, a)) when = values_.next_after(waiting, now);
        Pos node = 0;
        for (Pos j = 1; j <= after_[a]; ++j) {
            Pos next = domains_.child(node, t_[q + j]);
            if (next < 0) break;
            node = next;
        }
        Pos place = enter_[node];
        node = 0;
        for (Pos j = 1; j <= before_[a]; ++j) {
            node = locals_.child(node, t_[q - j]);
            if (node < 0) break;
            if (segment_begin_[node] == segment_begin_[node + 1]) continue;
            auto [best, second] = earliest(node, place);
            Pos value = best != waiting ? best : second;
            if (value < 0) continue;
            // Only the value skipped here can have had its first replacement already:
            // any other that fits was settled here by its own first replacement.
            assert(first(value) > now);
            if (first(value) <= now) {
                consistent_ = false;
                continue;
            }
            if (when < 0 || first(value) < when) when = first(value);
        }
        when_[a] = when;
        if (when >= 0) {
            entry_at_.push_back(a);
            entry_next_.push_back(bucket_[when]);
            bucket_[when] = Pos(entry_at_.size()) - 1;
        }
    }

    Text<C> t_;
    const std::vector<Span>& matches_;
    std::vector<Span>& middles_;
    Values values_;
    Trie locals_, domains_;
    // values
    std::vector<Pos> local_, domain_, local_node_, domain_node_;
    std::vector<Pos> enter_, leave_;
    std::vector<Pos> segment_begin_, segment_start_, segment_best_, segment_second_;
    // anchors: each "@" and what is left of the runs before and after it
    std::vector<Pos> at_, before_, after_, waiting_, when_;
    std::vector<uint8_t> alive_;
    std::vector<Pos> bucket_, entry_at_, entry_next_;
    bool consistent_ = true;
};

// ---------------------------------------------------------------- the text

// The middles that the replacements cut, false when the e-mail bookkeeping found
// itself wrong (the replacements are then made one by one).
template <class C>
bool cut_middles(Kind kind, Text<C> t, const std::vector<Span>& matches, Pos head, Pos tail,
                 std::vector<Span>& middles) {
    if (kind == Kind::email) return EmailCuts<C>(t, matches, middles).run();
    cut_bounded(kind, t, matches, head, tail, middles);
    return true;
}

template <class F>
void with_text(PyObject* text, F&& work) {
    switch (PyUnicode_KIND(text)) {
    case PyUnicode_1BYTE_KIND: return work(Text<Py_UCS1>{PyUnicode_1BYTE_DATA(text), PyUnicode_GET_LENGTH(text)});
    case PyUnicode_2BYTE_KIND: return work(Text<Py_UCS2>{PyUnicode_2BYTE_DATA(text), PyUnicode_GET_LENGTH(text)});
    default: return work(Text<Py_UCS4>{PyUnicode_4BYTE_DATA(text), PyUnicode_GET_LENGTH(text)});
    }
}

// `work()` with the GIL released when the text is long; false when memory ran out
// (its vectors throw, and nothing may leave the section without the GIL).
template <class F>
bool native(PyObject* text, F&& work) {
    bool done = true;
    auto guarded = [&] {
        try {
            work();
        } catch (...) {
            done = false;
        }
    };
    if (PyUnicode_GET_LENGTH(text) >= release_from) {
        Py_BEGIN_ALLOW_THREADS
        guarded();
        Py_END_ALLOW_THREADS
    } else {
        guarded();
    }
    return done;
}

// `text` with each middle replaced by `middle`.
PyObject* splice(PyObject* text, std::vector<Span>& middles, PyObject* middle) {
    std::sort(middles.begin(), middles.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    Pos n = PyUnicode_GET_LENGTH(text), middle_length = PyUnicode_GET_LENGTH(middle), length = n;
    for (const Span& m : middles) length += middle_length - (m.end - m.start);
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    Py_UCS4 maxchar = PyUnicode_MAX_CHAR_VALUE(middle);
    auto kept = [&](auto&& visit) {
        Pos from = 0;
        for (const Span& m : middles) {
            visit(from, m.start);
            from = m.end;
        }
        visit(from, n);
    };
    if (!PyUnicode_IS_ASCII(text))
        kept([&](Pos from, Pos to) {
            for (Pos i = from; i < to; ++i) maxchar = std::max(maxchar, PyUnicode_READ(kind, data, i));
        });
    PyObject* out = PyUnicode_New(length, maxchar);
    if (!out) return nullptr;
    int out_kind = PyUnicode_KIND(out);
    void* out_data = PyUnicode_DATA(out);
    Pos o = 0;
    auto copy = [&](const void* from_data, int from_kind, Pos from, Pos to) {
        if (from_kind == out_kind) {
            std::memcpy(static_cast<char*>(out_data) + o * out_kind,
                        static_cast<const char*>(from_data) + from * from_kind, size_t(to - from) * out_kind);
            o += to - from;
        } else {
            for (Pos i = from; i < to; ++i) PyUnicode_WRITE(out_kind, out_data, o++, PyUnicode_READ(from_kind, from_data, i));
        }
    };
    const void* middle_data = PyUnicode_DATA(middle);
    int middle_kind = PyUnicode_KIND(middle);
    bool started = false;
    kept([&](Pos from, Pos to) {
        if (started) copy(middle_data, middle_kind, 0, middle_length);
        started = true;
        copy(data, kind, from, to);
    });
    return out;
}

// The handler's loop itself: for each match, in order,
//     text = text.replace(value, value[:head] + middle + value[-tail:])
// with the values read from the original text.
PyObject* replace_in_order(PyObject* text, const std::vector<Span>& matches, const Mask& mask) {
    PyObject* current = Py_NewRef(text);
    for (const Span& match : matches) {
        Pos length = match.end - match.start;
        PyObject* value = PyUnicode_Substring(text, match.start, match.end);
        PyObject* head = value ? PyUnicode_Substring(value, 0, std::min(mask.head, length)) : nullptr;
        PyObject* front = head ? PyUnicode_Concat(head, mask.middle) : nullptr;
        PyObject* tail = front ? PyUnicode_Substring(value, std::max<Pos>(length - mask.tail, 0), length) : nullptr;
        PyObject* masked = tail ? PyUnicode_Concat(front, tail) : nullptr;
        PyObject* next = masked ? PyUnicode_Replace(current, value, masked, -1) : nullptr;
        Py_XDECREF(value);
        Py_XDECREF(head);
        Py_XDECREF(front);
        Py_XDECREF(tail);
        Py_XDECREF(masked);
        Py_DECREF(current);
        if (!next) return nullptr;
        current = next;
    }
    return current;
}

}  // namespace

bool may_match(Kind kind, PyObject* text) {
    bool found = true;
    native(text, [&] { with_text(text, [&](auto t) { found = possible(kind, t); }); });
    return found;
}

PyObject* mask_pass(Kind kind, PyObject* text, const Mask& mask) {
    std::vector<Span> matches, middles;
    bool cut = false;
    // The pre-scan, the search and the cuts in one section: a long text is read
    // with the GIL released from its first character to its last.
    bool done = native(text, [&] {
        with_text(text, [&](auto t) {
            if (!possible(kind, t)) return;
            find(kind, t, matches);
            if (!one_by_one(matches.size(), t.n)) cut = cut_middles(kind, t, matches, mask.head, mask.tail, middles);
        });
    });
    if (!done) return PyErr_NoMemory();
    if (matches.empty()) return Py_NewRef(text);
    return cut ? splice(text, middles, mask.middle) : replace_in_order(text, matches, mask);
}

PyObject* find_all(Kind kind, PyObject* text) {
    std::vector<Span> matches;
    if (!native(text, [&] { with_text(text, [&](auto t) { find(kind, t, matches); }); })) return PyErr_NoMemory();
    PyObject* list = PyList_New(Pos(matches.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < matches.size(); ++i) {
        PyObject* value = PyUnicode_Substring(text, matches[i].start, matches[i].end);
        if (!value) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, Pos(i), value);
    }
    return list;
}

}  // namespace vexa_core::logger::masking
