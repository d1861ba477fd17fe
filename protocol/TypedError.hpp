#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <type_traits>
#include <variant>

namespace tandemvue {

// The exception of one error enumeration: it carries one case and, for the enumerations whose
// cases take a number, that number. `Cases` declares the enumeration `Case`, a constant for each
// case, and `name(Case)`; what() gives `description(Case)` where `Cases` has one, else the name.
// (The constants stay spelled out: g++ 12 crashes on `using enum` members used in templates.)
template <typename Cases, typename Payload = std::monostate>
class TypedError : public std::exception, public Cases {
public:
    using Case = typename Cases::Case;

    TypedError(Case value) noexcept : value_(value) {}

    Case value() const noexcept { return value_; }
    const char* what() const noexcept override {
        if constexpr (requires { Cases::description(value_); }) {
            return Cases::description(value_);
        } else {
            return Cases::name(value_);
        }
    }
    bool operator==(const TypedError& other) const noexcept {
        return value_ == other.value_ && payload_ == other.payload_;
    }
    size_t hash() const noexcept {
        const size_t h = std::hash<uint8_t>()(static_cast<uint8_t>(value_));
        if constexpr (std::is_same_v<Payload, std::monostate>) {
            return h;
        } else {
            return h * 31 + std::hash<Payload>()(payload_);
        }
    }

protected:
    TypedError(Case value, Payload payload) noexcept : value_(value), payload_(payload) {}
    const Payload& payload() const noexcept { return payload_; }

private:
    Case value_;
    [[no_unique_address]] Payload payload_{};
};

} // namespace tandemvue

template <typename Cases, typename Payload>
struct std::hash<tandemvue::TypedError<Cases, Payload>> {
    size_t operator()(const tandemvue::TypedError<Cases, Payload>& error) const noexcept {
        return error.hash();
    }
};
