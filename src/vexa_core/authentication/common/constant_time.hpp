// Comparing secrets: in a time that does not depend on where they differ.
#pragma once

#include <cstddef>
#include <string_view>

namespace vexa_core::authentication::common::constant_time {

// Whether `given` holds the same bytes as `expected`, in a time that depends on
// `expected`'s length only (for unequal lengths, `expected` is compared with
// itself and the answer is no).
inline bool equal(std::string_view given, std::string_view expected) noexcept {
    const volatile unsigned char* left =
        reinterpret_cast<const unsigned char*>(given.size() == expected.size() ? given.data() : expected.data());
    const volatile unsigned char* right = reinterpret_cast<const unsigned char*>(expected.data());
    unsigned char difference = given.size() != expected.size();
    for (std::size_t i = 0; i < expected.size(); ++i) difference |= left[i] ^ right[i];
    return difference == 0;
}

}  // namespace vexa_core::authentication::common::constant_time
