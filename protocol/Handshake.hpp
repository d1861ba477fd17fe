/*
 * Declares the values that a handshake and a stream description are made of, with their string
 * forms, and the error type thrown when such data are refused. HandshakeErrorCases supplies the
 * cases and their names, and TypedError turns them into the exception type. Parsing reports an
 * unknown string as an empty result, not as an exception.
 */
#pragma once

#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <string_view>

namespace tandemvue {

enum class DeviceKind : uint8_t { iphone, ipad };
enum class StreamMode : uint8_t { extend, mirror };
enum class HelloAuthKind : uint8_t { code, usb };

// The raw strings these enumerations travel and are stored as.
std::string_view rawValue(DeviceKind kind);
std::string_view rawValue(StreamMode mode);
std::string_view rawValue(HelloAuthKind kind);
// The inverse of rawValue: rawValue(DeviceKind::ipad) is "ipad", which parses back to
// DeviceKind::ipad. Config::decode hands streamMode to readEnum as the parser for its mode field.
std::optional<DeviceKind> deviceKind(std::string_view raw);
std::optional<StreamMode> streamMode(std::string_view raw);
std::optional<HelloAuthKind> helloAuthKind(std::string_view raw);

// Scoped enumerations do not convert to a number or a string by themselves, so streaming one needs
// an operator like these.
inline std::ostream& operator<<(std::ostream& os, DeviceKind v) {
    return os << rawValue(v);
}
inline std::ostream& operator<<(std::ostream& os, StreamMode v) {
    return os << rawValue(v);
}
inline std::ostream& operator<<(std::ostream& os, HelloAuthKind v) {
    return os << rawValue(v);
}

struct HandshakeErrorCases {
    // A new case needs three edits: the enumerator, its alias below and its string in name().
    enum class Case : uint8_t {
        malformed,
        unsupportedVersion,
        invalidDimensions,
        invalidScale,
        invalidFPS,
        invalidCrop,
        invalidSalt,
        invalidProof,
        invalidAuth,
        invalidName,
        invalidDigest,
        wrongAuthKind,
        invalidPublicKey,
        keyAgreementFailed,
        tooLarge,
    };
    // The aliases let code write HandshakeError::invalidFPS without going through Case, as
    // Config::decode does, and serve as the labels of the switch in name().
    static constexpr Case malformed = Case::malformed;
    static constexpr Case unsupportedVersion = Case::unsupportedVersion;
    static constexpr Case invalidDimensions = Case::invalidDimensions;
    static constexpr Case invalidScale = Case::invalidScale;
    static constexpr Case invalidFPS = Case::invalidFPS;
    static constexpr Case invalidCrop = Case::invalidCrop;
    static constexpr Case invalidSalt = Case::invalidSalt;
    static constexpr Case invalidProof = Case::invalidProof;
    static constexpr Case invalidAuth = Case::invalidAuth;
    static constexpr Case invalidName = Case::invalidName;
    static constexpr Case invalidDigest = Case::invalidDigest;
    static constexpr Case wrongAuthKind = Case::wrongAuthKind;
    static constexpr Case invalidPublicKey = Case::invalidPublicKey;
    static constexpr Case keyAgreementFailed = Case::keyAgreementFailed;
    static constexpr Case tooLarge = Case::tooLarge;
    static const char* name(Case value) noexcept;
};
using HandshakeError = TypedError<HandshakeErrorCases>;

// Prints the qualified name, for example HandshakeError.invalidCrop.
inline std::ostream& operator<<(std::ostream& os, HandshakeError::Case v) {
    return os << HandshakeError::name(v);
}

} // namespace tandemvue
