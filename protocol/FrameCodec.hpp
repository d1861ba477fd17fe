#pragma once

#include "protocol/Message.hpp"
#include "protocol/TypedError.hpp"

#include <cstdint>
#include <exception>
#include <optional>

namespace tandemvue {

struct FrameErrorCases {
    enum class Case : uint8_t { unknownType, tooLarge };
    static const char* name(Case value) noexcept;
};

class FrameError : public TypedError<FrameErrorCases, int64_t> {
public:
    static FrameError unknownType(uint8_t type) { return {Case::unknownType, type}; }
    static FrameError tooLarge(int64_t length) { return {Case::tooLarge, length}; }

    Case kind() const noexcept { return TypedError::value(); }
    // The type byte for unknownType, the announced length for tooLarge.
    int64_t value() const noexcept { return payload(); }

private:
    FrameError(Case kind, int64_t value) : TypedError(kind, value) {}
};

namespace FrameCodec {

inline constexpr int64_t maxPayload = 16'000'000;
inline constexpr size_t headerSize = 5;

Bytes encode(const Message& message);

// Takes at most one whole frame off the front of the buffer. The buffer is left untouched unless
// a message is returned.
std::optional<Message> decode(Bytes& buffer);

// The same checks on a view that is left as it is: when a message is returned, `frameSize` is
// the number of bytes it took from the front. For readers that trim their buffer once per chunk.
std::optional<Message> decode(ByteView buffer, size_t& frameSize);

} // namespace FrameCodec
} // namespace tandemvue
