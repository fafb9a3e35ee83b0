/*
 * Registered constants form a list headed here; `make_constants` walks it once and stops at the
 * first one that fails.
 */
#include "vexa_core/binding/name.hpp"

namespace vexa_core::binding {

namespace {
constinit detail::Constant* constants = nullptr;  // linked while the shared object loads
}  // namespace

void detail::register_constant(Constant& constant) noexcept {
    // Prepended, so the constants are made in reverse order of registration.
    constant.next = constants;
    constants = &constant;
}

bool make_constants() noexcept {
    for (detail::Constant* constant = constants; constant; constant = constant->next)
        if (!constant->make()) return false;
    return true;
}

}  // namespace vexa_core::binding
