/*
 * Drives one device connection as a state machine. Bytes from the link collect in buffer_,
 * process() cuts frames out of them, and state_ decides whether they are read as a plain hello or
 * as sealed messages. A hello that passes the code check, the trust store or the user's approval
 * reaches complete(), which builds channel_ and then either resumes the kept display or asks for a
 * new one before streaming starts. A lost or rejected link leads to awaitNewLink() when a display
 * is held, otherwise to end(), which gives back the lease and reports to the owner. Timers and
 * display tasks come back later through the scheduler, so their handlers check again what state
 * the session is in.
 */
#include "app/Transport/Session.hpp"

#include "app/Diagnostics.hpp"
#include "app/Input/InputInjector.hpp"
#include "app/PerfTrace.hpp"
#include "app/ReconfigCounter.hpp"
#include "app/Transport/PairingGuard.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/Pairing.hpp"
#include "protocol/ProtocolLimits.hpp"
#include "protocol/SessionKeys.hpp"
#include "protocol/TouchEvent.hpp"

#include <QUuid>

#include <algorithm>
#include <chrono>
#include <exception>

namespace tandemvue {

namespace {

// Keeps the cause of an exception that the session turns into an end or a refusal.
void logCause(const char* step) {
    // Takes the exception from the handler that is running, so it has to be called inside a catch
    // block.
    DiagLog::session().debug("{} : {}", step, DiagLog::currentException());
}

// Calls a stored callback through a copy, so a callback that replaces itself stays valid.
template <typename F, typename... Args> void fire(const F& callback, Args&&... args) {
    // Calling an empty std::function throws, so a callback the owner did not install is skipped.
    if (callback) {
        F copy = callback;
        copy(std::forward<Args>(args)...);
    }
}

} // namespace

const char* Session::name(State state) {
    // There is no default case, which lets the compiler warn about an enumerator without a name.
    // The return after the switch serves values outside the enum.
    switch (state) {
    case State::awaitingHello:
        return "awaitingHello";
    case State::awaitingApproval:
        return "awaitingApproval";
    case State::connecting:
        return "connecting";
    case State::streaming:
        return "streaming";
    case State::suspended:
        return "suspended";
    case State::ended:
        return "ended";
    }
    return "unknown";
}

const char* Session::name(EndReason reason) {
    switch (reason) {
    case EndReason::peerBye:
        return "peerBye";
    case EndReason::linkClosed:
        return "linkClosed";
    case EndReason::protocolError:
        return "protocolError";
    case EndReason::badHello:
        return "badHello";
    case EndReason::authFailed:
        return "authFailed";
    case EndReason::codeBurned:
        return "codeBurned";
    case EndReason::replayedHello:
        return "replayedHello";
    case EndReason::helloTimeout:
        return "helloTimeout";
    case EndReason::displayFailed:
        return "displayFailed";
    case EndReason::decryptFailed:
        return "decryptFailed";
    case EndReason::graceExpired:
        return "graceExpired";
    case EndReason::requested:
        return "requested";
    case EndReason::approvalRefused:
        return "approvalRefused";
    case EndReason::approvalTimeout:
        return "approvalTimeout";
    case EndReason::screenRecordingDenied:
        return "screenRecordingDenied";
    }
    return "unknown";
}

const char* Session::name(ApprovalOutcome outcome) {
    switch (outcome) {
    case ApprovalOutcome::allowed:
        return "allowed";
    case ApprovalOutcome::refused:
        return "refused";
    case ApprovalOutcome::timedOut:
        return "timedOut";
    case ApprovalOutcome::cancelled:
        return "cancelled";
    }
    return "unknown";
}

// Members are initialised in declaration order, and epoch_ reads pairing_->epoch(), so pairing_
// must stay declared before epoch_ and the guard must not be null. handleHello() later compares
// this epoch with the guard's current one.
Session::Session(LinkTransport transport, std::string code, Services services, Timeouts timeouts)
    : code_(std::move(code)), displays_(std::move(services.displays)),
      injector_(std::move(services.injector)), scheduler_(std::move(services.scheduler)),
      pairing_(std::move(services.pairingGuard)), trust_(std::move(services.trust)),
      epoch_(pairing_->epoch()), timeouts_(timeouts), transport_(std::move(transport)),
      screenRecordingAllowed_(std::move(services.screenRecordingAllowed)) {}

std::shared_ptr<Session> Session::make(std::shared_ptr<Link> link, LinkTransport transport,
                                       std::string code, Services services, Timeouts timeouts) {
    // The constructor is private, so std::make_shared cannot be used. Attaching and arming come
    // after it because weak_from_this() gives an empty pointer until a shared_ptr owns the
    // session.
    std::shared_ptr<Session> session(
        new Session(std::move(transport), std::move(code), std::move(services), timeouts));
    session->attach(std::move(link));
    session->armHelloTimer();
    return session;
}

std::shared_ptr<Session> Session::make(std::shared_ptr<Link> link, LinkTransport transport,
                                       std::string code, Services services) {
    return make(std::move(link), std::move(transport), std::move(code), std::move(services),
                Timeouts{});
}

std::optional<std::string> Session::usbSerial() const {
    if (transport_.value() != LinkTransport::Case::usb) {
        return std::nullopt;
    }
    return transport_.serial();
}

// --- Common steps ---------------------------------------------------------------------------

void Session::setState(State state) {
    if (state_ == state) {
        return;
    }
    // Written before the callback runs, so an owner that reads state() from it sees the new state.
    // The callback may also act on the session, so state_ can have changed again when this
    // returns.
    state_ = state;
    fire(onStateChange, state);
}

void Session::send(const Message& message, bool sealed) {
    // Without a link the message is dropped silently, and so is a sealed message while there is no
    // channel. Callers need not test for either.
    if (!link_) {
        return;
    }
    if (!sealed) {
        link_->send(FrameCodec::encode(message));
        return;
    }
    if (!channel_) {
        return;
    }
    std::optional<Message> out;
    try {
        out = channel_->seal(message);
    } catch (const std::exception&) {
        logCause("scellement impossible");
        // A sealing failure ends the session from inside send(), so a caller that goes on
        // afterwards has to look at state_ again, as beginStreaming() does.
        end(EndReason::protocolError);
        return;
    }
    link_->send(FrameCodec::encode(*out));
}

void Session::sendPlain(MessageType type, Bytes payload) {
    send(Message(type, std::move(payload)), false);
}

void Session::sendPlainBye() {
    if (link_) {
        sendPlain(MessageType::bye);
    }
}

void Session::sendSealedBye(Bytes payload) {
    send(Message(MessageType::bye, std::move(payload)), true);
}

// The pointer is reset as well as cancelled, because a null timer means "not armed" to
// helloTimedOut(), approvalTimedOut(), graceExpired() and armGraceIfNeeded().
void Session::cancelTimer(std::shared_ptr<Cancellable>& timer) {
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

// --- Link -----------------------------------------------------------------------------------

void Session::attach(std::shared_ptr<Link> link) {
    link_ = std::move(link);
    // Numbers the links so that late results can be matched to the link that asked. A resize
    // started on link 1 that finishes after a reattach carries 1 while this is 2, so its config is
    // not sent.
    ++linkGeneration_;
    // The session owns the link and the link holds these callbacks; a strong pointer here would
    // form a cycle that keeps both alive.
    std::weak_ptr<Session> weak = weak_from_this();
    link_->setOnData([weak](ByteView data) {
        if (auto self = weak.lock()) {
            self->receive(data);
        }
    });
    link_->setOnClose([weak] {
        if (auto self = weak.lock()) {
            self->linkClosed();
        }
    });
}

void Session::detachLink() {
    if (!link_) {
        return;
    }
    // link_ is already empty when close() runs, and the handlers are removed first, so closing
    // from this side does not come back through linkClosed().
    auto link = std::move(link_);
    link_.reset();
    link->setOnData(nullptr);
    link->setOnClose(nullptr);
    link->close();
}

void Session::armHelloTimer() {
    cancelTimer(helloTimer_);
    helloTimer_ = scheduler_->after(timeouts_.hello, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->helloTimedOut();
        }
    });
}

void Session::helloTimedOut() {
    // A null timer means the wait was cancelled, so a callback that still arrives is ignored.
    if (helloTimer_ && state_ == State::awaitingHello) {
        rejectHello(EndReason::helloTimeout, false);
    }
}

// --- Receive path ---------------------------------------------------------------------------

void Session::receive(ByteView data) {
    // The state decides what incoming bytes mean: parsed at once, a breach of protocol during
    // approval, stored while the display is being made, or ignored once suspended or ended.
    switch (state_) {
    case State::awaitingHello:
    case State::streaming:
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        process();
        return;
    case State::awaitingApproval:
        // The device must stay silent while the user decides.
        finishApproval(ApprovalOutcome::cancelled);
        // The prompt was closed just before, which dropped the parked handshake, so a late answer
        // from the user finds nothing to resolve.
        rejectHello(EndReason::protocolError, true);
        return;
    case State::connecting:
        // The bound covers what followed the hello plus everything received since. With 65000
        // bytes stored, 536 more are accepted and 537 end the session.
        if (buffer_.size() + data.size() > maxConnectingBuffer) {
            end(EndReason::protocolError);
            return;
        }
        buffer_.insert(buffer_.end(), data.begin(), data.end());
        return;
    case State::suspended:
    case State::ended:
        return;
    }
}

void Session::process() {
    if (state_ == State::awaitingHello) {
        // Checked before decoding, so a wrong type or an excessive length is refused as soon as
        // the header is there, without collecting the payload first.
        if (!preAuthHeaderIsAcceptable()) {
            rejectHello(EndReason::protocolError, false);
            return;
        }
        std::optional<Message> message;
        try {
            message = FrameCodec::decode(buffer_);
        } catch (const FrameError&) {
            logCause("trame refusee");
            rejectHello(EndReason::protocolError, false);
            return;
        }
        if (message) {
            // Whatever follows the hello waits in the buffer until streaming begins.
            handleHello(*message);
        }
        return;
    }
    // Frames are read from an offset and the buffer is compacted once, so that a chunk of many
    // small frames costs no more than its size.
    size_t offset = 0;
    // The state is tested before each frame because handling one can end or suspend the session,
    // and the frames behind it must then not be read.
    while (state_ == State::streaming) {
        std::optional<Message> message;
        try {
            message = takeFrame(offset);
        } catch (const FrameError&) {
            logCause("trame refusee");
            end(EndReason::protocolError);
            return;
        }
        if (!message) {
            break;
        }
        handleStreaming(*message);
        // Ending or suspending clears the buffer while offset already counts the frame just taken,
        // so the erase below would run past the end. Normally, frames of 40 and 60 bytes in a
        // 110-byte buffer give offset 100, and the 10 bytes of the next frame stay for later.
        if (buffer_.size() < offset) {
            return; // emptied by a suspension or the end
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(offset));
}

std::optional<Message> Session::takeFrame(size_t& offset) const {
    size_t frameSize = 0;
    // Decodes from a view and leaves the buffer untouched. The offset moves after a whole frame,
    // so an incomplete tail is tried again when more bytes arrive.
    auto message = FrameCodec::decode(ByteView(buffer_).subspan(offset), frameSize);
    if (message) {
        offset += frameSize;
    }
    return message;
}

bool Session::preAuthHeaderIsAcceptable() const {
    // Too few bytes to judge counts as acceptable; the check runs again with the next chunk.
    if (buffer_.size() < FrameCodec::headerSize) {
        return true;
    }
    // Byte 0 is the message type and the next four are the length, high byte first: 00 00 01 2C
    // reads as 300.
    return buffer_[0] == static_cast<uint8_t>(MessageType::hello) &&
           readBigEndian(buffer_.data() + 1, 4) <= Hello::maxBytes;
}

// --- Hello ----------------------------------------------------------------------------------

void Session::handleHello(const Message& message) {
    if (message.type != MessageType::hello || message.payload.size() > Hello::maxBytes) {
        rejectHello(EndReason::protocolError, false);
        return;
    }
    const bool usb = transport_.value() == LinkTransport::Case::usb;
    // Applies to code pairing alone. A session made under an earlier epoch is refused like one
    // whose code is burned, even if its proof would match.
    if (!usb && (pairing_->isBurned() || pairing_->epoch() != epoch_)) {
        rejectHello(EndReason::codeBurned, true);
        return;
    }
    std::optional<Hello> hello;
    try {
        // The transport, not the device, selects which kind of authentication the hello is decoded
        // for.
        hello = Hello::decode(message.payload, usb ? HelloAuthKind::usb : HelloAuthKind::code);
    } catch (const std::exception&) {
        logCause("hello refuse");
        rejectHello(EndReason::badHello, true);
        return;
    }
    if (usb) {
        handleUsbHello(*hello, message.payload, transport_.serial(), transport_.deviceID());
    } else {
        handleCodeHello(*hello, message.payload);
    }
}

void Session::handleCodeHello(const Hello& hello, const Bytes& payload) {
    if (hello.auth.kind() != HelloAuthKind::code || !hello.auth.proof()) {
        rejectHello(EndReason::badHello, true);
        return;
    }
    // Comes before the proof, so a repeated salt or key is refused without deriving the code key
    // and without counting as a failed attempt.
    if (pairing_->hasSeenSalt(hello.salt()) || pairing_->hasSeenKey(hello.auth.epk())) {
        rejectHello(EndReason::replayedHello, true);
        return;
    }
    // With the memory full, a new salt could no longer be recognised if it came back, so the code
    // is given up even though no wrong proof was sent.
    if (pairing_->seenIsFull()) {
        rejectHello(EndReason::codeBurned, true);
        fire(onCodeBurned);
        return;
    }
    const Bytes codeKey = Pairing::key(code_, hello.salt());
    if (!Pairing::verify(*hello.auth.proof(), codeKey, hello.transcript())) {
        // The failure is recorded first, but onCodeBurned fires after the rejection, when the
        // session has already ended or gone back to waiting.
        const bool burned = pairing_->recordFailure();
        rejectHello(EndReason::authFailed, true);
        if (burned) {
            fire(onCodeBurned);
        }
        return;
    }
    auto handshake = makeHandshake(hello, payload, codeKey);
    if (!handshake) {
        rejectHello(EndReason::badHello, true);
        return;
    }
    // Recorded once the proof and the key agreement have both succeeded; a hello that fails at
    // either leaves its salt and key unrecorded here.
    pairing_->recordSuccess(hello.salt(), hello.auth.epk());
    // Set before complete(), which may itself end the session, for instance when screen recording
    // is denied. end() then still reports the code as consumed.
    openedByCode_ = true;
    complete(std::move(*handshake));
}

void Session::handleUsbHello(const Hello& hello, const Bytes& payload, const std::string& serial,
                             int deviceID) {
    // Trust is keyed by the serial, so a device whose serial normalizes to nothing is refused
    // before the user is asked.
    if (TrustStore::normalize(serial).empty()) {
        rejectHello(EndReason::approvalRefused, true);
        return;
    }
    if (pairing_->hasSeenUsb(hello.salt(), hello.auth.epk())) {
        rejectHello(EndReason::replayedHello, true);
        return;
    }
    // Remembered before the key agreement, so a hello refused later cannot be played again.
    pairing_->recordUsb(hello.salt(), hello.auth.epk());
    // No code key goes into a USB session key; admission rests on the trust store or on the user's
    // decision.
    auto handshake = makeHandshake(hello, payload, std::nullopt);
    if (!handshake) {
        rejectHello(EndReason::badHello, true);
        return;
    }
    if (trust_->isTrusted(serial)) {
        complete(std::move(*handshake));
        return;
    }
    cancelTimer(helloTimer_);
    // The user may take up to 60 seconds by default while the grace lasts 10, so a reattached
    // session would otherwise expire during the prompt.
    cancelTimer(grace_);
    // Parked until resolveApproval() takes it up, or until finishApproval() discards it on
    // refusal, time-out or cancellation.
    handshake_ = std::move(handshake);
    // The fresh UUID tells this prompt from an earlier one for the same device, which matters when
    // resolveApproval() compares identities.
    identity_ =
        DeviceIdentity{serial, deviceID, hello.displayName(), hello.device, QUuid::createUuid()};
    sendPlain(MessageType::pending);
    setState(State::awaitingApproval);
    approvalTimer_ = scheduler_->after(timeouts_.approval, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->approvalTimedOut();
        }
    });
    // A copy is passed because the callback may resolve the approval at once, which empties
    // identity_ while the argument is still in use.
    const DeviceIdentity identity = *identity_;
    fire(onApprovalNeeded, identity);
}

std::optional<Session::Handshake> Session::makeHandshake(const Hello& hello, const Bytes& payload,
                                                         const std::optional<Bytes>& codeKey) {
    try {
        // A new key pair is made for each hello, and the digest of the raw payload goes into the
        // session key, tying the key to the exact bytes received. The private key is not kept in
        // the returned handshake; a failure gives nullopt, which both callers turn into badHello.
        KeyPair keys = SessionKeys::makeKeyPair();
        const Bytes digest = SessionKeys::helloDigest(payload);
        Bytes key = SessionKeys::sessionKey(keys.privateKey, SecureChannel::Role::mac,
                                            hello.auth.epk(), hello.salt(), digest, codeKey);
        return Handshake{hello, std::move(keys.publicKey), std::move(key)};
    } catch (const std::exception&) {
        logCause("accord de cle impossible");
        return std::nullopt;
    }
}

void Session::complete(Handshake handshake) {
    cancelTimer(helloTimer_);
    // Sent unsealed because the device needs this public key to derive the session key. Messages
    // sent with the sealed flag need the channel created on the next line.
    sendPlain(MessageType::accept, handshake.macEpk);
    channel_.emplace(handshake.sessionKey, handshake.hello.salt(), SecureChannel::Role::mac);
    // Has to follow the construction of the channel, since it overwrites the key bytes the channel
    // is built from.
    crypto::cleanse(handshake.sessionKey.data(), handshake.sessionKey.size());
    mode_ = handshake.hello.mode;
    device_ = handshake.hello.device;
    // Resize numbering starts again with each accepted hello. Requests must be above this value,
    // so rid 0 is not a valid request and stays free for configs that answer none.
    lastRid_ = 0;
    resizeQueue_.clear();

    if (display_) {
        // A reattached session keeps its display as it is.
        cancelTimer(grace_);
        sendConfig(0);
        beginStreaming();
        return;
    }
    // A missing callback counts as a denial. No lease exists yet at this point, so end() makes no
    // call to the display provider.
    if (!screenRecordingAllowed_ || !screenRecordingAllowed_()) {
        DiagLog::session().error(
            "enregistrement ecran : non autorise -> session refusee sans toucher aux ecrans");
        sendSealedBye(payload(ByeReason::screenRecordingDenied));
        end(EndReason::screenRecordingDenied);
        return;
    }
    // Cleared before the state becomes connecting, because from then on linkClosed() may set it.
    lostWhileConnecting_ = false;
    setState(State::connecting);
    // What came behind the hello waits for the stream, within the same bound as later bytes.
    if (buffer_.size() > maxConnectingBuffer) {
        end(EndReason::protocolError);
        return;
    }
    // From here on the session owes the provider a lease: end() either cancels the request or
    // destroys the display made for it.
    lease_.emplace();
    PerfTrace::shared().start(mode_ == StreamMode::mirror ? "mirror" : "extend");
    ReconfigCounter::shared().reset();
    const Hello& hello = handshake.hello;
    startDisplayRequest(
        DisplayRequest{int(hello.w), int(hello.h), hello.scale, mode_, device_, *lease_},
        int(hello.w), int(hello.h));
}

// --- Approval -------------------------------------------------------------------------------

void Session::resolveApproval(bool allow, const DeviceIdentity& identity) {
    if (state_ != State::awaitingApproval || !handshake_ || !identity_ || *identity_ != identity) {
        return;
    }
    // The callbacks fired below may make the owner drop its reference, so this one keeps the
    // session alive until the method returns.
    auto keep = shared_from_this();
    if (allow) {
        // Stored before the handshake resumes, so a later hello from this serial passes without a
        // prompt.
        trust_->add(identity_->serial, identity_->displayName, identity_->kind,
                    std::chrono::system_clock::now());
        // Moved out before finishApproval() resets handshake_. The optional itself still holds a
        // value, so finishApproval() still sees a pending prompt and reports its end.
        Handshake handshake = std::move(*handshake_);
        finishApproval(ApprovalOutcome::allowed);
        complete(std::move(handshake));
    } else {
        finishApproval(ApprovalOutcome::refused);
        rejectHello(EndReason::approvalRefused, true);
    }
}

void Session::approvalTimedOut() {
    if (state_ == State::awaitingApproval && approvalTimer_) {
        finishApproval(ApprovalOutcome::timedOut);
        rejectHello(EndReason::approvalTimeout, true);
    }
}

void Session::finishApproval(ApprovalOutcome outcome) {
    // Also called when no prompt is open, as end() does, and then reports nothing. Moving from an
    // optional leaves it engaged, hence the explicit resets, which come before the callback so
    // that a second call stays silent.
    auto identity = std::move(identity_);
    const bool hadHandshake = handshake_.has_value();
    cancelTimer(approvalTimer_);
    handshake_.reset();
    identity_.reset();
    if (identity && hadHandshake) {
        fire(onApprovalEnded, outcome, *identity);
    }
}

// The reason is reported when the session ends; with a kept display the session returns to
// suspended instead. A running grace keeps its deadline: with the link lost at 0 s and a bad hello
// at 7 s, 3 of the default 10 seconds remain.
void Session::rejectHello(EndReason reason, bool bye) {
    cancelTimer(helloTimer_);
    if (bye) {
        sendPlainBye();
    }
    if (!display_) {
        end(reason);
        return;
    }
    // A reattached session keeps its display and waits for another link.
    awaitNewLink(false);
}

void Session::refuseScreenRecording() {
    if (state_ == State::ended) {
        return;
    }
    auto keep = shared_from_this();
    DiagLog::session().error(
        "enregistrement ecran : refuse par ScreenCaptureKit -> session refusee");
    // Before a hello is accepted there is no channel and a sealed bye would be dropped, so a plain
    // one without the reason is sent.
    if (channel_) {
        sendSealedBye(payload(ByeReason::screenRecordingDenied));
    } else {
        sendPlainBye();
    }
    end(EndReason::screenRecordingDenied);
}

// --- Display --------------------------------------------------------------------------------

void Session::startDisplayRequest(const DisplayRequest& request, int w, int h) {
    // Started from the main loop, as its own task, never from inside the caller.
    scheduler_->after(0, [weak = weak_from_this(), request, w, h] {
        // If the session ended before this task ran, end() has already cancelled the lease, and no
        // display must be requested for it. Otherwise the coroutine takes over the strong pointer
        // and keeps the session alive while it waits.
        if (auto self = weak.lock(); self && self->state_ != State::ended) {
            runDisplayRequest(std::move(self), request, w, h);
        }
    });
}

// The parameters are taken by value because they must outlive the caller, inside the coroutine
// frame, across the co_await.
QCoro::Task<> Session::runDisplayRequest(std::shared_ptr<Session> self, DisplayRequest request,
                                         int w, int h) {
    std::optional<ProvidedDisplay> provided;
    try {
        provided = co_await self->displays_->makeDisplay(request);
    } catch (...) {
        logCause("ecran indisponible");
    }
    // Handled outside the try block, so an exception from displayReady() is not mistaken for a
    // display that could not be made.
    if (provided) {
        self->displayReady(*provided, w, h);
    } else {
        self->displayFailed();
    }
}

void Session::displayFailed() {
    // The session may have ended during the wait. A link lost in the meantime leaves the state at
    // connecting, so a failure still ends the session.
    if (state_ != State::connecting) {
        return;
    }
    sendSealedBye();
    end(EndReason::displayFailed);
}

void Session::storeDisplay(const ProvidedDisplay& provided, int w, int h) {
    // The encoded size wins over the requested one. For a request 1170 wide, a provider that
    // reports 1168 gives 1168, and one that reports nothing gives 1170.
    display_ = DisplayRecord{provided.bounds, provided.encodedWidth.value_or(w),
                             provided.encodedHeight.value_or(h), provided.cropTop, provided.scale};
}

void Session::displayReady(const ProvidedDisplay& provided, int w, int h) {
    // end() had no display to destroy and cancelled the lease; a display that arrives all the same
    // is given back here.
    if (state_ == State::ended) {
        if (lease_) {
            displays_->destroyDisplay(*lease_);
        }
        return;
    }
    storeDisplay(provided, w, h);
    // The link went away during the wait. The display is stored first so that suspend() holds on
    // to it, and the grace runs from now rather than from the loss.
    if (lostWhileConnecting_) {
        suspend();
        return;
    }
    // Goes out before the state becomes streaming. sendFrame() drops frames until then, so the
    // device learns the size before the first one.
    sendConfig(0);
    PerfTrace::shared().mark("config.sent");
    DiagLog::reconfig().info("{} (jusqu'a l'envoi de la config)",
                             ReconfigCounter::shared().summary());
    beginStreaming();
}

std::optional<Config> Session::makeConfig(uint32_t rid) const {
    if (!display_) {
        return std::nullopt;
    }
    // A mirrored display reports no crop whatever was stored: a cropTop of 40 is sent as 40 when
    // extending and as 0 when mirroring.
    return Config{display_->w,
                  display_->h,
                  streamFPS,
                  mode_,
                  mode_ == StreamMode::mirror ? 0 : display_->cropTop,
                  ProtocolLimits::clampScale(display_->scale),
                  rid};
}

void Session::sendConfig(uint32_t rid) {
    const auto config = makeConfig(rid);
    if (!config) {
        return;
    }
    Bytes json;
    try {
        json = config->encoded();
    } catch (const std::exception&) {
        logCause("config non encodable");
        // An encoding failure is logged and the config skipped; unlike a sealing failure it does
        // not end the session.
        return;
    }
    send(Message(MessageType::config, std::move(json)), true);
}

void Session::beginStreaming() {
    // Sending the config just before may have ended the session through a sealing failure, and an
    // ended session must not return to streaming.
    if (state_ == State::ended) {
        return;
    }
    setState(State::streaming);
    fire(onStreamingStarted);
    // Reads what was buffered while connecting, after the owner has heard that streaming began. If
    // that callback ended the session, the loop in process() does not run.
    process();
}

void Session::displayBoundsChanged(const Rect& bounds) {
    if (state_ != State::ended && display_) {
        // handleTouch() falls back on this value when the provider does not know the live bounds.
        display_->bounds = bounds;
    }
}

// --- Streaming ------------------------------------------------------------------------------

void Session::sendFrame(ByteView data) {
    if (state_ != State::streaming) {
        return;
    }
    // Sealing can fail and end the session, and the owner may then drop it in the middle of this
    // call.
    auto keep = shared_from_this();
    send(Message(MessageType::frame, Bytes(data.begin(), data.end())), true);
}

void Session::handleStreaming(const Message& message) {
    // A hello has no meaning once streaming and is ignored before the channel tries to open it.
    if (message.type == MessageType::hello || !channel_) {
        return;
    }
    std::optional<Message> opened;
    try {
        opened = channel_->open(message);
    } catch (const std::exception&) {
        logCause("message non dechiffrable");
        // One message that cannot be opened is enough to end the session, and no bye is sent.
        end(EndReason::decryptFailed);
        return;
    }
    switch (opened->type) {
    case MessageType::bye:
        end(EndReason::peerBye);
        return;
    case MessageType::touch:
        handleTouch(*opened);
        return;
    case MessageType::resize:
        handleResize(*opened);
        return;
    // Other types are ignored after opening rather than treated as a protocol error.
    default:
        return;
    }
}

void Session::handleTouch(const Message& opened) {
    const auto touch = TouchEvent::decoded(opened.payload);
    // A touch that cannot be decoded is dropped and the session goes on, whereas a malformed
    // resize ends it.
    if (!touch || !display_) {
        return;
    }
    Rect bounds = display_->bounds;
    if (lease_) {
        // The provider is asked for each touch, since the stored bounds may be out of date.
        const LiveBounds live = displays_->liveBounds(*lease_);
        switch (live.value()) {
        case LiveBounds::Case::live:
            bounds = live.display();
            break;
        case LiveBounds::Case::offline:
            // There is no display to aim at, so input in progress is released and the touch
            // dropped.
            injector_->release();
            return;
        case LiveBounds::Case::unknown:
            // Keeps the stored bounds chosen above.
            break;
        }
    }
    injector_->inject(
        *touch, TouchRegion::visibleBounds(bounds, display_->cropTop, display_->scale, mode_));
}

void Session::handleResize(const Message& opened) {
    std::optional<ResizeRequest> request;
    try {
        request = ResizeRequest::decode(opened.payload);
    } catch (const std::exception&) {
        logCause("demande de redimensionnement refusee");
        byeAndEnd(EndReason::protocolError);
        return;
    }
    // Request numbers must rise strictly, though gaps are allowed: after rid 5, another 5 ends the
    // session while 6 or 9 is accepted. The queue bound leaves out the resize in progress, which
    // pumpResizes() has already taken off.
    if (request->rid <= lastRid_ || resizeQueue_.size() >= maxQueuedResizes) {
        byeAndEnd(EndReason::protocolError);
        return;
    }
    lastRid_ = request->rid;
    resizeQueue_.push_back(*request);
    pumpResizes();
}

void Session::pumpResizes() {
    // One resize runs at a time, because each works on the same lease. The others wait, in order,
    // until resizeFinished() calls this again.
    if (resizing_ || state_ != State::streaming || resizeQueue_.empty()) {
        return;
    }
    resizing_ = true;
    const ResizeRequest request = resizeQueue_.front();
    resizeQueue_.pop_front();
    if (!lease_) {
        lease_.emplace();
    }
    const DisplayRequest displayRequest{int(request.w), int(request.h), request.scale,
                                        mode_,          device_,        *lease_};
    scheduler_->after(
        0, [weak = weak_from_this(), request, displayRequest, generation = linkGeneration_] {
            // The lease of an ended session is already given back.
            if (auto self = weak.lock(); self && self->state_ != State::ended) {
                runResize(std::move(self), request, displayRequest, generation);
            }
        });
}

QCoro::Task<> Session::runResize(std::shared_ptr<Session> self, ResizeRequest request,
                                 DisplayRequest displayRequest, int generation) {
    ResizeResult result;
    try {
        result.display = co_await self->displays_->resizeDisplay(displayRequest);
    } catch (const DisplayError& error) {
        logCause("redimensionnement impossible");
        // Only a reported loss of the display is fatal. After other errors both fields stay at
        // their defaults, and the session continues at its old size.
        result.lost = error.value() == DisplayError::displayLost;
    } catch (...) {
        logCause("redimensionnement impossible");
    }
    self->resizeFinished(request, result, generation);
}

void Session::resizeFinished(const ResizeRequest& request, const ResizeResult& result,
                             int generation) {
    // Cleared before the checks below; while it is set, pumpResizes() starts nothing.
    resizing_ = false;
    if (state_ == State::ended) {
        return;
    }
    if (result.lost) {
        byeAndEnd(EndReason::displayFailed);
        return;
    }
    if (result.display) {
        // Stored even when the link has changed since the request, because the display really has
        // the new size and the next config must say so.
        storeDisplay(*result.display, int(request.w), int(request.h));
    }
    // The device gets its rid answered, with the old size after a failure; a result for an
    // older link is not sent.
    if (generation == linkGeneration_ && state_ == State::streaming) {
        sendConfig(request.rid);
    }
    // Independent of the link check above, so the owner hears of a new size even while the session
    // is suspended.
    if (result.display) {
        if (const auto config = makeConfig(request.rid)) {
            fire(onDisplayResized, *config);
        }
    }
    // Also starts requests that came over a new link while a resize from the old one was still
    // running.
    pumpResizes();
}

// --- Link loss, suspension, reattach, end ---------------------------------------------------

void Session::linkClosed() {
    switch (state_) {
    case State::awaitingHello:
    case State::awaitingApproval:
        // Closes an open prompt first, so the owner hears of the cancellation before the session
        // ends or goes back to waiting.
        finishApproval(ApprovalOutcome::cancelled);
        if (!display_) {
            end(EndReason::linkClosed);
            return;
        }
        awaitNewLink(false);
        return;
    case State::connecting:
        // The display request is still running, so the loss is only noted; displayReady() suspends
        // the session once there is a display to keep.
        lostWhileConnecting_ = true;
        return;
    case State::streaming:
        suspend();
        return;
    case State::suspended:
    case State::ended:
        return;
    }
}

void Session::suspend() {
    // Waiting requests belong to the lost link and their numbers mean nothing on the next one.
    // Input is released too, since the device can no longer send the end of a touch.
    resizeQueue_.clear();
    injector_->release();
    awaitNewLink(true);
}

void Session::awaitNewLink(bool restartGrace) {
    cancelTimer(helloTimer_);
    detachLink();
    // The next accepted hello creates a channel with its own key and salt, so neither the old
    // channel nor leftover bytes may carry over.
    channel_.reset();
    buffer_.clear();
    // Has to come before the grace is armed, because armGraceIfNeeded() acts only in the suspended
    // state.
    setState(State::suspended);
    if (restartGrace) {
        armGrace();
    } else {
        armGraceIfNeeded();
    }
}

void Session::armGrace() {
    cancelTimer(grace_);
    grace_ = scheduler_->after(timeouts_.grace, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->graceExpired();
        }
    });
}

void Session::armGraceIfNeeded() {
    // A grace still running is left alone. It is missing after a USB prompt, which cancelled it,
    // and a full new period then starts.
    if (!grace_ && display_ && state_ == State::suspended) {
        armGrace();
    }
}

void Session::graceExpired() {
    if (grace_ && state_ != State::ended) {
        end(EndReason::graceExpired);
    }
}

bool Session::reattach(std::shared_ptr<Link> link, LinkTransport transport) {
    if (state_ != State::suspended) {
        // The caller has handed the link over, so a refused one is closed here.
        link->close();
        return false;
    }
    auto keep = shared_from_this();
    buffer_.clear();
    transport_ = std::move(transport);
    attach(std::move(link));
    // The grace is not stopped by a new link, only by an accepted hello or a USB prompt. With the
    // default times, a link attached 8 s after the loss has until 10 s, not until its hello
    // time-out at 13 s.
    setState(State::awaitingHello);
    armHelloTimer();
    return true;
}

void Session::byeAndEnd(EndReason reason) {
    if (state_ == State::ended) {
        return;
    }
    auto keep = shared_from_this();
    if (channel_) {
        sendSealedBye();
    } else {
        sendPlainBye();
    }
    end(reason);
}

void Session::end(EndReason reason) {
    if (state_ == State::ended) {
        return;
    }
    // The owner usually drops the session from onEnd.
    auto keep = shared_from_this();
    // Logged before anything is torn down, so the line shows the state the session ended from.
    DiagLog::session().info("fin de session : raison={} etat={}", name(reason), name(state_));
    DiagLog::reconfig().info("{} (fin de session)", ReconfigCounter::shared().summary());
    cancelTimer(grace_);
    cancelTimer(helloTimer_);
    finishApproval(ApprovalOutcome::cancelled);
    channel_.reset();
    buffer_.clear();
    detachLink();
    injector_->release();
    // Remembered because display_ is cleared before the lease is given back.
    const bool hadDisplay = display_.has_value();
    display_.reset();
    // Set before the lease is returned and the last callbacks fire, so a call to end() from any of
    // them returns at once.
    setState(State::ended);
    if (lease_) {
        // A lease with a display is destroyed; one whose request has not delivered yet is
        // cancelled.
        if (hadDisplay) {
            displays_->destroyDisplay(*lease_);
        } else {
            displays_->cancelDisplay(*lease_);
        }
    }
    if (openedByCode_) {
        // Cleared before firing, so the code is reported as consumed once.
        openedByCode_ = false;
        fire(onCodeConsumed);
    }
    // Comes last, when the session holds no link, channel or display any more and the owner is
    // free to let go of it.
    fire(onEnd, reason);
}

} // namespace tandemvue
