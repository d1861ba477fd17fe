/*
 * Fixes the wire format of FrameCodec: one type byte, a four-byte big-endian length, then the
 * payload. Decoding has two forms, one that removes a finished frame from the front of a buffer
 * and one that reads a view and reports the frame's size. Both return nothing while bytes are
 * missing and throw FrameError on a bad header. The tests feed split, joined and malformed input
 * and check what remains as closely as what is returned, because callers decode in a loop over the
 * same buffer.
 */
#include "protocol/FrameCodec.hpp"

#include <gtest/gtest.h>

using namespace tandemvue;

namespace {

// Returns the error so that tests can compare its value, which EXPECT_THROW can't do. If nothing
// is thrown, ADD_FAILURE has already failed the test and the value returned after it only
// satisfies the return type.
FrameError decodeError(Bytes& buffer) {
    try {
        FrameCodec::decode(buffer);
    } catch (const FrameError& error) {
        return error;
    }
    ADD_FAILURE() << "no FrameError";
    return FrameError::unknownType(0xFF);
}

} // namespace

TEST(FrameCodec, ShortBuffersYieldNothingAndStayUnchanged) {
    // Whatever the bytes are, even an impossible type byte, fewer than 5 are not judged yet.
    for (size_t n = 0; n <= 4; ++n) {
        Bytes buffer(n, 0xFF);
        const Bytes before = buffer;
        EXPECT_FALSE(FrameCodec::decode(buffer)) << n;
        EXPECT_EQ(buffer, before);
    }
}

TEST(FrameCodec, HeaderIsJudgedAsSoonAsItIsComplete) {
    struct Case {
        Bytes header;
        FrameError error;
    };
    // The last two headers have valid types, so the length decides: 0x00F42401 is 16,000,001, one
    // above the limit. In the 0xFF row both fields are bad and the type is reported, so it is
    // checked first.
    const Case cases[] = {
        {{0x00, 0, 0, 0, 0}, FrameError::unknownType(0)},
        {{0x0A, 0, 0, 0, 0}, FrameError::unknownType(10)},
        {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, FrameError::unknownType(255)},
        {{0x03, 0x00, 0xF4, 0x24, 0x01}, FrameError::tooLarge(16'000'001)},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF}, FrameError::tooLarge(4'294'967'295)},
    };
    for (const auto& c : cases) {
        Bytes buffer = c.header;
        EXPECT_EQ(decodeError(buffer), c.error);
        EXPECT_EQ(buffer, c.header) << "a refused header must not be consumed";
    }
}

TEST(FrameCodec, LargestPayloadWaitsForItsBytes) {
    // 0x00F42400 is exactly 16,000,000, which is allowed. The result is therefore "not yet"
    // instead of an error, and the header stays in the buffer.
    Bytes buffer{0x03, 0x00, 0xF4, 0x24, 0x00};
    EXPECT_FALSE(FrameCodec::decode(buffer));
    EXPECT_EQ(buffer.size(), 5u);
}

TEST(FrameCodec, EmptyByeDecodesAndEmptiesTheBuffer) {
    Bytes buffer{0x06, 0, 0, 0, 0};
    const auto message = FrameCodec::decode(buffer);
    ASSERT_TRUE(message);
    EXPECT_EQ(*message, Message(MessageType::bye));
    EXPECT_TRUE(buffer.empty());
}

TEST(FrameCodec, TakesOneFrameAtATimeAndKeepsTheRest) {
    const Message first(MessageType::frame, Bytes{1, 2, 3});
    const Message second(MessageType::touch, Bytes(9, 7));
    Bytes buffer = FrameCodec::encode(first);
    const Bytes secondFrame = FrameCodec::encode(second);
    buffer.insert(buffer.end(), secondFrame.begin(), secondFrame.end());
    buffer.insert(buffer.end(), {0x03, 0x00, 0x00}); // start of a third frame

    EXPECT_EQ(FrameCodec::decode(buffer), first);
    // Only the first frame, 5 + 3 = 8 bytes, has been removed. What is left is the second frame
    // and the three stray bytes.
    EXPECT_EQ(buffer.size(), secondFrame.size() + 3);
    EXPECT_EQ(FrameCodec::decode(buffer), second);
    EXPECT_EQ(buffer, (Bytes{0x03, 0x00, 0x00}));
    EXPECT_FALSE(FrameCodec::decode(buffer));
    EXPECT_EQ(buffer.size(), 3u);
}

TEST(FrameCodec, ByteByByteArrivalGivesTheSameMessages) {
    const Message messages[] = {Message(MessageType::hello, bytesOf("{}")),
                                Message(MessageType::pending),
                                Message(MessageType::accept, Bytes(32, 9))};
    Bytes stream;
    for (const auto& m : messages) {
        const auto frame = FrameCodec::encode(m);
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    Bytes buffer;
    std::vector<Message> received;
    // The 49 bytes (7 + 5 + 37) arrive singly, so decode runs on every possible partial frame. The
    // payload-free pending message must come out on its fifth byte, without waiting for the next
    // frame.
    for (const uint8_t byte : stream) {
        buffer.push_back(byte);
        while (auto m = FrameCodec::decode(buffer)) {
            received.push_back(*m);
        }
    }
    EXPECT_EQ(received, std::vector<Message>(std::begin(messages), std::end(messages)));
    EXPECT_TRUE(buffer.empty());
}

TEST(FrameCodec, EncodesTypeThenBigEndianLength) {
    EXPECT_EQ(FrameCodec::encode(Message(MessageType::hello)), (Bytes{0x01, 0, 0, 0, 0}));
    // The length 0x0102 has two different non-zero bytes, so a swapped byte order would show up in
    // the header check below.
    EXPECT_EQ(FrameCodec::encode(Message(MessageType::resize, Bytes(0x0102, 0xAB))).size(),
              5u + 0x0102);
    const auto frame = FrameCodec::encode(Message(MessageType::resize, Bytes(0x0102, 0xAB)));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 5), (Bytes{0x09, 0x00, 0x00, 0x01, 0x02}));
}

TEST(MessageType, OnlyOneToNineAreTypes) {
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int raw = 0; raw <= 255; ++raw) {
        EXPECT_EQ(messageType(static_cast<uint8_t>(raw)).has_value(), raw >= 1 && raw <= 9) << raw;
    }
}

TEST(ByeReason, DecodesOnlyTheSingleByteOne) {
    EXPECT_EQ(payload(ByeReason::screenRecordingDenied), Bytes{0x01});
    EXPECT_EQ(decodeByeReason(Bytes{0x01}), ByeReason::screenRecordingDenied);
    // An empty payload, another value and a valid byte with one extra behind it all give no
    // reason; none of them throws.
    for (const Bytes& bad : {Bytes{}, Bytes{0x02}, Bytes{0x01, 0x00}, Bytes{0x00}}) {
        EXPECT_FALSE(decodeByeReason(bad));
    }
}

TEST(FrameCodec, ViewDecodingReportsTheFrameSizeAndKeepsTheBytes) {
    Bytes stream = FrameCodec::encode(Message(MessageType::frame, Bytes(7, 1)));
    const Bytes second = FrameCodec::encode(Message(MessageType::bye));
    stream.insert(stream.end(), second.begin(), second.end());
    const Bytes before = stream;

    size_t frameSize = 0;
    EXPECT_EQ(FrameCodec::decode(ByteView(stream), frameSize),
              Message(MessageType::frame, Bytes(7, 1)));
    // 5 header bytes plus 7 of payload. The view form removes nothing, so the caller has to skip
    // this many bytes to reach the next frame.
    EXPECT_EQ(frameSize, 12u);
    // `frameSize` is both input and output here: subspan uses the old value, 12, before decode
    // starts and stores 5 in it.
    EXPECT_EQ(FrameCodec::decode(ByteView(stream).subspan(frameSize), frameSize),
              Message(MessageType::bye));
    EXPECT_EQ(frameSize, 5u);
    EXPECT_EQ(stream, before);

    // An incomplete frame leaves the size alone; a bad header throws as the buffer form does.
    frameSize = 99;
    // 11 bytes are one short of the first frame's 12.
    EXPECT_FALSE(FrameCodec::decode(ByteView(stream).first(11), frameSize));
    EXPECT_EQ(frameSize, 99u);
    const Bytes bad{0x0A, 0, 0, 0, 0};
    EXPECT_THROW(FrameCodec::decode(ByteView(bad), frameSize), FrameError);
}
