/*
 * Plays the device's end of a connection for tests: one background thread owns the socket, feeds
 * what arrives to the session and writes what the test has queued. The senders seal a message
 * under the mutex, append it to the outgoing queue and write a byte to a pipe that wakes the
 * thread from poll. Events, errors and the phase are recorded under the same mutex, and a
 * condition variable tells the waiting methods to look again. A driver is started once, by connect
 * or adopt, and ends when the peer closes, the link fails or disconnect is called. Link failures
 * on the thread are not thrown but kept as text for linkError.
 */
#include "DeviceDriver.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tandemvue::test {
namespace {

// Caps only the raw log of received bytes, at 1,048,576; the session is still given everything.
constexpr size_t receivedLogLimit = 1 << 20;
constexpr int connectTimeoutMs = 10'000;

// States after which the session is over: the thread then closes its writing side, and waitForEnd
// returns.
bool isFinal(PhoneState state) {
    return state == PhoneState::refused || state == PhoneState::failed ||
           state == PhoneState::ended;
}

std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

DeviceDriver::DeviceDriver(Options options)
    : options_(std::move(options)),
      session_(options_.auth, options_.width, options_.height, options_.scale, options_.device,
               options_.mode, options_.name) {
    // Both ends are non-blocking: the reader empties the pipe until read fails, and a writer,
    // which may hold the mutex, must not get stuck on a full pipe.
    if (pipe2(wakeFds_, O_NONBLOCK | O_CLOEXEC) != 0) {
        throw std::runtime_error(errnoText("pipe2"));
    }
}

DeviceDriver::~DeviceDriver() {
    // The thread polls the pipe, so it has to be joined before the descriptors are closed.
    disconnect();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
}

void DeviceDriver::connect(const std::string& host, uint16_t port) {
    // Host and port are captured by value, because this call returns before the thread dials. A
    // failed dial shows up as a closed phase and a linkError.
    start([this, host, port] { return dial(host, port); });
}

// Takes over an already connected socket: the thread closes it when its loop ends, so the caller
// must not.
void DeviceDriver::adopt(int fd) {
    start([fd] { return fd; });
}

void DeviceDriver::start(std::function<int()> open) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock and before the thread is made, so that a second start throws
        // without touching the running one.
        if (phase_ != Phase::notStarted) {
            throw std::logic_error("DeviceDriver started twice");
        }
        phase_ = Phase::connecting;
        // Queued before the thread exists, so the hello goes out ahead of anything sent later.
        // With sendHello off, the test chooses when to send it, or what to send in its place.
        if (options_.sendHello) {
            outgoing_.push_back(session_.makeHello());
        }
    }
    thread_ = std::thread([this, open = std::move(open)] { run(open); });
}

void DeviceDriver::run(const std::function<int()>& open) {
    const int fd = open();
    if (fd >= 0) {
        loop(fd);
        ::close(fd);
    }
    // Reached after a failed open too, so waitForEnd and waitForClosed do not sit out their
    // timeout. The socket is closed by now, so a closed phase means that the peer can see it as
    // well.
    std::lock_guard lock(mutex_);
    phase_ = Phase::closed;
    changed_.notify_all();
}

int DeviceDriver::dial(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only numeric addresses and ports are accepted, so no name lookup can delay a test or depend
    // on the network.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int lookup = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (lookup != 0) {
        std::lock_guard lock(mutex_);
        linkError_ = std::string("getaddrinfo: ") + gai_strerror(lookup);
        return -1;
    }
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    std::string failure;
    if (fd >= 0 && options_.receiveBuffer > 0) {
        // Before the connection, so that the window offered follows it.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &options_.receiveBuffer, sizeof(int));
    }
    if (fd < 0) {
        failure = errnoText("socket");
    } else if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0 && errno != EINPROGRESS) {
        failure = errnoText("connect");
    } else {
        // The socket is non-blocking, so connect has usually just begun. The pipe is watched too,
        // so that disconnect can end the wait before the ten seconds are over.
        pollfd fds[2] = {{fd, POLLOUT, 0}, {wakeFds_[0], POLLIN, 0}};
        const int ready = ::poll(fds, 2, connectTimeoutMs);
        int soError = 0;
        socklen_t length = sizeof(soError);
        if (ready <= 0 || !(fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            failure = ready == 0 ? "connect: timed out" : "connect: interrupted";
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0 || soError != 0) {
            failure = std::string("connect: ") + std::strerror(soError);
        }
    }
    freeaddrinfo(found);
    if (failure.empty()) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    std::lock_guard lock(mutex_);
    linkError_ = failure;
    return -1;
}

void DeviceDriver::loop(int fd) {
    // An adopted socket may still be blocking, and a blocking send in flush would hold the mutex
    // for as long as the peer does not read.
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    {
        std::lock_guard lock(mutex_);
        phase_ = Phase::up;
        changed_.notify_all();
    }
    bool writeShut = false;
    while (true) {
        short wanted = POLLIN;
        bool paused = false;
        {
            std::lock_guard lock(mutex_);
            // Looked at before any writing, so a disconnect drops what is still queued. To have it
            // delivered, end with sendBye and wait for the close.
            if (stop_) {
                return;
            }
            // Copied, so that the whole pass goes by one answer even if the test changes the flag
            // after the lock is released.
            paused = readingPaused_;
            if (paused) {
                wanted = 0;
            }
            // Writability is asked for only while something is queued; an idle socket is nearly
            // always writable and poll would spin. The writing side is shut only once the queue is
            // empty, so a bye still leaves first.
            if (!outgoing_.empty()) {
                wanted |= POLLOUT;
            } else if (closeWrite_ && !writeShut) {
                // A half-close rather than a close, so that nothing the computer still sends
                // turns into a reset that could swallow our last bytes.
                ::shutdown(fd, SHUT_WR);
                writeShut = true;
            }
        }
        pollfd fds[2] = {{fd, wanted, 0}, {wakeFds_[0], POLLIN, 0}};
        // Without a pause there is no timeout: a change made by another thread is noticed only
        // through the pipe.
        if (::poll(fds, 2, paused ? 10 : -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            std::lock_guard lock(mutex_);
            linkError_ = errnoText("poll");
            return;
        }
        if (fds[1].revents & POLLIN) {
            uint8_t drain[64];
            // Reads until the pipe is empty, so many wake-ups cost one pass. Callers change the
            // state before or while holding the lock they wake under, so the next pass sees it.
            while (::read(wakeFds_[0], drain, sizeof drain) > 0) {
            }
        }
        if (paused) {
            // A hang-up is reported whatever is asked: it waits until reading again.
            if (fds[0].revents & (POLLHUP | POLLERR)) {
                ::poll(nullptr, 0, 10);
            }
        } else if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !handleReadable(fd)) {
            return;
        }
        if ((fds[0].revents & POLLOUT) && !flush(fd)) {
            return;
        }
    }
}

bool DeviceDriver::handleReadable(int fd) {
    uint8_t chunk[65536];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
            return true;
        }
        std::lock_guard lock(mutex_);
        linkError_ = errnoText("read");
        return false;
    }
    // The peer closed its side in order: the loop ends with no linkError.
    if (n == 0) {
        return false;
    }
    const ByteView bytes(chunk, static_cast<size_t>(n));
    std::lock_guard lock(mutex_);
    // The log never exceeds its limit, so the subtraction cannot wrap. With 1,048,000 bytes held
    // and 1,000 arriving, 576 are kept.
    const size_t logged = std::min(bytes.size(), receivedLogLimit - received_.size());
    received_.insert(received_.end(), bytes.begin(), bytes.begin() + logged);
    try {
        auto produced = session_.receive(bytes);
        // One time for the whole read: frames completed by the same chunk share it. Each frame
        // event gets one entry, so the times line up with frames().
        const auto now = std::chrono::steady_clock::now();
        for (const auto& e : produced) {
            if (e.kind == PhoneEvent::Kind::frame) {
                frameArrivals_.push_back(now);
            }
        }
        events_.insert(events_.end(), std::make_move_iterator(produced.begin()),
                       std::make_move_iterator(produced.end()));
    } catch (const PhoneSessionError& error) {
        error_ = error;
    }
    // No wake is needed here: this runs on the thread itself, which checks closeWrite_ on its next
    // pass.
    if (isFinal(session_.state())) {
        closeWrite_ = true;
    }
    changed_.notify_all();
    return true;
}

bool DeviceDriver::flush(int fd) {
    std::lock_guard lock(mutex_);
    while (!outgoing_.empty()) {
        const Bytes& front = outgoing_.front();
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; the signal would kill
        // the test process.
        const ssize_t n = ::send(fd, front.data() + outgoingOffset_, front.size() - outgoingOffset_,
                                 MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                return true;
            }
            linkError_ = errnoText("send");
            return false;
        }
        // A send may take only part of a message. Of 100 bytes with 60 taken, the offset becomes
        // 60 and the next send offers the other 40; the message leaves the queue at 100.
        outgoingOffset_ += static_cast<size_t>(n);
        if (outgoingOffset_ == front.size()) {
            outgoing_.pop_front();
            outgoingOffset_ = 0;
        }
    }
    return true;
}

// Called with the mutex held. Sealing and queueing under one lock keeps the messages on the wire
// in the order in which the session sealed them.
void DeviceDriver::queue(Bytes bytes) {
    outgoing_.push_back(std::move(bytes));
    wake();
}

void DeviceDriver::wake() {
    const uint8_t one = 1;
    // A full pipe already holds a wake-up.
    [[maybe_unused]] const auto written = ::write(wakeFds_[1], &one, 1);
}

void DeviceDriver::sendHello() {
    std::lock_guard lock(mutex_);
    queue(session_.makeHello());
}

void DeviceDriver::sendTouch(const TouchEvent& event) {
    std::lock_guard lock(mutex_);
    queue(session_.sealTouch(event));
}

void DeviceDriver::sendResize(int width, int height, double scale) {
    std::lock_guard lock(mutex_);
    queue(session_.sealResize(width, height, scale));
}

void DeviceDriver::sendBye() {
    std::lock_guard lock(mutex_);
    queue(session_.sealBye());
    // Set under the same lock as the queueing, so the thread cannot send the bye and go back to
    // sleep without seeing it.
    closeWrite_ = true;
}

void DeviceDriver::sendRaw(Bytes bytes) {
    std::lock_guard lock(mutex_);
    queue(std::move(bytes));
}

// Stops only the reading, so that the receive window can fill up as with a slow device; queued
// messages are still sent.
void DeviceDriver::pauseReading(bool paused) {
    {
        std::lock_guard lock(mutex_);
        readingPaused_ = paused;
    }
    wake();
}

void DeviceDriver::disconnect() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake();
    // Can be called again, or before any start: there is then no thread to join.
    if (thread_.joinable()) {
        thread_.join();
    }
}

// Calls done with the mutex held, so conditions read the members directly and must not call the
// locking accessors. It is tested before the deadline, so a condition that already holds succeeds
// even with a zero timeout.
bool DeviceDriver::waitUntil(const std::function<bool()>& done, Timeout timeout, const Pump& pump) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        if (pump) {
            // The pump runs unlocked, so it may call the driver's methods and the thread can go on
            // working meanwhile.
            lock.unlock();
            pump();
            lock.lock();
            if (!done()) {
                // A short wait, because the pump has to run again soon even when nothing has
                // changed here.
                changed_.wait_for(lock, std::chrono::milliseconds(2));
            }
        } else {
            changed_.wait_until(lock, deadline);
        }
    }
    return true;
}

// Looks at the present state only: one that was entered and left between two checks is missed. The
// waits that count events do not have this limit.
bool DeviceDriver::waitForState(PhoneState state, Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return session_.state() == state; }, timeout, pump);
}

size_t DeviceDriver::countLocked(PhoneEvent::Kind kind) const {
    return static_cast<size_t>(std::count_if(
        events_.begin(), events_.end(), [kind](const PhoneEvent& e) { return e.kind == kind; }));
}

bool DeviceDriver::waitForPending(Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return countLocked(PhoneEvent::Kind::pending) > 0; }, timeout, pump);
}

bool DeviceDriver::waitForConfig(size_t count, Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return countLocked(PhoneEvent::Kind::config) >= count; }, timeout, pump);
}

// The count is of all frames since the start. With 5 already in, waiting for 5 returns at once;
// for a new one, pass frameCount() + 1.
bool DeviceDriver::waitForFrames(size_t count, Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return countLocked(PhoneEvent::Kind::frame) >= count; }, timeout, pump);
}

// A lost link counts as an end too, even if the session never reached a final state.
bool DeviceDriver::waitForEnd(Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return isFinal(session_.state()) || phase_ == Phase::closed; }, timeout,
                     pump);
}

bool DeviceDriver::waitForClosed(Timeout timeout, const Pump& pump) {
    return waitUntil([&] { return phase_ == Phase::closed; }, timeout, pump);
}

PhoneState DeviceDriver::state() const {
    std::lock_guard lock(mutex_);
    return session_.state();
}

// Returns a copy, as the thread may append to the list once the lock is released.
std::vector<PhoneEvent> DeviceDriver::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Config> DeviceDriver::configs() const {
    std::lock_guard lock(mutex_);
    std::vector<Config> out;
    for (const auto& e : events_) {
        if (e.kind == PhoneEvent::Kind::config) {
            out.push_back(*e.config);
        }
    }
    return out;
}

std::optional<Config> DeviceDriver::lastConfig() const {
    // Takes no lock here, because configs takes it.
    auto all = configs();
    if (all.empty()) {
        return std::nullopt;
    }
    return all.back();
}

std::vector<Bytes> DeviceDriver::frames() const {
    std::lock_guard lock(mutex_);
    std::vector<Bytes> out;
    for (const auto& e : events_) {
        if (e.kind == PhoneEvent::Kind::frame) {
            out.push_back(e.frame);
        }
    }
    return out;
}

std::vector<std::chrono::steady_clock::time_point> DeviceDriver::frameArrivals() const {
    std::lock_guard lock(mutex_);
    return frameArrivals_;
}

size_t DeviceDriver::frameCount() const {
    std::lock_guard lock(mutex_);
    return countLocked(PhoneEvent::Kind::frame);
}

std::optional<PhoneSessionError> DeviceDriver::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::optional<ByeReason> DeviceDriver::lastByeReason() const {
    std::lock_guard lock(mutex_);
    return session_.lastByeReason();
}

Bytes DeviceDriver::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool DeviceDriver::isConnected() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::up;
}

bool DeviceDriver::isClosed() const {
    std::lock_guard lock(mutex_);
    return phase_ == Phase::closed;
}

std::string DeviceDriver::linkError() const {
    std::lock_guard lock(mutex_);
    return linkError_;
}

} // namespace tandemvue::test
