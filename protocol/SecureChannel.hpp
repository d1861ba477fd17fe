/*
 * Declares the per-session state that turns plain messages into sealed ones and back. Sending and
 * receiving each have their own AEAD object and their own counter state, so the two directions
 * advance independently. ChannelError reports a failure as one of four cases.
 */
#pragma once

#include "protocol/Crypto.hpp"
#include "protocol/Message.hpp"
#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <ostream>

namespace tandemvue {

struct ChannelErrorCases {
    enum class Case : uint8_t { malformed, replayed, authentication, exhausted };
    // TypedError inherits these constants, so callers can write ChannelError::replayed without
    // naming Case.
    static constexpr Case malformed = Case::malformed;
    static constexpr Case replayed = Case::replayed;
    static constexpr Case authentication = Case::authentication;
    static constexpr Case exhausted = Case::exhausted;
    static const char* name(Case value) noexcept;
};
using ChannelError = TypedError<ChannelErrorCases>;

inline std::ostream& operator<<(std::ostream& os, ChannelError::Case v) {
    return os << ChannelError::name(v);
}

// Seals and opens the messages of one session after the accept. Owned by one session and used
// from its thread only.
class SecureChannel {
public:
    enum class Role : uint8_t { mac, phone };

    static constexpr size_t overhead = 8 + crypto::aeadNonceSize + crypto::aeadTagSize;

    SecureChannel(ByteView key, ByteView salt, Role role);

    Message seal(const Message& message);
    Message open(const Message& message);

    uint64_t nextSend() const { return nextSend_; }
    std::optional<uint64_t> lastAccepted() const { return lastAccepted_; }

private:
    // The unique pointers make the channel impossible to copy, so two objects cannot go on from
    // the same send counter.
    std::unique_ptr<crypto::Aead> send_;
    std::unique_ptr<crypto::Aead> recv_;
    friend struct SecureChannelTestAccess;

    uint64_t nextSend_ = 0;
    // Empty at first, which keeps an accepted 0 distinct from nothing accepted yet.
    std::optional<uint64_t> lastAccepted_;
};

} // namespace tandemvue
