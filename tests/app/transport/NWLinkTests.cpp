#include "app/Transport/NWLink.hpp"
#include "support/MainLoop.hpp"

#include <QTcpServer>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace tandemvue {
namespace {

using test::spinUntil;

// Lets the real loop run for a while, for things that must not happen.
void settle(int ms) {
    // The condition is never met, so the loop turns for the whole time given.
    spinUntil([] { return false; }, ms);
}

TEST(SendBacklogTest, AlternatesAtTheMarks) {
    SendBacklog backlog(NWLink::highMark, NWLink::lowMark);
    // An answer holds a value only when the state flips: true above the high mark, false down at
    // the low mark. Pending goes 9,000,000, then 9,000,010, 3,000,010 and 2,097,152, where it
    // flips back.
    EXPECT_EQ(backlog.sent(9'000'000), true);
    EXPECT_EQ(backlog.sent(10), std::nullopt);
    EXPECT_EQ(backlog.processed(6'000'000), std::nullopt); // 3,000,010 left
    EXPECT_EQ(backlog.processed(902'858), false);          // exactly the low mark
    EXPECT_EQ(backlog.processed(1), std::nullopt);
    // More counted out than was queued stops at zero; a negative count would put off the next
    // true.
    EXPECT_EQ(backlog.processed(50'000'000), std::nullopt);
    EXPECT_EQ(backlog.pending, 0);
    EXPECT_EQ(backlog.sent(NWLink::highMark), std::nullopt); // not above the mark
    EXPECT_EQ(backlog.sent(1), true);
}

Bytes pattern(size_t size, size_t offset = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        // A byte depends on offset + i alone, so pieces made with running offsets join into one
        // pattern: pattern(3) is 3, 10, 17 and pattern(2, 1) is 10, 17.
        bytes[i] = static_cast<uint8_t>((offset + i) * 7 + 3);
    }
    return bytes;
}

Bytes bytesOf(const QByteArray& data) {
    return Bytes(data.begin(), data.end());
}

// A link over an accepted connection on 127.0.0.1, and the peer's end as a plain socket.
class TcpLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free one. Both ends are waited for below, since server and
        // client learn of the connection in separate events.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        peer.connectToHost(QHostAddress::LocalHost, server.serverPort());
        ASSERT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
        ASSERT_TRUE(spinUntil([&] { return peer.state() == QAbstractSocket::ConnectedState; }));
    }

    std::unique_ptr<QTcpSocket> accepted() {
        QTcpSocket* raw = server.nextPendingConnection();
        // The server is the parent of its pending sockets and would delete this one too, so the
        // unique_ptr must become its sole owner. A connection has to be pending, or raw is null.
        raw->setParent(nullptr);
        return std::unique_ptr<QTcpSocket>(raw);
    }

    std::shared_ptr<NWLink> makeLink(Bytes initial = {}) {
        auto link = NWLink::make(accepted(), std::move(initial));
        link->setOnData([this](ByteView bytes) {
            received.insert(received.end(), bytes.begin(), bytes.end());
        });
        link->setOnClose([this] { ++closes; });
        link->setOnBackpressure([this](bool on) { backpressure.push_back(on); });
        return link;
    }

    void peerWrite(const Bytes& bytes) {
        peer.write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
        peer.flush();
    }

    QTcpServer server;
    QTcpSocket peer;
    Bytes received;
    int closes = 0;
    std::vector<bool> backpressure;
};

TEST_F(TcpLinkTest, DeliversInitialBytesFirstOnALaterTurnThenTheStream) {
    // Bytes already on their way when the link is made must still come after the initial ones.
    peerWrite({4, 5, 6});
    ASSERT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
    auto link = makeLink({1, 2, 3});
    EXPECT_TRUE(received.empty()); // nothing inside the creator's turn
    // Sent before the first delivery, and still counted out as it is written.
    const Bytes early = pattern(3 * 1'048'576);
    link->send(early);
    Bytes got;
    ASSERT_TRUE(spinUntil([&] {
        const QByteArray data = peer.readAll();
        got.insert(got.end(), data.begin(), data.end());
        return got.size() == early.size() && link->backlog().pending == 0;
    }));
    EXPECT_EQ(got, early);
    ASSERT_TRUE(spinUntil([&] { return received.size() == 6; }));
    EXPECT_EQ(received, (Bytes{1, 2, 3, 4, 5, 6}));

    link->send(Bytes{9, 8, 7});
    ASSERT_TRUE(spinUntil([&] { return peer.bytesAvailable() >= 3; }));
    EXPECT_EQ(bytesOf(peer.readAll()), (Bytes{9, 8, 7}));
    EXPECT_EQ(closes, 0);
}

TEST_F(TcpLinkTest, AppliesTheTcpOptions) {
    auto socket = accepted();
    ASSERT_TRUE(TransportParameters::tcp().applyTo(*socket));
    const int fd = int(socket->socketDescriptor());
    const auto option = [fd](int level, int name) {
        // A failed getsockopt leaves -1, which none of the expected values equals.
        int value = -1;
        socklen_t size = sizeof(value);
        getsockopt(fd, level, name, &value, &size);
        return value;
    };
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // Idle time and interval are in seconds: probes start after 5 s of silence and follow every 2
    // s. The user timeout below is in milliseconds, so 10 s.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 5);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 2);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 10'000);
}

TEST_F(TcpLinkTest, BackpressureFollowsAPeerThatStopsReading) {
    // The peer takes little off the wire until it reads again.
    peer.setReadBufferSize(64 * 1024);
    auto link = makeLink();
    constexpr size_t chunk = 1'048'576;
    constexpr size_t chunks = 32;
    for (size_t i = 0; i < chunks; ++i) {
        link->send(pattern(chunk, i * chunk));
    }
    // The loop has not turned since the first send, so the one true came from inside send(), and
    // the sends after it added none.
    ASSERT_EQ(backpressure, std::vector<bool>{true});
    // Far more is queued than the kernel's buffers hold: it stays on while the peer waits.
    settle(300);
    EXPECT_EQ(backpressure, std::vector<bool>{true});
    EXPECT_GT(link->backlog().pending, NWLink::lowMark);

    Bytes got;
    peer.setReadBufferSize(0);
    ASSERT_TRUE(spinUntil(
        [&] {
            const QByteArray data = peer.readAll();
            got.insert(got.end(), data.begin(), data.end());
            return got.size() >= chunk * chunks;
        },
        30000));
    EXPECT_EQ(got, pattern(chunk * chunks));
    ASSERT_TRUE(spinUntil([&] { return link->backlog().pending == 0; }));
    EXPECT_EQ(backpressure, (std::vector<bool>{true, false}));
}

TEST_F(TcpLinkTest, AReadThatEndsTheStreamDeliversThenClosesOnce) {
    auto link = makeLink();
    peerWrite({1, 2, 3});
    // The end of the stream can reach the link together with the bytes, which must be delivered
    // before the close is reported.
    peer.disconnectFromHost();
    ASSERT_TRUE(spinUntil([&] { return closes == 1; }));
    EXPECT_EQ(received, (Bytes{1, 2, 3}));
    EXPECT_EQ(link->onClose(), nullptr);
    link->send(Bytes{1});
    link->close();
    settle(50);
    EXPECT_EQ(closes, 1);
}

TEST_F(TcpLinkTest, LocalCloseFlushesPendingBytesAndCallsNothing) {
    auto link = makeLink();
    const Bytes payload = pattern(4 * 1'048'576);
    link->send(payload);
    link->close();
    link->close();
    // Sent after close(), these two bytes must not reach the peer: got has to equal payload alone.
    link->send(Bytes{1, 2});
    link.reset(); // the owner lets go at once; the bytes still go out
    Bytes got;
    ASSERT_TRUE(spinUntil([&] {
        const QByteArray data = peer.readAll();
        got.insert(got.end(), data.begin(), data.end());
        return peer.state() != QAbstractSocket::ConnectedState && peer.bytesAvailable() == 0;
    }));
    EXPECT_EQ(got, payload);
    // onClose tells of an end the owner did not ask for, so its own close() stays silent.
    EXPECT_EQ(closes, 0);
    EXPECT_TRUE(backpressure.empty());
}

TEST_F(TcpLinkTest, AfterCloseLateBytesAndThePeersCloseAreNotDelivered) {
    auto link = makeLink();
    // Gives the link time to start reading, so close() has to stop a running link.
    settle(20);
    link->close();
    peerWrite({1, 2, 3});
    peer.disconnectFromHost();
    settle(200);
    EXPECT_TRUE(received.empty());
    EXPECT_EQ(closes, 0);
}

TEST_F(TcpLinkTest, AFailedConnectionClosesOnce) {
    auto link = makeLink();
    peer.abort(); // reset by the peer
    ASSERT_TRUE(spinUntil([&] { return closes == 1; }));
    link->close();
    link->send(Bytes{1});
    settle(50);
    EXPECT_EQ(closes, 1);
}

// An end of the process that cannot run the loop again still writes out everything a closed link
// holds, a large frame and the bye behind it alike, to a peer that reads.
TEST(ClosingLinkTest, FinishClosingWritesOutEveryByteWithoutTheLoop) {
    QTcpServer server;
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
    // A blocking kernel socket, since a QTcpSocket would need the loop that finishClosing does
    // without. Its connect returns once the connection sits in the server's queue, before Qt has
    // seen it.
    const int peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(peer, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.serverPort());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(spinUntil([&] { return server.hasPendingConnections(); }));
    QTcpSocket* accepted = server.nextPendingConnection();
    accepted->setParent(nullptr);
    auto link = NWLink::make(std::unique_ptr<QTcpSocket>(accepted));
    ASSERT_TRUE(spinUntil([&] { return accepted->state() == QAbstractSocket::ConnectedState; }));

    const Bytes frame = pattern(4 * 1'048'576);
    const Bytes bye{0xB, 0x1E};
    link->send(frame);
    link->send(bye);
    link->close();

    // The peer reads until the link's end, or gives up once nothing came for a long while.
    Bytes got;
    // Must run beside finishClosing: 4 MiB may not fit in the kernel's buffers, and with the main
    // thread blocked nobody else would empty them.
    std::thread reader([&] {
        std::vector<uint8_t> chunk(65536);
        pollfd readable = {peer, POLLIN, 0};
        while (::poll(&readable, 1, 30000) > 0) {
            const ssize_t count = ::read(peer, chunk.data(), chunk.size());
            if (count <= 0) {
                return;
            }
            got.insert(got.end(), chunk.begin(), chunk.begin() + count);
        }
    });
    NWLink::finishClosing(60000);
    // Only after the join may this thread touch got, which has no lock.
    reader.join();
    ::close(peer);
    Bytes sent = frame;
    sent.insert(sent.end(), bye.begin(), bye.end());
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the bytes as they were sent";
}

} // namespace
} // namespace tandemvue
