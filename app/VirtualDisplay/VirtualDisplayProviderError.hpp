#pragma once

#include "protocol/TypedError.hpp"

#include <cstdint>
#include <ostream>

namespace tandemvue {

struct VirtualDisplayProviderErrorCases {
    // neverOnline: a display was made but the system did not list it online in time.
    enum class Case : uint8_t { neverOnline };
    static constexpr Case neverOnline = Case::neverOnline;
    static const char* name(Case value) noexcept;
};
using VirtualDisplayProviderError = TypedError<VirtualDisplayProviderErrorCases>;

inline std::ostream& operator<<(std::ostream& os, VirtualDisplayProviderError::Case v) {
    return os << VirtualDisplayProviderError::name(v);
}

} // namespace tandemvue
