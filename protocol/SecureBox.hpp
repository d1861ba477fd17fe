#pragma once

#include "protocol/Bytes.hpp"

#include <cstdint>
#include <exception>

namespace tandemvue::SecureBox {

class Failure : public std::exception {
public:
    enum class Case : uint8_t { badKey, corrupted };
    static constexpr Case badKey = Case::badKey;
    static constexpr Case corrupted = Case::corrupted;

    Failure(Case value) : value_(value) {}
    Case value() const noexcept { return value_; }
    const char* what() const noexcept override {
        return value_ == badKey ? "SecureBox.Failure.badKey" : "SecureBox.Failure.corrupted";
    }
    bool operator==(const Failure& other) const { return value_ == other.value_; }

private:
    Case value_;
};

inline constexpr size_t overhead = 28;

// Nonce, ciphertext and tag, under a 32-byte key.
Bytes seal(ByteView plaintext, ByteView key);
Bytes open(ByteView box, ByteView key);

} // namespace tandemvue::SecureBox
