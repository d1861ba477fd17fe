/*
 * Turns handshake JSON into typed values and back, with failures reported as HandshakeError. A
 * reader calls checkSize, then parse, then the typed readers, which look a key up through member
 * and refuse a wrong type; range checks follow. A writer passes doubles through writableDouble and
 * finishes with encodeJSON.
 */
#pragma once

// Shared reading, writing and range checks of the handshake JSON messages. Included by their
// sources only; the public headers stay free of the JSON library.

#include "protocol/Bytes.hpp"
#include "protocol/Handshake.hpp"
#include "protocol/ProtocolLimits.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>

namespace tandemvue::jsonwire {

inline constexpr size_t maxBytes = ProtocolLimits::maxJSONBytes;

// Meant to run before parse, so that oversized input costs no parsing. A payload of exactly
// maxBytes passes.
inline void checkSize(ByteView payload) {
    if (payload.size() > maxBytes) {
        throw HandshakeError(HandshakeError::tooLarge);
    }
}

inline void checkDims(int64_t w, int64_t h) {
    if (!ProtocolLimits::isValidSide(w) || !ProtocolLimits::isValidSide(h)) {
        throw HandshakeError(HandshakeError::invalidDimensions);
    }
}

inline void checkScale(double scale) {
    if (!ProtocolLimits::isValidScale(scale)) {
        throw HandshakeError(HandshakeError::invalidScale);
    }
}

inline nlohmann::json parse(ByteView payload) {
    // The last argument turns parse exceptions off; bad input comes back as a discarded value.
    // Valid JSON that is not an object, such as [1], is refused too.
    auto json = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return json;
}

// The reference points into the object, so the object must outlive it; the same goes for
// readString.
inline const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return *it;
}

inline int64_t readInt64(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    // The parser stores non-negative integers as unsigned, so the upper bound is tested before the
    // cast: 9223372036854775808 is refused instead of turning negative. Negative values take the
    // signed path below, and 2.0 is refused because it is a float.
    if (value.is_number_unsigned()) {
        const auto u = value.get<uint64_t>();
        if (u > static_cast<uint64_t>(INT64_MAX)) {
            throw HandshakeError(HandshakeError::malformed);
        }
        return static_cast<int64_t>(u);
    }
    if (!value.is_number_integer()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return value.get<int64_t>();
}

inline uint32_t readUInt32(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    // The type test refuses -1 and 1.0, and the bound refuses 4294967296.
    if (!value.is_number_unsigned() || value.get<uint64_t>() > UINT32_MAX) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return static_cast<uint32_t>(value.get<uint64_t>());
}

inline double readDouble(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    // Integers are accepted, so a scale written as 2 reads as 2.0.
    if (!value.is_number()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return value.get<double>();
}

inline const std::string& readString(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return value.get_ref<const std::string&>();
}

// Enum can't be deduced and must be named by the caller. An unknown raw value is malformed, with
// no fallback case.
template <typename Enum, typename FromRaw>
Enum readEnum(const nlohmann::json& object, const char* key, FromRaw fromRaw) {
    const auto parsed = fromRaw(readString(object, key));
    if (!parsed) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return *parsed;
}

// A JSON encoder refuses what it cannot represent; so do we, rather than writing null.
inline double writableDouble(double value) {
    if (!std::isfinite(value)) {
        throw HandshakeError(HandshakeError::malformed);
    }
    return value;
}

inline Bytes encodeJSON(const nlohmann::ordered_json& json) {
    try {
        // dump throws on a string that is not valid UTF-8; the catch keeps the JSON library's
        // exceptions from callers.
        return bytesOf(json.dump());
    } catch (const nlohmann::json::exception&) {
        throw HandshakeError(HandshakeError::malformed);
    }
}

} // namespace tandemvue::jsonwire
