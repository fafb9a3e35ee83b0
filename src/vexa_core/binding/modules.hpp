// The library's modules: every dotted name the import finder serves, and the
// C++ function that executes it (each defined in the file of its module).
//
// The table is derived from the source tree when the build is configured: each
// C++ file under src/vexa_core/ outside binding/ that defines `void exec(Module&)`
// (at the start of a line) is one module, `a/b/c.cpp` being `vexa_core.a.b.c`
// executed by `vexa_core::a::b::c::exec`, and `a/__init__.cpp` the package
// `vexa_core.a` executed by `vexa_core::a::exec`. Adding a module is adding its
// file. A file without an `exec` is support code, compiled into the extension
// when CMake's `VEXA_SUPPORT_SOURCES` names it; the build stops at any other
// source without one, and at a listed one that has one. `_testing.cpp` enters
// the table only in a test build (the `VEXA_TESTING` option).
#pragma once

#include "vexa_core/binding/module.hpp"

#include <span>

namespace vexa_core {
// The package root, run by the extension's own exec slot.
void exec(binding::Module&);
}  // namespace vexa_core

namespace vexa_core::binding {

struct ModuleEntry {
    const char* name;
    bool package;
    void (*exec)(Module&);
};

// Every submodule, in the order of their files' paths.
std::span<const ModuleEntry> modules();

}  // namespace vexa_core::binding
