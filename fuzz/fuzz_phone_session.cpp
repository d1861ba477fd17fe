// Drives the device session with a scripted computer: raw chunks, a genuine accept, sealed and
// plain messages and the device's own actions, in the order the input gives.
#include "protocol/Config.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/Hello.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/PhoneSession.hpp"
#include "protocol/SecureChannel.hpp"
#include "protocol/SessionKeys.hpp"

#include <cstdlib>
#include <optional>

using namespace tandemvue;

namespace {

constexpr const char* code = "4821";

// Reads the fuzz input front to back. Running out is no error: byte() then gives 0 and take()
// returns fewer bytes than asked, down to none.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    Bytes take(size_t count) {
        const size_t n = std::min(count, size_ - pos_);
        Bytes out(data_ + pos_, data_ + pos_ + n);
        pos_ += n;
        return out;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// The computer's end of the handshake for one hello. The channel stays empty until accept() has
// run, so nothing can be sealed before that.
struct Computer {
    Bytes hello;
    std::optional<SecureChannel> channel;
    Bytes acceptFrame;

    // Key agreement is the slow part, so a hello is accepted once and the frame replayed after.
    Bytes accept(bool usb) {
        if (!acceptFrame.empty()) {
            return acceptFrame;
        }
        // Decoding takes the frame off its buffer, so it works on a copy and the stored hello
        // stays whole.
        Bytes buffer = hello;
        const auto message = FrameCodec::decode(buffer);
        const Hello decoded = Hello::decode(message->payload);
        std::optional<Bytes> codeKey;
        // Over USB no code is involved and codeKey stays empty; otherwise both sides start from
        // the same code, so a proof that does not verify is a real mismatch.
        if (!usb) {
            codeKey = Pairing::key(code, decoded.salt());
            if (!Pairing::verify(*decoded.auth.proof(), *codeKey, decoded.transcript())) {
                std::abort();
            }
        }
        auto keys = SessionKeys::makeKeyPair();
        // The digest covers the hello payload as received, not a re-encoding, so both ends derive
        // the key from the same bytes.
        const Bytes key = SessionKeys::sessionKey(
            keys.privateKey, SecureChannel::Role::mac, decoded.auth.epk(), decoded.salt(),
            SessionKeys::helloDigest(message->payload), codeKey);
        channel.emplace(key, decoded.salt(), SecureChannel::Role::mac);
        acceptFrame = FrameCodec::encode(Message(MessageType::accept, keys.publicKey));
        return acceptFrame;
    }
};

bool isFinal(PhoneState s) {
    return s == PhoneState::refused || s == PhoneState::failed || s == PhoneState::ended;
}

// Hands bytes to the session and checks its promises: config events carry the session's own mode,
// pending appears only over USB, and a finished session yields no events and keeps its state. A
// PhoneSessionError is acceptable only if it leaves the session failed.
void feed(PhoneSession& session, const Bytes& bytes, StreamMode mode, bool usb) {
    const PhoneState before = session.state();
    try {
        const auto events = session.receive(bytes);
        for (const auto& event : events) {
            if (event.kind == PhoneEvent::Kind::config && event.config->mode != mode) {
                std::abort();
            }
            if (event.kind == PhoneEvent::Kind::pending && !usb) {
                std::abort();
            }
        }
        if (isFinal(before) && (!events.empty() || session.state() != before)) {
            std::abort();
        }
    } catch (const PhoneSessionError&) {
        if (session.state() != PhoneState::failed) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint8_t flags = in.byte();
    // Bit 0 picks USB and bit 1 mirror mode, so a flags byte of 2 means pairing by code with
    // mirroring.
    const bool usb = flags & 1;
    const StreamMode mode = flags & 2 ? StreamMode::mirror : StreamMode::extend;
    PhoneSession session(usb ? PhoneAuth::usb() : PhoneAuth::code(code), 2532, 1170, 3.0,
                         DeviceKind::iphone, mode, "Fuzz");
    Computer computer;
    computer.hello = session.makeHello();

    int hellos = 1;
    // The step limit bounds the time spent on one input, however long it is.
    for (int steps = 0; !in.empty() && steps < 64; ++steps) {
        const uint8_t op = in.byte();
        switch (op % 6) {
        case 0: // raw chunk
            feed(session, in.take(in.byte()), mode, usb);
            break;
        case 1: // a genuine accept for the current hello
            feed(session, computer.accept(usb), mode, usb);
            break;
        case 2: { // a sealed message of any type
            const uint8_t type = in.byte() % 10;
            Bytes payload = in.take(in.byte());
            // Type 0 is left out, so types 1 to 9 get sealed. The bytes are consumed even without
            // a channel, which keeps later steps reading from the same positions.
            if (computer.channel && type != 0) {
                const Message sealed =
                    computer.channel->seal(Message(static_cast<MessageType>(type), payload));
                feed(session, FrameCodec::encode(sealed), mode, usb);
            }
            break;
        }
        case 3: { // a sealed, valid config with the rid the input picks
            const uint8_t rid = in.byte();
            // The top bit forces mirror and the lower seven are the rid: 0x85 gives mirror with
            // rid 5. In an extend session feed() then aborts if that config surfaces as an event.
            const StreamMode configMode = rid & 0x80 ? StreamMode::mirror : mode;
            if (computer.channel) {
                const Config config{2532, 1170, 60, configMode, 0, 3.0, rid & 0x7Fu};
                const Message sealed =
                    computer.channel->seal(Message(MessageType::config, config.encoded()));
                feed(session, FrameCodec::encode(sealed), mode, usb);
            }
            break;
        }
        case 4: { // the device acts
            const uint8_t action = in.byte();
            // Unlike in feed(), an error thrown by an action is accepted whatever state the
            // session is in.
            try {
                switch (action % 4) {
                case 0:
                    session.sealTouch(TouchEvent{TouchEvent::Phase::moved, 0.5f, 0.5f});
                    break;
                case 1:
                    // Width runs from 190 to 10390 and scale from 1 to 4.9375; action 133 picks
                    // this case and gives 1 + 33 / 16 = 3.0625.
                    session.sealResize(190 + in.byte() * 40, 1170, 1 + (action >> 2) / 16.0);
                    break;
                case 2:
                    session.sealBye();
                    break;
                default:
                    // Counting starts at 1 for the first hello, so at most three more are made.
                    if (hellos++ < 4) {
                        // Replacing the whole computer drops the old channel and the stored accept
                        // frame, so the next accept answers the new hello.
                        computer = Computer{session.makeHello(), std::nullopt, {}};
                    }
                    break;
                }
            } catch (const PhoneSessionError&) {
            }
            break;
        }
        default: { // a plain message of any type, framed correctly
            const uint8_t type = in.byte();
            // Built by hand as type, four-byte big-endian length and payload, so the type can be
            // any byte value, including ones outside the range sealed above.
            Bytes frame{type};
            Bytes payload = in.take(in.byte());
            appendBigEndian(frame, payload.size(), 4);
            frame.insert(frame.end(), payload.begin(), payload.end());
            feed(session, frame, mode, usb);
            break;
        }
        }
    }
    return 0;
}
