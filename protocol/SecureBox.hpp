/*
 * Declares one-shot authenticated encryption of byte strings, with failures reported as typed
 * exceptions.
 */
#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>

namespace tandemvue::SecureBox {

struct FailureCases {
    enum class Case : uint8_t { badKey, corrupted };
    static constexpr Case badKey = Case::badKey;
    static constexpr Case corrupted = Case::corrupted;
    static const char* name(Case value) noexcept {
        return value == badKey ? "SecureBox.Failure.badKey" : "SecureBox.Failure.corrupted";
    }
};
using Failure = TypedError<FailureCases>;

// The bytes a box adds, nonce and tag together: 100 bytes of plaintext give a box of 128, and
// empty plaintext gives 28.
inline constexpr size_t overhead = 28;

// Nonce, ciphertext and tag, under a 32-byte key.
Bytes seal(ByteView plaintext, ByteView key);
Bytes open(ByteView box, ByteView key);

} // namespace tandemvue::SecureBox
