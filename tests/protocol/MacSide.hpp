#pragma once

// The computer's side of one handshake, built from the protocol library, for driving the device
// session in tests.

#include "protocol/Config.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/Hello.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/SecureChannel.hpp"
#include "protocol/SessionKeys.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tandemvue::test {

inline Config streamConfig(uint32_t rid, StreamMode mode = StreamMode::extend, int64_t w = 2532,
                           int64_t h = 1170) {
    return Config{w, h, 60, mode, 0, 3.0, rid};
}

class MacSide {
public:
    // With a code the hello must carry a proof for it; without one it must be a USB hello.
    explicit MacSide(std::optional<std::string> code = std::nullopt) : code_(std::move(code)) {}

    // Decodes and checks the framed hello; returns the framed accept.
    Bytes accept(Bytes helloFrame, Bytes macPublicKey = {}) {
        auto message = FrameCodec::decode(helloFrame);
        if (!message || message->type != MessageType::hello || !helloFrame.empty()) {
            throw std::runtime_error("not exactly one hello frame");
        }
        hello = Hello::decode(message->payload, code_ ? HelloAuthKind::code : HelloAuthKind::usb);
        std::optional<Bytes> codeKey;
        if (code_) {
            codeKey = Pairing::key(*code_, hello->salt());
            if (!Pairing::verify(*hello->auth.proof(), *codeKey, hello->transcript())) {
                throw std::runtime_error("bad proof");
            }
        }
        auto keys = SessionKeys::makeKeyPair();
        const Bytes key = SessionKeys::sessionKey(
            keys.privateKey, SecureChannel::Role::mac, hello->auth.epk(), hello->salt(),
            SessionKeys::helloDigest(message->payload), codeKey);
        channel.emplace(key, hello->salt(), SecureChannel::Role::mac);
        const Bytes announced = macPublicKey.empty() ? keys.publicKey : macPublicKey;
        return FrameCodec::encode(Message(MessageType::accept, announced));
    }

    Bytes seal(MessageType type, Bytes plaintext = {}) {
        return FrameCodec::encode(channel->seal(Message(type, std::move(plaintext))));
    }
    Bytes sealConfig(const Config& config) { return seal(MessageType::config, config.encoded()); }

    // Takes one frame off `buffer` and opens it.
    Message open(Bytes& buffer) {
        auto message = FrameCodec::decode(buffer);
        if (!message) {
            throw std::runtime_error("no whole frame");
        }
        return channel->open(*message);
    }

    std::optional<Hello> hello;
    std::optional<SecureChannel> channel;

private:
    std::optional<std::string> code_;
};

inline Bytes plain(MessageType type, Bytes payload = {}) {
    return FrameCodec::encode(Message(type, std::move(payload)));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

} // namespace tandemvue::test
