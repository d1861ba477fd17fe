#pragma once

#include "protocol/Bytes.hpp"

#include <cstdint>
#include <optional>

namespace tandemvue {

inline constexpr uint8_t protocolVersion = 2;

enum class MessageType : uint8_t {
    hello = 1,
    config = 2,
    frame = 3,
    touch = 4,
    heartbeat = 5,
    bye = 6,
    pending = 7,
    accept = 8,
    resize = 9,
};

// The case for raw values 1 to 9, nothing otherwise.
std::optional<MessageType> messageType(uint8_t raw);
const char* toString(MessageType type);

struct Message {
    MessageType type;
    Bytes payload;

    Message(MessageType t, Bytes p = {}) : type(t), payload(std::move(p)) {}
    bool operator==(const Message&) const = default;
};

enum class ByeReason : uint8_t {
    screenRecordingDenied = 1,
};

std::optional<ByeReason> byeReason(uint8_t raw);
Bytes payload(ByeReason reason);
// Exactly the one byte 0x01; anything else is nothing.
std::optional<ByeReason> decodeByeReason(ByteView payload);

} // namespace tandemvue
