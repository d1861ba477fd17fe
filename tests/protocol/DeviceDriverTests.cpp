/*
 * Plays both ends of a device session over real sockets and checks how DeviceDriver reports it. In
 * the full sessions the driver connects and sends its hello, a Listener hands the accepted socket
 * to a ComputerLink, and MacSide turns that hello into an accept and then seals the config and
 * frames. The order matters on the computer's side: these tests give the hello to MacSide before
 * they ask it to seal anything. Checks on driver state come after a waitFor call or an end of
 * stream, because the results arrive asynchronously. The remaining tests cover raw bytes, adopted
 * sockets, failed connections and a computer side run from the pump.
 */
#include "support/DeviceDriver.hpp"

#include "MacSide.hpp"
#include "protocol/ResizeRequest.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

using namespace tandemvue;
using namespace tandemvue::test;

namespace {

// Caps one poll, not a whole read: readFrame and readBytes poll again after each chunk, so a slow
// but steady sender gets a new 10 s each time. Its purpose is to turn a missing reply into a
// failed test instead of a hang.
constexpr int ioTimeoutMs = 10'000;

// The computer's end of one connection, read and written from the test's thread.
class ComputerLink {
public:
    // Takes ownership of `fd`, which the destructor closes; the copy operations are deleted
    // because two owners would close the same descriptor twice.
    explicit ComputerLink(int fd) : fd_(fd) {}
    ~ComputerLink() { ::close(fd_); }
    ComputerLink(const ComputerLink&) = delete;
    ComputerLink& operator=(const ComputerLink&) = delete;

    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            // send may take only part of the data, so `done` marks where the next call resumes.
            // MSG_NOSIGNAL turns a closed peer into an error return; without it, SIGPIPE would
            // kill the test process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) {
                throw std::runtime_error("send failed");
            }
            done += static_cast<size_t>(n);
        }
    }

    // The next whole frame, still framed; nothing on end of stream or time-out.
    std::optional<Bytes> readFrame() {
        while (true) {
            // decode removes the frame it reads, so it works on a copy and the drop in size gives
            // the frame's length. With 12 bytes buffered and a 5-byte frame in front, `copy` ends
            // with 7 bytes, the first 5 of `buffer_` are returned, and the 7 become the new
            // buffer. A bad header makes decode throw, which passes through to the test.
            Bytes copy = buffer_;
            if (auto message = FrameCodec::decode(copy)) {
                Bytes frame(buffer_.begin(), buffer_.end() - static_cast<long>(copy.size()));
                buffer_ = std::move(copy);
                return frame;
            }
            if (!fill()) {
                return std::nullopt;
            }
        }
    }

    // Exactly `count` bytes, whatever they are; fewer on end of stream or time-out.
    Bytes readBytes(size_t count) {
        while (buffer_.size() < count && fill()) {
        }
        // The loop may stop early, or one chunk may bring more than was asked for. The smaller
        // count is returned and any surplus stays buffered for the next read.
        const size_t n = std::min(count, buffer_.size());
        Bytes out(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(n));
        return out;
    }

    // True when the device closes (or half-closes) its side with nothing more to read.
    bool readsEndOfStream() {
        // Bytes that arrive before the end are added to `buffer_`. A time-out also stops the loop,
        // but it leaves `eof_` false, so a device that keeps its side open makes this return false
        // after the poll limit.
        while (fill()) {
        }
        return eof_;
    }

private:
    // Adds one chunk of whatever has arrived to `buffer_`. False means time-out, error or end of
    // stream, and `eof_` tells the last apart from the others.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ioTimeoutMs) <= 0) {
            return false;
        }
        uint8_t chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n <= 0) {
            // A read of 0 bytes is the peer's orderly close, while a negative result is an error
            // and must not count as one.
            eof_ = n == 0;
            return false;
        }
        buffer_.insert(buffer_.end(), chunk, chunk + n);
        return true;
    }

    int fd_;
    Bytes buffer_;
    bool eof_ = false;
};

class Listener {
public:
    // Binds to loopback with port 0, left by the zeroed `addr`, so the kernel picks a free port
    // and test runs don't collide. getsockname then reads the chosen port back, which is why it
    // has to follow bind.
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
            throw std::runtime_error("listen failed");
        }
        port_ = ntohs(addr.sin_port);
    }
    ~Listener() { ::close(fd_); }

    uint16_t port() const { return port_; }
    int fd() const { return fd_; }
    // Polls first so that a driver that never connects produces an exception rather than a blocked
    // accept. The caller owns the returned link.
    std::unique_ptr<ComputerLink> accept() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ioTimeoutMs) <= 0) {
            throw std::runtime_error("no connection");
        }
        return std::make_unique<ComputerLink>(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    int fd_;
    uint16_t port_ = 0;
};

// Options for a device that authenticates with a pairing code; the USB-style tests pass `{}`
// instead.
DeviceDriver::Options wifi(std::string code) {
    DeviceDriver::Options options;
    options.auth = PhoneAuth::code(std::move(code));
    return options;
}

// The driver is a local of each test, so it is destroyed before these members: the computer's
// sockets outlive it unless the test resets `link` itself.
class DeviceDriverTest : public ::testing::Test {
protected:
    // Connects the driver and reads its hello on the computer's side.
    void open(DeviceDriver& driver) {
        driver.connect("127.0.0.1", listener.port());
        link = listener.accept();
        auto frame = link->readFrame();
        // A fatal gtest assertion returns from the function it is in, so `open` has to return
        // void. The check must come before the dereference of `frame`.
        ASSERT_TRUE(frame);
        hello = *frame;
    }

    Listener listener;
    std::unique_ptr<ComputerLink> link;
    Bytes hello;
};

} // namespace

TEST_F(DeviceDriverTest, PairsWithACodeStreamsAndLeavesWithABye) {
    DeviceDriver driver(wifi("4821"));
    open(driver);
    MacSide mac(std::string("4821"));
    link->write(mac.accept(hello));
    link->write(mac.sealConfig(streamConfig(0)));
    // One payload of 100,000 bytes sits between two tiny ones, so the comparison below covers
    // reassembly and order as well as content.
    const std::vector<Bytes> sent{{0, 0, 0, 1, 0x40, 1}, Bytes(100'000, 7), {0, 0, 1, 2}};
    for (const auto& f : sent) {
        link->write(mac.seal(MessageType::frame, f));
    }
    ASSERT_TRUE(driver.waitForFrames(3));
    EXPECT_EQ(driver.state(), PhoneState::streaming);
    EXPECT_EQ(driver.configs(), std::vector<Config>{streamConfig(0)});
    EXPECT_EQ(driver.frames(), sent);

    const TouchEvent touch{TouchEvent::Phase::moved, 0.25f, 0.75f};
    driver.sendTouch(touch);
    driver.sendResize(1170, 2532, 3);
    Bytes incoming = *link->readFrame();
    EXPECT_EQ(TouchEvent::decoded(mac.open(incoming).payload), touch);
    incoming = *link->readFrame();
    const auto request = ResizeRequest::decode(mac.open(incoming).payload);
    // The trailing 1 isn't an argument of sendResize: the driver's side supplies it. The config
    // written next carries the same 1, and the config sent at the start carried 0.
    EXPECT_EQ(request, (ResizeRequest{1170, 2532, 3, 1}));

    link->write(mac.sealConfig(streamConfig(1, StreamMode::extend, 1170, 2532)));
    ASSERT_TRUE(driver.waitForConfig(2));
    EXPECT_EQ(driver.lastConfig()->w, 1170);

    driver.sendBye();
    incoming = *link->readFrame();
    EXPECT_EQ(mac.open(incoming), Message(MessageType::bye));
    // End of stream is seen while the computer's socket is still open, so the device closes its
    // sending side on its own after the bye. waitForClosed is checked only once `link.reset()` has
    // closed the other side.
    EXPECT_TRUE(link->readsEndOfStream());
    EXPECT_EQ(driver.state(), PhoneState::ended);
    link.reset();
    EXPECT_TRUE(driver.waitForClosed());
    EXPECT_EQ(driver.error(), std::nullopt);
}

TEST_F(DeviceDriverTest, UsbDeviceWaitsForApprovalAndHearsTheReasonOfTheBye) {
    DeviceDriver driver({});
    open(driver);
    MacSide mac;
    link->write(plain(MessageType::pending));
    ASSERT_TRUE(driver.waitForPending());
    EXPECT_EQ(driver.state(), PhoneState::pendingApproval);
    // Elements of a braced list are evaluated left to right, so accept runs before sealConfig.
    // Sending both in one write also makes the driver handle two messages that may arrive
    // together.
    link->write(concat({mac.accept(hello), mac.sealConfig(streamConfig(0))}));
    ASSERT_TRUE(driver.waitForConfig());
    link->write(mac.seal(MessageType::bye, payload(ByeReason::screenRecordingDenied)));
    ASSERT_TRUE(driver.waitForEnd());
    EXPECT_EQ(driver.state(), PhoneState::ended);
    EXPECT_EQ(driver.lastByeReason(), ByeReason::screenRecordingDenied);
    // The device closes its side once the session is over.
    EXPECT_TRUE(link->readsEndOfStream());
}

TEST_F(DeviceDriverTest, WrongCodeIsRefusedWithAPlainBye) {
    DeviceDriver driver(wifi("1234"));
    open(driver);
    MacSide mac(std::string("9999"));
    // The codes differ, so MacSide throws and there is no accept to send. The bye therefore goes
    // out unsealed, and a bye at this stage gives `refused`, where the sealed one after a config
    // gave `ended`.
    EXPECT_THROW(mac.accept(hello), std::runtime_error);
    link->write(plain(MessageType::bye));
    ASSERT_TRUE(driver.waitForEnd());
    EXPECT_EQ(driver.state(), PhoneState::refused);
    EXPECT_EQ(driver.events(), std::vector<PhoneEvent>{PhoneEvent::ofBye(false)});
    EXPECT_TRUE(link->readsEndOfStream());
}

TEST_F(DeviceDriverTest, HostileComputerBytesFailTheSessionAndCloseTheLink) {
    DeviceDriver driver({});
    open(driver);
    // An oversized frame header before the accept: refused on its five bytes alone.
    link->write(Bytes{3, 0, 0, 0x10, 0x01});
    ASSERT_TRUE(driver.waitForEnd());
    EXPECT_EQ(driver.state(), PhoneState::failed);
    // The length bytes 0x00001001 are 4097. The codec alone allows type 3 up to 16,000,000 bytes,
    // so this lower limit belongs to the session before its accept.
    EXPECT_EQ(driver.error(), PhoneSessionError::tooLarge(4097));
    EXPECT_TRUE(link->readsEndOfStream());
}

TEST_F(DeviceDriverTest, RawBytesGoOutUntouchedAndReceivedBytesAreKept) {
    DeviceDriver::Options options;
    options.sendHello = false;
    DeviceDriver driver(options);
    driver.connect("127.0.0.1", listener.port());
    link = listener.accept();
    // Claims a length of 0xFFFFFFFF with a single byte behind it. It has to be read back with
    // readBytes, since readFrame would throw on this header.
    const Bytes hostile{1, 0xFF, 0xFF, 0xFF, 0xFF, 'x'};
    driver.sendRaw(hostile);
    EXPECT_EQ(link->readBytes(hostile.size()), hostile);

    // The computer turns the device away; the driver records it even without a session.
    link->write(plain(MessageType::bye));
    link.reset();
    ASSERT_TRUE(driver.waitForClosed());
    EXPECT_EQ(driver.received(), (Bytes{6, 0, 0, 0, 0}));
    // With `sendHello` false the session never started, so the incoming bye is reported as an
    // error and the state stays idle, yet its 5 raw bytes are still in `received`.
    EXPECT_EQ(driver.error(), PhoneSessionError(PhoneSessionError::notHelloSent));
    EXPECT_EQ(driver.state(), PhoneState::idle);
}

TEST(DeviceDriverAdoptTest, RunsOverAnAlreadyConnectedSocket) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    DeviceDriver driver({});
    // The driver gets one end of the pair and `link` owns the other, so the test itself never
    // closes pair[0].
    driver.adopt(pair[0]);
    ComputerLink link(pair[1]);
    MacSide mac;
    link.write(mac.accept(*link.readFrame()));
    link.write(mac.sealConfig(streamConfig(0)));
    link.write(mac.seal(MessageType::frame, {9, 9}));
    ASSERT_TRUE(driver.waitForFrames(1));
    EXPECT_TRUE(driver.isConnected());
    driver.disconnect();
    EXPECT_TRUE(driver.isClosed());
    EXPECT_TRUE(link.readsEndOfStream());
}

TEST(DeviceDriverConnectTest, ReportsARefusedConnection) {
    uint16_t port = 0;
    {
        // The inner scope closes the listener, which leaves a port number that was just valid but
        // has nobody listening.
        Listener gone;
        port = gone.port();
    }
    DeviceDriver driver({});
    driver.connect("127.0.0.1", port);
    ASSERT_TRUE(driver.waitForClosed());
    EXPECT_FALSE(driver.linkError().empty());
    // No config can come after a failed connection; the 1 ms limit keeps this negative check from
    // using the default wait.
    EXPECT_FALSE(driver.waitForConfig(1, std::chrono::milliseconds(1)));

    DeviceDriver named({});
    named.connect("localhost", port);
    ASSERT_TRUE(named.waitForClosed());
    // A host name is not resolved, not even localhost: the driver expects a numeric address and
    // reports the failure under getaddrinfo.
    EXPECT_NE(named.linkError().find("getaddrinfo"), std::string::npos);
}

// The computer's side runs only inside the pump, on the waiting thread, as it will when it is
// served by that thread's event loop.
TEST(DeviceDriverPumpTest, WaitsKeepTheCallersThreadWorking) {
    Listener listener;
    DeviceDriver device({});
    device.connect("127.0.0.1", listener.port());
    int fd = -1;
    Bytes buffer;
    MacSide mac;
    bool answered = false;
    const auto pump = [&] {
        // Before the device has connected, the non-blocking accept4 returns -1, so `fd` stays
        // negative and the next pump call tries again.
        if (fd < 0) {
            fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            return;
        }
        uint8_t chunk[4096];
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
            buffer.insert(buffer.end(), chunk, chunk + n);
        }
        // The hello may still be incomplete. Decoding a copy tests for a whole frame and leaves
        // `buffer` framed, the form mac.accept takes. `buffer` is never emptied, so `answered` is
        // what prevents a second reply.
        Bytes copy = buffer;
        if (!answered && FrameCodec::decode(copy)) {
            const Bytes reply = concat({mac.accept(buffer), mac.sealConfig(streamConfig(0)),
                                        mac.seal(MessageType::frame, {1})});
            ASSERT_EQ(::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(reply.size()));
            answered = true;
        }
    };
    // The listener starts out blocking. Without this flag an early pump call would hang in accept4
    // on the very thread that is waiting. The existing flags are read first so that they are kept.
    const int flags = ::fcntl(listener.fd(), F_GETFL);
    ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK);
    EXPECT_TRUE(device.waitForFrames(1, DeviceDriver::defaultTimeout, pump));
    device.disconnect();
    if (fd >= 0) {
        ::close(fd);
    }
}
