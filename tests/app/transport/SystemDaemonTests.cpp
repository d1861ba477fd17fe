/*
 * Runs the Wi-Fi listener against a real Avahi daemon and the usbmux client against a real
 * usbmuxd, then checks the rule for machines where a daemon can't be started. The daemon tests
 * share one order: take the lock, start the daemon, and leave through TANDEMVUE_WITHOUT_DAEMON if
 * start() returns a reason. Locals are destroyed in reverse, so the lock is released after the
 * daemon object is gone.
 */
#include "app/Transport/USBMuxClient.hpp"
#include "app/Transport/WiFiListener.hpp"
#include "support/Restore.hpp"
#include "support/SystemDaemons.hpp"
#include "support/TaskProbe.hpp"

#include <QTcpSocket>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sstream>
#include <unistd.h>

// Real system daemons as peers. They run one test at a time (a lock across test processes) and
// are stopped by pid when the test ends, however it ends.
namespace tandemvue {
namespace {

using test::spinUntil;

// The port under which avahi-browse resolves the instance; 0 while it does not.
int browsedPort(const std::string& instance) {
    std::string listing;
    // With --terminate the command lists what it finds and exits, so a call gives one snapshot and
    // the callers poll.
    test::runCommand({"avahi-browse", "--resolve", "--terminate", "--parsable", "--no-db-lookup",
                      WiFiListener::serviceType},
                     &listing, 8000);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // =;lo;IPv4;NAME;_tandemvue._tcp;local;HOST;ADDRESS;PORT;TXT
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ';');) {
            fields.push_back(field);
        }
        // Only lines starting with "=" are resolved and carry an address and port. The size check
        // comes first because the port is the ninth field, index 8. The address check picks the
        // IPv4 loopback entry.
        if (fields.size() >= 9 && fields[0] == "=" && fields[3] == instance &&
            fields[7] == "127.0.0.1") {
            return std::stoi(fields[8]);
        }
    }
    return 0;
}

TEST(SystemAvahi, TheListenerIsFoundByBrowsingAndServesTheConnection) {
    test::SystemDaemonLock lock;
    // Keeps a bus address from the surrounding environment out of the test. It is declared before
    // the daemon, so it is restored after the daemon object is destroyed.
    const test::ScopedEnv systemBus("DBUS_SYSTEM_BUS_ADDRESS", std::nullopt);
    test::LoopbackAvahi avahi;
    if (const auto why = avahi.start(); !why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    WiFiListener::Options options;
    options.address = QHostAddress::LocalHost;
    // Unique: a local name collision would rename the service.
    options.serviceName = "Tandemvue-test-" + std::to_string(::getpid());
    auto listener = WiFiListener::make(options);
    std::vector<std::string> failures;
    std::shared_ptr<NWLink> link;
    Bytes received;
    listener->onFailure = [&](const std::string& text) { failures.push_back(text); };
    listener->onConnection = [&](std::shared_ptr<NWLink> accepted) {
        // Holds on to the link after the callback returns, so the test can answer on it. The data
        // callback is set in the same turn, before the link delivers anything.
        link = accepted;
        link->setOnData(
            [&](ByteView bytes) { received.insert(received.end(), bytes.begin(), bytes.end()); });
    };
    listener->start();

    int port = 0;
    ASSERT_TRUE(spinUntil(
        [&] {
            // Publishing takes time, so each pass browses anew until the name resolves. If that
            // never happens, the first listener failure is printed.
            port = browsedPort(options.serviceName);
            return port != 0;
        },
        20000))
        << (failures.empty() ? std::string("no failure") : failures.front());
    EXPECT_EQ(port, listener->port());

    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, quint16(port));
    // Qt buffers this until the connection is up, so no wait for the connected state is needed.
    client.write("hello");
    ASSERT_TRUE(spinUntil([&] { return received.size() == 5; }));
    link->send(Bytes{'o', 'k'});
    ASSERT_TRUE(spinUntil([&] { return client.bytesAvailable() >= 2; }));
    EXPECT_EQ(client.readAll(), QByteArray("ok"));
    EXPECT_TRUE(failures.empty()) << failures.front();

    listener->stop();
    // Stopping must also withdraw the service, which browsers notice only after a while.
    EXPECT_TRUE(spinUntil([&] { return browsedPort(options.serviceName) == 0; }, 20000));
}

TEST(SystemUsbmuxd, AnswersListenAndRefusesAnUnknownDevice) {
    test::SystemDaemonLock lock;
    test::SystemUsbmuxd usbmuxd;
    if (const auto why = usbmuxd.start(); !why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    const test::Restore endpoint(USBMuxClient::endpoint, USBMuxEndpoint{});
    // The default endpoint has to be the path of the daemon just started, or the test would talk
    // to something else.
    ASSERT_EQ(USBMuxClient::endpoint.socketPath, test::SystemUsbmuxd::socketPath);
    const test::Restore tuned(TransportParameters::useTunedTCPForUSBMux, true);

    auto client = USBMuxClient::make();
    // The callbacks below share one list, so an empty list rules out an error, a lost connection
    // and an attach at once.
    std::vector<std::string> events;
    client->onError = [&](const std::string& text) { events.push_back(text); };
    client->onListenLost = [&] { events.push_back("lost"); };
    client->onAttach = [&](int, const std::string&) { events.push_back("attach"); };
    client->start();

    // The probe holds the coroutine's outcome while the loop runs. The id is meant to match no
    // device, so the daemon answers with result 2.
    test::TaskProbe probe(USBMuxClient::connect(987654, 27183));
    ASSERT_TRUE(spinUntil([&] { return probe.done(); }));
    EXPECT_EQ(probe.errorAs<USBMuxError>(), USBMuxError::refusedWith(2));
    // A refusal is an answer from the daemon and must not switch the tuned TCP setting off.
    EXPECT_TRUE(TransportParameters::useTunedTCPForUSBMux);
    // The listening connection was answered with success and stays open.
    spinUntil([] { return false; }, 300);
    EXPECT_TRUE(events.empty()) << events.front();
    client->stop();
}

void startWithoutDaemon() {
    // Needs a function of its own: a fatal failure or a skip returns from the function it is in,
    // and EXPECT_FATAL_FAILURE can't use the test's local variables.
    TANDEMVUE_WITHOUT_DAEMON("the daemon did not start");
}

TEST(SystemDaemonPolicy, AMissingDaemonFailsUnderCIAndSkipsElsewhere) {
    {
        // The block restores the variable before it is unset for the second half.
        const test::ScopedEnv ci("CI", "true");
        EXPECT_FATAL_FAILURE(startWithoutDaemon(), "the daemon did not start");
    }
    const test::ScopedEnv ci("CI", std::nullopt);
    testing::TestPartResultArray results;
    {
        // Catches the skip in results instead of marking this test as skipped. The block ends
        // before the checks, so that their own outcome goes to the real reporter.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        startWithoutDaemon();
    }
    ASSERT_EQ(results.size(), 1);
    EXPECT_TRUE(results.GetTestPartResult(0).skipped());
}

} // namespace
} // namespace tandemvue
