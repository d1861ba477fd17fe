/*
 * Runs the phone's end of a connection as a state machine that turns received bytes into events
 * and outgoing actions into framed bytes. makeHello starts an attempt and keeps its secrets in
 * pending_; an accept turns them into channel_, a config with rid 0 starts streaming, and a bye or
 * an error ends the session. receive buffers bytes and hands complete messages to the handler for
 * the current state. fail and finish are the common exits that drop keys and buffered data, and
 * makeHello can start again after them.
 */
#include "protocol/PhoneSession.hpp"

#include "protocol/FrameCodec.hpp"
#include "protocol/Hello.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/ResizeRequest.hpp"

#include <cmath>
#include <limits>

namespace tandemvue {
namespace {

// Exact payload length of an accept, tested on the header alone and again before the payload
// enters key derivation.
constexpr size_t acceptKeySize = 32;

using ProtocolLimits::isValidScale;
using ProtocolLimits::isValidSide;

} // namespace

const char* toString(PhoneState state) {
    switch (state) {
    case PhoneState::idle:
        return "idle";
    case PhoneState::helloSent:
        return "helloSent";
    case PhoneState::pendingApproval:
        return "pendingApproval";
    case PhoneState::awaitingConfig:
        return "awaitingConfig";
    case PhoneState::streaming:
        return "streaming";
    case PhoneState::refused:
        return "refused";
    case PhoneState::failed:
        return "failed";
    case PhoneState::ended:
        return "ended";
    }
    return "unknown";
}

// These are the states in which receive goes on reading; once a message ends the session, the rest
// of the chunk is not interpreted.
bool isActive(PhoneState state) {
    return state == PhoneState::helloSent || state == PhoneState::pendingApproval ||
           state == PhoneState::awaitingConfig || state == PhoneState::streaming;
}

std::ostream& operator<<(std::ostream& os, const PhoneEvent& event) {
    switch (event.kind) {
    case PhoneEvent::Kind::config:
        // config is dereferenced without a test, so an event of this kind must carry one.
        return os << "config(rid " << event.config->rid << ", " << event.config->w << "x"
                  << event.config->h << ")";
    case PhoneEvent::Kind::frame:
        return os << "frame(" << event.frame.size() << " bytes)";
    case PhoneEvent::Kind::bye:
        return os << "bye(sealed: " << (event.sealed ? "true" : "false") << ")";
    case PhoneEvent::Kind::pending:
        return os << "pending";
    case PhoneEvent::Kind::accepted:
        return os << "accepted";
    }
    return os;
}

const char* PhoneSessionErrorCases::name(Case kind) noexcept {
    switch (kind) {
    case Case::unknownType:
        return "PhoneSessionError.unknownType";
    case Case::tooLarge:
        return "PhoneSessionError.tooLarge";
    case Case::invalidCode:
        return "PhoneSessionError.invalidCode";
    case Case::invalidSize:
        return "PhoneSessionError.invalidSize";
    case Case::invalidScale:
        return "PhoneSessionError.invalidScale";
    case Case::notHelloSent:
        return "PhoneSessionError.notHelloSent";
    case Case::notStreaming:
        return "PhoneSessionError.notStreaming";
    case Case::unexpectedMessage:
        return "PhoneSessionError.unexpectedMessage";
    case Case::decryptFailed:
        return "PhoneSessionError.decryptFailed";
    case Case::invalidConfig:
        return "PhoneSessionError.invalidConfig";
    case Case::keyAgreementFailed:
        return "PhoneSessionError.keyAgreementFailed";
    case Case::sealFailed:
        return "PhoneSessionError.sealFailed";
    }
    return "PhoneSessionError";
}

std::ostream& operator<<(std::ostream& os, const PhoneSessionError& error) {
    os << PhoneSessionError::name(error.kind());
    // Only these two cases print a value: the raw type byte or the length.
    if (error.kind() == PhoneSessionError::Case::unknownType ||
        error.kind() == PhoneSessionError::Case::tooLarge) {
        os << "(" << error.value() << ")";
    }
    return os;
}

PhoneSession::PhoneSession(PhoneAuth auth, int width, int height, double scale, DeviceKind device,
                           StreamMode mode, std::string_view name)
    : auth_(std::move(auth)), width_(width), height_(height), scale_(scale), device_(device),
      mode_(mode) {
    if (auth_.codeValue() && !Pairing::isValid(*auth_.codeValue())) {
        throw PhoneSessionError(PhoneSessionError::invalidCode);
    }
    if (!isValidSide(width) || !isValidSide(height)) {
        throw PhoneSessionError(PhoneSessionError::invalidSize);
    }
    if (!isValidScale(scale)) {
        throw PhoneSessionError(PhoneSessionError::invalidScale);
    }
    // Cleaned once here, so each hello of this session starts from the same name.
    name_ = Hello::sanitizeName(name, true);
}

std::string PhoneSession::description() const {
    return std::string("PhoneSession(state: ") + toString(state_) + ")";
}

// May be called in any state and abandons what was there, with a new salt and key pair each time.
// Members change only after the frame has been built, so an exception before that leaves the
// previous state in place.
Bytes PhoneSession::makeHello() {
    const Bytes salt = Pairing::makeSalt();
    KeyPair keys = SessionKeys::makeKeyPair();
    std::optional<Bytes> codeKey;
    std::optional<HelloAuth> auth;
    if (const auto& code = auth_.codeValue()) {
        codeKey = Pairing::key(*code, salt);
        // The zero proof is a placeholder: transcript() leaves the proof out, so the draft and the
        // final hello have the same transcript.
        const Hello draft(protocolVersion, width_, height_, scale_, device_, mode_, name_,
                          HelloAuth::code(salt, keys.publicKey, Bytes(32, 0)));
        auth = HelloAuth::code(salt, keys.publicKey, Pairing::proof(*codeKey, draft.transcript()));
    } else {
        auth = HelloAuth::usb(salt, keys.publicKey);
    }
    const Hello hello(protocolVersion, width_, height_, scale_, device_, mode_, name_, *auth);
    Bytes json = hello.encoded();
    // The digest covers the exact JSON bytes that are sent, and must be taken before the next line
    // moves them away.
    Bytes digest = SessionKeys::helloDigest(json);
    Bytes frame = FrameCodec::encode(Message(MessageType::hello, std::move(json)));

    channel_.reset();
    // These values wait for the peer's accept, which needs them to derive the session key.
    pending_.emplace(Pending{keys.privateKey, salt, std::move(digest), std::move(codeKey)});
    nextRid_ = 0;
    answeredRid_ = 0;
    buffer_.clear();
    state_ = PhoneState::helloSent;
    return frame;
}

// Accepts chunks cut at any point: one call may complete several messages or none. A protocol
// error throws, and events gathered earlier in that call are not returned.
std::vector<PhoneEvent> PhoneSession::receive(ByteView bytes) {
    // Bytes that arrive after an end are dropped quietly, since the peer may still have been
    // sending.
    if (state_ == PhoneState::refused || state_ == PhoneState::failed ||
        state_ == PhoneState::ended) {
        return {};
    }
    if (state_ == PhoneState::idle) {
        throw PhoneSessionError(PhoneSessionError::notHelloSent);
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    // Frames are read from an offset and the buffer is trimmed once, however the chunk ends.
    size_t offset = 0;
    // Holds references, so it sees the offset as it stands when the scope is left, also through an
    // exception.
    struct Trim {
        Bytes& buffer;
        const size_t& offset;
        ~Trim() {
            // An end empties the buffer on its own.
            if (offset > 0 && offset <= buffer.size()) {
                buffer.erase(buffer.begin(), buffer.begin() + std::ptrdiff_t(offset));
            }
        }
    } trim{buffer_, offset};
    std::vector<PhoneEvent> events;
    while (isActive(state_)) {
        // Read anew for each message, because one chunk may hold the accept, the config and the
        // first frame.
        const bool streaming = state_ == PhoneState::streaming;
        const ByteView rest = ByteView(buffer_).subspan(offset);
        // Before streaming, the header is judged as soon as it is there, without waiting for the
        // payload.
        if (!streaming) {
            checkHeader(rest);
        }
        std::optional<Message> message;
        try {
            size_t frameSize = 0;
            message = FrameCodec::decode(rest, frameSize);
            // An incomplete frame leaves the offset alone, so its bytes stay buffered for the next
            // call.
            offset += message ? frameSize : 0;
        } catch (const FrameError& error) {
            fail(error.kind() == FrameError::Case::unknownType
                     ? PhoneSessionError::unknownType(static_cast<uint8_t>(error.value()))
                     : PhoneSessionError::tooLarge(error.value()));
        }
        if (!message) {
            break;
        }
        auto event = streaming ? handleStreaming(*message) : handleBeforeStreaming(*message);
        // A heartbeat is consumed without an event.
        if (event) {
            events.push_back(std::move(*event));
        }
    }
    return events;
}

// Reads one type byte and a four-byte big-endian length. In helloSent, 08 00 00 00 20 announces an
// accept of 32 bytes and passes; a length of 33 fails at once, before its payload is buffered.
void PhoneSession::checkHeader(ByteView rest) {
    if (rest.size() < FrameCodec::headerSize) {
        return;
    }
    const auto type = messageType(rest[0]);
    if (!type) {
        fail(PhoneSessionError::unknownType(rest[0]));
    }
    const auto length = static_cast<int64_t>(readBigEndian(rest.data() + 1, 4));
    // Comes before the state rules because awaitingConfig sets no exact length and relies on this
    // bound.
    if (length > maxPreConfigPayload) {
        fail(PhoneSessionError::tooLarge(length));
    }
    bool allowed = false;
    switch (state_) {
    case PhoneState::helloSent:
        allowed = (*type == MessageType::bye && length == 0) ||
                  (*type == MessageType::accept && length == acceptKeySize) ||
                  (*type == MessageType::pending && length == 0 && auth_.isUsb());
        break;
    case PhoneState::pendingApproval:
        allowed = (*type == MessageType::bye && length == 0) ||
                  (*type == MessageType::accept && length == acceptKeySize);
        break;
    // Both types are sealed from here on, so even a bye without a reason need not be empty on the
    // wire.
    case PhoneState::awaitingConfig:
        allowed = *type == MessageType::config || *type == MessageType::bye;
        break;
    default:
        break;
    }
    if (!allowed) {
        fail(PhoneSessionError::unexpectedMessage);
    }
}

// Changes state as the handshake advances. Payload conditions are tested again on the decoded
// message, and what matches no case falls through to fail, which throws.
std::optional<PhoneEvent> PhoneSession::handleBeforeStreaming(const Message& message) {
    switch (message.type) {
    case MessageType::config: {
        const Config config = openConfig(message);
        // Rid 0 marks the config that answers the hello; resize requests count from 1.
        if (config.rid != 0) {
            fail(PhoneSessionError::invalidConfig);
        }
        state_ = PhoneState::streaming;
        return PhoneEvent::ofConfig(config);
    }
    case MessageType::bye:
        // Before an accept there is no key, so an empty, unsealed bye is taken as a refusal. In
        // awaitingConfig a bye must open under the channel.
        if (state_ != PhoneState::awaitingConfig && message.payload.empty()) {
            finish(PhoneState::refused);
            return PhoneEvent::ofBye(false);
        }
        return sealedBye(message);
    case MessageType::pending:
        if (auth_.isUsb() && state_ == PhoneState::helloSent && message.payload.empty()) {
            state_ = PhoneState::pendingApproval;
            return PhoneEvent::ofPending();
        }
        break;
    case MessageType::accept:
        if ((state_ == PhoneState::helloSent || state_ == PhoneState::pendingApproval) &&
            message.payload.size() == acceptKeySize && pending_) {
            return accept(message);
        }
        break;
    default:
        break;
    }
    fail(PhoneSessionError::unexpectedMessage);
}

// Needs pending_ to be set. codeKey is empty for USB, so only a code session mixes the code into
// its key.
PhoneEvent PhoneSession::accept(const Message& message) {
    Bytes key;
    try {
        key = SessionKeys::sessionKey(pending_->privateKey, SecureChannel::Role::phone,
                                      message.payload, pending_->salt, pending_->helloDigest,
                                      pending_->codeKey);
    } catch (const HandshakeError&) {
        fail(PhoneSessionError::keyAgreementFailed);
    }
    channel_.emplace(key, pending_->salt, SecureChannel::Role::phone);
    // The local key is wiped once the channel has been built from it. pending_ is dropped after
    // that, because the channel still needs its salt.
    crypto::cleanse(key.data(), key.size());
    pending_.reset();
    state_ = PhoneState::awaitingConfig;
    return PhoneEvent::ofAccepted();
}

std::optional<PhoneEvent> PhoneSession::handleStreaming(const Message& message) {
    switch (message.type) {
    case MessageType::config: {
        const Config config = openConfig(message);
        // An answer must be newer than the last one and must have been requested. With nextRid_ 3
        // and answeredRid_ 1, rids 2 and 3 pass, 1 is a repeat and 4 was not asked for. Accepting
        // 3 skips 2, which then fails if it arrives later.
        if (config.rid <= answeredRid_ || config.rid > nextRid_) {
            fail(PhoneSessionError::unexpectedMessage);
        }
        answeredRid_ = config.rid;
        return PhoneEvent::ofConfig(config);
    }
    case MessageType::frame:
        return PhoneEvent::ofFrame(open(message).payload);
    case MessageType::bye:
        return sealedBye(message);
    // The one type accepted unsealed while streaming, so it may carry no payload.
    case MessageType::heartbeat:
        if (message.payload.empty()) {
            return std::nullopt;
        }
        break;
    default:
        break;
    }
    fail(PhoneSessionError::unexpectedMessage);
}

// The reason is stored before the end and survives it, since finish leaves lastByeReason_ alone.
// An unknown reason is stored as nothing, and the session still ends.
PhoneEvent PhoneSession::sealedBye(const Message& message) {
    const Message plain = open(message);
    lastByeReason_ = decodeByeReason(plain.payload);
    finish(PhoneState::ended);
    return PhoneEvent::ofBye(true);
}

// A message that does not open ends the session; there is no retry with the next one.
Message PhoneSession::open(const Message& message) {
    if (!channel_) {
        fail(PhoneSessionError::decryptFailed);
    }
    try {
        return channel_->open(message);
    } catch (const ChannelError&) {
        fail(PhoneSessionError::decryptFailed);
    }
}

Config PhoneSession::openConfig(const Message& message) {
    const Message plain = open(message);
    std::optional<Config> config;
    try {
        config = Config::decode(plain.payload);
    } catch (const HandshakeError&) {
        fail(PhoneSessionError::invalidConfig);
    }
    // The peer must stream in the mode the hello asked for. Rids are left to the callers, whose
    // rules differ.
    if (config->mode != mode_) {
        fail(PhoneSessionError::invalidConfig);
    }
    return *config;
}

// Callers must make sure that channel_ exists. A failure is thrown without going through fail, so
// the session keeps its state.
Bytes PhoneSession::sealFramed(MessageType type, Bytes plaintext) {
    try {
        return FrameCodec::encode(channel_->seal(Message(type, std::move(plaintext))));
    } catch (const ChannelError&) {
        throw PhoneSessionError(PhoneSessionError::sealFailed);
    }
}

Bytes PhoneSession::sealTouch(const TouchEvent& event) {
    if (state_ != PhoneState::streaming || !channel_) {
        throw PhoneSessionError(PhoneSessionError::notStreaming);
    }
    return sealFramed(MessageType::touch, event.encoded());
}

Bytes PhoneSession::sealResize(int width, int height, double scale) {
    if (state_ != PhoneState::streaming || !channel_) {
        throw PhoneSessionError(PhoneSessionError::notStreaming);
    }
    if (!isValidSide(width) || !isValidSide(height)) {
        throw PhoneSessionError(PhoneSessionError::invalidSize);
    }
    if (!isValidScale(scale)) {
        throw PhoneSessionError(PhoneSessionError::invalidScale);
    }
    // Rids must keep growing: a wrapped rid would make every later answer look stale.
    if (nextRid_ == std::numeric_limits<uint32_t>::max()) {
        throw PhoneSessionError(PhoneSessionError::sealFailed);
    }
    // The new rid stays local until sealing has succeeded; otherwise an answer to a request that
    // was not sent would be accepted. The first resize carries 1.
    const uint32_t rid = nextRid_ + 1;
    Bytes plaintext;
    try {
        plaintext = ResizeRequest{width, height, scale, rid}.encoded();
    } catch (const HandshakeError&) {
        throw PhoneSessionError(PhoneSessionError::sealFailed);
    }
    Bytes framed = sealFramed(MessageType::resize, std::move(plaintext));
    nextRid_ = rid;
    return framed;
}

// Ends the session as it builds the last message, so the caller still has to send the returned
// bytes.
Bytes PhoneSession::sealBye() {
    // No key is agreed yet in these states, so the bye goes out unsealed and empty.
    if (state_ == PhoneState::helloSent || state_ == PhoneState::pendingApproval) {
        finish(PhoneState::ended);
        return FrameCodec::encode(Message(MessageType::bye));
    }
    if ((state_ == PhoneState::awaitingConfig || state_ == PhoneState::streaming) && channel_) {
        // Must come before finish, which destroys the channel. If sealing throws, the session does
        // not end.
        Bytes framed = sealFramed(MessageType::bye, {});
        finish(PhoneState::ended);
        return framed;
    }
    throw PhoneSessionError(PhoneSessionError::notStreaming);
}

// Drops the keys and the counters along with any unread bytes. receive relies on the emptied
// buffer, which makes its own trimming step do nothing.
void PhoneSession::finish(PhoneState state) {
    state_ = state;
    channel_.reset();
    buffer_.clear();
    pending_.reset();
    nextRid_ = 0;
    answeredRid_ = 0;
}

void PhoneSession::fail(const PhoneSessionError& error) {
    // The state changes before the throw, so a caller that catches the error already sees failed,
    // and later bytes are ignored.
    finish(PhoneState::failed);
    throw error;
}

} // namespace tandemvue
