// The composed controller on the memory desktop, with the real Wi-Fi listener, the real usbmuxd
// client (against the tests' stand-in daemon), the real capture and encoder, and the test device
// driver as the device.
#include "ControllerHarness.hpp"
#include "DesktopDisplays.hpp"

#include "app/Input/InputInjector.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "support/DeviceDriver.hpp"
#include "support/MainLoop.hpp"
#include "support/TunnelBridge.hpp"
#include "support/USBMuxStandIn.hpp"

#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace tandemvue::test {
namespace {

using platform::MemoryDesktop;

// Handed to the device driver's waits: the controller runs on this thread's Qt loop, so it makes
// progress only if each wait also turns that loop. A turn lasts at most about 20 ms, which lets
// the driver look at its own condition again soon.
const DeviceDriver::Pump pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

// The mean R, G, B of a block of the desktop's framebuffer (B, G, R, A bytes).
std::array<int, 3> framebufferColour(const platform::Image& image, int x, int y) {
    // Reads the one pixel at (x, y), which must lie inside the image, as nothing checks it here.
    // Rows are bytesPerRow apart, so any padding at a row's end is skipped: (100, 150) is at byte
    // 150 * bytesPerRow + 400. The result is turned round to red, green, blue, the order it is
    // compared in.
    const uint8_t* px = image.data.data() + size_t(y) * size_t(image.bytesPerRow) + size_t(x) * 4;
    return {px[2], px[1], px[0]};
}

// Compares channel by channel, since the coded picture is lossy and never matches exactly. The
// tolerance is inclusive: 208 against 184 passes, 208 against 183 does not, and one channel out of
// range fails the whole colour.
bool near(const std::array<int, 3>& a, const std::array<int, 3>& b, int tolerance = 24) {
    for (size_t i = 0; i < 3; ++i) {
        if (std::abs(a[i] - b[i]) > tolerance) {
            return false;
        }
    }
    return true;
}

// A small window that moves on every turn of a timer, so the display keeps changing.
class Animation {
public:
    // The area is copied but the desktop is only referenced, so it must outlive this object. The
    // window starts in the bottom left corner of the area and moves only while the test turns the
    // Qt loop.
    Animation(MemoryDesktop& desktop, Rect area) : desktop_(desktop), area_(area) {
        window_ = desktop_.addWindow(
            {.pid = 11, .bounds = {area.minX(), area.maxY() - 20, 20, 20}, .color = 0xff30d030});
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The offset runs from 0 to 39 * 4 = 156 and then jumps back to 0, so the 20 wide
            // window stays within the first 176 units of the area's width.
            step_ = (step_ + 1) % 40;
            desktop_.setWindowBounds(window_,
                                     {area_.minX() + step_ * 4, area_.maxY() - 20, 20, 20});
        });
        timer_.start(16);
    }
    // Tests destroy the object to make the screen still. The window goes first, then the timer,
    // which as the last member is destroyed before the fields its callback uses.
    ~Animation() { desktop_.removeWindow(window_); }

private:
    MemoryDesktop& desktop_;
    Rect area_;
    uint32_t window_ = 0;
    int step_ = 0;
    QTimer timer_;
};

// Builds a whole controller for each test on a fresh memory desktop. The platform and the usbmuxd
// endpoint are process-wide, so they are saved in SetUp and put back in TearDown; otherwise one
// test's desktop or daemon would leak into the next.
class ControllerEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        previousPlatform = platform::Platform::shared();
        // The platform and the endpoint are replaced before the controller is made, so that
        // nothing it starts can reach the real desktop or the real daemon.
        platform::Platform::install(desktop->platform());
        savedEndpoint = USBMuxClient::endpoint;
        USBMuxClient::endpoint.socketPath = standIn.path();

        AppController::Parts parts;
        // A derived fixture that wants another provider must set displaysOverride before it calls
        // this SetUp; a later change has no effect on the controller.
        parts.displays = displaysOverride ? displaysOverride : displays;
        parts.injector = std::make_shared<InputInjector>(desktop, desktop);
        parts.scheduler = scheduler;
        parts.encoders = std::make_shared<LiveEncoderFactory>();
        parts.captures = std::make_shared<LiveCaptureFactory>();
        // Three is the number of wrong codes the pairing test below sends before it expects a new
        // code; the two must change together.
        parts.pairingGuard = std::make_shared<PairingGuard>(3);
        parts.trustStore = trust;
        parts.windows = windows;
        parts.settings = TandemvueSettings::ephemeral();
        parts.screenRecordingAllowed = [this] { return desktop->preflightScreenCapture(); };
        // The listener stays on loopback, where the tests connect, and the process number in the
        // service name keeps test programs running side by side from advertising the same one.
        parts.wifiOptions.address = QHostAddress::LocalHost;
        parts.wifiOptions.serviceName = "tandemvue-controller-" + std::to_string(::getpid());
        controller = AppController::make(std::move(parts));
        controller->startTransports();
        ASSERT_NE(controller->wifiPort(), 0);
        ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    }

    void TearDown() override {
        controller->shutdown();
        // The condition is never true, so this simply turns the loop for the whole time given.
        // Work queued by the shutdown runs while the controller and the test's platform still
        // exist.
        spinUntil([] { return false; }, 100);
        controller.reset();
        USBMuxClient::endpoint = savedEndpoint;
        platform::Platform::install(previousPlatform);
    }

    // The size is small to keep coding quick, and tests compare decoded pixels with the
    // framebuffer at the same coordinates, so they rely on 640 by 360.
    DeviceDriver::Options wifiDevice(const std::string& code) const {
        DeviceDriver::Options options;
        options.auth = PhoneAuth::code(code);
        options.width = 640;
        options.height = 360;
        options.scale = 2;
        return options;
    }

    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    std::shared_ptr<platform::Platform> previousPlatform;
    USBMuxEndpoint savedEndpoint;
    USBMuxStandIn standIn;
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>();
    std::shared_ptr<DisplayProviding> displaysOverride;
    // Must stay below desktop and scheduler: members are initialised in the order they are
    // declared, and this one is built from both.
    std::shared_ptr<DesktopDisplays> displays =
        std::make_shared<DesktopDisplays>(desktop, scheduler);
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(std::nullopt);
    std::shared_ptr<CountingWindows> windows = std::make_shared<CountingWindows>();
    std::shared_ptr<AppController> controller;
};

TEST_F(ControllerEndToEnd, WrongCodesBurnThePublishedCodeAndANewOneIsShown) {
    const std::string first = controller->code();
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Picks a code that is certain to be wrong: "0000", unless that is the published one, in
        // which case "1111".
        DeviceDriver intruder(wifiDevice(first == "0000" ? "1111" : "0000"));
        intruder.connect("127.0.0.1", controller->wifiPort());
        ASSERT_TRUE(intruder.waitForEnd(DeviceDriver::defaultTimeout, pump));
        EXPECT_EQ(intruder.state(), PhoneState::refused);
        // The refused session has to be gone before the next attempt, so that each device meets a
        // free controller and counts as a separate wrong code.
        ASSERT_TRUE(spinUntil([&] { return !controller->session(); }));
    }
    EXPECT_NE(controller->code(), first);

    DeviceDriver late(wifiDevice(first));
    late.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(late.waitForEnd(DeviceDriver::defaultTimeout, pump));
    EXPECT_EQ(late.state(), PhoneState::refused) << "the burned code opens nothing";
}

TEST_F(ControllerEndToEnd, WiFiDeviceStreamsTheDisplayTouchesResizesReattachesAndEnds) {
    const std::string code = controller->code();
    DeviceDriver device(wifiDevice(code));
    device.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(device.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(
        spinUntil([&] { return controller->status() == AppStatus::streaming(LinkKind::wifi); }));
    // The status wait above matters here: the id is read without a check, and only a running
    // stream is sure to have a display.
    const uint32_t id = *controller->recording()->id();
    const Rect bounds = desktop->bounds(id);

    // A window on the left half of the device's display, in a colour of its own.
    desktop->addWindow({.pid = 9,
                        .bounds = {bounds.minX(), bounds.minY() + 40, bounds.width() / 2, 100},
                        .color = 0xffd03030});
    // Frames follow changes of the display, so without motion the wait for eight of them might
    // never end.
    auto animation = std::make_unique<Animation>(*desktop, bounds);
    ASSERT_TRUE(device.waitForFrames(8, DeviceDriver::defaultTimeout, pump));
    animation.reset();
    // Gives the last changes time to be coded and received, so that the final picture and the
    // framebuffer read below show the same still scene.
    spinUntil([] { return false; }, 200);
    HevcDecoder decoder;
    std::optional<Picture> picture;
    // Each frame may build on those before it, so all go through one decoder in order; picture
    // ends up holding the newest.
    for (const auto& frame : device.frames()) {
        auto decoded = decoder.decode(frame);
        ASSERT_TRUE(decoded) << "every frame decodes, the first one included";
        picture = decoded;
    }
    auto shown = desktop->framebuffer(id);
    ASSERT_TRUE(shown);
    ASSERT_EQ(picture->width, 640);
    ASSERT_EQ(picture->height, 360);
    // The framebuffer is the reference, not fixed colours. The points lie in both halves and near
    // the top and bottom, so a shifted or cropped picture would show up.
    for (auto [x, y] :
         std::vector<std::pair<int, int>>{{100, 150}, {500, 150}, {320, 20}, {600, 330}}) {
        SCOPED_TRACE(std::to_string(x) + "," + std::to_string(y));
        EXPECT_TRUE(near(picture->rgbAt(x, y), framebufferColour(*shown, x, y)));
    }

    // A tap in the middle of the display moves the pointer there and clicks.
    device.sendTouch({TouchEvent::Phase::began, 0.5F, 0.5F});
    device.sendTouch({TouchEvent::Phase::ended, 0.5F, 0.5F});
    // The release is the last event of the tap, so once it is posted the pointer has already been
    // moved and can be checked.
    ASSERT_TRUE(spinUntil([&] {
        auto events = desktop->postedEvents();
        return !events.empty() && events.back().type == platform::MouseEventType::leftMouseUp;
    }));
    EXPECT_NEAR(desktop->pointer().x, bounds.midX(), 1);
    EXPECT_NEAR(desktop->pointer().y, bounds.midY(), 1);

    // Resizing is refused by this provider: the stream goes on at its size.
    device.sendResize(800, 450, 2);
    // At least three more frames are asked for: with 20 counted here the wait ends at 23. One or
    // two that were already on their way do not prove that the stream goes on.
    const size_t before = device.frameCount();
    animation = std::make_unique<Animation>(*desktop, bounds);
    ASSERT_TRUE(spinUntil([&] { return device.frameCount() > before + 2; }));

    // The link is lost; the same device comes back within the grace.
    device.disconnect();
    // A lost link without a bye suspends the session instead of ending it, and the display,
    // capture and encoder stay up for the device's return.
    ASSERT_TRUE(spinUntil([&] {
        return controller->session() && controller->session()->state() == Session::State::suspended;
    }));
    EXPECT_EQ(controller->status(), AppStatus::connecting(LinkKind::wifi));
    EXPECT_TRUE(controller->hasPipeline());
    const int generation = controller->generation();

    // The code from the start still opens the suspended session; it is replaced only when the
    // session ends, as the last check of this test shows.
    DeviceDriver back(wifiDevice(code));
    back.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(back.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(back.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
    animation.reset();
    EXPECT_EQ(controller->generation(), generation) << "the pipeline kept running";
    // A new decoder has no earlier picture to build on, so it can decode the first frame only if
    // that frame stands alone.
    HevcDecoder fresh;
    EXPECT_TRUE(fresh.decode(back.frames().at(0))) << "a key frame follows the reattach";
    EXPECT_EQ(displays->makes, 1);

    // Unlike the disconnect above, a bye ends the session at once, with no grace, and the pipeline
    // and the display go with it.
    back.sendBye();
    ASSERT_TRUE(back.waitForClosed(DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(spinUntil([&] { return controller->status() == AppStatus::waiting(); }));
    EXPECT_FALSE(controller->hasPipeline());
    EXPECT_EQ(displays->liveCount(), 0u);
    EXPECT_NE(controller->code(), code) << "the session used its code up";
}

TEST_F(ControllerEndToEnd, USBDeviceWaitsForApprovalIsTrustedAndARefusedOneIsMuted) {
    // The answers are set before the attach because the controller opens a tunnel by itself as
    // soon as it hears of a device.
    standIn.connectResults[9] = 0;
    standIn.connectResults[10] = 0;
    standIn.attach(9, "00008110-000A1B2C3D4E");
    ASSERT_TRUE(spinUntil([&] { return !standIn.tunnels.empty(); }));
    // The socket pair joins the two sides: the bridge carries bytes between the tunnel and
    // pair[0], and the driver talks on pair[1]. Both ends are handed over, and the test closes
    // neither.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto bridge = std::make_unique<TunnelBridge>(standIn.tunnels[0], pair[0]);
    // No code is set: over USB the user's approval admits the device.
    DeviceDriver::Options usb;
    usb.width = 640;
    usb.height = 360;
    usb.scale = 2;
    DeviceDriver device(usb);
    device.adopt(pair[1]);

    ASSERT_TRUE(device.waitForPending(DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(spinUntil([&] { return controller->pendingApproval().has_value(); }));
    EXPECT_EQ(controller->status(), AppStatus::awaitingApproval());
    EXPECT_EQ(windows->opened, 1);
    EXPECT_EQ(controller->pendingApproval()->deviceID, 9);
    controller->approvePending(*controller->pendingApproval());
    ASSERT_TRUE(device.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_EQ(controller->trustedDevices().size(), 1u);
    EXPECT_EQ(controller->trustedDevices()[0].serial, "00008110-000A1B2C3D4E");
    ASSERT_TRUE(
        spinUntil([&] { return controller->status() == AppStatus::streaming(LinkKind::usb); }));
    ASSERT_TRUE(device.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
    device.sendBye();
    ASSERT_TRUE(spinUntil([&] { return controller->status() == AppStatus::waiting(); }));
    standIn.detach(9);

    // A second device, refused by the user.
    standIn.attach(10, "OTHER-SERIAL");
    // The first tunnel stays in the list after its device is detached, so the second device's
    // tunnel is at index 1.
    ASSERT_TRUE(spinUntil([&] { return standIn.tunnels.size() == 2; }));
    int pair2[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair2), 0);
    auto bridge2 = std::make_unique<TunnelBridge>(standIn.tunnels[1], pair2[0]);
    DeviceDriver refused(usb);
    refused.adopt(pair2[1]);
    ASSERT_TRUE(spinUntil([&] { return controller->pendingApproval().has_value(); }));
    controller->refusePending(*controller->pendingApproval());
    ASSERT_TRUE(refused.waitForEnd(DeviceDriver::defaultTimeout, pump));
    EXPECT_EQ(controller->mutedDevices(),
              (std::vector{MutedDevice{10, "OTHER-SERIAL", "Test Device"}}));
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    EXPECT_EQ(controller->trustedDevices().size(), 1u);

    // A mute lasts only as long as the device is attached; unplugging it clears the entry, so
    // plugging it in again gives the user a new choice.
    standIn.detach(10);
    ASSERT_TRUE(spinUntil([&] { return controller->mutedDevices().empty(); }));
}

// The program's own provider, its standby on a clock of the test's.
class ControllerWithProvider : public ControllerEndToEnd {
protected:
    // The order is fixed: the provider must exist before the base SetUp hands it to the
    // controller, and its callback can be connected only afterwards, when there is a controller to
    // call.
    void SetUp() override {
        StandbyConfig standby;
        // Standby time passes only when the test advances this clock, so 120 seconds cost nothing
        // and cannot run out by themselves on a slow machine.
        standby.scheduler = standbyClock;
        standby.duration = 120;
        standby.recordingAllowed = [this] { return desktop->preflightScreenCapture(); };
        auto arranger = std::make_shared<LiveDisplayArranger>(desktop);
        provider = std::make_shared<VirtualDisplayProvider>(
            std::make_shared<LiveVirtualDisplayHost>(desktop, desktop), arranger,
            std::make_shared<LiveScreenMetrics>(desktop),
            [](DeviceKind) { return ScreenSide::right; }, 3.0, 1.0, nullptr, DiagSwitches{},
            nullptr, standby, [] { return 24.0; }, [](double) {});
        displaysOverride = provider;
        ControllerEndToEnd::SetUp();
        // The fixture holds the provider, which holds this callback. A strong pointer here would
        // keep the controller alive after TearDown resets it.
        std::weak_ptr<AppController> weak = controller;
        provider->onStandbyChanged = [weak](std::optional<Date> until) {
            if (auto self = weak.lock()) {
                self->setStandbyUntil(until);
            }
        };
    }

    std::shared_ptr<ManualScheduler> standbyClock = std::make_shared<ManualScheduler>();
    std::shared_ptr<VirtualDisplayProvider> provider;
};

TEST_F(ControllerWithProvider, TheDisplayStaysOnStandbyAfterTheSessionAndServesTheNextDevice) {
    DeviceDriver first(wifiDevice(controller->code()));
    first.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(first.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(spinUntil([&] { return controller->hasPipeline(); }));
    const uint32_t id = *controller->recording()->id();
    first.sendBye();
    ASSERT_TRUE(spinUntil([&] { return controller->status() == AppStatus::waiting(); }));
    ASSERT_TRUE(spinUntil([&] { return controller->standbyUntil().has_value(); }));
    EXPECT_EQ(provider->standbyDisplayID(), id);
    EXPECT_TRUE(desktop->isOnline(id));

    // One second short of the 120, so the display is still on standby when the second device
    // connects.
    standbyClock->advance(119);
    DeviceDriver second(wifiDevice(controller->code()));
    second.connect("127.0.0.1", controller->wifiPort());
    ASSERT_TRUE(second.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_TRUE(spinUntil([&] { return controller->hasPipeline(); }));
    EXPECT_EQ(controller->recording()->id(), id) << "the kept display is reused";
    EXPECT_FALSE(controller->standbyUntil());
    second.sendBye();
    ASSERT_TRUE(spinUntil([&] { return controller->standbyUntil().has_value(); }));

    // The second standby began at 119 on this clock and is due at 239, which this step reaches
    // exactly. The end is seen through the controller first, then on the desktop.
    standbyClock->advance(120);
    ASSERT_TRUE(spinUntil([&] { return !controller->standbyUntil().has_value(); }));
    ASSERT_TRUE(spinUntil([&] { return !desktop->isOnline(id); }));
}

// The first NAL unit of an access unit opens a picture that needs no other one.
// What the link sent since, as the device reads it: the count of frames it got so far.
size_t receiveFrames(MemoryLink& link, PhoneSession& phone, std::vector<Bytes>& frames) {
    // Everything sent has to go through the same phone session in order, even when the frames are
    // not wanted: tests that want to skip some read them and then clear the list.
    const Bytes bytes = link.takeSent();
    if (!bytes.empty()) {
        for (auto& event : phone.receive(bytes)) {
            if (event.kind == PhoneEvent::Kind::frame) {
                frames.push_back(std::move(event.frame));
            }
        }
    }
    // This is the size of the whole list, not the number just added, so clearing the list restarts
    // the count.
    return frames.size();
}

// Expects a four byte start code followed by the NAL header, so anything shorter than five bytes,
// an empty unit included, is no key frame. The type is in six bits of the header's first byte:
// 0x40 gives 32, a parameter set; 0x26 gives 19, an IDR picture; 0x02 gives 1, an ordinary
// picture, which is refused.
bool startsWithKeyFrame(const Bytes& unit) {
    if (unit.size() < 5 || unit[0] != 0 || unit[1] != 0 || unit[2] != 0 || unit[3] != 1) {
        return false;
    }
    const int type = (unit[4] >> 1) & 0x3f;
    return type == 32 || (type >= 16 && type <= 21); // parameter sets, or an IRAP picture
}

TEST_F(ControllerEndToEnd, BackpressureDropsFramesAndTheFirstFrameAfterItIsAKeyFrame) {
    // With the transports stopped, the memory link handed over below is the only way in, and its
    // backpressure is under the test's control.
    controller->stopTransports();
    auto link = std::make_shared<MemoryLink>();
    PhoneSession phone(PhoneAuth::code(controller->code()), 640, 360, 2, DeviceKind::iphone,
                       StreamMode::extend, "iPhone de Lea");
    controller->handle(link, LinkTransport::wifi());
    link->deliver(phone.makeHello());
    ASSERT_TRUE(spinUntil([&] { return controller->hasPipeline(); }));
    const Rect bounds = desktop->bounds(*controller->recording()->id());
    Animation animation(*desktop, bounds);

    std::vector<Bytes> frames;
    auto readFrames = [&] { return receiveFrames(*link, phone, frames); };
    // Ten frames take the stream past its opening key frame, so the one expected later can only
    // come from the backpressure.
    ASSERT_TRUE(spinUntil([&] { return readFrames() >= 10; }));

    // What was sent before the link backed up is read and thrown away first, so the count after
    // the pause covers the pause alone. The animation keeps running, so there are changes that
    // would otherwise be sent.
    link->backpressure(true);
    readFrames();
    frames.clear();
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(readFrames(), 0u) << "nothing is sent while the link is backed up";

    link->backpressure(false);
    ASSERT_TRUE(spinUntil([&] { return readFrames() >= 10; }));
    EXPECT_TRUE(startsWithKeyFrame(frames.front()));
    HevcDecoder decoder; // a device that starts decoding here
    // Decoding every frame, not just the first, shows that none of them refers to a picture
    // dropped during the backpressure.
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(decoder.decode(frames[i])) << "frame " << i;
    }
    controller->session()->byeAndEnd(Session::EndReason::requested);
}

// The screen goes still while the link is backed up, mid-motion: once the backpressure clears,
// the device gets a key frame of the still picture all the same (the last picture coded again),
// sees the display as it is, and the stream then stops.
TEST_F(ControllerEndToEnd, AfterBackpressureAStillScreenStillReachesTheDevice) {
    controller->stopTransports();
    auto link = std::make_shared<MemoryLink>();
    PhoneSession phone(PhoneAuth::code(controller->code()), 640, 360, 2, DeviceKind::iphone,
                       StreamMode::extend, "iPhone de Lea");
    controller->handle(link, LinkTransport::wifi());
    link->deliver(phone.makeHello());
    ASSERT_TRUE(spinUntil([&] { return controller->hasPipeline(); }));
    const uint32_t id = *controller->recording()->id();
    const Rect bounds = desktop->bounds(id);
    auto animation = std::make_unique<Animation>(*desktop, bounds);

    std::vector<Bytes> frames;
    auto readFrames = [&] { return receiveFrames(*link, phone, frames); };
    ASSERT_TRUE(spinUntil([&] { return readFrames() >= 10; }));
    link->backpressure(true);
    // Motion goes on for a while with the link backed up, so the last picture the device has is
    // out of date. Then the animation stops, and no later change of the display can bring a new
    // frame by itself.
    spinUntil([] { return false; }, 100);
    animation.reset();
    spinUntil([] { return false; }, 300);
    readFrames();
    frames.clear();

    link->backpressure(false);
    // The screen is still by now, so one copy of the framebuffer serves for all the comparisons
    // below.
    const auto shown = desktop->framebuffer(id);
    ASSERT_TRUE(shown);
    // Along the row the moving window crossed, and across the display.
    std::vector<std::pair<int, int>> points;
    // Takes 80 points, from x = 4 to x = 636, on a row the window passed through, where a stale
    // picture would still show it in an old place.
    for (int x = 4; x < 640; x += 8) {
        points.emplace_back(x, 350);
    }
    points.insert(points.end(), {{100, 150}, {500, 150}, {320, 20}});
    HevcDecoder decoder; // a device that starts decoding here
    std::optional<Picture> picture;
    size_t decoded = 0;
    // Runs again on each turn of the wait. The decoded counter lives outside, so each frame is
    // decoded once and in order, and until a first picture exists the answer is false. Later
    // frames may still improve the picture, so a mismatch only means waiting on.
    auto showsTheDisplay = [&] {
        readFrames();
        for (; decoded < frames.size(); ++decoded) {
            if (decoded == 0) {
                EXPECT_TRUE(startsWithKeyFrame(frames[0]));
            }
            picture = decoder.decode(frames[decoded]);
            EXPECT_TRUE(picture) << "frame " << decoded;
        }
        return picture && std::all_of(points.begin(), points.end(), [&](auto point) {
                   return near(picture->rgbAt(point.first, point.second),
                               framebufferColour(*shown, point.first, point.second));
               });
    };
    EXPECT_TRUE(spinUntil(showsTheDisplay)) << frames.size() << " frames after the backpressure";
    // Then the stream stops: a settled still screen costs nothing.
    size_t seen = 0;
    // Succeeds once a whole pause brings no new frame. With 3 frames, the first turn notes 3 and
    // returns false; the next finds 3 again, waits, and passes if there are still 3. A fourth
    // arriving during the pause makes it start over.
    EXPECT_TRUE(spinUntil([&] {
        if (readFrames() != seen) {
            seen = frames.size();
            return false;
        }
        spinUntil([] { return false; }, 500);
        return readFrames() == seen;
    }));
    controller->session()->byeAndEnd(Session::EndReason::requested);
}

} // namespace
} // namespace tandemvue::test
