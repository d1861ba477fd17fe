#include "app/Diagnostics.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBConnector.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "support/LogCapture.hpp"
#include "support/Restore.hpp"
#include "support/TaskProbe.hpp"
#include "support/USBMuxStandIn.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace tandemvue {
namespace {

using test::spinUntil;
using test::TaskProbe;
using test::USBMuxStandIn;

void settle(int ms) {
    spinUntil([] { return false; }, ms);
}

Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A packet head of four 32-bit words, lowest byte first. The length counts these 16 bytes as well
// as the body: header(25) starts 0x19, 0, 0, 0 and announces 9 more bytes.
Bytes header(uint32_t length) {
    Bytes out;
    for (uint32_t value : {length, 1u, 8u, 0u}) {
        for (int shift = 0; shift < 32; shift += 8) {
            out.push_back(static_cast<uint8_t>(value >> shift));
        }
    }
    return out;
}

// The length is right for the nine bytes that follow, so the packet can be read whole and fails
// only as a plist.
Bytes malformedPacket() {
    return concat(header(16 + 9), Bytes{'<', 'p', 'l', 'i', 's', 't', '>', '<', '<'});
}

// A client of the usbmuxd stand-in; its re-listen delays run on a manual clock.
class USBMuxClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        USBMuxClient::endpoint.socketPath = standIn.path();
        // Short, because a connect that gets no answer waits this out.
        USBMuxClient::endpoint.connectTimeout = 0.3;
        TransportParameters::useTunedTCPForUSBMux = true;
        // The client gets no handle to cancel the work it passes here, so a try armed before a
        // stop() stays on the clock until advance() reaches it.
        client = USBMuxClient::make([this](double seconds, std::function<void()> work) {
            clock.after(seconds, std::move(work));
        });
        client->onAttach = [this](int id, const std::string& serial) {
            events.push_back("attach " + std::to_string(id) + " " + serial);
        };
        client->onDetach = [this](int id) { events.push_back("detach " + std::to_string(id)); };
        client->onError = [this](const std::string& text) { events.push_back("error " + text); };
        client->onListenLost = [this] { events.push_back("lost"); };
    }
    // The callbacks write into events, so the client is stopped while the fixture's members still
    // exist.
    void TearDown() override { client->stop(); }

    void startListening() {
        client->start();
        ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    }

    // Waits for the next loss and the re-listen it arms; returns the delay.
    double nextRelisten() {
        EXPECT_TRUE(spinUntil([&] { return clock.pendingCount() == 1; }));
        const double delay = clock.nextDelay().value_or(-1);
        clock.advance(delay);
        return delay;
    }

    // First, so that they are put back last.
    test::Restore<USBMuxEndpoint> endpoint{USBMuxClient::endpoint};
    test::Restore<bool> tuned{TransportParameters::useTunedTCPForUSBMux};
    USBMuxStandIn standIn;
    ManualScheduler clock;
    std::shared_ptr<USBMuxClient> client;
    std::vector<std::string> events;
};

TEST_F(USBMuxClientTest, ListensOnceAndReportsUSBDevicesInOrder) {
    client->start();
    // The second start must not open a second connection: listenCount counts the listens so far,
    // listenerCount the connections open now.
    client->start();
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    EXPECT_EQ(standIn.listenCount(), 1);

    // Three packets in one write, so the client has to split them by their lengths. Device 5 is
    // attached over the network and must not be reported.
    standIn.sendToListeners(
        concat(concat(USBMuxStandIn::attachedPacket(4, "SER-4"),
                      USBMuxStandIn::attachedPacket(5, "NET", "Network")),
               USBMuxStandIn::packet({{"MessageType", "Detached"}}, {{"DeviceID", 4}})));
    standIn.attach(6, "");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 3; }));
    EXPECT_EQ(events, (std::vector<std::string>{"attach 4 SER-4", "detach 4", "attach 6 "}));
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST_F(USBMuxClientTest, ARefusedListenIsReportedAndTheConnectionKept) {
    // A result other than 0 refuses the listen. The connection is not dropped for it: no loss is
    // reported and the attach of device 3 still arrives.
    standIn.listenResult = 2;
    startListening();
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));
    standIn.attach(3, "S");
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
    EXPECT_EQ(events,
              (std::vector<std::string>{"error usbmuxd a refuse l'ecoute (2)", "attach 3 S"}));
}

// A socket without a daemon behind it, as a crashed one leaves.
std::string staleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // bind makes the socket file and close leaves it there, so connecting to the path is refused
    // instead of finding nothing.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    return path;
}

// A daemon that is starting has made its socket and does not listen on it yet (a crashed one
// leaves the same): no error to show, only tries again with growing delays until one listens.
TEST_F(USBMuxClientTest, ASocketNoDaemonListensOnYetIsRetriedQuietlyWithGrowingDelays) {
    test::LogCapture logs(DiagLog::session());
    USBMuxClient::endpoint.socketPath = staleSocket(standIn.path() + ".stale");
    client->start();
    std::vector<double> delays;
    for (int i = 0; i < 6; ++i) {
        delays.push_back(nextRelisten());
    }
    // The delay doubles from 1 to 8, then stays at 10 however many tries follow.
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 10, 10}));
    EXPECT_TRUE(events.empty()) << events.front();
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("info usb : usbmuxd n'ecoute pas encore");
                            }),
              1);

    // The daemon listens now. Data on its connection starts the delays again.
    std::filesystem::rename(standIn.path(), USBMuxClient::endpoint.socketPath);
    EXPECT_EQ(nextRelisten(), 10);
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    EXPECT_TRUE(events.empty());
    standIn.dropListeners();
    // Back at 1 because the last connection had brought data. This time an error is shown, since a
    // working connection was lost.
    EXPECT_EQ(nextRelisten(), 1);
    EXPECT_EQ(events, (std::vector<std::string>{"lost", "error usbmuxd ferme"}));
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
}

// A socket in a folder that cannot be watched is looked for again after the longest delay: by
// one chain of tries, however often the client was stopped and started meanwhile.
TEST_F(USBMuxClientTest, AnUnwatchableFolderIsLookedAtByOneChainOfTries) {
    // The folder does not exist either, so there is nothing to watch for the socket's arrival and
    // the client falls back to timed tries.
    USBMuxClient::endpoint.socketPath = standIn.path() + ".missing/usbmuxd";
    client->start();
    ASSERT_TRUE(spinUntil([&] { return clock.pendingCount() == 1; }));
    // Tries armed before a stop() are still on the clock, and each start() begins anew beside
    // them.
    for (int i = 0; i < 3; ++i) {
        client->stop();
        client->start();
    }
    for (int round = 0; round < 4; ++round) {
        settle(50);
        clock.advance(USBMuxClient::relistenDelays.back());
        settle(50);
        // The tries that were due have run by now. An outdated one must end without arming
        // another, or several chains would go on and keep the count above 1.
        EXPECT_EQ(clock.pendingCount(), 1u) << "round " << round;
    }
    EXPECT_TRUE(events.empty());

    // A pending try after a loss is tied to it too.
    USBMuxClient::endpoint.socketPath = standIn.path();
    clock.advance(USBMuxClient::relistenDelays.back());
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    standIn.dropListeners();
    ASSERT_TRUE(spinUntil([&] { return clock.pendingCount() == 1; }));
    client->stop();
    client->start();
    ASSERT_TRUE(spinUntil([&] { return standIn.listenCount() == 2; }));
    // Reaches the try armed by the loss, outdated since the stop and start: if it listened too,
    // listenCount would be 3.
    clock.advance(1);
    settle(100);
    EXPECT_EQ(standIn.listenCount(), 2) << "the try of the first loss listened again";
    EXPECT_EQ(standIn.listenerCount(), 1u);
}

// Before any device is plugged in the daemon and its socket do not exist: that is no error,
// and the client listens as soon as the socket appears, again after the daemon ends with it.
TEST_F(USBMuxClientTest, AnAbsentDaemonIsAwaitedWithoutErrorAndListenedToWhenItAppears) {
    test::LogCapture logs(DiagLog::session());
    const std::string hidden = standIn.path() + ".hidden";
    std::filesystem::rename(standIn.path(), hidden);
    client->start();
    settle(200);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(clock.pendingCount(), 0u) << "no re-listen delay runs";
    EXPECT_EQ(standIn.listenCount(), 0);

    std::filesystem::rename(hidden, standIn.path());
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    standIn.attach(4, "SER-4");
    ASSERT_TRUE(spinUntil([&] { return !events.empty(); }));

    // The daemon ends with its last device and removes its socket.
    std::filesystem::rename(standIn.path(), hidden);
    // The socket has to be gone before the connections drop. Were it still there, the loss would
    // also be shown as an error and arm a delay.
    standIn.dropListeners();
    ASSERT_TRUE(spinUntil([&] { return events.size() == 2; }));
    settle(200);
    EXPECT_EQ(events, (std::vector<std::string>{"attach 4 SER-4", "lost"}));
    EXPECT_EQ(clock.pendingCount(), 0u);

    std::filesystem::rename(hidden, standIn.path());
    ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; }));
    EXPECT_EQ(standIn.listenCount(), 2);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                                return line.starts_with("info usb : usbmuxd absent");
                            }),
              2)
        << "one line for each absence";
}

TEST_F(USBMuxClientTest, StoppingDuringAPendingRelistenOpensNothing) {
    startListening();
    standIn.dropListeners();
    ASSERT_TRUE(spinUntil([&] { return clock.pendingCount() == 1; }));
    client->stop();
    // Runs the try left on the clock, which must find the client stopped.
    clock.advance(1);
    settle(100);
    EXPECT_EQ(standIn.listenCount(), 1);
}

TEST_F(USBMuxClientTest, BadDaemonDataIsHandledAndTheNextConnectionServed) {
    // The length cases carry no body: 2,000,000 is refused from the header alone, and 3 is less
    // than the header's own 16 bytes. Three bytes are too few for a header, so nothing is decided
    // until the connection closes, and the error is that of a close.
    const struct {
        const char* name;
        Bytes raw;
        bool closeAfter;
        const char* expected; // nullptr: ignored, the connection stays
    } cases[] = {
        {"huge length", header(2'000'000), false, "error reponse usbmuxd invalide"},
        {"length below a header", header(3), false, "error reponse usbmuxd invalide"},
        {"malformed plist", malformedPacket(), false, "error reponse usbmuxd invalide"},
        {"truncated header, then closed", Bytes{0x40, 0, 0}, true, "error usbmuxd ferme"},
        {"unexpected message", USBMuxStandIn::packet({{"MessageType", "Paired"}}, {}), false,
         nullptr},
    };
    startListening();
    for (const auto& c : cases) {
        events.clear();
        standIn.sendToListeners(c.raw);
        if (c.closeAfter) {
            standIn.dropListeners();
        }
        if (c.expected != nullptr) {
            ASSERT_TRUE(spinUntil([&] { return events.size() == 2; })) << c.name;
            EXPECT_EQ(events, (std::vector<std::string>{"lost", c.expected})) << c.name;
            // 1 in each round: the renewed connection brought data before it failed, so the delays
            // do not grow from case to case.
            EXPECT_EQ(nextRelisten(), 1) << c.name;
            ASSERT_TRUE(spinUntil([&] { return standIn.listenerCount() == 1; })) << c.name;
        }
        // Shows that packets are still read afterwards; for the ignored message, on the very
        // connection that carried it.
        standIn.attach(8, "NEXT");
        ASSERT_TRUE(spinUntil([&] { return !events.empty() && events.back() == "attach 8 NEXT"; }))
            << c.name;
    }
}

// Connect: a tunnel through the daemon, then a link over it.
TEST_F(USBMuxClientTest, ConnectOpensATunnelThatCarriesBytesBothWays) {
    standIn.connectResults[5] = 0;
    // Sent right behind the reply, and so perhaps read together with it. What follows the reply
    // must be passed on to the link as its first data.
    standIn.afterConnectReply = {'f', 'i', 'r', 's', 't'};
    Bytes received;
    bool closed = false;
    std::shared_ptr<NWLink> link;
    // Takes the link the way an owner does: callbacks set in the turn it arrives.
    auto take = [&]() -> QCoro::Task<> {
        // The captures live in the lambda object, so take must stay in scope until the coroutine
        // is done.
        auto made = co_await USBMuxClient::connect(5, 27183);
        made->setOnData(
            [&](ByteView bytes) { received.insert(received.end(), bytes.begin(), bytes.end()); });
        made->setOnClose([&] { closed = true; });
        link = made;
    };
    take();
    ASSERT_TRUE(spinUntil([&] { return link != nullptr; }));
    ASSERT_EQ(standIn.connects.size(), 1u);
    EXPECT_EQ(standIn.connects[0].deviceID, 5);
    // 27183 with its two bytes swapped into network order: 0x6A2F becomes 0x2F6A, which is 12138.
    EXPECT_EQ(standIn.connects[0].portNumber, 12138);

    ASSERT_TRUE(spinUntil([&] { return received.size() == 5; }));
    EXPECT_EQ(received, (Bytes{'f', 'i', 'r', 's', 't'}));

    QLocalSocket* device = standIn.tunnels.at(0);
    device->write("more");
    link->send(Bytes{'h', 'i'});
    const bool both =
        spinUntil([&] { return received.size() == 9 && device->bytesAvailable() >= 2; });
    ASSERT_TRUE(both) << received.size() << " " << device->bytesAvailable();
    EXPECT_EQ(device->readAll(), QByteArray("hi"));
    device->disconnectFromServer();
    ASSERT_TRUE(spinUntil([&] { return closed; }));
    EXPECT_TRUE(TransportParameters::useTunedTCPForUSBMux);
}

// The USB road as the controller wires it: attach events from the client, dials through the
// daemon, links handed over; unplugging closes the session's link.
TEST_F(USBMuxClientTest, AnAttachedDeviceIsDialledAndItsTunnelHandedOver) {
    standIn.connectResults[6] = 0;
    auto scheduler = std::make_shared<MainScheduler>();
    auto connector = USBConnector::make(
        scheduler, [] { return true; },
        [](int deviceID) -> QCoro::Task<std::shared_ptr<Link>> {
            // Awaiting here turns the NWLink that connect() gives into the Link the connector asks
            // for.
            co_return co_await USBMuxClient::connect(deviceID, USBConnector::devicePort);
        });
    client->onAttach = [&](int id, const std::string& serial) {
        connector->deviceAttached(id, serial);
    };
    client->onDetach = [&](int id) { connector->deviceDetached(id); };
    client->onListenLost = [&] { connector->reset(); };
    std::shared_ptr<Link> link;
    std::string serial;
    Bytes received;
    bool lost = false;
    connector->onLink = [&](std::shared_ptr<Link> handed, int, const std::string& s) {
        link = handed;
        serial = s;
        link->setOnData(
            [&](ByteView bytes) { received.insert(received.end(), bytes.begin(), bytes.end()); });
        link->setOnClose([&] { lost = true; });
    };
    startListening();
    standIn.attach(6, "00008101-0006");
    ASSERT_TRUE(spinUntil([&] { return link != nullptr && !standIn.tunnels.empty(); }));
    EXPECT_EQ(serial, "00008101-0006");
    EXPECT_EQ(standIn.connects.at(0).portNumber, 12138);

    QLocalSocket* device = standIn.tunnels[0];
    device->write("hello");
    link->send(Bytes{'o', 'k'});
    ASSERT_TRUE(spinUntil([&] { return received.size() == 5 && device->bytesAvailable() >= 2; }));
    EXPECT_EQ(device->readAll(), QByteArray("ok"));

    standIn.detach(6);
    ASSERT_TRUE(spinUntil([&] { return lost; }));
    EXPECT_FALSE(connector->isAttached(6));
    // The link's close must reach the far end too, or the device would keep a dead tunnel.
    ASSERT_TRUE(spinUntil([&] { return device->state() != QLocalSocket::ConnectedState; }));
}

TEST_F(USBMuxClientTest, ConnectErrors) {
    const struct {
        const char* name;
        std::optional<Bytes> raw;
        bool closeAfter;
        bool silent;
        USBMuxError expected;
        size_t attempts; // 2: the tuned attempt failed as closed or unavailable
    } cases[] = {
        {"refused", USBMuxStandIn::result(3), false, false, USBMuxError::refusedWith(3), 1},
        {"unknown device", std::nullopt, false, false, USBMuxError::refusedWith(2), 1},
        {"huge length", header(5'000'000), false, false, USBMuxError(USBMuxError::tooLarge), 1},
        {"malformed plist", malformedPacket(), false, false, USBMuxError(USBMuxError::malformed),
         1},
        {"an event instead of the reply", USBMuxStandIn::attachedPacket(1, "X"), false, false,
         USBMuxError(USBMuxError::malformed), 1},
        {"truncated header, then closed", Bytes{0x40, 0, 0, 0, 1}, true, false,
         USBMuxError(USBMuxError::closed), 2},
        {"no answer", std::nullopt, false, true, USBMuxError(USBMuxError::unavailable), 2},
    };
    for (const auto& c : cases) {
        // A case with two attempts clears the flag, and the next would then start with the plain
        // attempt.
        TransportParameters::useTunedTCPForUSBMux = true;
        standIn.connects.clear();
        standIn.rawConnectReply = c.raw;
        standIn.closeAfterRawReply = c.closeAfter;
        standIn.silentOnConnect = c.silent;
        TaskProbe probe(USBMuxClient::connect(9, 27183));
        ASSERT_TRUE(spinUntil([&] { return probe.done(); })) << c.name;
        EXPECT_EQ(probe.errorAs<USBMuxError>(), c.expected) << c.name;
        // A refusal or an unreadable reply ends the connect after one attempt. A close or silence
        // leads to a second, plain one and clears the flag.
        EXPECT_EQ(standIn.connects.size(), c.attempts) << c.name;
        EXPECT_EQ(TransportParameters::useTunedTCPForUSBMux, c.attempts == 1) << c.name;
    }
}

TEST_F(USBMuxClientTest, AfterATunedFailureEveryConnectIsPlain) {
    standIn.silentOnConnect = true;
    TaskProbe first(USBMuxClient::connect(9, 27183));
    ASSERT_TRUE(spinUntil([&] { return first.done(); }));
    EXPECT_FALSE(TransportParameters::useTunedTCPForUSBMux);
    EXPECT_EQ(standIn.connects.size(), 2u);
    TaskProbe second(USBMuxClient::connect(9, 27183));
    ASSERT_TRUE(spinUntil([&] { return second.done(); }));
    EXPECT_EQ(second.errorAs<USBMuxError>(), USBMuxError(USBMuxError::unavailable));
    // One attempt more and not two: with the flag cleared there is no tuned attempt to fall back
    // from.
    EXPECT_EQ(standIn.connects.size(), 3u);
}

TEST_F(USBMuxClientTest, ConnectWithoutDaemonEndsClosed) {
    // With no socket at this path the connect ends as closed, which tells it apart from a daemon
    // that stays silent and ends as unavailable.
    USBMuxClient::endpoint.socketPath = standIn.path() + ".absent";
    TaskProbe probe(USBMuxClient::connect(1, 27183));
    ASSERT_TRUE(spinUntil([&] { return probe.done(); }));
    EXPECT_EQ(probe.errorAs<USBMuxError>(), USBMuxError(USBMuxError::closed));
}

} // namespace
} // namespace tandemvue
