#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/SecureChannel.hpp"

#include <array>
#include <optional>
#include <string>

namespace tandemvue {

// An X25519 private key, wiped when it goes away.
class PrivateKey {
public:
    static constexpr size_t size = 32;

    explicit PrivateKey(const std::array<uint8_t, size>& raw) : raw_(raw) {}
    PrivateKey(const PrivateKey&) = default;
    PrivateKey& operator=(const PrivateKey&) = default;
    ~PrivateKey() { crypto::cleanse(raw_.data(), raw_.size()); }

    const std::array<uint8_t, size>& raw() const { return raw_; }
    Bytes publicKey() const;
    std::string description() const { return "PrivateKey(<redacted>)"; }

private:
    std::array<uint8_t, size> raw_;
};

struct KeyPair {
    PrivateKey privateKey;
    Bytes publicKey;
};

namespace SessionKeys {

KeyPair makeKeyPair();
Bytes helloDigest(ByteView helloPayload);

// The 32-byte key of one session; codeKey only for a session opened with the pairing code.
Bytes sessionKey(const PrivateKey& privateKey, SecureChannel::Role role, ByteView peerEpk,
                 ByteView salt, ByteView helloDigest, const std::optional<Bytes>& codeKey);

} // namespace SessionKeys
} // namespace tandemvue
