#pragma once

#include "protocol/Bytes.hpp"
#include "protocol/Handshake.hpp"
#include "protocol/ProtocolLimits.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace tandemvue {

// How a hello authenticates. Its descriptions never show key material.
class HelloAuth {
public:
    static HelloAuth code(Bytes salt, Bytes epk, Bytes proof) {
        return HelloAuth(HelloAuthKind::code, std::move(salt), std::move(epk), std::move(proof));
    }
    static HelloAuth usb(Bytes salt, Bytes epk) {
        return HelloAuth(HelloAuthKind::usb, std::move(salt), std::move(epk), std::nullopt);
    }

    HelloAuthKind kind() const { return kind_; }
    const Bytes& salt() const { return salt_; }
    const Bytes& epk() const { return epk_; }
    // Present for a code block only.
    const std::optional<Bytes>& proof() const { return proof_; }

    std::string description() const;
    bool operator==(const HelloAuth&) const = default;

private:
    HelloAuth(HelloAuthKind kind, Bytes salt, Bytes epk, std::optional<Bytes> proof)
        : kind_(kind), salt_(std::move(salt)), epk_(std::move(epk)), proof_(std::move(proof)) {}

    HelloAuthKind kind_;
    Bytes salt_;
    Bytes epk_;
    std::optional<Bytes> proof_;
};

inline std::ostream& operator<<(std::ostream& os, const HelloAuth& auth) {
    return os << auth.description();
}

struct Hello {
    static constexpr size_t maxBytes = ProtocolLimits::maxJSONBytes;
    static constexpr size_t maxNameBytes = 64;
    static constexpr std::string_view defaultName = "Appareil";

    int64_t v;
    int64_t w;
    int64_t h;
    double scale;
    DeviceKind device;
    StreamMode mode;
    std::string wireName; // exactly as it travels
    HelloAuth auth;

    // The device's way to build its hello: the name is cleaned and truncated to fit.
    Hello(int64_t v, int64_t w, int64_t h, double scale, DeviceKind device, StreamMode mode,
          std::string_view name, HelloAuth auth);

    struct WireName {
        std::string value;
    };
    // Keeps the name unchanged, as a decoder must.
    Hello(int64_t v, int64_t w, int64_t h, double scale, DeviceKind device, StreamMode mode,
          WireName wireName, HelloAuth auth);

    const Bytes& salt() const { return auth.salt(); }
    std::string name() const { return sanitizeName(wireName, false); }
    std::string displayName() const;

    Bytes encoded() const;
    Bytes transcript() const;

    // Every check but the auth kind.
    static Hello decode(ByteView payload);
    static Hello decode(ByteView payload, HelloAuthKind expecting);

    static std::string sanitizeName(std::string_view name, bool truncate);

    bool operator==(const Hello&) const = default;
};

} // namespace tandemvue
