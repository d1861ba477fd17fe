/*
 * Drives the device's session through a handshake and a stream, with MacSide playing the computer.
 * A session goes from idle to helloSent, perhaps pendingApproval, then awaitingConfig and
 * streaming, and finishes as ended, refused or failed; a new hello starts it over. Bytes go in
 * through receive, which returns events or throws, and the seal methods give bytes for the
 * computer to open. Pair holds both ends and the latest hello, and its helpers must be called in
 * handshake order because each one relies on the state the previous one left.
 */
#include "protocol/PhoneSession.hpp"

#include "MacSide.hpp"
#include "protocol/ResizeRequest.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace tandemvue {
// Lets a test put the rid counter near its limit without sealing billions of requests. The counter
// holds the rid used last: after setting 4294967294, the next request carries 4294967295.
struct PhoneSessionTestAccess {
    static void setNextRid(PhoneSession& session, uint32_t rid) { session.nextRid_ = rid; }
};
} // namespace tandemvue

using namespace tandemvue;
using namespace tandemvue::test;

namespace {

using Kind = PhoneEvent::Kind;

PhoneSession makeSession(PhoneAuth auth, StreamMode mode = StreamMode::extend) {
    return PhoneSession(std::move(auth), 2532, 1170, 3.0, DeviceKind::iphone, mode, "Phone");
}

// Other exception types pass through and fail the test by themselves. If nothing is thrown, the
// failure is recorded first, so the sealFailed returned as a filler cannot make a test pass that
// expects sealFailed.
template <typename F> PhoneSessionError errorOf(F&& f) {
    try {
        f();
    } catch (const PhoneSessionError& error) {
        return error;
    }
    ADD_FAILURE() << "no PhoneSessionError";
    return PhoneSessionError(PhoneSessionError::sealFailed);
}

// Keeps order and count but drops the contents, so tests that care about a payload look at the
// event itself.
std::vector<Kind> kinds(const std::vector<PhoneEvent>& events) {
    std::vector<Kind> out;
    for (const auto& e : events) {
        out.push_back(e.kind);
    }
    return out;
}

// A device session and the computer that answers it.
struct Pair {
    // Both ends get the same code, or none for USB. The hello is made here, so every Pair starts
    // in helloSent.
    explicit Pair(bool usb = true, StreamMode mode = StreamMode::extend)
        : session(makeSession(usb ? PhoneAuth::usb() : PhoneAuth::code("4821"), mode)),
          mac(usb ? std::nullopt : std::optional<std::string>("4821")) {
        hello = session.makeHello();
    }

    // The computer answers the stored hello, which must therefore be the one the session made
    // last. ASSERT macros return from the enclosing function only and need it to be void, which is
    // why these helpers return nothing.
    void toAwaitingConfig() {
        ASSERT_EQ(kinds(session.receive(mac.accept(hello))), std::vector<Kind>{Kind::accepted});
        ASSERT_EQ(session.state(), PhoneState::awaitingConfig);
    }
    // Sends rid 0 in extend mode, so it suits only a Pair whose session was made for extend.
    void toStreaming() {
        toAwaitingConfig();
        ASSERT_EQ(kinds(session.receive(mac.sealConfig(streamConfig(0)))),
                  std::vector<Kind>{Kind::config});
        ASSERT_EQ(session.state(), PhoneState::streaming);
    }
    // Every error out of receive must also leave the session failed, so both are checked together.
    PhoneSessionError failOn(const Bytes& bytes) {
        auto error = errorOf([&] { session.receive(bytes); });
        EXPECT_EQ(session.state(), PhoneState::failed);
        return error;
    }

    PhoneSession session;
    MacSide mac;
    Bytes hello;
};

// Builds the five bytes in front of a payload: the type, then the length in big-endian order.
// header(6, 5000) gives 06 00 00 13 88. No payload follows, whatever the length says.
Bytes header(uint8_t type, uint32_t length) {
    Bytes out{type};
    appendBigEndian(out, length, 4);
    return out;
}

} // namespace

TEST(PhoneSessionTest, CreationChecksCodeThenSizeThenScale) {
    struct Case {
        PhoneAuth auth;
        int w, h;
        double scale;
        PhoneSessionError::Case expected;
    };
    // Rows with several bad values fix the order of the checks: "12a4" with width 199 and scale
    // 0.5 reports the code, and with a valid code the same size and scale report the size. NaN is
    // listed because it compares false with any bound, so a plain "less than the minimum" test
    // would let it through.
    const Case cases[] = {
        {PhoneAuth::code("12a4"), 199, 1170, 0.5, PhoneSessionError::invalidCode},
        {PhoneAuth::code("123"), 2532, 1170, 3, PhoneSessionError::invalidCode},
        {PhoneAuth::code("1234"), 199, 1170, 0.5, PhoneSessionError::invalidSize},
        {PhoneAuth::usb(), 2532, 8193, 3, PhoneSessionError::invalidSize},
        {PhoneAuth::usb(), 2532, 1170, 0.5, PhoneSessionError::invalidScale},
        {PhoneAuth::usb(), 2532, 1170, std::nan(""), PhoneSessionError::invalidScale},
        {PhoneAuth::usb(), 2532, 1170, INFINITY, PhoneSessionError::invalidScale},
    };
    for (const auto& c : cases) {
        const auto error = errorOf([&] {
            PhoneSession(c.auth, c.w, c.h, c.scale, DeviceKind::ipad, StreamMode::extend, "x");
        });
        EXPECT_EQ(error.kind(), c.expected) << c.w << "x" << c.h << " " << c.scale;
    }
    // The accepted edges: 200 and 8192 are still valid where 199 and 8193 above are not, and an
    // empty name is allowed.
    EXPECT_NO_THROW(PhoneSession(PhoneAuth::code("0000"), 200, 8192, 4, DeviceKind::ipad,
                                 StreamMode::mirror, ""));
}

// Streamed text and descriptions tend to end up in logs, so the code must not appear in them,
// before or after the hello.
TEST(PhoneSessionTest, DescriptionsHideTheCode) {
    std::ostringstream text;
    text << PhoneAuth::code("4821") << " " << PhoneAuth::usb();
    EXPECT_EQ(text.str(), "PhoneAuth.code(<redacted>) PhoneAuth.usb");
    auto session = makeSession(PhoneAuth::code("4821"));
    EXPECT_EQ(session.description(), "PhoneSession(state: idle)");
    session.makeHello();
    EXPECT_EQ(session.description(), "PhoneSession(state: helloSent)");
}

TEST(PhoneSessionTest, CodeHelloCarriesAProofTheComputerVerifies) {
    // The name carries a left-to-right mark, a bell character and outer spaces. All of them must
    // be gone on the wire, which leaves "Matt".
    auto session = PhoneSession(PhoneAuth::code("4821"), 2532, 1170, 3.0, DeviceKind::iphone,
                                StreamMode::extend, " Ma\u200Ett\x07 ");
    Bytes frame = session.makeHello();
    EXPECT_EQ(session.state(), PhoneState::helloSent);
    const Hello hello = [&] {
        // decode takes the frame off the buffer it is given, so frame has to be a mutable copy.
        auto message = FrameCodec::decode(frame);
        return Hello::decode(message->payload, HelloAuthKind::code);
    }();
    EXPECT_EQ(hello.v, 2);
    EXPECT_EQ(hello.w, 2532);
    EXPECT_EQ(hello.h, 1170);
    EXPECT_EQ(hello.wireName, "Matt");
    const Bytes rightKey = Pairing::key("4821", hello.salt());
    EXPECT_TRUE(Pairing::verify(*hello.auth.proof(), rightKey, hello.transcript()));
    EXPECT_FALSE(Pairing::verify(*hello.auth.proof(), Pairing::key("4822", hello.salt()),
                                 hello.transcript()));

    // A wrong code on the device is refused by the computer.
    MacSide wrongCode(std::string("1111"));
    auto other = makeSession(PhoneAuth::code("4821"));
    EXPECT_THROW(wrongCode.accept(other.makeHello()), std::runtime_error);
}

// A second makeHello is allowed while the first is unanswered, and it must draw both a new salt
// and a new key pair. Reusing them would let an answer to the first hello fit the second.
TEST(PhoneSessionTest, EveryHelloIsFresh) {
    auto session = makeSession(PhoneAuth::usb());
    Bytes a = session.makeHello();
    Bytes b = session.makeHello();
    const auto ha = Hello::decode(FrameCodec::decode(a)->payload, HelloAuthKind::usb);
    const auto hb = Hello::decode(FrameCodec::decode(b)->payload, HelloAuthKind::usb);
    EXPECT_NE(ha.salt(), hb.salt());
    EXPECT_NE(ha.auth.epk(), hb.auth.epk());
}

TEST(PhoneSessionTest, WifiHandshakeStreamsFramesAndEndsOnSealedBye) {
    Pair p(false);
    p.toStreaming();
    // The last frame is properly sealed but comes after the bye in the same chunk. Only two events
    // may come out, so reading stops at the bye and the rest of the chunk is dropped.
    const auto events = p.session.receive(
        concat({p.mac.seal(MessageType::frame, {0, 0, 0, 1, 0x26, 1}),
                p.mac.seal(MessageType::bye, payload(ByeReason::screenRecordingDenied)),
                p.mac.seal(MessageType::frame, {9})}));
    ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::frame, Kind::bye}));
    EXPECT_EQ(events[0].frame, (Bytes{0, 0, 0, 1, 0x26, 1}));
    EXPECT_TRUE(events[1].sealed);
    EXPECT_EQ(p.session.state(), PhoneState::ended);
    // The five zero bytes that follow would be a header of unknown type 0 in a live session and
    // make it fail.
    EXPECT_EQ(p.session.lastByeReason(), ByeReason::screenRecordingDenied);
    // After the end every byte is dropped without an error.
    EXPECT_TRUE(p.session.receive(Bytes{0, 0, 0, 0, 0}).empty());
}

TEST(PhoneSessionTest, OneChunkCanCarryTheWholeOpening) {
    Pair p;
    // The accept has to come first on the computer's side as well, since it creates the channel
    // that the seal calls use.
    const Bytes accept = p.mac.accept(p.hello);
    const auto events = p.session.receive(concat(
        {accept, p.mac.sealConfig(streamConfig(0)), p.mac.seal(MessageType::frame, {1, 2})}));
    ASSERT_EQ(kinds(events), (std::vector<Kind>{Kind::accepted, Kind::config, Kind::frame}));
    EXPECT_EQ(*events[1].config, streamConfig(0));
    EXPECT_EQ(p.session.state(), PhoneState::streaming);
}

// A chunk of many small messages costs no more than its size: a peer that floods the stream
// with empty heartbeats cannot make each one move the rest of the buffer.
TEST(PhoneSessionTest, AChunkOfFourMillionHeartbeatsIsReadInOnePass) {
    Pair p;
    p.toStreaming();
    const Bytes heartbeat = FrameCodec::encode(Message(MessageType::heartbeat));
    Bytes chunk;
    // A heartbeat is a bare five-byte header, so this reserves 20,000,000 bytes plus some room for
    // the sealed frame at the end.
    chunk.reserve(4'000'000 * heartbeat.size() + 64);
    for (int i = 0; i < 4'000'000; ++i) {
        chunk.insert(chunk.end(), heartbeat.begin(), heartbeat.end());
    }
    const Bytes frame = p.mac.seal(MessageType::frame, {9});
    // The last byte is held back so that the chunk ends inside a message. The session must keep
    // that tail after millions of consumed heartbeats and finish the frame when the byte arrives.
    // Heartbeats themselves give no events.
    chunk.insert(chunk.end(), frame.begin(), frame.end() - 1);
    EXPECT_TRUE(p.session.receive(chunk).empty());
    const auto events = p.session.receive(Bytes{frame.back()});
    ASSERT_EQ(kinds(events), std::vector<Kind>{Kind::frame});
    EXPECT_EQ(events[0].frame, Bytes{9});
}

TEST(PhoneSessionTest, BytesArrivingOneAtATimeGiveTheSameEvents) {
    Pair p;
    // Elements of a braced list are evaluated from left to right, so accept has created the
    // channel before sealConfig uses it.
    const Bytes all = concat({p.mac.accept(p.hello), p.mac.sealConfig(streamConfig(0)),
                              p.mac.seal(MessageType::frame, {7})});
    std::vector<PhoneEvent> events;
    for (uint8_t byte : all) {
        // Each message is cut at every possible place, in its header and in its payload. A call
        // that does not complete a message returns no events.
        for (auto& e : p.session.receive(Bytes{byte})) {
            events.push_back(e);
        }
    }
    EXPECT_EQ(kinds(events), (std::vector<Kind>{Kind::accepted, Kind::config, Kind::frame}));
}

TEST(PhoneSessionTest, HeadersAreRefusedBeforeTheirPayloadArrives) {
    // The stage to reach before the bytes are sent. helloSent needs no step because a new Pair is
    // already there.
    enum class At { helloSent, pendingApproval, awaitingConfig };
    struct Case {
        const char* what;
        bool usb;
        At at;
        Bytes bytes;
        PhoneSessionError expected;
    };
    // Where a length is above zero, only the header is sent, so an error proves that the session
    // decided without waiting for the payload. The rows also show an order: a 16,000,000-byte
    // frame in helloSent is reported as too large although no frame is allowed there, so the size
    // comes before the question whether the type fits the state. An accept must announce exactly
    // 32 bytes, and pending exists only over USB.
    const Case cases[] = {
        {"type 0", true, At::helloSent, header(0, 0), PhoneSessionError::unknownType(0)},
        {"type 10", false, At::helloSent, header(10, 0), PhoneSessionError::unknownType(10)},
        {"type 255 awaiting config", true, At::awaitingConfig, header(255, 4),
         PhoneSessionError::unknownType(255)},
        {"accept of 33", true, At::helloSent, header(8, 33), PhoneSessionError::unexpectedMessage},
        {"accept of 31", true, At::pendingApproval, header(8, 31),
         PhoneSessionError::unexpectedMessage},
        {"bye of 5000", true, At::helloSent, header(6, 5000), PhoneSessionError::tooLarge(5000)},
        {"frame of 16M", true, At::helloSent, header(3, 16'000'000),
         PhoneSessionError::tooLarge(16'000'000)},
        {"bye with payload", true, At::helloSent, header(6, 1),
         PhoneSessionError::unexpectedMessage},
        {"pending over Wi-Fi", false, At::helloSent, header(7, 0),
         PhoneSessionError::unexpectedMessage},
        {"pending with payload", true, At::helloSent, header(7, 1),
         PhoneSessionError::unexpectedMessage},
        {"second pending", true, At::pendingApproval, header(7, 0),
         PhoneSessionError::unexpectedMessage},
        {"config before accept", true, At::helloSent, header(2, 100),
         PhoneSessionError::unexpectedMessage},
        {"frame before config", true, At::awaitingConfig, header(3, 40),
         PhoneSessionError::unexpectedMessage},
        {"second accept", true, At::awaitingConfig, header(8, 32),
         PhoneSessionError::unexpectedMessage},
        {"config of 4097", true, At::awaitingConfig, header(2, 4097),
         PhoneSessionError::tooLarge(4097)},
        {"hello from the computer", true, At::helloSent, header(1, 10),
         PhoneSessionError::unexpectedMessage},
        {"heartbeat before streaming", true, At::awaitingConfig, header(5, 0),
         PhoneSessionError::unexpectedMessage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p(c.usb);
        if (c.at == At::pendingApproval) {
            ASSERT_EQ(kinds(p.session.receive(plain(MessageType::pending))),
                      std::vector<Kind>{Kind::pending});
        }
        if (c.at == At::awaitingConfig) {
            p.toAwaitingConfig();
        }
        EXPECT_EQ(p.failOn(c.bytes), c.expected);
    }
}

TEST(PhoneSessionTest, FewerThanFiveBytesWaitWhateverTheyAre) {
    Pair p;
    // The first byte already names an unknown type, but nothing is judged until the header is
    // whole. With the fifth byte the length reads 0xFFFFFFFF, and the error is still about the
    // type, so the type is checked before the length.
    EXPECT_TRUE(p.session.receive(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).empty());
    EXPECT_EQ(p.session.state(), PhoneState::helloSent);
    EXPECT_EQ(p.failOn(Bytes{0xFF}), PhoneSessionError::unknownType(0xFF));
}

TEST(PhoneSessionTest, UsbApprovalWaitsThenAccepts) {
    Pair p;
    EXPECT_EQ(kinds(p.session.receive(plain(MessageType::pending))),
              std::vector<Kind>{Kind::pending});
    EXPECT_EQ(p.session.state(), PhoneState::pendingApproval);
    // The accept answers the same hello as before. Waiting for approval neither needs nor makes a
    // new one.
    p.toStreaming();
}

TEST(PhoneSessionTest, PlainByeIsARefusalOnlyBeforeTheAccept) {
    Pair refused;
    const auto events = refused.session.receive(plain(MessageType::bye));
    ASSERT_EQ(events, std::vector<PhoneEvent>{PhoneEvent::ofBye(false)});
    EXPECT_EQ(refused.session.state(), PhoneState::refused);

    Pair afterAccept;
    afterAccept.toAwaitingConfig();
    // After the accept a bye must be sealed. An empty plain one is treated as a message that does
    // not open, so someone without the key cannot end the session as if the computer had.
    EXPECT_EQ(afterAccept.failOn(plain(MessageType::bye)), PhoneSessionError::decryptFailed);
}

TEST(PhoneSessionTest, SealedByeBeforeTheConfigEndsAndSetsTheReason) {
    Pair p;
    p.toAwaitingConfig();
    // Payload {1} stands for screenRecordingDenied. The event only says that the bye was sealed;
    // the reason is kept in the session.
    EXPECT_EQ(p.session.receive(p.mac.seal(MessageType::bye, {1})),
              std::vector<PhoneEvent>{PhoneEvent::ofBye(true)});
    EXPECT_EQ(p.session.state(), PhoneState::ended);
    EXPECT_EQ(p.session.lastByeReason(), ByeReason::screenRecordingDenied);

    // The reason survives a new hello and is cleared by the next bye without one.
    Pair again;
    // The move replaces the session that made the stored hello, so that hello has to be made again
    // from the new one. Otherwise the computer would derive its key from a public key this session
    // does not hold.
    again.session = std::move(p.session);
    again.hello = again.session.makeHello();
    EXPECT_EQ(again.session.lastByeReason(), ByeReason::screenRecordingDenied);
    again.toStreaming();
    // The payload {2} gives no reason, and that result overwrites the earlier one instead of
    // leaving it in place.
    again.session.receive(again.mac.seal(MessageType::bye, {2}));
    EXPECT_EQ(again.session.state(), PhoneState::ended);
    EXPECT_EQ(again.session.lastByeReason(), std::nullopt);
}

TEST(PhoneSessionTest, FirstConfigMustBeRidZeroInTheSessionsMode) {
    struct Case {
        const char* what;
        Bytes plaintext;
    };
    // Every row is sealed correctly, so decryption succeeds and the refusal is about the content
    // alone. Each valid JSON row differs from an acceptable first config in one value.
    const Case cases[] = {
        {"rid 3", streamConfig(3).encoded()},
        {"mirror for an extend session", streamConfig(0, StreamMode::mirror).encoded()},
        {"not JSON", bytesOf("{")},
        {"fps 0", Config{2532, 1170, 0, StreamMode::extend, 0, 3, 0}.encoded()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.toAwaitingConfig();
        EXPECT_EQ(p.failOn(p.mac.seal(MessageType::config, c.plaintext)),
                  PhoneSessionError::invalidConfig);
    }
    // A mirror config is fine for a mirror session, so the mode is compared with the session's own
    // and not with a fixed one. The Pair stops at awaitingConfig because toStreaming would send an
    // extend config.
    Pair mirror(true, StreamMode::mirror);
    mirror.toAwaitingConfig();
    EXPECT_EQ(
        kinds(mirror.session.receive(mirror.mac.sealConfig(streamConfig(0, StreamMode::mirror)))),
        std::vector<Kind>{Kind::config});
}

TEST(PhoneSessionTest, ForgedOrReplayedMessagesFailDecryption) {
    Pair p;
    p.toStreaming();
    Bytes frame = p.mac.seal(MessageType::frame, {1, 2, 3});
    // The first delivery opens and the same bytes then fail, so a sealed message is good for one
    // use only.
    EXPECT_EQ(p.session.receive(frame).size(), 1u);
    EXPECT_EQ(p.failOn(frame), PhoneSessionError::decryptFailed);

    Pair q;
    q.toStreaming();
    Bytes tampered = q.mac.seal(MessageType::frame, {1, 2, 3});
    // Flipping a single bit of the last byte is enough to make the whole message unreadable.
    tampered.back() ^= 1;
    EXPECT_EQ(q.failOn(tampered), PhoneSessionError::decryptFailed);

    // A heartbeat presented as a frame does not open either: the type is bound to the seal.
    Pair r;
    r.toStreaming();
    Bytes retyped = r.mac.seal(MessageType::heartbeat, {1});
    // Byte 0 of a frame is its type, outside the sealed payload. It can be changed on the way, so
    // the seal has to cover it as well.
    retyped[0] = static_cast<uint8_t>(MessageType::frame);
    EXPECT_EQ(r.failOn(retyped), PhoneSessionError::decryptFailed);
}

TEST(PhoneSessionTest, ResizeAnswersMustMatchAnOpenRequest) {
    Pair p;
    p.toStreaming();
    for (uint32_t rid = 1; rid <= 3; ++rid) {
        // Three requests stay open at once, with widths 1172, 1174 and 1176 for rids 1, 2 and 3.
        Bytes sealed = p.session.sealResize(1170 + static_cast<int>(rid) * 2, 2532, 3);
        const auto request = ResizeRequest::decode(p.mac.open(sealed).payload);
        EXPECT_EQ(request.rid, rid);
        EXPECT_EQ(request.w, 1170 + rid * 2);
    }
    // Answering rid 3 also closes the older 1 and 2, so the later config for rid 2 is refused
    // although it was never answered.
    EXPECT_EQ(kinds(p.session.receive(p.mac.sealConfig(streamConfig(3)))),
              std::vector<Kind>{Kind::config});
    EXPECT_EQ(p.failOn(p.mac.sealConfig(streamConfig(2))), PhoneSessionError::unexpectedMessage);

    Pair q;
    q.toStreaming();
    q.session.sealResize(1170, 2532, 3);
    // Only rid 1 is open here, and 4 was never given out.
    EXPECT_EQ(q.failOn(q.mac.sealConfig(streamConfig(4))), PhoneSessionError::unexpectedMessage);

    Pair r;
    r.toStreaming();
    // Rid 0 belongs to the first config alone. With no request open, a second one has nothing to
    // answer.
    EXPECT_EQ(r.failOn(r.mac.sealConfig(streamConfig(0))), PhoneSessionError::unexpectedMessage);

    Pair foreign;
    foreign.toStreaming();
    foreign.session.sealResize(1170, 2532, 3);
    // The rid is right this time, so the error is about the mode: a resize may not switch a
    // session from extend to mirror.
    EXPECT_EQ(foreign.failOn(foreign.mac.sealConfig(streamConfig(1, StreamMode::mirror))),
              PhoneSessionError::invalidConfig);
}

TEST(PhoneSessionTest, StreamingRefusesDeviceMessagesAndNonEmptyHeartbeats) {
    Pair idle;
    idle.toStreaming();
    EXPECT_TRUE(idle.session.receive(plain(MessageType::heartbeat)).empty());
    EXPECT_EQ(idle.session.state(), PhoneState::streaming);

    struct Case {
        const char* what;
        bool sealed;
        MessageType type;
        Bytes payload;
        PhoneSessionError expected;
    };
    // Touch and resize are sealed with the right key and still refused, because they travel only
    // from the device to the computer. The plain frame has a type that is allowed here, so it gets
    // as far as decryption and fails there.
    const Case cases[] = {
        {"heartbeat with payload",
         false,
         MessageType::heartbeat,
         {0},
         PhoneSessionError::unexpectedMessage},
        {"touch", true, MessageType::touch, Bytes(9, 0), PhoneSessionError::unexpectedMessage},
        {"resize", true, MessageType::resize, {}, PhoneSessionError::unexpectedMessage},
        {"accept", false, MessageType::accept, Bytes(32, 1), PhoneSessionError::unexpectedMessage},
        {"pending", false, MessageType::pending, {}, PhoneSessionError::unexpectedMessage},
        {"hello", false, MessageType::hello, {}, PhoneSessionError::unexpectedMessage},
        {"plain frame", false, MessageType::frame, Bytes(40, 0), PhoneSessionError::decryptFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.toStreaming();
        const Bytes bytes = c.sealed ? p.mac.seal(c.type, c.payload) : plain(c.type, c.payload);
        EXPECT_EQ(p.failOn(bytes), c.expected);
    }
    Pair big;
    big.toStreaming();
    // Again just a header: the length alone is enough to refuse, and the error reports it.
    EXPECT_EQ(big.failOn(header(3, 16'000'001)), PhoneSessionError::tooLarge(16'000'001));
    Pair unknown;
    unknown.toStreaming();
    EXPECT_EQ(unknown.failOn(header(0x0A, 0)), PhoneSessionError::unknownType(10));
}

TEST(PhoneSessionTest, AFailureDiscardsTheEventsOfItsChunk) {
    Pair p;
    // The accept alone would give an accepted event. The frame header behind it comes before any
    // config, so receive throws and the caller never sees that event.
    const Bytes chunk = concat({p.mac.accept(p.hello), header(3, 1)});
    EXPECT_EQ(p.failOn(chunk), PhoneSessionError::unexpectedMessage);
    // A failed session seals nothing more, not even a bye, although the accept in that chunk was
    // valid.
    EXPECT_THROW(p.session.sealBye(), PhoneSessionError);
}

TEST(PhoneSessionTest, AllZeroComputerKeyFailsKeyAgreement) {
    Pair p;
    // The computer announces 32 zero bytes in place of its public key. The length is right, so the
    // header passes and the refusal comes from the key agreement.
    EXPECT_EQ(p.failOn(p.mac.accept(p.hello, Bytes(32, 0))), PhoneSessionError::keyAgreementFailed);
}

TEST(PhoneSessionTest, ReceiveBeforeHelloThrowsAndKeepsNothing) {
    auto session = makeSession(PhoneAuth::usb());
    // These are the first three bytes of an accept header. If the session kept them, they would
    // stand in front of the real accept below and spoil its header.
    EXPECT_EQ(errorOf([&] { session.receive(Bytes{8, 0, 0}); }), PhoneSessionError::notHelloSent);
    EXPECT_EQ(session.state(), PhoneState::idle);
    MacSide mac;
    const Bytes accept = mac.accept(session.makeHello());
    // Calling receive too early is the caller's mistake and leaves the session usable, unlike bad
    // bytes from the peer.
    EXPECT_EQ(kinds(session.receive(accept)), std::vector<Kind>{Kind::accepted});
}

TEST(PhoneSessionTest, TouchesAndResizesAreSealedOnlyWhileStreaming) {
    Pair p;
    const TouchEvent touch{TouchEvent::Phase::began, 0.5f, 0.25f};
    EXPECT_EQ(errorOf([&] { p.session.sealTouch(touch); }), PhoneSessionError::notStreaming);
    EXPECT_EQ(errorOf([&] { p.session.sealResize(1170, 2532, 3); }),
              PhoneSessionError::notStreaming);
    p.toStreaming();
    // Bad arguments throw but do not fail the session, so the stream goes on after a refused
    // resize.
    EXPECT_EQ(errorOf([&] { p.session.sealResize(199, 2532, 3); }), PhoneSessionError::invalidSize);
    EXPECT_EQ(errorOf([&] { p.session.sealResize(1170, 2532, std::nan("")); }),
              PhoneSessionError::invalidScale);
    EXPECT_EQ(p.session.state(), PhoneState::streaming);

    Bytes sealedTouch = p.session.sealTouch(touch);
    const Message opened = p.mac.open(sealedTouch);
    EXPECT_EQ(opened.type, MessageType::touch);
    EXPECT_EQ(TouchEvent::decoded(opened.payload), touch);
    // Refused attempts did not use up a rid.
    Bytes resize = p.session.sealResize(1170, 2532, 3);
    // Rid 1 shows that the arguments are checked before a number is taken. A gap here would mean
    // that a refused call had counted.
    EXPECT_EQ(ResizeRequest::decode(p.mac.open(resize).payload).rid, 1u);
}

TEST(PhoneSessionTest, RidsNeverWrapAround) {
    Pair p;
    p.toStreaming();
    PhoneSessionTestAccess::setNextRid(p.session, std::numeric_limits<uint32_t>::max() - 1);
    Bytes last = p.session.sealResize(1170, 2532, 3);
    EXPECT_EQ(ResizeRequest::decode(p.mac.open(last).payload).rid,
              std::numeric_limits<uint32_t>::max());
    // One more would wrap 4294967295 round to 0, the rid of the first config, so sealing is
    // refused. The session keeps streaming and only resizing is over.
    EXPECT_EQ(errorOf([&] { p.session.sealResize(1172, 2532, 3); }), PhoneSessionError::sealFailed);
    EXPECT_EQ(p.session.state(), PhoneState::streaming);
}

TEST(PhoneSessionTest, ByeIsPlainBeforeTheAcceptAndSealedAfter) {
    Pair pending;
    pending.session.receive(plain(MessageType::pending));
    // Without an accept there is no key yet, so the bye is a bare header: type 6 and length 0.
    EXPECT_EQ(pending.session.sealBye(), (Bytes{6, 0, 0, 0, 0}));
    EXPECT_EQ(pending.session.state(), PhoneState::ended);
    // The first bye ended the session, so a second one is refused.
    EXPECT_EQ(errorOf([&] { pending.session.sealBye(); }), PhoneSessionError::notStreaming);

    Pair streaming;
    streaming.toStreaming();
    Bytes bye = streaming.session.sealBye();
    const Message opened = streaming.mac.open(bye);
    EXPECT_EQ(opened, Message(MessageType::bye));
    EXPECT_EQ(streaming.session.state(), PhoneState::ended);

    auto idle = makeSession(PhoneAuth::usb());
    // An idle session has sent no hello, so there is no peer to take leave of.
    EXPECT_EQ(errorOf([&] { idle.sealBye(); }), PhoneSessionError::notStreaming);
}

TEST(PhoneSessionTest, NewHelloStartsOverWithEmptyBufferAndRids) {
    Pair p;
    p.toStreaming();
    p.session.sealResize(1170, 2532, 3);
    p.session.sealResize(1172, 2532, 3);
    // Half a frame is waiting when the device starts over.
    EXPECT_TRUE(p.session.receive(Bytes{3, 0, 0}).empty());
    // The hello must be stored again because toStreaming answers p.hello. If the three waiting
    // bytes survived the restart, they would be read as the start of the next accept.
    p.hello = p.session.makeHello();
    p.mac = MacSide();
    p.toStreaming();
    Bytes resize = p.session.sealResize(1170, 2532, 3);
    // Rids 1 and 2 were used before the restart, so 1 here, not 3, shows that the count begins
    // anew.
    EXPECT_EQ(ResizeRequest::decode(p.mac.open(resize).payload).rid, 1u);

    Pair failed;
    // Unknown type 0 puts the session in failed, and a new hello is the way out of it.
    failed.failOn(header(0, 0));
    failed.hello = failed.session.makeHello();
    EXPECT_EQ(failed.session.state(), PhoneState::helloSent);
    failed.toStreaming();
}
