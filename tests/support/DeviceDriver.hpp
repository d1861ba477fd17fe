#pragma once

// A stand-in for the device in tests: a PhoneSession on a socket of its own. The socket I/O runs
// on the driver's thread, so the caller's thread (which may run the computer's side on its event
// loop) is never blocked by it; every accessor and wait is thread-safe.

#include "protocol/PhoneSession.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandemvue::test {

class DeviceDriver {
public:
    struct Options {
        PhoneAuth auth = PhoneAuth::usb();
        int width = 2532;
        int height = 1170;
        double scale = 3.0;
        DeviceKind device = DeviceKind::iphone;
        StreamMode mode = StreamMode::extend;
        std::string name = "Test Device";
        // When false nothing is sent until sendHello() or sendRaw().
        bool sendHello = true;
        // The socket's receive buffer (SO_RCVBUF) when not 0, so that a device that stops
        // reading backs the computer's sending up sooner.
        int receiveBuffer = 0;
    };

    using Timeout = std::chrono::milliseconds;
    static constexpr Timeout defaultTimeout{20'000};
    // Called over and over while a wait is in progress, e.g. to run the caller's event loop.
    using Pump = std::function<void()>;

    // Throws PhoneSessionError for options the session refuses.
    explicit DeviceDriver(Options options);
    ~DeviceDriver();
    DeviceDriver(const DeviceDriver&) = delete;
    DeviceDriver& operator=(const DeviceDriver&) = delete;

    // Start with exactly one of these. Only numeric hosts are dialled (no name look-up).
    void connect(const std::string& host, uint16_t port);
    // Runs over a socket that is already connected; the driver owns and closes it.
    void adopt(int fd);

    // Each throws the session's PhoneSessionError when it refuses to seal.
    void sendHello();
    void sendTouch(const TouchEvent& event);
    void sendResize(int width, int height, double scale);
    // After the bye the driver stops writing and reads until the computer closes.
    void sendBye();
    // Bytes written as they are, past the session: for hostile input to the computer.
    void sendRaw(Bytes bytes);
    // Closes the socket at once, without a bye.
    void disconnect();
    // Stops taking bytes off the socket, or takes them again; what is to be sent still goes.
    void pauseReading(bool paused);

    bool waitForState(PhoneState state, Timeout timeout = defaultTimeout, const Pump& pump = {});
    bool waitForPending(Timeout timeout = defaultTimeout, const Pump& pump = {});
    bool waitForConfig(size_t count = 1, Timeout timeout = defaultTimeout, const Pump& pump = {});
    bool waitForFrames(size_t count, Timeout timeout = defaultTimeout, const Pump& pump = {});
    // The session is over (refused, failed or ended) or the link is gone.
    bool waitForEnd(Timeout timeout = defaultTimeout, const Pump& pump = {});
    // The link is gone: closed by the computer, after our own end, or never came up.
    bool waitForClosed(Timeout timeout = defaultTimeout, const Pump& pump = {});

    PhoneState state() const;
    std::vector<PhoneEvent> events() const;
    std::vector<Config> configs() const;
    std::optional<Config> lastConfig() const;
    std::vector<Bytes> frames() const;
    size_t frameCount() const;
    // When each frame was taken off the socket, in order.
    std::vector<std::chrono::steady_clock::time_point> frameArrivals() const;
    // The error the session failed with, if it did.
    std::optional<PhoneSessionError> error() const;
    std::optional<ByeReason> lastByeReason() const;
    // The first bytes received (up to 1 MiB), exactly as they came.
    Bytes received() const;
    bool isConnected() const;
    bool isClosed() const;
    // Why the link could not be set up or broke, empty otherwise.
    std::string linkError() const;

private:
    enum class Phase : uint8_t { notStarted, connecting, up, closed };

    void start(std::function<int()> open);
    void run(const std::function<int()>& open);
    void loop(int fd);
    void queue(Bytes bytes);
    void wake();
    bool handleReadable(int fd);
    bool flush(int fd);
    bool waitUntil(const std::function<bool()>& done, Timeout timeout, const Pump& pump);
    int dial(const std::string& host, uint16_t port);
    size_t countLocked(PhoneEvent::Kind kind) const;

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    PhoneSession session_;
    std::deque<Bytes> outgoing_;
    size_t outgoingOffset_ = 0;
    bool closeWrite_ = false;
    bool stop_ = false;
    bool readingPaused_ = false;
    Phase phase_ = Phase::notStarted;
    std::vector<PhoneEvent> events_;
    std::vector<std::chrono::steady_clock::time_point> frameArrivals_;
    std::optional<PhoneSessionError> error_;
    Bytes received_;
    std::string linkError_;
    int wakeFds_[2] = {-1, -1};
    std::thread thread_;
};

} // namespace tandemvue::test
