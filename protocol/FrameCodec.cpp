/*
 * Packs messages into frames and takes them out of a receive buffer. A frame is a type byte, a
 * four-byte big-endian payload length and the payload. In decoding, an empty result means that
 * more bytes are needed, while a bad header throws.
 */
#include "protocol/FrameCodec.hpp"

#include <cstring>

namespace tandemvue {

const char* FrameErrorCases::name(Case value) noexcept {
    return value == Case::unknownType ? "FrameError.unknownType" : "FrameError.tooLarge";
}

namespace FrameCodec {

Bytes encode(const Message& message) {
    Bytes frame;
    frame.reserve(headerSize + message.payload.size());
    frame.push_back(static_cast<uint8_t>(message.type));
    appendBigEndian(frame, static_cast<uint32_t>(message.payload.size()), 4);
    frame.insert(frame.end(), message.payload.begin(), message.payload.end());
    return frame;
}

std::optional<Message> decode(ByteView buffer, size_t& frameSize) {
    if (buffer.size() < headerSize) {
        return std::nullopt;
    }
    const auto type = messageType(buffer[0]);
    if (!type) {
        throw FrameError::unknownType(buffer[0]);
    }
    const auto length = static_cast<int64_t>(readBigEndian(buffer.data() + 1, 4));
    // Checked before waiting for the payload, so an oversized announcement is refused as soon as
    // the five header bytes are in.
    if (length > maxPayload) {
        throw FrameError::tooLarge(length);
    }
    // A payload of 3 bytes makes a frame of 8.
    const auto total = headerSize + static_cast<size_t>(length);
    if (buffer.size() < total) {
        return std::nullopt;
    }
    frameSize = total;
    return Message(*type, Bytes(buffer.begin() + headerSize, buffer.begin() + total));
}

std::optional<Message> decode(Bytes& buffer) {
    size_t frameSize = 0;
    auto message = decode(ByteView(buffer), frameSize);
    if (message) {
        // Bytes after the frame move to the front, ready for the next call.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frameSize));
    }
    return message;
}

} // namespace FrameCodec
} // namespace tandemvue
