/*
 * Maps message types and bye reasons between raw bytes and enums. Unknown bytes give nothing, so a
 * caller must handle them before it holds an enum value.
 */
#include "protocol/Message.hpp"

namespace tandemvue {

std::optional<MessageType> messageType(uint8_t raw) {
    // The range guards the cast, so a new type needs this bound raised and a name in toString.
    if (raw >= 1 && raw <= 9) {
        return static_cast<MessageType>(raw);
    }
    return std::nullopt;
}

const char* toString(MessageType type) {
    switch (type) {
    case MessageType::hello:
        return "hello";
    case MessageType::config:
        return "config";
    case MessageType::frame:
        return "frame";
    case MessageType::touch:
        return "touch";
    case MessageType::heartbeat:
        return "heartbeat";
    case MessageType::bye:
        return "bye";
    case MessageType::pending:
        return "pending";
    case MessageType::accept:
        return "accept";
    case MessageType::resize:
        return "resize";
    }
    return "unknown";
}

std::optional<ByeReason> byeReason(uint8_t raw) {
    if (raw == 1) {
        return ByeReason::screenRecordingDenied;
    }
    return std::nullopt;
}

Bytes payload(ByeReason reason) {
    return Bytes{static_cast<uint8_t>(reason)};
}

std::optional<ByeReason> decodeByeReason(ByteView payload) {
    // An empty or longer payload gives no reason, as does the single byte 2.
    if (payload.size() != 1) {
        return std::nullopt;
    }
    return byeReason(payload[0]);
}

} // namespace tandemvue
