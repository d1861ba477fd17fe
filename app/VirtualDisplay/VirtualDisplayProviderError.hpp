#pragma once

#include <cstdint>
#include <exception>
#include <ostream>

namespace tandemvue {

class VirtualDisplayProviderError : public std::exception {
public:
    // neverOnline: a display was made but the system did not list it online in time.
    enum class Case : uint8_t { neverOnline };
    static constexpr Case neverOnline = Case::neverOnline;

    VirtualDisplayProviderError(Case value) : value_(value) {}
    Case value() const noexcept { return value_; }
    const char* what() const noexcept override { return name(value_); }
    static const char* name(Case value) noexcept;
    bool operator==(const VirtualDisplayProviderError& other) const {
        return value_ == other.value_;
    }

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& os, VirtualDisplayProviderError::Case v) {
    return os << VirtualDisplayProviderError::name(v);
}

} // namespace tandemvue
