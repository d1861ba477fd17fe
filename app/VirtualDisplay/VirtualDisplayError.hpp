#pragma once

#include "protocol/TypedError.hpp"

#include <cstdint>
#include <ostream>

namespace tandemvue {

struct VirtualDisplayErrorCases {
    // unavailable: the system cannot make virtual displays, or refused this one or its
    // settings. invalidParameters: a size below 1 pixel or a scale other than 1 or 2.
    enum class Case : uint8_t { unavailable, invalidParameters };
    static constexpr Case unavailable = Case::unavailable;
    static constexpr Case invalidParameters = Case::invalidParameters;
    static const char* name(Case value) noexcept;
};
using VirtualDisplayError = TypedError<VirtualDisplayErrorCases>;

inline std::ostream& operator<<(std::ostream& os, VirtualDisplayError::Case v) {
    return os << VirtualDisplayError::name(v);
}

} // namespace tandemvue
