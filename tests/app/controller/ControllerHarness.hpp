/*
 * Test doubles and a gtest fixture that let a test drive an AppController step by step. The two
 * factories keep what they make, newest last, and the fixture's encoder() and capture() reach that
 * newest one, so a test plays the hardware by calling its handlers. A Phone talks to the
 * controller through a MemoryLink: hello() sends towards it and read() decodes what came back.
 * Work waits on the manual clock or the main queue until drain() or advance() runs it, so a test
 * acts, drains, then looks.
 */
#pragma once

// An AppController on a manual clock with fake displays, encoder and capture, and devices that
// are the real device half of the protocol over in-memory links.

#include "app/AppController.hpp"
#include "app/Capture/ScreenCapture.hpp"
#include "app/RecordingDisplays.hpp"
#include "app/Settings/TandemvueSettings.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/PairingGuard.hpp"
#include "app/VirtualDisplay/DisplayArranging.hpp"
#include "app/WindowOpener.hpp"
#include "platform/MainQueue.hpp"
#include "protocol/FrameCodec.hpp"
#include "protocol/PhoneSession.hpp"
#include "support/SessionFakes.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandemvue::test {

// It makes no output by itself: encode() only counts, and a test calls output() when it wants an
// access unit. invalidate() sets a flag and leaves onFrame callable, so a test can send output
// after the pipeline was released and check that the controller drops it.
class FakeEncoder : public StreamEncoder {
public:
    // The braces around bitrate build a list of one element, where parentheses would build that
    // many zeros. So bitrates[0] is the rate the encoder was made with and each setBitrate() adds
    // one after it: made at 8 and set to 5 gives {8, 5}.
    FakeEncoder(int w, int h, int rate, int bitrate, FrameHandler handler)
        : width(w), height(h), fps(rate), bitrates{bitrate}, onFrame(std::move(handler)) {}

    void encode(PixelBufferRef, platform::MediaTime) override { ++encoded; }
    void requestKeyFrame() override { ++keyRequests; }
    void setBitrate(int bitsPerSecond) override { bitrates.push_back(bitsPerSecond); }
    void invalidate() override { invalidated = true; }

    // An access unit coming out, as on the encoder's thread.
    void output(Bytes data, bool isKey) { onFrame(std::move(data), isKey); }

    int width;
    int height;
    int fps;
    std::vector<int> bitrates;
    FrameHandler onFrame;
    int encoded = 0;
    int keyRequests = 0;
    bool invalidated = false;
};

class FakeEncoders : public EncoderFactory {
public:
    std::shared_ptr<StreamEncoder> makeEncoder(int width, int height, int fps, int bitrate,
                                               FrameHandler onFrame) const override {
        if (error) {
            throw std::runtime_error(*error);
        }
        auto encoder =
            std::make_shared<FakeEncoder>(width, height, fps, bitrate, std::move(onFrame));
        made.push_back(encoder);
        return encoder;
    }
    std::optional<std::string> error;
    mutable std::vector<std::shared_ptr<FakeEncoder>> made;
};

class FakeCapture : public CapturePipeline {
public:
    QCoro::Task<> start() override {
        ++starts;
        if (holdStart) {
            co_await Held{*this};
        }
        // Looked at after the hold, not before, so an error set while the start is pending counts
        // as well. stop() relies on that to turn a held start into a cancelled one.
        if (startError) {
            std::rethrow_exception(startError);
        }
    }
    // A start still pending ends cancelled, on a later turn of the loop.
    QCoro::Task<> stop() override {
        ++stops;
        // Comes before the held start is looked at: with neverStops set, stop() leaves a pending
        // start pending too.
        if (neverStops) {
            co_await HeldStop{*this};
        }
        if (held_) {
            // It stays set, so a later start() of this same capture would throw cancelled too.
            startError = std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::cancelled));
            finishStart();
        }
        co_return;
    }
    void finishStart() {
        // The exchange empties held_ first, so a second call finds nothing and the same handle is
        // not resumed twice. Posting instead of resuming here keeps start() from running on inside
        // its caller's stack; a test must drain() before it sees the result.
        if (auto handle = std::exchange(held_, {})) {
            MainQueue::post([handle] { handle.resume(); });
        }
    }
    bool isStarting() const { return bool(held_); }

    uint32_t displayID = 0;
    int fps = 0;
    CaptureRegion region;
    AliveHandler onAlive;
    BufferHandler onBuffer;
    CaptureErrorHandler onError;
    std::exception_ptr startError;
    // The start completes when finishStart() is called (or the capture is stopped).
    bool holdStart = false;
    // The stop never completes.
    bool neverStops = false;
    int starts = 0;
    int stops = 0;

private:
    struct HeldStop {
        FakeCapture& owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner.heldStop_ = handle; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> heldStop_; // kept: never resumed
    struct Held {
        FakeCapture& owner;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) { owner.held_ = handle; }
        void await_resume() const noexcept {}
    };
    std::coroutine_handle<> held_;
};

class FakeCaptures : public CaptureFactory {
public:
    std::shared_ptr<CapturePipeline> makeCapture(uint32_t displayID, int fps, CaptureRegion region,
                                                 AliveHandler onAlive, BufferHandler onBuffer,
                                                 CaptureErrorHandler onError) const override {
        auto capture = std::make_shared<FakeCapture>();
        capture->displayID = displayID;
        capture->fps = fps;
        capture->region = region;
        capture->onAlive = std::move(onAlive);
        capture->onBuffer = std::move(onBuffer);
        capture->onError = std::move(onError);
        // The settings are copied when the capture is made. Changing them on the factory affects
        // later captures only; one already made has to be changed through capture().
        capture->startError = startError;
        capture->holdStart = holdStart;
        capture->neverStops = neverStops;
        made.push_back(capture);
        return capture;
    }
    std::exception_ptr startError;
    bool holdStart = false;
    bool neverStops = false;
    mutable std::vector<std::shared_ptr<FakeCapture>> made;
};

// The provider of the session tests, recording the standby calls the controller passes on.
class StandbyDisplays : public FakeDisplays {
public:
    void releaseStandby(const std::string& reason, bool immediate) override {
        releases.emplace_back(reason, immediate);
    }
    void recheckStandbyAuthorization() override { ++rechecks; }
    void destroyAllDisplays() override { ++destroyedAll; }

    std::vector<std::pair<std::string, bool>> releases;
    int rechecks = 0;
    int destroyedAll = 0;
};

// A main display at the origin and the device's display beside it, moved by setOrigin.
class FakeArranger : public DisplayArranging {
public:
    uint32_t mainDisplayID() override { return mainID; }
    Rect mainDisplayBounds() override { return mainBounds; }
    std::string describeModes(uint32_t) override { return {}; }
    std::optional<DisplayModeSpec> currentModeSpec(uint32_t) override { return std::nullopt; }
    std::optional<DisplayModeSpec> mainDisplayModeSpec() override { return std::nullopt; }
    bool settle(uint32_t, Point, const std::vector<uint32_t>&, std::optional<Size>) override {
        return true;
    }
    Size mainDisplayPixelSize() override { return {}; }
    Rect bounds(uint32_t display) override {
        auto it = displays.find(display);
        return it == displays.end() ? Rect() : it->second;
    }
    bool isOnline(uint32_t display) override { return displays.count(display) != 0; }
    bool setOrigin(Point origin, uint32_t display) override {
        moves.emplace_back(display, origin);
        // An id not in the map is added with a default size and counts as online afterwards.
        // mainBounds is a separate value, so moving display 1 changes bounds(1) but not
        // mainDisplayBounds().
        displays[display].origin = origin;
        return true;
    }
    RestoreOutcome restoreMain(const MainDisplayState& saved) override {
        restored.push_back(saved);
        return RestoreOutcome::restored;
    }
    std::vector<Rect> otherDisplayBounds(const std::set<uint32_t>& excluding) override {
        std::vector<Rect> out;
        for (const auto& [id, rect] : displays) {
            if (!excluding.count(id)) {
                out.push_back(rect);
            }
        }
        return out;
    }

    uint32_t mainID = 1;
    Rect mainBounds = Rect(0, 0, 1512, 982);
    // Display 7 starts at x = 1512, the right edge of the main display (0 + 1512), so the two
    // touch without overlapping. With {1} excluded, otherDisplayBounds() gives just the 390 by 844
    // one.
    std::map<uint32_t, Rect> displays = {{1, Rect(0, 0, 1512, 982)}, {7, Rect(1512, 0, 390, 844)}};
    std::vector<std::pair<uint32_t, Point>> moves;
    std::vector<MainDisplayState> restored;
};

class CountingWindows : public WindowOpening {
public:
    bool isMainWindowVisible() override { return visible; }
    void openMainWindowAndActivate() override { ++opened; }
    bool visible = false;
    int opened = 0;
};

// The device at the far end of one in-memory link.
struct Phone {
    explicit Phone(PhoneAuth auth, int width = 1170, int height = 2532,
                   DeviceKind kind = DeviceKind::iphone, StreamMode mode = StreamMode::extend,
                   const std::string& name = "iPhone de Lea")
        : session(std::move(auth), width, height, 3, kind, mode, name) {}

    void hello() { link->deliver(session.makeHello()); }
    std::vector<PhoneEvent> read() {
        const Bytes bytes = link->takeSent();
        return bytes.empty() ? std::vector<PhoneEvent>{} : session.receive(bytes);
    }
    // Goes through read(), so other events that arrived with the frames, a bye for example, are
    // used up and lost to the caller. Call read() directly when they matter.
    size_t framesRead() {
        size_t n = 0;
        for (const auto& event : read()) {
            n += event.kind == PhoneEvent::Kind::frame ? 1 : 0;
        }
        return n;
    }
    void reconnect() { link = std::make_shared<MemoryLink>(); }

    std::shared_ptr<MemoryLink> link = std::make_shared<MemoryLink>();
    PhoneSession session;
};

inline const Bytes plainBye = {0x06, 0, 0, 0, 0};
inline const Bytes keyUnit = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10};
inline const Bytes deltaUnit = {0, 0, 0, 1, 0x02, 0x01, 0xD0, 0x10};

class ControllerHarness : public ::testing::Test {
protected:
    // The fakes are members and are not remade here. A test that calls SetUp() again gets a new
    // controller over the same clock, made lists and code index, so it should shut the old
    // controller down first.
    void SetUp() override {
        AppController::Parts parts;
        parts.displays = displays;
        parts.injector = injector;
        parts.scheduler = scheduler;
        parts.encoders = encoders;
        parts.captures = captures;
        parts.pairingGuard = guard;
        // Wraps around after the last code: with four codes the fifth call gives "4821" again.
        parts.makeCode = [this] { return codes.at(codeIndex++ % codes.size()); };
        parts.trustStore = trust;
        parts.windows = windows;
        parts.settings = settings;
        parts.arranger = arranger;
        // Read at each call, so a test may change recordingAllowed while the controller runs,
        // unlike wifiOptions, which is handed over once.
        parts.screenRecordingAllowed = [this] { return recordingAllowed; };
        parts.wifiOptions = wifiOptions;
        parts.displayUnavailableReason = [this] { return displayUnavailableReason; };
        controller = AppController::make(std::move(parts));
    }

    // A test may have reset the controller, hence the check. The drain comes last so that what
    // shutdown() and finishAll() left on the clock or the main queue runs while the fakes still
    // exist.
    void TearDown() override {
        if (controller) {
            controller->shutdown();
        }
        displays->finishAll();
        drain();
    }

    // Runs what is due now on the manual clock and on the main queue.
    void drain() {
        // Work on the clock can post to the main queue and the other way round, so one pass may
        // not be enough. Four rounds follow a chain of a few such hand-overs; a longer one needs
        // another drain(). advance(0) runs what is due without moving the time.
        for (int i = 0; i < 4; ++i) {
            scheduler->advance(0);
            QCoreApplication::processEvents();
        }
    }
    void advance(double seconds) {
        scheduler->advance(seconds);
        drain();
    }

    // A Wi-Fi device with the current code, streaming, its config read.
    std::unique_ptr<Phone> streamingPhone() {
        auto phone = std::make_unique<Phone>(PhoneAuth::code(controller->code()));
        controller->handle(phone->link, LinkTransport::wifi());
        phone->hello();
        drain();
        // Throws away the config and whatever else came with it, so the next read() holds only
        // what the test causes. The phone is returned even when the session has already failed; a
        // test checks the controller for that.
        phone->read();
        return phone;
    }

    // Valid only once an encoder has been made, since back() needs a non-empty list. After a
    // resize it means the new encoder; keep a copy of made.back() beforehand to go on using the
    // old one.
    FakeEncoder& encoder() { return *encoders->made.back(); }
    FakeCapture& capture() { return *captures->made.back(); }

    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<StandbyDisplays> displays = std::make_shared<StandbyDisplays>();
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    std::shared_ptr<FakeEncoders> encoders = std::make_shared<FakeEncoders>();
    std::shared_ptr<FakeCaptures> captures = std::make_shared<FakeCaptures>();
    std::shared_ptr<PairingGuard> guard = std::make_shared<PairingGuard>(3);
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(std::nullopt);
    std::shared_ptr<FakeArranger> arranger = std::make_shared<FakeArranger>();
    std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
    std::shared_ptr<TandemvueSettings> settings = TandemvueSettings::ephemeral();
    std::vector<std::string> codes = {"4821", "1357", "2468", "9051"};
    size_t codeIndex = 0;
    bool recordingAllowed = true;
    // Where startTransports() listens, for a test that sets it before SetUp.
    WiFiListener::Options wifiOptions;
    std::string displayUnavailableReason; // what the desktop says of a failed display
    std::shared_ptr<AppController> controller;
};

} // namespace tandemvue::test
