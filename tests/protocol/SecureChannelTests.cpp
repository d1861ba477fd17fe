/*
 * Checks the sealing of messages between two ends that share a key and a salt but hold opposite
 * roles. In most tests a Pair seals on one side and opens on the other, and errorOf() turns a
 * thrown ChannelError into its case, or nullopt when nothing was thrown. The sealed payload begins
 * with an eight-byte sequence number, so the tests read or rewrite those bytes to provoke replays
 * and forgeries. Sender and receiver keep separate counters, nextSend and lastAccepted, and the
 * order of calls in a test decides what they hold.
 */
#include "protocol/SecureChannel.hpp"

#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace tandemvue {

// Writes the counter directly, so that a test can reach the end of the number range without
// sealing its way there.
struct SecureChannelTestAccess {
    static void setNextSend(SecureChannel& channel, uint64_t value) { channel.nextSend_ = value; }
};

namespace {

std::optional<ChannelError::Case> errorOf(const std::function<void()>& body) {
    return test::caseThrown<ChannelError>(body);
}

struct Pair {
    Bytes key = Bytes(32, 0x42);
    Bytes salt = Bytes(16, 0x17);
    SecureChannel mac{key, salt, SecureChannel::Role::mac};
    SecureChannel phone{key, salt, SecureChannel::Role::phone};
};

// Overwrites the number in big-endian order without sealing again: i = 0 takes the top byte (shift
// 56) and i = 7 the lowest (shift 0), so 8 becomes seven zero bytes and an 8. The payload must
// hold at least eight bytes.
Message withSeq(Message sealed, uint64_t seq) {
    for (int i = 0; i < 8; ++i) {
        sealed.payload[i] = static_cast<uint8_t>(seq >> (56 - 8 * i));
    }
    return sealed;
}

} // namespace

TEST(SecureChannel, SealsWithGrowingSequenceNumbers) {
    Pair p;
    const auto first = p.mac.seal(Message(MessageType::config, bytesOf("{}")));
    const auto second = p.mac.seal(Message(MessageType::frame, Bytes(1000, 5)));
    EXPECT_EQ(first.type, MessageType::config);
    EXPECT_EQ(Bytes(first.payload.begin(), first.payload.begin() + 8), Bytes(8, 0));
    EXPECT_EQ(second.payload[7], 1);
    // Sealing adds 36 bytes, the eight of the number among them, whatever the payload length.
    EXPECT_EQ(second.payload.size(), 1000 + 36u);
    EXPECT_EQ(p.phone.open(first), Message(MessageType::config, bytesOf("{}")));
    EXPECT_EQ(p.phone.open(second), Message(MessageType::frame, Bytes(1000, 5)));
}

TEST(SecureChannel, EmptyPayloadAndShortPayloads) {
    Pair p;
    const auto sealed = p.phone.seal(Message(MessageType::bye));
    EXPECT_EQ(sealed.payload.size(), 36u);
    EXPECT_EQ(p.mac.open(sealed), Message(MessageType::bye));
    // One byte under the 36 of an empty sealed message, so it is refused for its length and not as
    // a failed authentication.
    EXPECT_EQ(errorOf([&] { p.mac.open(Message(MessageType::bye, Bytes(35))); }),
              ChannelError::malformed);
}

TEST(SecureChannel, ReplayWindowAllowsGapsOnly) {
    Pair p;
    std::vector<Message> sealed;
    for (int i = 0; i < 6; ++i) {
        sealed.push_back(
            p.phone.seal(Message(MessageType::touch, Bytes(9, static_cast<uint8_t>(i)))));
    }
    // The first message opened may carry any number.
    EXPECT_EQ(errorOf([&] { p.mac.open(sealed[0]); }), std::nullopt);
    EXPECT_EQ(errorOf([&] { p.mac.open(sealed[5]); }), std::nullopt);
    // Once 5 is accepted a number must be higher than 5, so 5 again and the skipped 3 are both
    // refused.
    EXPECT_EQ(errorOf([&] { p.mac.open(sealed[5]); }), ChannelError::replayed);
    EXPECT_EQ(errorOf([&] { p.mac.open(sealed[3]); }), ChannelError::replayed);
    EXPECT_EQ(p.mac.lastAccepted(), 5u);

    Pair fresh;
    auto later = fresh.phone.seal(Message(MessageType::touch, Bytes(9)));
    // The message already carries 0, so this rewrite changes nothing and it still authenticates.
    later = withSeq(later, 0);
    EXPECT_EQ(errorOf([&] { fresh.mac.open(later); }), std::nullopt);
}

TEST(SecureChannel, TamperingFailsAuthenticationAndMovesNothing) {
    Pair p;
    // These seven use up the numbers 0 to 6, which gives the genuine message number 7.
    for (int i = 0; i < 7; ++i) {
        p.phone.seal(Message(MessageType::touch, Bytes(9)));
    }
    const auto genuine = p.phone.seal(Message(MessageType::touch, Bytes(9, 1)));
    ASSERT_EQ(genuine.payload[7], 7);

    // The type and the number travel outside the encrypted bytes, yet changing either one must
    // break authentication.
    auto asResize = genuine;
    asResize.type = MessageType::resize;
    auto otherSeq = withSeq(genuine, 8);
    std::vector<Message> forged = {asResize, otherSeq};
    // Bytes 0 to 7 are the number, covered by otherSeq, so the bit flips start at 8.
    for (size_t i = 8; i < genuine.payload.size(); ++i) {
        auto flipped = genuine;
        flipped.payload[i] ^= 0x01;
        forged.push_back(flipped);
    }
    for (const auto& m : forged) {
        EXPECT_EQ(errorOf([&] { p.mac.open(m); }), ChannelError::authentication);
    }
    // Had the forged number 8 been recorded, the genuine 7 would now be refused as a replay.
    EXPECT_FALSE(p.mac.lastAccepted());
    EXPECT_EQ(p.mac.open(genuine).payload, Bytes(9, 1));
}

TEST(SecureChannel, RolesPickTheDirections) {
    Pair p;
    SecureChannel otherMac(p.key, p.salt, SecureChannel::Role::mac);
    const auto sealed = p.mac.seal(Message(MessageType::config, bytesOf("x")));
    // Same key, salt and role as the sender, so only the direction differs from what this channel
    // opens.
    EXPECT_EQ(errorOf([&] { otherMac.open(sealed); }), ChannelError::authentication);
    // A channel never opens its own direction either.
    EXPECT_EQ(errorOf([&] { p.mac.open(sealed); }), ChannelError::authentication);
    SecureChannel otherSalt(p.key, Bytes(16, 0), SecureChannel::Role::phone);
    EXPECT_EQ(errorOf([&] { otherSalt.open(sealed); }), ChannelError::authentication);
    EXPECT_EQ(p.phone.open(sealed).payload, bytesOf("x"));
}

TEST(SecureChannel, HelloPassesUntouched) {
    Pair p;
    const Message hello(MessageType::hello, bytesOf("{\"v\":2}"));
    EXPECT_EQ(p.mac.seal(hello), hello);
    EXPECT_EQ(p.mac.open(hello), hello);
    // A hello takes no sequence number, so the first sealed message after it still gets 0.
    EXPECT_EQ(p.mac.nextSend(), 0u);
    EXPECT_FALSE(p.mac.lastAccepted());
}

TEST(SecureChannel, LastSequenceNumberIsTwoToTheSixtyFourMinusTwo) {
    Pair p;
    // The next seal uses 2^64 - 2 and moves the counter to UINT64_MAX. There sealing throws and
    // the counter stays put, so it never wraps round to numbers already used.
    SecureChannelTestAccess::setNextSend(p.phone, UINT64_MAX - 1);
    const auto last = p.phone.seal(Message(MessageType::touch, Bytes(9)));
    EXPECT_EQ(p.mac.open(last).payload, Bytes(9));
    EXPECT_EQ(errorOf([&] { p.phone.seal(Message(MessageType::touch, Bytes(9))); }),
              ChannelError::exhausted);
    EXPECT_EQ(p.phone.nextSend(), UINT64_MAX);
}

} // namespace tandemvue
