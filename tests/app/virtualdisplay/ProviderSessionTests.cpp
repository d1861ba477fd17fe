// A computer-side session with the real display provider on the memory desktop: the test device
// pairs with the code over TCP on 127.0.0.1, on the real main loop, and the desktop gains a
// display of the size the device's hello asked for beside the main one.
#include "ProviderSupport.hpp"

#include "app/Transport/NWLink.hpp"
#include "app/Transport/PairingGuard.hpp"
#include "app/Transport/Session.hpp"
#include "app/Trust/TrustStore.hpp"
#include "app/VirtualDisplay/CropMath.hpp"
#include "support/DeviceDriver.hpp"
#include "support/MainLoop.hpp"
#include "support/SessionFakes.hpp"

#include <QCoreApplication>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace tandemvue::test {
namespace {

using platform::testing::EventLog;

// The server, the sessions and the provider work from this thread's event loop, so a wait on the
// device has to keep that loop turning. One call handles pending events for up to 20 ms; without
// it the session could not answer and the wait would time out.
const DeviceDriver::Pump pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

// A test calls make() before a device connects, because open() hands the current provider to the
// new session. From then on the path is newConnection, open(), pairing and display creation, and
// the results come back through callbacks into ends, measured and standbyChanges.
class ProviderSession : public ::testing::Test {
public:
    void SetUp() override {
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* raw = server.nextPendingConnection()) {
                // The server is the socket's Qt parent and deletes its children when it goes.
                // Detaching the socket leaves the unique_ptr as its one owner and rules out a
                // second delete.
                raw->setParent(nullptr);
                open(NWLink::make(std::unique_ptr<QTcpSocket>(raw)));
            }
        });
    }
    // Sessions end first, so that none is still being served when its display is destroyed. The
    // closing spin waits for a condition that cannot come true, which makes it a plain 100 ms of
    // loop time.
    void TearDown() override {
        for (auto& session : sessions) {
            session->end(Session::EndReason::requested);
        }
        if (provider) {
            provider->destroyAllDisplays();
        }
        // Veiled destructions and lock hand-overs finish on the loop.
        spinUntil([] { return false; }, 100);
    }

    void make(bool keep) {
        DiagSwitches switches;
        switches.keepVirtualDisplay = keep;
        // The standby clock is the real one here, so the end time can only be checked with a
        // margin. The 24.0 is the menu-bar height assumed before a screen is measured and has to
        // match the one in plan.
        provider = std::make_shared<VirtualDisplayProvider>(
            std::make_shared<LiveVirtualDisplayHost>(desktop, desktop), arranger,
            std::make_shared<LiveScreenMetrics>(desktop),
            [](DeviceKind) { return ScreenSide::right; }, 3.0, 1.0, guard, switches, veil,
            StandbyConfig{scheduler, 120, [] { return std::chrono::system_clock::now(); },
                          [this] { return desktop->preflightScreenCapture(); }},
            [] { return 24.0; }, [this](double points) { measured.push_back(points); });
        provider->onStandbyChanged = [this](std::optional<Date> until) {
            standbyChanges.push_back(until);
        };
    }

    void open(std::shared_ptr<Link> link) {
        // The code has to equal the one in phone(), or the device does not pair.
        auto session = Session::make(std::move(link), LinkTransport::wifi(), "4821",
                                     {provider, injector, scheduler, pairing, trust,
                                      [this] { return desktop->preflightScreenCapture(); }});
        session->onEnd = [this](Session::EndReason reason) { ends.push_back(reason); };
        sessions.push_back(session);
    }

    static DeviceDriver::Options phone() {
        DeviceDriver::Options options;
        options.auth = PhoneAuth::code("4821");
        options.width = 1170;
        options.height = 2532;
        options.scale = 3;
        return options;
    }

    // Vendor number 0x5456 tells the provider's displays from the built-in one. A desktop that
    // cannot list its displays counts as having none.
    std::vector<uint32_t> ours() {
        std::vector<uint32_t> ids;
        const auto online = desktop->onlineDisplays().value_or(std::vector<uint32_t>{});
        for (uint32_t id : online) {
            if (desktop->vendorNumber(id) == 0x5456) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    // The device pairs, streams, touches the middle of its screen and says goodbye.
    uint32_t pairTouchAndLeave() {
        DeviceDriver device(phone());
        device.connect("127.0.0.1", server.serverPort());
        EXPECT_TRUE(device.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
        const auto config = device.lastConfig().value_or(Config{});
        EXPECT_EQ(config.w, 1170);
        EXPECT_EQ(config.h, 2532);
        EXPECT_EQ(config.cropTop, plan.cropTop());

        const auto displays = ours();
        EXPECT_EQ(displays.size(), 1u);
        const uint32_t id = displays.empty() ? 0 : displays[0];
        const Rect bounds = arranger->bounds(id);
        device.sendTouch({TouchEvent::Phase::began, 0.5F, 0.5F});
        // A test may call this function twice while injected keeps growing, so the wait is for
        // more touches than the last visit left.
        EXPECT_TRUE(spinUntil([&] { return injector->injected.size() > touches; }));
        touches = injector->injected.size();
        // The touch lands on the live display, below the band the stream leaves out.
        if (!injector->injected.empty()) {
            const Rect touched = injector->injected.back().rect;
            // The band is 48 pixels at scale 2, so the touchable area starts 24 points below the
            // display's top edge and reaches down to its bottom.
            EXPECT_EQ(touched.minY(), bounds.minY() + plan.cropTop() / 2.0);
            EXPECT_EQ(touched.maxY(), bounds.maxY());
            EXPECT_EQ(touched.minX(), bounds.minX());
        }

        const size_t endsBefore = ends.size();
        device.sendBye();
        EXPECT_TRUE(spinUntil([&] { return ends.size() > endsBefore; }));
        EXPECT_EQ(ends.back(), Session::EndReason::peerBye);
        return id;
    }

    QTcpServer server;
    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    std::shared_ptr<LiveDisplayArranger> arranger = std::make_shared<LiveDisplayArranger>(desktop);
    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>();
    Journal journal;
    std::shared_ptr<RecordingGuard> guard = std::make_shared<RecordingGuard>(journal);
    std::shared_ptr<RecordingVeil> veil = std::make_shared<RecordingVeil>(journal);
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    std::shared_ptr<PairingGuard> pairing = std::make_shared<PairingGuard>(3);
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(std::nullopt);
    std::shared_ptr<VirtualDisplayProvider> provider;
    std::vector<std::shared_ptr<Session>> sessions;
    std::vector<Session::EndReason> ends;
    std::vector<double> measured;
    std::vector<std::optional<Date>> standbyChanges;
    size_t touches = 0;
    // Has to use the size from phone() and the menu-bar height from make(). 24 points at scale 2
    // are a band of 48 pixels, so the display is 1170x2580 pixels, or 585x1290 points, and the
    // stream keeps 1170x2532.
    const DisplayPlan plan = CropMath::plan(1170, 2532, StreamMode::extend, 24, 2);
};

TEST_F(ProviderSession, APairedDeviceGetsADisplayBesideTheMainOneThatGoesWhenItLeaves) {
    make(false);
    EventLog log(desktop);
    const uint32_t id = pairTouchAndLeave();
    EXPECT_EQ(measured, std::vector<double>{24});
    // The display is gone once the veil is up.
    EXPECT_TRUE(spinUntil([&] { return ours().empty(); }));
    EXPECT_FALSE(desktop->display(id).has_value());
    const auto events = group(log.take());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), (std::vector<Event>{{id, added}}));
    EXPECT_EQ(events.back(), (std::vector<Event>{{id, removed}}));
    EXPECT_EQ(standbyChanges, std::vector<std::optional<Date>>{});
}

TEST_F(ProviderSession, ADeviceThatComesBackFindsItsDisplayOnStandbyUnchanged) {
    make(true);
    const uint32_t first = pairTouchAndLeave();
    // Kept, beside the main display, with its end time published.
    EXPECT_EQ(ours(), std::vector<uint32_t>{first});
    ASSERT_EQ(standbyChanges.size(), 1u);
    ASSERT_TRUE(standbyChanges[0].has_value());
    // The standby lasts 120 seconds from the moment the device left, so asking for more than 100
    // leaves 20 seconds for a slow run.
    EXPECT_GT(*standbyChanges[0], std::chrono::system_clock::now() + std::chrono::seconds(100));
    const Rect bounds = arranger->bounds(first);
    EXPECT_EQ(bounds.minX(), 1512);
    EXPECT_EQ(bounds.size, plan.geometry().logicalSize());

    // Log and journal start afresh here, so both show the second visit alone. Staying empty, they
    // prove that the kept display was handed over as it was, without a reconfiguration or a call
    // to guard or veil.
    EventLog log(desktop);
    journal.clear();
    const uint32_t second = pairTouchAndLeave();
    EXPECT_EQ(second, first);
    // No display changed while the second device was served.
    EXPECT_EQ(group(log.take()), Reconfigurations{});
    EXPECT_EQ(journal, Journal{});

    // Quitting takes the kept display away.
    provider->destroyAllDisplays();
    // Checked without spinning the loop, unlike the removal in the test above:
    // destroyAllDisplays() has to be finished with the display when it returns.
    EXPECT_EQ(ours(), std::vector<uint32_t>{});
    EXPECT_EQ(group(log.take()), (Reconfigurations{{{first, removed}}}));
    EXPECT_EQ(journal.back(), "guard.flush");
}

} // namespace
} // namespace tandemvue::test
