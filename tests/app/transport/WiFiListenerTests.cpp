/*
 * Drives WiFiListener over real loopback sockets, with the main loop spun by hand and the retry
 * delays kept on a ManualScheduler. The fixture builds the listener and records what comes out of
 * it: failure texts go to a vector, and accepted links go to a deque of peers together with the
 * bytes they received and whether they closed. A test starts the listener first, since port() is
 * what clients connect to, then spins until the expected effect shows. Retries run only when a
 * test advances the clock, so waits of several seconds cost no real time.
 */
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/WiFiListener.hpp"
#include "support/MainLoop.hpp"

#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace tandemvue {
namespace {

using test::spinUntil;

// The predicate never holds, so the loop turns for the whole time given. Used before asserting
// that nothing further happened, which no condition could wait for.
void settle(int ms) {
    spinUntil([] { return false; }, ms);
}

// A listener on 127.0.0.1 whose retries run on a manual clock. The system bus points nowhere,
// so advertising fails the way it does on a machine without an Avahi daemon.
class WiFiListenerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The variable belongs to the whole process, so TearDown has to remove it again.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tandemvue-test-bus", 1);
        WiFiListener::Options options;
        options.address = QHostAddress::LocalHost;
        // Delayed work lands on the test's clock, where it stays until advance() reaches its time.
        options.after = [this](double seconds, std::function<void()> work) {
            clock.after(seconds, std::move(work));
        };
        listener = WiFiListener::make(options);
        listener->onFailure = [this](const std::string& text) { failures.push_back(text); };
        listener->onConnection = [this](std::shared_ptr<NWLink> link) {
            // Links are numbered in order of arrival. The callbacks keep the index, 0 for the
            // first link, and look the peer up at each event; this works because no test removes a
            // peer.
            Peer& peer = peers.emplace_back();
            peer.link = link;
            link->setOnData([this, index = peers.size() - 1](ByteView bytes) {
                peers[index].received.insert(peers[index].received.end(), bytes.begin(),
                                             bytes.end());
            });
            link->setOnClose([this, index = peers.size() - 1] { peers[index].closed = true; });
        };
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }

    std::unique_ptr<QTcpSocket> connectClient() {
        auto client = std::make_unique<QTcpSocket>();
        client->connectToHost(QHostAddress::LocalHost, listener->port());
        // EXPECT rather than ASSERT, because ASSERT can only return from a void function and this
        // one returns the client.
        EXPECT_TRUE(spinUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }));
        return client;
    }

    struct Peer {
        std::shared_ptr<NWLink> link;
        Bytes received;
        bool closed = false;
    };

    // Declared before the listener so that it is destroyed after it: the listener's delay hook
    // refers to this clock.
    ManualScheduler clock;
    std::shared_ptr<WiFiListener> listener;
    std::vector<std::string> failures;
    std::deque<Peer> peers;
};

TEST_F(WiFiListenerTest, HandsEveryConnectionOverAsALinkThatWaitsForItsOwner) {
    listener->start();
    ASSERT_NE(listener->port(), 0);
    auto client = connectClient();
    client->write("hello");
    client->flush();
    ASSERT_TRUE(spinUntil([&] { return !peers.empty(); }));
    // TCP may split the five bytes over several reads, so the test waits for the accumulated
    // length and not for a single data event.
    ASSERT_TRUE(spinUntil([&] { return peers[0].received.size() == 5; }));
    EXPECT_EQ(std::string(peers[0].received.begin(), peers[0].received.end()), "hello");

    peers[0].link->send(Bytes{'o', 'k'});
    ASSERT_TRUE(spinUntil([&] { return client->bytesAvailable() >= 2; }));
    EXPECT_EQ(client->readAll(), QByteArray("ok"));

    client->disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return peers[0].closed; }));
}

TEST_F(WiFiListenerTest, KeepsServingAfterSilentGarbageAndFloodingClients) {
    listener->start();
    auto silent = connectClient();
    auto garbage = connectClient();
    // The length is given because the data holds zero bytes, at which a plain C string would end:
    // 3 bytes, the 7 letters and 2 zeros make 12.
    garbage->write(QByteArray("\xff\x00\x13garbage\x00\x00", 12));
    auto flood = connectClient();
    const QByteArray block(1 << 20, '\x5a');
    // The writes only queue 16 blocks of 1 MiB in the client's socket; they go out while the loop
    // spins below. The receiving side must therefore collect 16u << 20 bytes.
    for (int i = 0; i < 16; ++i) {
        flood->write(block);
    }
    auto next = connectClient();
    next->write("ping");
    // connectClient() waits for each connection before the next is opened, so the peers are
    // silent, garbage, flood and next, at indexes 0 to 3.
    ASSERT_TRUE(spinUntil([&] { return peers.size() == 4; }));
    ASSERT_TRUE(spinUntil([&] {
        return peers[1].received.size() == 12 && peers[2].received.size() == 16u << 20 &&
               peers[3].received.size() == 4;
    }));
    EXPECT_TRUE(peers[0].received.empty());
    peers[3].link->send(Bytes{'p', 'o', 'n', 'g'});
    ASSERT_TRUE(spinUntil([&] { return next->bytesAvailable() >= 4; }));
    EXPECT_EQ(next->readAll(), QByteArray("pong"));
    // Cuts the connection at once, after all its data has arrived. Only the flooding peer may
    // close; the silent one must stay open.
    flood->abort();
    ASSERT_TRUE(spinUntil([&] { return peers[2].closed; }));
    EXPECT_FALSE(peers[0].closed);
}

TEST_F(WiFiListenerTest, WithoutAvahiListensReportsOnceAndRetriesTheAdvertisement) {
    listener->start();
    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }));
    // rfind with position 0 tests for a prefix. The reason in the parentheses is left open.
    EXPECT_EQ(failures[0].rfind("Wi-Fi : annonce DNS-SD impossible (", 0), 0u) << failures[0];
    EXPECT_EQ(clock.pendingDelays(), std::vector<double>{3.0});

    // Still listening.
    auto client = connectClient();
    // The failed advertisement has not closed the listening socket.
    ASSERT_TRUE(spinUntil([&] { return peers.size() == 1; }));

    // Advancing by 3 seconds fires the waiting retry, which fails again and queues the next one.
    // After two such rounds there is still one failure text, as repeated failures are not
    // reported.
    for (int retry = 0; retry < 2; ++retry) {
        clock.advance(3.0);
        ASSERT_TRUE(spinUntil([&] { return clock.pendingCount() == 1; }));
    }
    EXPECT_EQ(failures.size(), 1u);

    // stop() during the wait: the retry finds nothing to do.
    listener->stop();
    EXPECT_EQ(listener->port(), 0);
    // Fires the retry that was still waiting when stop() was called. It must neither queue another
    // nor report anything.
    clock.advance(3.0);
    settle(100);
    EXPECT_EQ(clock.pendingCount(), 0u);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(WiFiListenerTest, AFailureOfAReplacedStartIsIgnored) {
    listener->start();
    listener->start();
    // Two starts bring the counter to 4, not 2.
    EXPECT_EQ(listener->generation(), 4);
    ASSERT_TRUE(spinUntil([&] { return !failures.empty(); }));
    // Leaves time for a late failure of the first start, which would show up as a second text or a
    // second pending retry.
    settle(100);
    EXPECT_EQ(failures.size(), 1u);
    EXPECT_EQ(clock.pendingCount(), 1u);
    EXPECT_NE(listener->port(), 0);
}

TEST_F(WiFiListenerTest, AConnectionNobodyTakesIsCancelled) {
    listener->onConnection = nullptr;
    listener->start();
    QTcpSocket client;
    bool connected = false;
    bool disconnected = false;
    // The signals are latched in flags, and connected before the connection is opened, because the
    // client may pass through the connected state between two checks of the loop.
    QObject::connect(&client, &QTcpSocket::connected, [&] { connected = true; });
    QObject::connect(&client, &QTcpSocket::disconnected, [&] { disconnected = true; });
    client.connectToHost(QHostAddress::LocalHost, listener->port());
    ASSERT_TRUE(spinUntil([&] { return disconnected; }));
    // The system completes the TCP handshake for a listening socket, so the client sees a
    // connection first and its end afterwards.
    EXPECT_TRUE(connected);
    EXPECT_TRUE(peers.empty());
}

TEST(WiFiListenerErrors, AreDescribedInFrench) {
    const std::pair<QAbstractSocket::SocketError, const char*> cases[] = {
        {QAbstractSocket::SocketResourceError, "ressources du système épuisées"},
        {QAbstractSocket::SocketAccessError, "accès refusé"},
        {QAbstractSocket::AddressInUseError, "adresse déjà utilisée"},
        {QAbstractSocket::TemporaryError, "erreur passagère"},
        {QAbstractSocket::UnknownSocketError, "erreur réseau inconnue (-1)"},
    };
    // An error without a text of its own falls back to a general one with its number, here -1 for
    // UnknownSocketError.
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(WiFiListener::describe(error), text);
    }
}

TEST_F(WiFiListenerTest, ACreationFailureIsThrownAndNotRetried) {
    WiFiListener::Options options;
    options.address = QHostAddress("192.0.2.1"); // not an address of this machine
    options.after = [this](double seconds, std::function<void()> work) {
        clock.after(seconds, std::move(work));
    };
    auto unbindable = WiFiListener::make(options);
    try {
        unbindable->start();
        // Reached only if start() returns normally, which would otherwise let the test pass
        // without checking anything.
        ADD_FAILURE() << "no WiFiListenerError";
    } catch (const WiFiListenerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "écoute impossible (adresse absente de cette machine)");
    }
    EXPECT_EQ(unbindable->port(), 0);
    // The fixture's own listener shares this clock but is never started here, so a pending entry
    // could only come from the failed one.
    EXPECT_EQ(clock.pendingCount(), 0u);
}

} // namespace
} // namespace tandemvue
