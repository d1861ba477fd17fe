/*
 * Maps the handshake enumerations to their strings and back, and names the handshake errors. The
 * strings written by rawValue are the ones the parsers accept, so a change to one side must be
 * made on the other too.
 */
#include "protocol/Handshake.hpp"

namespace tandemvue {

std::string_view rawValue(DeviceKind kind) {
    // Anything but the first value gets the second string, so a new enumerator needs its own
    // branch here as well as in the parser.
    return kind == DeviceKind::iphone ? "iphone" : "ipad";
}

std::string_view rawValue(StreamMode mode) {
    return mode == StreamMode::extend ? "extend" : "mirror";
}

std::string_view rawValue(HelloAuthKind kind) {
    return kind == HelloAuthKind::code ? "code" : "usb";
}

// The match is exact and case-sensitive: "iPad" or an empty string gives nothing, and the caller
// decides what that means.
std::optional<DeviceKind> deviceKind(std::string_view raw) {
    if (raw == "iphone") {
        return DeviceKind::iphone;
    }
    if (raw == "ipad") {
        return DeviceKind::ipad;
    }
    return std::nullopt;
}

std::optional<StreamMode> streamMode(std::string_view raw) {
    if (raw == "extend") {
        return StreamMode::extend;
    }
    if (raw == "mirror") {
        return StreamMode::mirror;
    }
    return std::nullopt;
}

std::optional<HelloAuthKind> helloAuthKind(std::string_view raw) {
    if (raw == "code") {
        return HelloAuthKind::code;
    }
    if (raw == "usb") {
        return HelloAuthKind::usb;
    }
    return std::nullopt;
}

// Returns string literals, so the pointer stays valid for the whole run and nothing is allocated,
// in keeping with noexcept.
const char* HandshakeErrorCases::name(Case value) noexcept {
    switch (value) {
    case malformed:
        return "HandshakeError.malformed";
    case unsupportedVersion:
        return "HandshakeError.unsupportedVersion";
    case invalidDimensions:
        return "HandshakeError.invalidDimensions";
    case invalidScale:
        return "HandshakeError.invalidScale";
    case invalidFPS:
        return "HandshakeError.invalidFPS";
    case invalidCrop:
        return "HandshakeError.invalidCrop";
    case invalidSalt:
        return "HandshakeError.invalidSalt";
    case invalidProof:
        return "HandshakeError.invalidProof";
    case invalidAuth:
        return "HandshakeError.invalidAuth";
    case invalidName:
        return "HandshakeError.invalidName";
    case invalidDigest:
        return "HandshakeError.invalidDigest";
    case wrongAuthKind:
        return "HandshakeError.wrongAuthKind";
    case invalidPublicKey:
        return "HandshakeError.invalidPublicKey";
    case keyAgreementFailed:
        return "HandshakeError.keyAgreementFailed";
    case tooLarge:
        return "HandshakeError.tooLarge";
    }
    // Reached only by a value outside the enumeration, such as one made by a cast.
    return "HandshakeError";
}

} // namespace tandemvue
