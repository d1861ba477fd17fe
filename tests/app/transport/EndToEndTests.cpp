// The computer's session and the test device over the real transports: a TCP connection accepted
// by the Wi-Fi listener, and a tunnel through a usbmuxd stand-in, on the real main loop.
#include "app/Transport/PairingGuard.hpp"
#include "app/Transport/Session.hpp"
#include "app/Transport/USBConnector.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/Transport/WiFiListener.hpp"
#include "app/Trust/TrustStore.hpp"
#include "support/DeviceDriver.hpp"
#include "support/MainLoop.hpp"
#include "support/Restore.hpp"
#include "support/SessionFakes.hpp"
#include "support/TunnelBridge.hpp"
#include "support/USBMuxStandIn.hpp"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace tandemvue {
namespace {

using test::DeviceDriver;
using test::spinUntil;

// Goes into the device driver's waits so that each of them also turns the Qt loop. The session
// runs on that loop, so a wait without it would block the very code that has to answer the device.
// One call returns when no events are left or after about 20 ms.
const DeviceDriver::Pump pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

const Bytes keyFrame = {0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 1, 0x26, 0x01, 0xAF, 0x10};

// Everything a computer needs around one session, with fakes for the display and the injector.
class EndToEnd : public ::testing::Test {
protected:
    // Runs after a failed ASSERT as well, so a session that a test left open is still ended, and
    // ended before finishAll() is called on the displays it uses.
    void TearDown() override {
        if (session) {
            session->end(Session::EndReason::requested);
        }
        displays->finishAll();
    }

    void open(std::shared_ptr<Link> link, LinkTransport transport) {
        // Both transports come through here, and a second call replaces the previous session. The
        // displays, injector, guard and trust store are the fixture's own and carry over from one
        // session to the next.
        session = Session::make(std::move(link), std::move(transport), "4821",
                                {displays, injector, scheduler, guard, trust, [] { return true; }});
        session->onEnd = [this](Session::EndReason reason) { ends.push_back(reason); };
        session->onApprovalNeeded = [this](const DeviceIdentity& identity) {
            approvals.push_back(identity);
            // The answer is given inside the callback, so the session must accept
            // resolveApproval() while it is still asking.
            if (approve) {
                session->resolveApproval(true, identity);
            }
        };
    }

    // Frames, a touch and a bye once the device streams.
    void streamAndLeave(DeviceDriver& device) {
        // A failed ASSERT leaves only this helper, and the calling test goes on with its own
        // shutdown.
        ASSERT_TRUE(device.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
        ASSERT_EQ(session->state(), Session::State::streaming);
        EXPECT_EQ(device.lastConfig()->rid, 0u);
        EXPECT_EQ(device.lastConfig()->fps, 60);

        session->sendFrame(keyFrame);
        ASSERT_TRUE(device.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
        EXPECT_EQ(device.frames().at(0), keyFrame);

        device.sendTouch({TouchEvent::Phase::began, 0.5F, 0.25F});
        // The touch crosses a real socket and is injected on a later loop turn, so element 0
        // exists only after this wait. Both coordinates are exact in binary, which makes the
        // equality check below reliable.
        ASSERT_TRUE(spinUntil([&] { return !injector->injected.empty(); }));
        EXPECT_EQ(injector->injected[0].event, (TouchEvent{TouchEvent::Phase::began, 0.5F, 0.25F}));

        device.sendBye();
        ASSERT_TRUE(spinUntil([&] { return !ends.empty(); }));
        // Comparing the whole list also catches a second end or one left over from an earlier
        // session.
        EXPECT_EQ(ends, std::vector{Session::EndReason::peerBye});
        // The displays are shared by all sessions of a test, so in the Wi-Fi test a count of 1
        // also shows that the refused device caused no destroy.
        EXPECT_EQ(displays->destroyed.size(), 1u);
    }

    std::shared_ptr<MainScheduler> scheduler = std::make_shared<MainScheduler>();
    std::shared_ptr<test::FakeDisplays> displays = std::make_shared<test::FakeDisplays>();
    std::shared_ptr<test::RecordingInjector> injector = std::make_shared<test::RecordingInjector>();
    std::shared_ptr<PairingGuard> guard = std::make_shared<PairingGuard>(3);
    std::shared_ptr<TrustStore> trust = std::make_shared<TrustStore>(std::nullopt);
    std::shared_ptr<Session> session;
    std::vector<Session::EndReason> ends;
    std::vector<DeviceIdentity> approvals;
    bool approve = true;
};

TEST_F(EndToEnd, WiFiDevicePairsWithTheCodeOverTheListenersConnection) {
    WiFiListener::Options options;
    options.address = QHostAddress::LocalHost;
    // The process id keeps test processes that run side by side from using the same service name.
    options.serviceName = "tandemvue-e2e-" + std::to_string(::getpid());
    auto listener = WiFiListener::make(options);
    listener->onConnection = [this](std::shared_ptr<NWLink> link) {
        open(std::move(link), LinkTransport::wifi());
    };
    listener->start();

    // A wrong code first: refused with a plain bye, and the listener serves the next device.
    DeviceDriver::Options wrong;
    wrong.auth = PhoneAuth::code("1111");
    DeviceDriver intruder(wrong);
    intruder.connect("127.0.0.1", listener->port());
    ASSERT_TRUE(intruder.waitForEnd(DeviceDriver::defaultTimeout, pump));
    EXPECT_EQ(intruder.state(), PhoneState::refused);
    // The device sees its refusal and the session reports its end as separate events. Both must
    // have happened before the list is cleared, or a late authFailed would land in it and break
    // the peerBye check in streamAndLeave().
    ASSERT_TRUE(spinUntil([&] { return !ends.empty(); }));
    EXPECT_EQ(ends, std::vector{Session::EndReason::authFailed});
    ends.clear();

    DeviceDriver::Options right;
    right.auth = PhoneAuth::code("4821");
    DeviceDriver device(right);
    device.connect("127.0.0.1", listener->port());
    streamAndLeave(device);
    listener->stop();
}

TEST_F(EndToEnd, USBDeviceIsApprovedOverATunnelThroughTheDaemon) {
    test::USBMuxStandIn standIn;
    // The endpoint is static and shared by the whole process. It is saved before the next line
    // changes it, and put back however the test ends.
    const test::Restore endpoint(USBMuxClient::endpoint);
    USBMuxClient::endpoint.socketPath = standIn.path();
    standIn.connectResults[9] = 0;

    auto client = USBMuxClient::make();
    auto connector = USBConnector::make(
        scheduler, [this] { return !session || session->state() == Session::State::ended; },
        [](int deviceID) -> QCoro::Task<std::shared_ptr<Link>> {
            // The lambda captures nothing. Captures would live in the lambda object, not in the
            // coroutine frame, while the device id is a parameter and is copied into the frame.
            co_return co_await USBMuxClient::connect(deviceID, USBConnector::devicePort);
        });
    client->onAttach = [&](int id, const std::string& serial) {
        connector->deviceAttached(id, serial);
    };
    client->onDetach = [&](int id) { connector->deviceDetached(id); };
    client->onListenLost = [&] { connector->reset(); };
    connector->onLink = [this](std::shared_ptr<Link> link, int id, const std::string& serial) {
        open(std::move(link), LinkTransport::usb(serial, id));
    };
    client->start();
    // The client has to be listening before the device is attached, so that the attach reaches it
    // as an event.
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));

    standIn.attach(9, "00008110-000A1B2C3D4E");
    ASSERT_TRUE(spinUntil([&] { return session != nullptr && !standIn.tunnels.empty(); }));
    EXPECT_EQ(standIn.connects.at(0).deviceID, 9);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    test::TunnelBridge bridge(standIn.tunnels[0], pair[0]);
    DeviceDriver device(DeviceDriver::Options{});
    device.adopt(pair[1]);

    // Approval comes before streaming, so once the config has arrived the approval must already be
    // recorded.
    ASSERT_TRUE(device.waitForConfig(1, DeviceDriver::defaultTimeout, pump));
    ASSERT_EQ(approvals.size(), 1u);
    EXPECT_EQ(approvals[0].serial, "00008110-000A1B2C3D4E");
    EXPECT_EQ(approvals[0].deviceID, 9);
    EXPECT_TRUE(trust->isTrusted("00008110-000A1B2C3D4E"));
    streamAndLeave(device);

    // The client stops first because its callbacks use the connector by reference.
    client->stop();
    connector->reset();
}

} // namespace
} // namespace tandemvue
