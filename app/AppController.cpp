/*
 * Runs one device session at a time, from an incoming link to the video sent back over it. The
 * transports hand links to handle(), which refuses them, reattaches them to a suspended session or
 * makes a new session whose callbacks drive the rest. Once streaming starts, a pipeline feeds
 * captured buffers to an encoder, whose frames come back through the main queue to forward(). A
 * generation number, raised whenever a pipeline is rebuilt or released, makes late frames, errors
 * and timer ticks of an older one fall through. The controller also places the virtual display,
 * mutes refused devices and publishes its state to the interface.
 */
#include "app/AppController.hpp"
#include "app/Transport/PairingGuard.hpp"

#include "app/InertDoubles.hpp"
#include "app/PerfTrace.hpp"
#include "app/RecordingDisplays.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/Transport/USBConnector.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/VirtualDisplay/DisplayArrangement.hpp"
#include "app/VirtualDisplay/UnmirrorHelper.hpp"
#include "app/WindowOpener.hpp"
#include "platform/MainQueue.hpp"
#include "platform/Platform.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/Pairing.hpp"

#include <QCoreApplication>
#include <QMetaObject>

#include <cstdlib>

namespace tandemvue {

namespace {

// Rethrows the stored exception to reach its type. A null pointer, or something thrown that is not
// a std::exception, falls through to the generic text.
std::string describe(std::exception_ptr error) {
    try {
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "erreur inconnue";
}

} // namespace

// --- AppStatus ---------------------------------------------------------------------------------

std::string AppStatus::text() const {
    switch (case_) {
    case Case::connecting:
        return kind_ == LinkKind::usb ? "Connexion USB\u2026" : "Connexion Wi-Fi\u2026";
    case Case::streaming:
        return kind_ == LinkKind::usb ? "Connect\u00e9 en USB" : "Connect\u00e9 en Wi-Fi";
    case Case::error:
        return "Erreur : " + message_;
    case Case::waiting:
        return "En attente d'un appareil";
    case Case::awaitingApproval:
        return "En attente d'autorisation";
    }
    // Reached only if the stored value is none of the enumerators.
    return {};
}

bool AppStatus::operator==(const AppStatus& other) const {
    if (case_ != other.case_) {
        return false;
    }
    // Only what the case displays is compared: connecting over USB differs from connecting over
    // Wi-Fi, two errors differ by their message, and two waiting values are equal whatever their
    // other fields hold.
    switch (case_) {
    case Case::connecting:
    case Case::streaming:
        return kind_ == other.kind_;
    case Case::error:
        return message_ == other.message_;
    default:
        return true;
    }
}

std::ostream& operator<<(std::ostream& os, const AppStatus& status) {
    return os << status.text();
}

// --- Construction ------------------------------------------------------------------------------

std::shared_ptr<AppController> AppController::make(Parts parts) {
    std::shared_ptr<AppController> controller(new AppController(std::move(parts)));
    // A separate step because weak_from_this() yields an empty pointer inside the constructor; the
    // callbacks set by install() need the shared pointer to exist first.
    controller->install();
    return controller;
}

AppController::AppController(Parts parts)
    : pairingGuard_(std::move(parts.pairingGuard)),
      recording_(std::make_shared<RecordingDisplays>(std::move(parts.displays))),
      injector_(std::move(parts.injector)), scheduler_(std::move(parts.scheduler)),
      encoders_(std::move(parts.encoders)), captures_(std::move(parts.captures)),
      makeCode_(std::move(parts.makeCode)), trustStore_(std::move(parts.trustStore)),
      windows_(std::move(parts.windows)), settings_(std::move(parts.settings)),
      arranger_(std::move(parts.arranger)), layoutGuard_(std::move(parts.layoutGuard)),
      displayServices_(std::move(parts.displayServices)),
      displayUnavailableReason_(std::move(parts.displayUnavailableReason)),
      screenRecordingAllowed_(std::move(parts.screenRecordingAllowed)),
      wifiOptions_(std::move(parts.wifiOptions)) {
    // Parts the caller left empty get a default from here on, so the rest of the class calls these
    // members without a null check. The layout guard, the display services and the unavailable
    // reason get none and are tested where they are used.
    if (!makeCode_) {
        makeCode_ = [] { return Pairing::makeCode(); };
    }
    // With no check supplied, the permission counts as granted.
    if (!screenRecordingAllowed_) {
        screenRecordingAllowed_ = [] { return true; };
    }
    if (!windows_) {
        windows_ = std::make_shared<NoWindowOpener>();
    }
    if (!arranger_) {
        arranger_ = std::make_shared<InertArranger>();
    }
    if (!trustStore_) {
        // Under a test host the trusted devices live in memory only, so a test run neither reads
        // nor changes the user's own list. The settings below follow the same rule.
        trustStore_ = isHostedByTests() ? std::make_shared<TrustStore>(TrustStore::inMemory())
                                        : std::make_shared<TrustStore>(TrustStore::defaultURL());
    }
    if (!settings_) {
        settings_ = isHostedByTests()
                        ? TandemvueSettings::ephemeral()
                        : std::make_shared<TandemvueSettings>(UserDefaults::standard());
    }
    // Must come after the defaults, since both the code maker and the trust store may have been
    // filled in just above.
    code_ = makeCode_();
    trustedDevices_ = trustStore_->all();
}

void AppController::install() {
    // The settings' change signals are passed on as the controller's own, so an observer of the
    // controller also sees a changed setting. The connections are kept for the destructor.
    settingsWillChange_ = connect(settings_.get(), &TandemvueSettings::objectWillChange, this,
                                  &AppController::objectWillChange);
    settingsDidChange_ = connect(settings_.get(), &TandemvueSettings::objectDidChange, this,
                                 &AppController::objectDidChange);
    std::weak_ptr<AppController> weak = weak_from_this();
    // From here until the resize succeeds, fails or the pipeline is released, capture errors and
    // stream stalls are tolerated, and a new side is saved but not applied.
    recording_->onResizeBegin = [weak] {
        if (auto self = weak.lock()) {
            self->displayResizing_ = true;
        }
    };
    recording_->onResizeFailure = [weak] {
        if (auto self = weak.lock()) {
            self->displayResizing_ = false;
            // Applies a side chosen during the resize, which setSide() only saved.
            self->reapplyCurrentSide(std::nullopt);
        }
    };
}

AppController::~AppController() {
    disconnect(settingsWillChange_);
    disconnect(settingsDidChange_);
    if (watchdog_) {
        watchdog_->cancel();
    }
    for (auto& [id, timer] : muteTimers_) {
        timer->cancel();
    }
}

// XCTest sets this variable in the process that hosts the tests. Only its presence counts, not its
// value.
bool AppController::isHostedByTests() {
    return std::getenv("XCTestConfigurationFilePath") != nullptr;
}

void AppController::setStatus(AppStatus status) {
    publish([&] { status_ = std::move(status); });
}

// --- User actions ------------------------------------------------------------------------------

void AppController::newCode() {
    // The guard is rotated before the new code is shown, so the code on screen does not belong to
    // the guard's previous round.
    pairingGuard_->rotate();
    publish([&] { code_ = makeCode_(); });
}

void AppController::approvePending(const DeviceIdentity& identity) {
    if (session_) {
        session_->resolveApproval(true, identity);
    }
}

void AppController::refusePending(const DeviceIdentity& identity) {
    if (session_) {
        session_->resolveApproval(false, identity);
    }
}

void AppController::retryMuted(const MutedDevice& device) {
    unmute(device.deviceID);
}

void AppController::removeTrusted(const std::string& serial) {
    trustStore_->remove(serial);
    publish([&] { trustedDevices_ = trustStore_->all(); });
    // A suspended session is left alone; one in any other state is ended if it belongs to the
    // removed device. Both serials are normalised before the comparison, so a difference in
    // notation does not hide a match, and a session without a USB serial is not touched.
    if (session_ && session_->state() != Session::State::suspended) {
        if (auto sessionSerial = session_->usbSerial();
            sessionSerial &&
            TrustStore::normalize(*sessionSerial) == TrustStore::normalize(serial)) {
            session_->byeAndEnd(Session::EndReason::requested);
        }
    }
}

void AppController::releaseStandbyNow() {
    recording_->releaseStandby("bouton", false);
}

void AppController::setSide(ScreenSide side, DeviceKind kind) {
    settings_->setSide(side, kind);
    // During a resize the display's size is about to change, so placing it now would be wasted.
    // pipelineNeedsRebuild() and the resize failure handler both place it afterwards, using the
    // side saved here.
    if (!displayResizing_) {
        reapplyCurrentSide(kind);
    }
}

// --- Intake of links and session events --------------------------------------------------------

void AppController::refuse(const std::shared_ptr<Link>& link) {
    // The farewell has to be queued before the close, or the device would see only a dropped link.
    link->send(FrameCodec::encode(Message{MessageType::bye, {}}));
    link->close();
}

// Takes ownership of a new link. A muted device is refused first, then any link that comes while a
// session is active. What remains either revives the suspended session or opens a new one.
void AppController::handle(std::shared_ptr<Link> link, const LinkTransport& transport) {
    if (isMuted(transport)) {
        refuse(link);
        return;
    }
    if (session_ && session_->state() != Session::State::suspended) {
        refuse(link);
        return;
    }
    // Set before the session sees the link, because the session's state callbacks build their
    // status from it.
    kind_ = transport.linkKind();
    // Pressure reported by the previous link says nothing about this one; left set, it would make
    // forward() drop the frames.
    backpressured_ = false;
    // The hook must be set before the link is moved into the session. A link of another type
    // reports no pressure, and the flag then stays false.
    if (auto backpressure = std::dynamic_pointer_cast<BackpressureLink>(link)) {
        std::weak_ptr<AppController> weak = weak_from_this();
        backpressure->setOnBackpressure([weak](bool on) {
            if (auto self = weak.lock()) {
                self->backpressureChanged(on);
            }
        });
    }
    if (session_) {
        // A refused reattachment leaves the published status as it is.
        if (!session_->reattach(std::move(link), transport)) {
            return;
        }
    } else {
        auto session =
            Session::make(std::move(link), transport, code_,
                          Session::Services{recording_, injector_, scheduler_, pairingGuard_,
                                            trustStore_, screenRecordingAllowed_},
                          Session::Timeouts{graceSeconds, helloTimeout, approvalTimeout});
        // The callbacks go in before the session becomes current. Those wrapped by `current` do
        // nothing until the assignment below, since isCurrent() compares with session_.
        installCallbacks(session);
        session_ = std::move(session);
    }
    setStatus(AppStatus::connecting(kind_));
}

bool AppController::isCurrent(const std::shared_ptr<Session>& session) const {
    // A null pointer is never current, even while there is no session and session_ is null too.
    return session && session == session_;
}

void AppController::installCallbacks(const std::shared_ptr<Session>& session) {
    std::weak_ptr<AppController> weakSelf = weak_from_this();
    std::weak_ptr<Session> weakSession = session;
    // Runs `body` only while both are alive and the session is still the current one.
    auto current = [weakSelf, weakSession](auto body) {
        return [weakSelf, weakSession, body](auto&&... args) {
            auto self = weakSelf.lock();
            auto alive = weakSession.lock();
            if (self && alive && self->isCurrent(alive)) {
                body(*self, args...);
            }
        };
    };
    session->onStateChange =
        current([](AppController& self, Session::State state) { self.stateChanged(state); });
    // Not limited to the current session: the code belongs to the controller, and a burned one has
    // to be replaced even when the session that reports it has already been left behind.
    session->onCodeBurned = [weakSelf] {
        if (auto self = weakSelf.lock()) {
            self->newCode();
        }
    };
    session->onCodeConsumed = [weakSelf, weakSession] {
        auto self = weakSelf.lock();
        auto alive = weakSession.lock();
        // The code is replaced only if the session's epoch is still the guard's. A session paired
        // in an earlier round leaves the code now on display untouched.
        if (self && alive && alive->pairingEpoch() == self->pairingGuard_->epoch()) {
            self->newCode();
        }
    };
    session->onEnd =
        current([](AppController& self, Session::EndReason reason) { self.sessionEnded(reason); });
    session->onStreamingStarted = current([](AppController& self) { self.streamingStarted(); });
    session->onApprovalNeeded = current(
        [](AppController& self, const DeviceIdentity& identity) { self.approvalNeeded(identity); });
    session->onApprovalEnded =
        current([](AppController& self, Session::ApprovalOutcome outcome,
                   const DeviceIdentity& identity) { self.approvalEnded(outcome, identity); });
    session->onDisplayResized = current(
        [](AppController& self, const Config& config) { self.pipelineNeedsRebuild(config); });
}

void AppController::stateChanged(Session::State state) {
    switch (state) {
    case Session::State::awaitingApproval:
        setStatus(AppStatus::awaitingApproval());
        break;
    case Session::State::streaming:
        setStatus(AppStatus::streaming(kind_));
        break;
    case Session::State::awaitingHello:
    case Session::State::connecting:
    case Session::State::suspended:
        setStatus(AppStatus::connecting(kind_));
        break;
    // Sets no status, because the right one depends on the reason; sessionEnded() chooses it.
    case Session::State::ended:
        break;
    }
}

void AppController::streamingStarted() {
    // The pipeline survives a suspension, so a reattached session lands here. The bitrate is
    // worked out again for the new link, and a key frame is needed because the device may lack the
    // frames that later ones are predicted from.
    if (pipeline_) {
        pipeline_->encoder->setBitrate(bitrate());
        requestKeyFrame();
        return;
    }
    // Without a display id and a size there is nothing to capture, and no pipeline is started.
    if (session_ && recording_->id() && recording_->size()) {
        startPipeline(recording_->size()->w, recording_->size()->h, *recording_->id());
    }
}

void AppController::approvalNeeded(const DeviceIdentity& identity) {
    // Published before the window is opened, so that the window finds the request when it appears.
    publish([&] { pendingApproval_ = identity; });
    if (!windows_->isMainWindowVisible()) {
        windows_->openMainWindowAndActivate();
    }
}

void AppController::approvalEnded(Session::ApprovalOutcome outcome,
                                  const DeviceIdentity& identity) {
    publish([&] {
        pendingApproval_.reset();
        trustedDevices_ = trustStore_->all();
    });
    // Only a refusal or a timeout mutes the device. Any other outcome just clears the request and
    // rereads the trusted list.
    if (outcome == Session::ApprovalOutcome::refused ||
        outcome == Session::ApprovalOutcome::timedOut) {
        mute(identity);
    }
}

void AppController::sessionEnded(Session::EndReason reason) {
    publish([&] { pendingApproval_.reset(); });
    // Releasing the pipeline raises the generation, so frames and errors already queued on the
    // main queue are ignored once the session is gone.
    releasePipeline();
    backpressured_ = false;
    session_.reset();
    switch (reason) {
    case Session::EndReason::screenRecordingDenied:
        setStatus(AppStatus::error("Enregistrement de l'\u00e9cran requis"));
        recording_->releaseStandby("autorisation", true);
        break;
    case Session::EndReason::displayFailed: {
        std::string text = "\u00c9cran virtuel indisponible";
        // The cause is added only when there is one: "... indisponible : cause" with a text, "...
        // indisponible" alone when the function is unset or returns an empty string.
        if (const std::string why = displayUnavailableReason_ ? displayUnavailableReason_() : "";
            !why.empty()) {
            text += " : " + why;
        }
        setStatus(AppStatus::error(text));
        break;
    }
    default:
        setStatus(AppStatus::waiting());
        break;
    }
}

void AppController::mute(const DeviceIdentity& identity) {
    // Clears an earlier entry and its timer first, so a device refused twice is listed once and
    // its delay starts afresh.
    unmute(identity.deviceID);
    const int id = identity.deviceID;
    publish([&] {
        mutedDevices_.push_back(
            MutedDevice{id, TrustStore::normalize(identity.serial), identity.displayName});
    });
    std::weak_ptr<AppController> weak = weak_from_this();
    muteTimers_[id] = scheduler_->after(muteSeconds, [weak, id] {
        if (auto self = weak.lock()) {
            self->unmute(id);
        }
    });
}

// Reached from the expiry timer, the user's retry, the unplugging of the device and mute() itself.
// It must therefore accept a device that is not muted.
void AppController::unmute(int deviceID) {
    if (auto timer = muteTimers_.find(deviceID); timer != muteTimers_.end()) {
        timer->second->cancel();
        muteTimers_.erase(timer);
    }
    // Nothing is published when the list would not change, as when a device that was never muted
    // is unplugged.
    if (std::none_of(mutedDevices_.begin(), mutedDevices_.end(),
                     [&](const MutedDevice& device) { return device.deviceID == deviceID; })) {
        return;
    }
    publish([&] {
        std::erase_if(mutedDevices_,
                      [&](const MutedDevice& device) { return device.deviceID == deviceID; });
    });
}

bool AppController::isMuted(const LinkTransport& transport) const {
    // Muting applies to USB alone; a Wi-Fi link carries no device id or serial to match here.
    if (transport.value() != LinkTransport::Case::usb) {
        return false;
    }
    const std::string serial = TrustStore::normalize(transport.serial());
    for (const auto& device : mutedDevices_) {
        if (device.deviceID == transport.deviceID()) {
            return true;
        }
        // The serial catches a device that comes back under another id. An empty serial matches
        // nothing, or two devices without one would mute each other.
        if (!serial.empty() && device.serial == serial) {
            return true;
        }
    }
    return false;
}

// --- Pipeline ----------------------------------------------------------------------------------

void AppController::startPipeline(int width, int height, uint32_t displayID) {
    const int rate = bitrate();
    // Copied now and carried by each callback. If the pipeline is replaced, generation_ moves on
    // and whatever this one still delivers no longer matches.
    const int gen = generation_;
    PerfTrace::shared().mark("pipeline.start");
    DiagLog::session().info("pipeline : capture d'ecran autorisee={} taille={}x{}",
                            screenRecordingAllowed_() ? "oui" : "non", width, height);

    CaptureRegion region;
    region.width = width;
    region.height = height;
    if (const auto& provided = recording_->provided()) {
        region.sourceRect = provided->sourceRect;
    }

    std::shared_ptr<StreamEncoder> encoder;
    std::weak_ptr<AppController> weak = weak_from_this();
    try {
        encoder =
            encoders_->makeEncoder(width, height, fps, rate, [weak, gen](Bytes data, bool isKey) {
                MainQueue::post([weak, gen, data = std::move(data), isKey] {
                    if (auto self = weak.lock()) {
                        self->forward(data, isKey, gen);
                    }
                });
            });
    } catch (...) {
        fail("Encodeur : " + describe(std::current_exception()), gen);
        return;
    }
    if (!encoder) {
        fail("Encodeur : erreur inconnue", gen);
        return;
    }

    auto watch = std::make_shared<FrameWatch>();
    auto capture = buildCapture(displayID, region, encoder, watch, gen);
    // Must precede the next two calls: requestKeyFrame() does nothing without a pipeline, and a
    // capture that has started or failed counts only if it is the one stored here.
    pipeline_ = std::make_unique<Pipeline>(Pipeline{encoder, capture, watch, displayID, region});
    requestKeyFrame();
    run(capture, gen, 0);
}

std::shared_ptr<CapturePipeline>
AppController::buildCapture(uint32_t displayID, const CaptureRegion& region,
                            const std::shared_ptr<StreamEncoder>& encoder,
                            const std::shared_ptr<FrameWatch>& watch, int gen) {
    // Held weakly so that the capture does not prolong the encoder's life; a buffer that arrives
    // after the encoder is gone is dropped.
    std::weak_ptr<StreamEncoder> weakEncoder = encoder;
    std::weak_ptr<AppController> weak = weak_from_this();
    // Every sample marks the watch, even an idle one, while onBuffer also counts those handed to
    // the encoder. watchdogFired() uses the two counts to tell a dead capture from a stalled
    // encoder.
    auto onAlive = [watch] { watch->mark(); };
    auto onBuffer = [watch, weakEncoder](PixelBufferRef buffer, platform::MediaTime pts) {
        watch->markFed();
        PerfTrace::shared().markOnce("first.frame.captured");
        if (auto target = weakEncoder.lock()) {
            target->encode(std::move(buffer), pts);
        }
    };
    // Filled once the capture exists: an error of a capture that was replaced is ignored.
    auto slot = std::make_shared<std::weak_ptr<CapturePipeline>>();
    // Text and denial are worked out where the error is reported; the decision waits for the main
    // queue. If the capture has been destroyed by then, the slot locks to null, which
    // isCurrentCapture() rejects.
    auto onError = [weak, gen, slot](std::exception_ptr error) {
        std::string message = "Capture : " + describe(error);
        const bool denied = ScreenRecordingError::isDenied(error);
        MainQueue::post([weak, gen, slot, message = std::move(message), denied] {
            auto controller = weak.lock();
            if (!controller) {
                return;
            }
            controller->captureFailed(slot->lock().get(), message, gen, denied);
        });
    };
    auto capture = captures_->makeCapture(displayID, fps, region, onAlive, onBuffer, onError);
    *slot = capture;
    return capture;
}

bool AppController::isCurrentCapture(const CapturePipeline* capture, int gen) const {
    // The generation alone is not enough: mainDisplayMayHaveChanged() swaps the capture within the
    // same generation, and only the pointer then tells the old one from the new.
    return gen == generation_ && pipeline_ && capture != nullptr &&
           pipeline_->capture.get() == capture;
}

void AppController::run(std::shared_ptr<CapturePipeline> capture, int gen, int stage) {
    runCapture(weak_from_this(), std::move(capture), gen, stage);
}

// Takes its arguments by value so that they live in the coroutine's frame: the capture stays alive
// while its start is awaited, whereas the weak pointer does not hold the controller back.
QCoro::Task<> AppController::runCapture(std::weak_ptr<AppController> weak,
                                        std::shared_ptr<CapturePipeline> capture, int gen,
                                        int stage) {
    std::exception_ptr error;
    try {
        co_await capture->start();
    } catch (...) {
        error = std::current_exception();
    }
    // Locked only after the wait, since the controller may have been destroyed in the meantime.
    auto self = weak.lock();
    if (!error) {
        PerfTrace::shared().mark("capture.running");
        // A capture replaced while it was starting must not arm the watchdog, which by now may be
        // timing its successor.
        if (self && self->isCurrentCapture(capture.get(), gen)) {
            self->armWatchdog(gen, stage);
        }
        co_return;
    }
    if (!self) {
        co_return;
    }
    self->captureFailed(capture.get(), "Capture : " + describe(error), gen,
                        ScreenRecordingError::isDenied(error));
}

QCoro::Task<> AppController::retire(std::shared_ptr<int> retiring,
                                    std::shared_ptr<CapturePipeline> capture,
                                    std::shared_ptr<StreamEncoder> encoder) {
    // Counts the stops still under way. The counter is shared, so it stays valid if the controller
    // is destroyed before the stop completes.
    ++*retiring;
    // The capture stops before the encoder is invalidated, because it can go on delivering buffers
    // until then. A null encoder means it is still in use by the capture's replacement.
    co_await capture->stop();
    if (encoder) {
        encoder->invalidate();
    }
    // Both references are dropped before the count goes down, so a lower count also means this
    // coroutine no longer holds them.
    encoder.reset();
    capture.reset();
    --*retiring;
}

void AppController::armWatchdog(int gen, int stage) {
    // Only one watchdog is pending at a time; arming it again replaces the previous deadline.
    if (watchdog_) {
        watchdog_->cancel();
    }
    std::weak_ptr<AppController> weak = weak_from_this();
    watchdog_ = scheduler_->after(watchdogStage, [weak, gen, stage] {
        if (auto self = weak.lock()) {
            self->watchdogFired(gen, stage);
        }
    });
}

void AppController::watchdogFired(int gen, int stage) {
    if (gen != generation_ || !pipeline_) {
        return;
    }
    auto& watch = *pipeline_->watch;
    if (!watch.seen()) {
        // A capture that has never given a sample gets two stages: the tick of stage 0 arms stage
        // 1, and the tick of stage 1 fails the session.
        if (stage == 0) {
            armWatchdog(gen, 1);
        } else {
            fail("Capture : aucune image recue", gen);
        }
        return;
    }
    // Samples come: from now on the stream itself is watched. A still screen gives idle
    // samples; a capture that gives none for a whole stage fails every look. A buffer the
    // encoder had by the last tick, with no frame fit to send since, means the stream stalled a
    // whole stage. While the display is being resized its capture may see nothing.
    const uint64_t samples = watch.samples();
    // The first tick that finds samples only takes the counts as a baseline, since its stage is 0
    // or 1; comparison starts at the next. With 40 samples at one tick and still 40 at the
    // following one, the capture is declared dead.
    if (stage == streamStage && !displayResizing_) {
        if (samples == pipeline_->samplesAtLastTick) {
            DiagLog::session().error("pipeline : aucun echantillon de capture depuis {} s",
                                     watchdogStage);
            fail("Capture : aucune image recue", gen);
            return;
        }
        // Uses the count of the previous tick, not the present one, so a buffer just handed over
        // has time to come out. With 12 buffers fed by the last tick and the last sendable frame
        // seen at 10, the stream has stalled.
        if (pipeline_->fedAtLastTick > pipeline_->fedAtLastSendable) {
            DiagLog::session().error("pipeline : aucune image envoyable depuis {} s",
                                     watchdogStage);
            fail("Capture : aucune image recue", gen);
            return;
        }
    }
    // Updated during a resize too, where the checks are skipped, so that the first check
    // afterwards compares with recent counts.
    pipeline_->samplesAtLastTick = samples;
    pipeline_->fedAtLastTick = watch.fed();
    armWatchdog(gen, streamStage);
}

void AppController::requestKeyFrame() {
    if (pipeline_) {
        // Closes the gate in forward() at once: until the key frame arrives, predicted frames
        // still leaving the encoder are dropped.
        awaitingKeyFrame_ = true;
        pipeline_->encoder->requestKeyFrame();
    }
}

void AppController::forward(const Bytes& data, bool isKey, int gen) {
    if (gen != generation_) {
        return;
    }
    // Dropped for backpressure or not, a frame the gate would pass shows the stream flows.
    if (pipeline_ && (backpressured_ || isKey || !awaitingKeyFrame_)) {
        pipeline_->fedAtLastSendable = pipeline_->watch->fed();
    }
    // Nothing is kept for later. When the pressure ends, backpressureChanged() asks for a key
    // frame, from which the device can resume.
    if (backpressured_) {
        return;
    }
    // The encoder may still deliver frames predicted from ones the device never got.
    if (awaitingKeyFrame_) {
        if (!isKey) {
            return;
        }
        awaitingKeyFrame_ = false;
    }
    PerfTrace::shared().markOnce("first.hevc.sent");
    if (session_) {
        session_->sendFrame(data);
    }
}

void AppController::fail(const std::string& message, int gen) {
    if (gen != generation_ || !session_) {
        return;
    }
    DiagLog::session().error("echec local, session fermee : {}", message);
    // The farewell comes before the status: ending the session leads to sessionEnded(), which sets
    // the waiting status, and the error must be written after it to stay visible.
    session_->byeAndEnd(Session::EndReason::requested);
    setStatus(AppStatus::error(message));
}

void AppController::captureFailed(const CapturePipeline* capture, const std::string& message,
                                  int gen, bool denied) {
    // A capture replaced or retired since was stopped on purpose, or lost its display to the
    // change that retired it: what it reports, a start ending cancelled among it, is not the
    // session's.
    if (!isCurrentCapture(capture, gen)) {
        DiagLog::session().info("capture remplacee, erreur ignoree : {}", message);
        return;
    }
    // The display changes under the capture during a resize, so an error is expected then; the
    // rebuild that follows brings a new capture.
    if (displayResizing_) {
        return;
    }
    // A denied permission is left to the session to refuse, rather than ended with the general
    // error message below.
    if (denied && gen == generation_ && session_) {
        session_->refuseScreenRecording();
        return;
    }
    DiagLog::session().error("erreur de capture : {}", message);
    fail(message, gen);
}

void AppController::backpressureChanged(bool on) {
    backpressured_ = on;
    // The frames dropped meanwhile are missing on the device, so later predicted ones would be
    // useless to it. The stream restarts from a key frame.
    if (!on && pipeline_) {
        requestKeyFrame();
    }
}

void AppController::pipelineNeedsRebuild(const Config& config) {
    // Cleared before the early return: the resize is over even when there is nothing to rebuild.
    displayResizing_ = false;
    if (!session_ || !recording_->id() || !pipeline_) {
        return;
    }
    // Raised before startPipeline(), which copies the value into its callbacks; the old pipeline's
    // frames and errors stop matching at this point.
    ++generation_;
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    auto old = std::move(pipeline_);
    // Not awaited: the old capture winds down while the new pipeline is already being started.
    retire(retiring_, old->capture, old->encoder);
    startPipeline(int(config.w), int(config.h), *recording_->id());
    // Places the display by its new size, and picks up a side chosen while the resize was going
    // on.
    reapplyCurrentSide(std::nullopt);
}

void AppController::releasePipeline() {
    displayResizing_ = false;
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    // Raised even without a pipeline, so that work still queued under the old number is discarded.
    ++generation_;
    awaitingKeyFrame_ = false;
    if (pipeline_) {
        auto old = std::move(pipeline_);
        retire(retiring_, old->capture, old->encoder);
    }
}

void AppController::mainDisplayMayHaveChanged() {
    // Serves extend mode, while the rest of the method serves mirror mode, where the main display
    // itself is captured and a new main display needs a new capture.
    placeAgainIfCovered();
    if (!session_ || !recording_->request() || recording_->request()->mode != StreamMode::mirror ||
        !pipeline_) {
        return;
    }
    const uint32_t next = arranger_->mainDisplayID();
    // An id of 0 is taken as no main display, and the present capture is kept. With 1 captured and
    // 5 reported, the swap goes ahead.
    if (next == 0 || next == pipeline_->displayID) {
        return;
    }
    DiagLog::session().info("miroir : ecran principal change ({} -> {}), capture reconstruite",
                            pipeline_->displayID, next);
    // Only the capture is replaced. Region, encoder and watch carry over and the generation stays,
    // so frames already encoded are still forwarded.
    auto capture =
        buildCapture(next, pipeline_->region, pipeline_->encoder, pipeline_->watch, generation_);
    auto old = std::exchange(pipeline_->capture, capture);
    pipeline_->displayID = next;
    // The new capture's watch starts once it runs: its search for the display gives no sample.
    if (watchdog_) {
        watchdog_->cancel();
        watchdog_.reset();
    }
    // The null encoder keeps retire() from invalidating the one the new capture now feeds.
    retire(retiring_, std::move(old), nullptr);
    requestKeyFrame();
    // Starts at stage 1. The kept watch has usually seen samples, so the first tick just takes a
    // baseline; if it never saw one, that tick fails at once.
    run(capture, generation_, 1);
}

// --- Display placement and the system around ---------------------------------------------------

void AppController::placeAgainIfCovered() {
    // A monitor plugged in, or moved, onto the device's display: it goes where the side puts it
    // among the displays as they are now.
    if (!session_ || session_->state() == Session::State::ended || displayResizing_ ||
        !recording_->id() || !recording_->request() ||
        recording_->request()->mode != StreamMode::extend) {
        return;
    }
    const uint32_t id = *recording_->id();
    // Bounds are compared only for a display that is online.
    if (!arranger_->isOnline(id)) {
        return;
    }
    const Rect own = arranger_->bounds(id);
    for (const Rect& other : arranger_->otherDisplayBounds({id})) {
        // One overlap is enough, since the new position is worked out against all the other
        // displays at once.
        if (intersects(other, own)) {
            DiagLog::display().info("ecran virtuel recouvert par un autre ecran, replace");
            reapplyCurrentSide(std::nullopt);
            return;
        }
    }
}

// Puts the extended display on the side chosen for its kind of device. A given kind limits the
// call to a matching device; without one, the current device is placed whatever its kind.
void AppController::reapplyCurrentSide(std::optional<DeviceKind> kind) {
    if (!session_ || session_->state() == Session::State::ended || !recording_->id() ||
        !recording_->provided() || !recording_->request() ||
        recording_->request()->mode != StreamMode::extend ||
        (kind && *kind != recording_->request()->device)) {
        return;
    }
    // Begun only after the early return above, so that each beginChange is matched by the
    // changeSettled below.
    if (layoutGuard_) {
        layoutGuard_->beginChange();
    }
    const uint32_t id = *recording_->id();
    const ScreenSide side = settings_->side(recording_->request()->device);
    // Leaves out our own display, which must not block its own place, and the main one, which is
    // passed separately as the reference.
    const auto others = arranger_->otherDisplayBounds({id, arranger_->mainDisplayID()});
    const Point origin = DisplayArrangement::origin(arranger_->mainDisplayBounds(), others, side,
                                                    recording_->provided()->bounds.size, 0.5);
    // A display already in place is not moved, which spares the system a needless reconfiguration.
    if (origin != arranger_->bounds(id).origin) {
        arranger_->setOrigin(origin, id);
    }
    // Read back instead of computed, because the system may settle on another origin than the one
    // asked for. The recorded bounds and the session get this real position.
    const Rect bounds = arranger_->bounds(id);
    if (layoutGuard_) {
        layoutGuard_->changeSettled();
    }
    recording_->updateBounds(bounds);
    session_->displayBoundsChanged(bounds);
}

std::vector<OverlayInfo> AppController::liveOverlayInfos() const {
    auto displays = displayServices_ ? displayServices_ : platform::Platform::shared()->displays;
    return UnmirrorHelper::overlayInfos(*displays);
}

void AppController::setStandbyUntil(std::optional<Date> until) {
    publish([&] { standbyUntil_ = until; });
}

void AppController::setWindowGuardReport(std::optional<GuardReport> report) {
    publish([&] { windowGuardReport_ = std::move(report); });
}

void AppController::systemWillSleep() {
    recording_->releaseStandby("veille systeme ou utilisateur", true);
}

void AppController::recheckStandby() {
    recording_->recheckStandbyAuthorization();
}

void AppController::shutdown() {
    // Reset while the pointer still exists; stopTransports() only drops it.
    if (usb_) {
        usb_->reset();
    }
    stopTransports();
    if (session_) {
        // A local copy keeps the session alive through the call, since sessionEnded() clears
        // session_ while byeAndEnd() may still be running.
        auto session = session_;
        session->byeAndEnd(Session::EndReason::requested);
    }
    // Covers the case where no session end released the pipeline; repeating it is harmless. The
    // displays are destroyed after it, once the pipeline has been told to stop.
    releasePipeline();
    recording_->destroyAllDisplays();
}

// --- Transports --------------------------------------------------------------------------------

bool AppController::canAcceptLink() const {
    // A suspended session counts as free because a new link can revive it. This is the condition
    // handle() applies to a link that is not muted.
    return !session_ || session_->state() == Session::State::suspended;
}

uint16_t AppController::wifiPort() const {
    return wifi_ ? wifi_->port() : 0;
}

void AppController::startTransports() {
    std::weak_ptr<AppController> weak = weak_from_this();

    auto wifi = WiFiListener::make(wifiOptions_);
    wifi->onConnection = [weak](std::shared_ptr<NWLink> link) {
        if (auto self = weak.lock()) {
            self->handle(std::move(link), LinkTransport::wifi());
        }
    };
    wifi->onFailure = [weak](const std::string& message) {
        if (auto self = weak.lock()) {
            self->transportError(message);
        }
    };
    // A listener that cannot start does not stop the launch: the error is shown and USB is still
    // set up.
    try {
        wifi->start();
    } catch (...) {
        transportError("Wi-Fi : " + describe(std::current_exception()));
    }
    wifi_ = wifi;

    // The connector asks before it connects. handle() checks again, because a Wi-Fi link may have
    // been accepted while the USB connection was being made.
    auto usb = USBConnector::make(
        scheduler_,
        [weak] {
            auto self = weak.lock();
            return self && self->canAcceptLink();
        },
        [](int deviceID) -> QCoro::Task<std::shared_ptr<Link>> {
            co_return co_await USBMuxClient::connect(deviceID, USBConnector::devicePort);
        });
    usb->onLink = [weak](std::shared_ptr<Link> link, int deviceID, const std::string& serial) {
        if (auto self = weak.lock()) {
            self->handle(std::move(link), LinkTransport::usb(serial, deviceID));
        }
    };
    usb_ = usb;

    auto usbmux = USBMuxClient::make();
    std::weak_ptr<USBConnector> weakUsb = usb;
    usbmux->onAttach = [weakUsb](int deviceID, const std::string& serial) {
        if (auto connector = weakUsb.lock()) {
            connector->deviceAttached(deviceID, serial);
        }
    };
    usbmux->onListenLost = [weakUsb] {
        if (auto connector = weakUsb.lock()) {
            connector->reset();
        }
    };
    // Goes through the controller rather than straight to the connector, because unplugging must
    // also lift the device's mute.
    usbmux->onDetach = [weak](int deviceID) {
        if (auto self = weak.lock()) {
            self->usbDeviceDetached(deviceID);
        }
    };
    usbmux->onError = [weak](const std::string& message) {
        if (auto self = weak.lock()) {
            self->transportError("USB : " + message);
        }
    };
    if (!usbmux->isRunning()) {
        usbmux->start();
    }
    usbmux_ = usbmux;
}

void AppController::stopTransports() {
    if (wifi_) {
        wifi_->stop();
    }
    if (usbmux_) {
        usbmux_->stop();
    }
    wifi_.reset();
    usbmux_.reset();
    usb_.reset();
}

void AppController::usbDeviceDetached(int deviceID) {
    if (usb_) {
        usb_->deviceDetached(deviceID);
    }
    // Unplugging a refused device and plugging it in again gives it a fresh try before the mute
    // runs out.
    unmute(deviceID);
}

void AppController::transportError(const std::string& message) {
    // While a session exists, even a suspended one, its own status stays on display; a failing
    // Wi-Fi listener must not hide a working USB stream.
    if (!session_) {
        setStatus(AppStatus::error(message));
    }
}

} // namespace tandemvue
