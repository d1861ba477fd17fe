#pragma once

#include "app/Transport/Link.hpp"
#include "app/Trust/TrustStore.hpp" // LinkTransport
#include "protocol/Bytes.hpp"
#include "protocol/Config.hpp"
#include "protocol/Hello.hpp"
#include "protocol/Message.hpp"
#include "protocol/ResizeRequest.hpp"
#include "protocol/SecureChannel.hpp"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace tandemvue {

class PairingGuard;

// The computer's side of one device connection: authenticates the device, opens the sealed
// channel, obtains a display, streams to it, and ends or waits a short grace for a new link.
// Main thread only. Made with Session::make, always held by std::shared_ptr: the link, timer
// and task callbacks hold it weakly.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum class State : uint8_t {
        awaitingHello,
        awaitingApproval,
        connecting,
        streaming,
        suspended,
        ended,
    };

    enum class EndReason : uint8_t {
        peerBye,
        linkClosed,
        protocolError,
        badHello,
        authFailed,
        codeBurned,
        replayedHello,
        helloTimeout,
        displayFailed,
        decryptFailed,
        graceExpired,
        requested,
        approvalRefused,
        approvalTimeout,
        screenRecordingDenied,
    };

    enum class ApprovalOutcome : uint8_t { allowed, refused, timedOut, cancelled };

    static const char* name(State state);
    static const char* name(EndReason reason);
    static const char* name(ApprovalOutcome outcome);

    static constexpr size_t maxConnectingBuffer = 65536;
    static constexpr size_t maxQueuedResizes = 8;
    static constexpr int64_t streamFPS = 60;

    // What a session reaches outside itself; the same for every session of the process.
    struct Services {
        std::shared_ptr<DisplayProviding> displays;
        std::shared_ptr<InputInjecting> injector;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<PairingGuard> pairingGuard;
        std::shared_ptr<TrustStore> trust;
        // Whether screen recording is permitted now; asked on the main thread.
        std::function<bool()> screenRecordingAllowed;
    };

    // In seconds.
    struct Timeouts {
        double grace = 10;    // after a link loss
        double hello = 5;     // for the device's hello
        double approval = 60; // for the user's decision on a USB device
    };

    // Attaches the link and arms the hello timer. The owner installs the callbacks right
    // after; none is called before the main loop runs again.
    static std::shared_ptr<Session> make(std::shared_ptr<Link> link, LinkTransport transport,
                                         std::string code, Services services, Timeouts timeouts);
    // With the standard time-outs.
    static std::shared_ptr<Session> make(std::shared_ptr<Link> link, LinkTransport transport,
                                         std::string code, Services services);

    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Every actual change of state, the change to ended included.
    std::function<void(State)> onStateChange;
    // This session's wrong proof burned the code, or the guard's salt memory is full.
    std::function<void()> onCodeBurned;
    // At the end of a session that authenticated with the pairing code.
    std::function<void()> onCodeConsumed;
    std::function<void(EndReason)> onEnd;
    // Every entry into streaming, also after a reattach.
    std::function<void()> onStreamingStarted;
    std::function<void(const DeviceIdentity&)> onApprovalNeeded;
    std::function<void(ApprovalOutcome, const DeviceIdentity&)> onApprovalEnded;
    std::function<void(const Config&)> onDisplayResized;

    State state() const { return state_; }
    int pairingEpoch() const { return epoch_; }
    // The serial of a USB transport; nothing for Wi-Fi.
    std::optional<std::string> usbSerial() const;

    // The user's decision on the pending USB device; ignored unless `identity` is the one of
    // the prompt now pending.
    void resolveApproval(bool allow, const DeviceIdentity& identity);
    // The capture found screen recording refused.
    void refuseScreenRecording();

    // One encoded access unit, sent sealed while streaming; dropped in any other state.
    void sendFrame(ByteView data);
    // The owner moved the display.
    void displayBoundsChanged(const Rect& bounds);
    // A bye (sealed when a channel exists), then the end.
    void byeAndEnd(EndReason reason);
    // A new link for a suspended session; any other state closes the link and refuses it.
    bool reattach(std::shared_ptr<Link> link, LinkTransport transport);
    void end(EndReason reason);

private:
    struct Handshake {
        Hello hello;
        Bytes macEpk;
        Bytes sessionKey;
    };
    struct DisplayRecord {
        Rect bounds; // global points
        int w = 0;   // stream pixels
        int h = 0;
        int cropTop = 0; // pixels
        double scale = 1;
    };
    // What a finished resize brought: a display, or whether the display was lost.
    struct ResizeResult {
        std::optional<ProvidedDisplay> display;
        bool lost = false;
    };

    Session(LinkTransport transport, std::string code, Services services, Timeouts timeouts);

    void setState(State state);
    void send(const Message& message, bool sealed);
    void sendPlain(MessageType type, Bytes payload = {});
    void sendPlainBye();
    void sendSealedBye(Bytes payload = {});

    void attach(std::shared_ptr<Link> link);
    void detachLink();
    void armHelloTimer();
    void helloTimedOut();
    void cancelTimer(std::shared_ptr<Cancellable>& timer);

    void receive(ByteView data);
    void process();
    // The frame at `offset` in the buffer, which then moves past it; nothing while incomplete.
    std::optional<Message> takeFrame(size_t& offset) const;
    bool preAuthHeaderIsAcceptable() const;
    void handleHello(const Message& message);
    void handleCodeHello(const Hello& hello, const Bytes& payload);
    void handleUsbHello(const Hello& hello, const Bytes& payload, const std::string& serial,
                        int deviceID);
    std::optional<Handshake> makeHandshake(const Hello& hello, const Bytes& payload,
                                           const std::optional<Bytes>& codeKey);
    void complete(Handshake handshake);
    void approvalTimedOut();
    void finishApproval(ApprovalOutcome outcome);
    void rejectHello(EndReason reason, bool bye);

    void startDisplayRequest(const DisplayRequest& request, int w, int h);
    static QCoro::Task<> runDisplayRequest(std::shared_ptr<Session> self, DisplayRequest request,
                                           int w, int h);
    void displayFailed();
    void displayReady(const ProvidedDisplay& provided, int w, int h);
    void storeDisplay(const ProvidedDisplay& provided, int w, int h);
    std::optional<Config> makeConfig(uint32_t rid) const;
    void sendConfig(uint32_t rid);
    void beginStreaming();

    void handleStreaming(const Message& message);
    void handleTouch(const Message& opened);
    void handleResize(const Message& opened);
    void pumpResizes();
    static QCoro::Task<> runResize(std::shared_ptr<Session> self, ResizeRequest request,
                                   DisplayRequest displayRequest, int generation);
    void resizeFinished(const ResizeRequest& request, const ResizeResult& result, int generation);

    void linkClosed();
    void suspend();
    // Drops the link and what came over it, and waits for another link: the grace runs from
    // now when `restartGrace`, else from an earlier loss.
    void awaitNewLink(bool restartGrace);
    void armGrace();
    void armGraceIfNeeded();
    void graceExpired();

    State state_ = State::awaitingHello;
    bool openedByCode_ = false;
    const std::string code_;
    std::shared_ptr<DisplayProviding> displays_;
    std::shared_ptr<InputInjecting> injector_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<PairingGuard> pairing_;
    std::shared_ptr<TrustStore> trust_;
    const int epoch_;
    const Timeouts timeouts_;
    std::shared_ptr<Link> link_;
    LinkTransport transport_;
    Bytes buffer_;
    std::optional<SecureChannel> channel_;
    std::optional<DisplayRecord> display_;
    StreamMode mode_ = StreamMode::extend;
    DeviceKind device_ = DeviceKind::iphone;
    std::optional<DisplayLease> lease_;
    std::shared_ptr<Cancellable> grace_;
    std::shared_ptr<Cancellable> helloTimer_;
    bool lostWhileConnecting_ = false;
    uint32_t lastRid_ = 0;
    std::deque<ResizeRequest> resizeQueue_;
    bool resizing_ = false;
    int linkGeneration_ = 0;
    std::function<bool()> screenRecordingAllowed_;
    std::optional<Handshake> handshake_;
    std::optional<DeviceIdentity> identity_;
    std::shared_ptr<Cancellable> approvalTimer_;
};

inline std::ostream& operator<<(std::ostream& os, Session::State state) {
    return os << Session::name(state);
}
inline std::ostream& operator<<(std::ostream& os, Session::EndReason reason) {
    return os << Session::name(reason);
}
inline std::ostream& operator<<(std::ostream& os, Session::ApprovalOutcome outcome) {
    return os << Session::name(outcome);
}

} // namespace tandemvue
