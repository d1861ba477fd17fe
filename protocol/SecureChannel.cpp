/*
 * Encrypts and authenticates the messages of one connection, with a separate key for each
 * direction and a sequence number in front of each sealed payload. The constructor derives both
 * keys, seal numbers outgoing messages, and open accepts only rising numbers. Hello messages pass
 * through both unchanged and use up no number.
 */
#include "protocol/SecureChannel.hpp"

#include "protocol/Labels.hpp"

#include <array>
#include <limits>

namespace tandemvue {
namespace {

constexpr size_t seqSize = 8;

// Binds the message type and the sequence number to the ciphertext. Neither is encrypted, but
// changing either one makes opening fail.
std::array<uint8_t, 9> aad(MessageType type, const uint8_t* header) {
    std::array<uint8_t, 9> out{};
    out[0] = static_cast<uint8_t>(type);
    std::copy(header, header + seqSize, out.begin() + 1);
    return out;
}

// The label makes the two directions' keys differ although key and salt are the same. The derived
// bytes are wiped only once the cipher has been built from them.
std::unique_ptr<crypto::Aead> directionKey(ByteView key, ByteView salt, std::string_view label) {
    auto derived = crypto::hkdfSha256(
        key, salt, ByteView(reinterpret_cast<const uint8_t*>(label.data()), label.size()), 32);
    auto aead = std::make_unique<crypto::Aead>(derived);
    crypto::cleanse(derived.data(), derived.size());
    return aead;
}

} // namespace

const char* ChannelErrorCases::name(Case value) noexcept {
    switch (value) {
    case malformed:
        return "ChannelError.malformed";
    case replayed:
        return "ChannelError.replayed";
    case authentication:
        return "ChannelError.authentication";
    case exhausted:
        return "ChannelError.exhausted";
    }
    return "ChannelError";
}

SecureChannel::SecureChannel(ByteView key, ByteView salt, Role role) {
    auto macToPhone = directionKey(key, salt, labels::macToPhone);
    auto phoneToMac = directionKey(key, salt, labels::phoneToMac);
    // The roles mirror each other: what one side sends with, the other receives with. Giving both
    // ends the same role would make every open fail.
    if (role == Role::mac) {
        send_ = std::move(macToPhone);
        recv_ = std::move(phoneToMac);
    } else {
        send_ = std::move(phoneToMac);
        recv_ = std::move(macToPhone);
    }
}

Message SecureChannel::seal(const Message& message) {
    if (message.type == MessageType::hello) {
        return message;
    }
    // Stopping here keeps the counter from wrapping to 0, which the peer would reject as replayed.
    if (nextSend_ == std::numeric_limits<uint64_t>::max()) {
        throw ChannelError(ChannelError::exhausted);
    }
    const auto& plain = message.payload;
    Message sealed(message.type);
    sealed.payload.resize(overhead + plain.size());
    uint8_t* out = sealed.payload.data();
    for (size_t i = 0; i < seqSize; ++i) {
        // Most significant byte first: number 258 is written as six zero bytes, then 1 and 2.
        out[i] = static_cast<uint8_t>(nextSend_ >> (56 - 8 * i));
    }
    uint8_t* nonce = out + seqSize;
    crypto::randomBytes(nonce, crypto::aeadNonceSize);
    const auto associated = aad(message.type, out);
    if (!send_->seal(nonce, associated, plain, nonce + crypto::aeadNonceSize)) {
        throw ChannelError(ChannelError::authentication);
    }
    ++nextSend_;
    return sealed;
}

Message SecureChannel::open(const Message& message) {
    if (message.type == MessageType::hello) {
        return message;
    }
    const auto& sealed = message.payload;
    if (sealed.size() < overhead) {
        throw ChannelError(ChannelError::malformed);
    }
    const uint64_t seq = readBigEndian(sealed.data(), seqSize);
    // Gaps are allowed, repeats and steps back are not: after 5, number 9 is accepted, and then 7
    // is refused.
    if (lastAccepted_ && seq <= *lastAccepted_) {
        throw ChannelError(ChannelError::replayed);
    }
    const uint8_t* nonce = sealed.data() + seqSize;
    const ByteView body(nonce + crypto::aeadNonceSize,
                        sealed.size() - seqSize - crypto::aeadNonceSize);
    Message plain(message.type);
    plain.payload.resize(sealed.size() - overhead);
    const auto associated = aad(message.type, sealed.data());
    if (!recv_->open(nonce, associated, body, plain.payload.data())) {
        throw ChannelError(ChannelError::authentication);
    }
    // Recorded only after authentication, so a forged high number cannot block the genuine
    // messages that follow.
    lastAccepted_ = seq;
    return plain;
}

} // namespace tandemvue
