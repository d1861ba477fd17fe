#pragma once

#include "app/Diagnostics.hpp"
#include "app/Pipeline.hpp"
#include "app/Transport/Link.hpp"
#include "app/Transport/Session.hpp"
#include "app/Transport/WiFiListener.hpp"
#include "app/Trust/TrustStore.hpp"
#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "app/VirtualDisplay/LayoutGuarding.hpp"
#include "app/VirtualDisplay/OverlayInfo.hpp"
#include "app/VirtualDisplay/ScreenSide.hpp"
#include "protocol/Config.hpp"
#include "protocol/Handshake.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tandemvue {

class RecordingDisplays;
class TandemvueSettings;
class USBConnector;
class USBMuxClient;
class WindowOpening;

// The status line the interface shows.
class AppStatus {
public:
    enum class Case : uint8_t { connecting, streaming, error, waiting, awaitingApproval };

    static AppStatus connecting(LinkKind kind) { return AppStatus(Case::connecting, kind, {}); }
    static AppStatus streaming(LinkKind kind) { return AppStatus(Case::streaming, kind, {}); }
    static AppStatus error(std::string message) {
        return AppStatus(Case::error, LinkKind::wifi, std::move(message));
    }
    static AppStatus waiting() { return AppStatus(Case::waiting, LinkKind::wifi, {}); }
    static AppStatus awaitingApproval() {
        return AppStatus(Case::awaitingApproval, LinkKind::wifi, {});
    }

    Case value() const { return case_; }
    // Meaningful for connecting and streaming.
    LinkKind linkKind() const { return kind_; }
    // Meaningful for error.
    const std::string& message() const { return message_; }
    // "Connexion Wi-Fi…", "Erreur : …" and so on.
    std::string text() const;

    bool operator==(const AppStatus& other) const;

private:
    AppStatus(Case value, LinkKind kind, std::string message)
        : case_(value), kind_(kind), message_(std::move(message)) {}
    Case case_;
    LinkKind kind_;
    std::string message_;
};

std::ostream& operator<<(std::ostream& os, const AppStatus& status);

// A USB device refused or not answered in approval, shut out for a while.
struct MutedDevice {
    int deviceID = 0;   // the usbmuxd device number
    std::string serial; // normalised
    std::string displayName;

    int id() const { return deviceID; }
    bool operator==(const MutedDevice&) const = default;
};

// The one controller of the application: owns the transports, the current session, the
// capture/encode pipeline, the trust store, the pairing guard, the settings and the recording
// wrapper around the display provider, and publishes the state the interface shows. Main
// thread only; made once with make() (or launch()) and held by std::shared_ptr: callbacks of
// sessions, transports and timers hold it weakly.
class AppController : public QObject, public std::enable_shared_from_this<AppController> {
    Q_OBJECT

public:
    static constexpr double graceSeconds = 10.0;
    static constexpr double helloTimeout = 5.0;
    static constexpr double approvalTimeout = 60.0;
    static constexpr double muteSeconds = 600.0;
    static constexpr double watchdogStage = 3.0;
    // The watchdog's stage once samples come: the stream is watched for frames fit to send.
    static constexpr int streamStage = 2;
    static constexpr int fps = 60;
    static constexpr int usbBitrate = 12'000'000;
    static constexpr int wifiBitrate = 8'000'000;

    // The collaborators handed in; an empty one takes its default.
    struct Parts {
        std::shared_ptr<DisplayProviding> displays;
        std::shared_ptr<InputInjecting> injector;
        std::shared_ptr<Scheduler> scheduler;
        std::shared_ptr<EncoderFactory> encoders;
        std::shared_ptr<CaptureFactory> captures;
        std::shared_ptr<PairingGuard> pairingGuard;
        // Default: a fresh four-digit code.
        std::function<std::string()> makeCode;
        // Default: in memory while hosted by tests, else the file at its usual place.
        std::shared_ptr<TrustStore> trustStore;
        std::shared_ptr<WindowOpening> windows;
        // Default: throw-away while hosted by tests, else on the standard user defaults.
        std::shared_ptr<TandemvueSettings> settings;
        // Default: one that knows no display.
        std::shared_ptr<DisplayArranging> arranger;
        std::shared_ptr<LayoutGuarding> layoutGuard;
        // Default: always allowed.
        std::function<bool()> screenRecordingAllowed;
        // The display services the mirror mode and the topology log read; default: the
        // process-wide platform's.
        std::shared_ptr<platform::DisplayServices> displayServices;
        // Why the desktop could not make the last virtual display, for the status; default: not
        // known.
        std::function<std::string()> displayUnavailableReason;
        // Where the Wi-Fi listener listens and what it advertises.
        WiFiListener::Options wifiOptions;
    };

    static std::shared_ptr<AppController> make(Parts parts);
    // The live application, or an inert controller when a test runner hosts the process.
    static std::shared_ptr<AppController> launch();
    // Builds and starts every live component.
    static std::shared_ptr<AppController> live();
    static bool isHostedByTests();
    static int launchCount() { return launchCount_; }

    ~AppController() override;
    AppController(const AppController&) = delete;
    AppController& operator=(const AppController&) = delete;

    // --- Published state -------------------------------------------------------------------
    const std::string& code() const { return code_; }
    const AppStatus& status() const { return status_; }
    const std::optional<DeviceIdentity>& pendingApproval() const { return pendingApproval_; }
    const std::vector<TrustedDevice>& trustedDevices() const { return trustedDevices_; }
    const std::vector<MutedDevice>& mutedDevices() const { return mutedDevices_; }
    const std::optional<GuardReport>& windowGuardReport() const { return windowGuardReport_; }
    const std::optional<Date>& standbyUntil() const { return standbyUntil_; }
    const std::shared_ptr<TandemvueSettings>& settings() const { return settings_; }

    // --- User actions ------------------------------------------------------------------------
    void newCode();
    void approvePending(const DeviceIdentity& identity);
    void refusePending(const DeviceIdentity& identity);
    void retryMuted(const MutedDevice& device);
    void removeTrusted(const std::string& serial);
    void releaseStandbyNow();
    void setSide(ScreenSide side, DeviceKind kind);

    // --- Devices and transports --------------------------------------------------------------
    // A new link from a transport.
    void handle(std::shared_ptr<Link> link, const LinkTransport& transport);
    void startTransports();
    void stopTransports();
    // No session, or a suspended one.
    bool canAcceptLink() const;
    void usbDeviceDetached(int deviceID);
    // The port the Wi-Fi listener listens on; 0 while it does not.
    uint16_t wifiPort() const;

    // --- The system around ---------------------------------------------------------------------
    void mainDisplayMayHaveChanged();
    void setStandbyUntil(std::optional<Date> until);
    void setWindowGuardReport(std::optional<GuardReport> report);
    void systemWillSleep();
    void recheckStandby();
    // Detaches USB devices, stops the transports, ends the session, releases the pipeline and
    // destroys every virtual display.
    void shutdown();
    // One entry per online display, in the display services' order, with its current bounds.
    std::vector<OverlayInfo> liveOverlayInfos() const;

    // --- For tests and diagnostics -------------------------------------------------------------
    const std::shared_ptr<Session>& session() const { return session_; }
    const std::shared_ptr<RecordingDisplays>& recording() const { return recording_; }
    const std::shared_ptr<TrustStore>& trustStore() const { return trustStore_; }
    const std::shared_ptr<PairingGuard>& pairingGuard() const { return pairingGuard_; }
    LinkKind kind() const { return kind_; }
    int generation() const { return generation_; }
    bool isBackpressured() const { return backpressured_; }
    bool hasPipeline() const { return pipeline_ != nullptr; }
    bool isDisplayResizing() const { return displayResizing_; }
    bool hasTransports() const { return wifi_ || usbmux_ || usb_; }
    // Captures being stopped and encoders being ended, after a release or a rebuild.
    bool isRetiring() const { return *retiring_ > 0; }

signals:
    // Before every change of the published state (settings changes included).
    void objectWillChange();
    // Once that change is in place.
    void objectDidChange();

private:
    // The frame-seen flag, the count of samples and of buffers handed to the encoder, written
    // on the capture's queue and read on the main thread.
    class FrameWatch {
    public:
        void mark() {
            std::lock_guard guard(lock_);
            flag_ = true;
            ++samples_;
        }
        void markFed() {
            std::lock_guard guard(lock_);
            flag_ = true;
            ++samples_;
            ++fed_;
        }
        uint64_t samples() {
            std::lock_guard guard(lock_);
            return samples_;
        }
        bool seen() {
            std::lock_guard guard(lock_);
            return flag_;
        }
        uint64_t fed() {
            std::lock_guard guard(lock_);
            return fed_;
        }

    private:
        std::mutex lock_;
        bool flag_ = false;
        uint64_t samples_ = 0;
        uint64_t fed_ = 0;
    };

    struct Pipeline {
        std::shared_ptr<StreamEncoder> encoder;
        std::shared_ptr<CapturePipeline> capture;
        std::shared_ptr<FrameWatch> watch;
        uint32_t displayID = 0;
        CaptureRegion region;
        // The stream watch: samples seen and buffers handed to the encoder by the last
        // watchdog tick, and buffers by the last frame that could be sent.
        uint64_t samplesAtLastTick = 0;
        uint64_t fedAtLastTick = 0;
        uint64_t fedAtLastSendable = 0;
    };

    explicit AppController(Parts parts);
    void install();

    // Announces a change of the published state around `change`.
    template <typename Change> void publish(Change&& change) {
        emit objectWillChange();
        change();
        emit objectDidChange();
    }
    void setStatus(AppStatus status);

    // --- Session events ---
    void installCallbacks(const std::shared_ptr<Session>& session);
    bool isCurrent(const std::shared_ptr<Session>& session) const;
    void stateChanged(Session::State state);
    void streamingStarted();
    void approvalNeeded(const DeviceIdentity& identity);
    void approvalEnded(Session::ApprovalOutcome outcome, const DeviceIdentity& identity);
    void sessionEnded(Session::EndReason reason);
    void mute(const DeviceIdentity& identity);
    void unmute(int deviceID);
    bool isMuted(const LinkTransport& transport) const;
    static void refuse(const std::shared_ptr<Link>& link);

    // --- Pipeline ---
    int bitrate() const { return kind_ == LinkKind::usb ? usbBitrate : wifiBitrate; }
    void startPipeline(int width, int height, uint32_t displayID);
    std::shared_ptr<CapturePipeline> buildCapture(uint32_t displayID, const CaptureRegion& region,
                                                  const std::shared_ptr<StreamEncoder>& encoder,
                                                  const std::shared_ptr<FrameWatch>& watch,
                                                  int gen);
    void run(std::shared_ptr<CapturePipeline> capture, int gen, int stage);
    static QCoro::Task<> runCapture(std::weak_ptr<AppController> weak,
                                    std::shared_ptr<CapturePipeline> capture, int gen, int stage);
    // Stops a capture no longer used, then ends its encoder; counted in `retiring`.
    static QCoro::Task<> retire(std::shared_ptr<int> retiring,
                                std::shared_ptr<CapturePipeline> capture,
                                std::shared_ptr<StreamEncoder> encoder);
    // Whether `capture` is the running pipeline's capture, in generation `gen`.
    bool isCurrentCapture(const CapturePipeline* capture, int gen) const;
    void armWatchdog(int gen, int stage);
    void watchdogFired(int gen, int stage);
    // Asks the encoder for a key frame; nothing is forwarded until one comes out.
    void requestKeyFrame();
    void forward(const Bytes& data, bool isKey, int gen);
    void fail(const std::string& message, int gen);
    // Ignored for a capture that is no longer the current one (null: already gone).
    void captureFailed(const CapturePipeline* capture, const std::string& message, int gen,
                       bool denied);
    void backpressureChanged(bool on);
    void pipelineNeedsRebuild(const Config& config);
    void releasePipeline();

    // --- Display placement ---
    void reapplyCurrentSide(std::optional<DeviceKind> kind);
    void placeAgainIfCovered();

    void transportError(const std::string& message);

    static inline int launchCount_ = 0;

    // Published.
    std::string code_;
    AppStatus status_ = AppStatus::waiting();
    std::optional<DeviceIdentity> pendingApproval_;
    std::vector<TrustedDevice> trustedDevices_;
    std::vector<MutedDevice> mutedDevices_;
    std::optional<GuardReport> windowGuardReport_;
    std::optional<Date> standbyUntil_;

    std::map<int, std::shared_ptr<Cancellable>> muteTimers_;
    std::shared_ptr<PairingGuard> pairingGuard_;
    std::shared_ptr<RecordingDisplays> recording_;
    std::shared_ptr<InputInjecting> injector_;
    std::shared_ptr<Scheduler> scheduler_;
    std::shared_ptr<EncoderFactory> encoders_;
    std::shared_ptr<CaptureFactory> captures_;
    std::function<std::string()> makeCode_;
    std::shared_ptr<TrustStore> trustStore_;
    std::shared_ptr<WindowOpening> windows_;
    std::shared_ptr<TandemvueSettings> settings_;
    std::shared_ptr<DisplayArranging> arranger_;
    std::shared_ptr<LayoutGuarding> layoutGuard_;
    std::shared_ptr<platform::DisplayServices> displayServices_;
    std::function<std::string()> displayUnavailableReason_;
    std::function<bool()> screenRecordingAllowed_;
    QMetaObject::Connection settingsWillChange_;
    QMetaObject::Connection settingsDidChange_;
    bool displayResizing_ = false;
    std::shared_ptr<Session> session_;
    LinkKind kind_ = LinkKind::wifi;
    std::unique_ptr<Pipeline> pipeline_;
    int generation_ = 0;
    bool backpressured_ = false;
    // After a key-frame request: frames the encoder already had in hand are not forwarded.
    bool awaitingKeyFrame_ = false;
    WiFiListener::Options wifiOptions_;
    std::shared_ptr<WiFiListener> wifi_;
    std::shared_ptr<USBMuxClient> usbmux_;
    std::shared_ptr<USBConnector> usb_;
    std::shared_ptr<Cancellable> watchdog_;
    std::shared_ptr<int> retiring_ = std::make_shared<int>(0);
};

} // namespace tandemvue
