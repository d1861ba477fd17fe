#pragma once

#include <cstdint>
#include <exception>
#include <ostream>

namespace tandemvue {

class VirtualDisplayError : public std::exception {
public:
    // unavailable: the system cannot make virtual displays, or refused this one or its
    // settings. invalidParameters: a size below 1 pixel or a scale other than 1 or 2.
    enum class Case : uint8_t { unavailable, invalidParameters };
    static constexpr Case unavailable = Case::unavailable;
    static constexpr Case invalidParameters = Case::invalidParameters;

    VirtualDisplayError(Case value) : value_(value) {}
    Case value() const noexcept { return value_; }
    const char* what() const noexcept override { return name(value_); }
    static const char* name(Case value) noexcept;
    bool operator==(const VirtualDisplayError& other) const { return value_ == other.value_; }

private:
    Case value_;
};

inline std::ostream& operator<<(std::ostream& os, VirtualDisplayError::Case v) {
    return os << VirtualDisplayError::name(v);
}

} // namespace tandemvue
