// Interned names (`"name"_id`), and the list of constants that the extension
// makes when it loads, before any of its code runs.
#pragma once

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstddef>

namespace vexa_core::binding {

namespace py = pybind11;

// A string literal as a template argument (`"name"_id`, `kw<"name">`, `imported<"m", "n">`).
template <size_t N>
struct Literal {
    constexpr Literal(const char (&text)[N]) { std::copy_n(text, N, chars); }
    char chars[N];
};

// The extension's constants (the interned names below, the keyword-names tuples
// of calls in call.hpp, the type and context variable of the call count in
// stack.cpp) are made when the extension loads, before any of its code runs:
// each registers its making here while the shared object is loaded, and
// `make_constants` makes them all when the package root executes, failing the
// import if one cannot be made (no memory). Using one then never fails, and
// never throws.
namespace detail {
// A constant's making, linked into the list of the extension's constants.
struct Constant {
    bool (*make)() noexcept;  // false with the Python error set when it fails
    Constant* next;
};
void register_constant(Constant& constant) noexcept;
}  // namespace detail
// Makes every registered constant (again, after a failed attempt): false with the
// Python error set when one cannot be made.
bool make_constants() noexcept;

// `"name"_id`: the interned Python string of a literal, made when the extension
// loads. Interned strings live as long as the interpreter, so a plain pointer
// holds it.
namespace detail {
template <Literal L>
struct Interned {
    static bool make() noexcept { return name || (name = PyUnicode_InternFromString(L.chars)) != nullptr; }
    static inline PyObject* name = nullptr;  // written with the GIL held, once
    static inline Constant constant{make, nullptr};
    static inline const bool registered = (register_constant(constant), true);
};
}  // namespace detail

template <Literal L>
py::handle operator""_id() noexcept {
    static_cast<void>(detail::Interned<L>::registered);  // registers the literal's making
    return detail::Interned<L>::name;
}

}  // namespace vexa_core::binding
