#include "app/Transport/NWLink.hpp"

#include "platform/MainQueue.hpp"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QPointer>
#include <QTcpSocket>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

namespace tandemvue {

// The two marks keep the state from flipping on every write. With marks of 8,388,608 and
// 2,097,152, reaching 8,388,609 pending bytes returns true, and further sends return nothing until
// processed() has brought the count down to 2,097,152 or less.
std::optional<bool> SendBacklog::sent(int64_t count) {
    pending += count;
    if (!isBackpressured && pending > high) {
        isBackpressured = true;
        return true;
    }
    return std::nullopt;
}

std::optional<bool> SendBacklog::processed(int64_t count) {
    pending = std::max<int64_t>(0, pending - count);
    if (isBackpressured && pending <= low) {
        isBackpressured = false;
        return false;
    }
    return std::nullopt;
}

bool TransportParameters::applyTo(QTcpSocket& socket) const {
    socket.setSocketOption(QAbstractSocket::LowDelayOption, noDelay ? 1 : 0);
    socket.setSocketOption(QAbstractSocket::KeepAliveOption, keepAlive ? 1 : 0);
    const auto fd = static_cast<int>(socket.socketDescriptor());
    if (fd < 0) {
        return false;
    }
    // The kernel takes this timeout in milliseconds, so the default of 10 seconds is passed as
    // 10000. Below, &= lets each option be tried even after an earlier one was refused.
    const int userTimeoutMs = dropTimeSeconds * 1000;
    bool ok = true;
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleSeconds, sizeof(int)) == 0;
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalSeconds, sizeof(int)) == 0;
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveCount, sizeof(int)) == 0;
    ok &= setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeoutMs, sizeof(int)) == 0;
    return ok;
}

// The two kinds of Qt socket behind one face.
struct NWLink::Socket {
    virtual ~Socket() = default;
    virtual QIODevice& device() = 0;
    virtual bool isConnected() const = 0;
    // Connects the end of the connection (closed by the peer, failed) to `lost`.
    virtual void onLost(QObject* context, std::function<void()> lost) = 0;
    // Flushes what was written and ends the stream, then closes once the peer ends too; aborts
    // after `timeout` at the latest. The socket lives on by itself until then.
    virtual void closeGracefully(double timeout) = 0;
    virtual void abort() = 0;
};

namespace {

// The sockets that still write out their last bytes, on the main thread. Never destroyed: the
// process's exit reads it.
std::vector<QPointer<QIODevice>>& closingSockets() {
    static auto* sockets = new std::vector<QPointer<QIODevice>>;
    return *sockets;
}

int descriptorOf(QIODevice& device) {
    if (auto* tcp = qobject_cast<QAbstractSocket*>(&device)) {
        return int(tcp->socketDescriptor());
    }
    if (auto* local = qobject_cast<QLocalSocket*>(&device)) {
        return int(local->socketDescriptor());
    }
    return -1;
}

// What the toolkit or the system still holds to send, or has sent and the peer not yet taken.
bool holdsBytes(QIODevice& device) {
    int unsent = 0;
    const int fd = descriptorOf(device);
    return device.bytesToWrite() > 0 ||
           (fd >= 0 && ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0);
}

// Once the toolkit handed everything to the system, the end of the stream follows it.
void endWriting(QIODevice& device) {
    if (const int fd = descriptorOf(device); fd >= 0 && device.bytesToWrite() == 0) {
        ::shutdown(fd, SHUT_WR);
    }
}

template <typename QtSocket> struct SocketOf : NWLink::Socket {
    // From here on the socket is deleted through deleteLater(), not directly, because the link can
    // end inside one of the socket's own signals.
    explicit SocketOf(std::unique_ptr<QtSocket> owned) : socket(owned.release()) {}
    ~SocketOf() override { abort(); }

    QIODevice& device() override { return *socket; }
    bool isConnected() const override {
        return socket && socket->state() == QtSocket::ConnectedState;
    }
    void onLost(QObject* context, std::function<void()> lost) override {
        QObject::connect(socket, &QtSocket::disconnected, context, lost);
        QObject::connect(socket, &QtSocket::errorOccurred, context, lost);
    }
    void closeGracefully(double timeout) override {
        QtSocket* raw = socket;
        socket = nullptr;
        if (raw == nullptr) {
            return;
        }
        if (raw->state() != QtSocket::ConnectedState) {
            raw->abort();
            raw->deleteLater();
            return;
        }
        // It reads on, dropping what comes, until the peer ends too: a socket closed with bytes
        // unread resets the connection, which throws away what the system has not sent yet.
        QObject::connect(raw, &QIODevice::readyRead, raw, [raw] { raw->readAll(); });
        QObject::connect(raw, &QIODevice::bytesWritten, raw, [raw] { endWriting(*raw); });
        QObject::connect(raw, &QtSocket::disconnected, raw, &QObject::deleteLater);
        auto& closing = closingSockets();
        closing.erase(std::remove(closing.begin(), closing.end(), nullptr), closing.end());
        closing.emplace_back(raw);
        QPointer<QtSocket> guarded(raw);
        MainQueue::after(timeout, [guarded] {
            if (guarded) {
                guarded->abort();
                guarded->deleteLater();
            }
        });
        raw->readAll();
        endWriting(*raw);
    }
    void abort() override {
        if (socket != nullptr) {
            socket->abort();
            socket->deleteLater();
            socket = nullptr;
        }
    }

    QtSocket* socket;
};

} // namespace

std::shared_ptr<NWLink> NWLink::make(std::unique_ptr<QTcpSocket> socket, Bytes initialData) {
    TransportParameters::tcp().applyTo(*socket);
    std::shared_ptr<NWLink> link(new NWLink(
        std::make_unique<SocketOf<QTcpSocket>>(std::move(socket)), std::move(initialData)));
    link->start();
    return link;
}

std::shared_ptr<NWLink> NWLink::make(std::unique_ptr<QLocalSocket> socket, Bytes initialData) {
    std::shared_ptr<NWLink> link(new NWLink(
        std::make_unique<SocketOf<QLocalSocket>>(std::move(socket)), std::move(initialData)));
    link->start();
    return link;
}

NWLink::NWLink(std::unique_ptr<Socket> socket, Bytes initialData)
    : socket_(std::move(socket)), initialData_(std::move(initialData)),
      context_(std::make_unique<QObject>()) {}

NWLink::~NWLink() {
    // The context goes first, so signals raised while the socket is aborted have no receiver left.
    context_.reset();
    socket_.reset();
}

void NWLink::start() {
    // The handlers hang on context_, which the link owns; a strong pointer in them would keep the
    // link alive until it was closed or lost.
    std::weak_ptr<NWLink> weak = weak_from_this();
    // At once: the creator may send before the first delivery.
    QObject::connect(&socket_->device(), &QIODevice::bytesWritten, context_.get(),
                     [weak](qint64 count) {
                         if (auto link = weak.lock()) {
                             link->written(count);
                         }
                     });
    MainQueue::post([weak] {
        if (auto link = weak.lock()) {
            link->begin();
        }
    });
}

void NWLink::begin() {
    if (finished_) {
        return;
    }
    // A handler may drop the holder's last reference, and the members are still used after it
    // returns.
    auto self = shared_from_this();
    if (!initialData_.empty()) {
        const Bytes first = std::move(initialData_);
        initialData_.clear();
        if (onData_) {
            onData_(first);
        }
    }
    // The data handler may have closed the link, and then context_ is gone and nothing may be
    // connected to it.
    if (finished_) {
        return;
    }
    std::weak_ptr<NWLink> weak = self;
    QIODevice& device = socket_->device();
    QObject::connect(&device, &QIODevice::readyRead, context_.get(), [weak] {
        if (auto link = weak.lock()) {
            link->drain();
        }
    });
    socket_->onLost(context_.get(), [weak] {
        if (auto link = weak.lock()) {
            // What the peer sent before it went away is still delivered first.
            link->drain();
            link->finish();
        }
    });
    // Whatever arrived, or ended, before the link was listening.
    drain();
    // A connection that ended before onLost() was connected has already sent its signal, so the
    // state is checked once by hand, after the drain has delivered the remaining bytes.
    if (!finished_ && !socket_->isConnected()) {
        finish();
    }
}

void NWLink::drain() {
    if (finished_) {
        return;
    }
    auto self = shared_from_this();
    QIODevice& device = socket_->device();
    // finished_ is checked again for each chunk because the handler may close the link. Chunks are
    // at most maxRead long: 2,500,000 available bytes can arrive as 1,048,576, 1,048,576 and
    // 402,848.
    while (!finished_ && device.bytesAvailable() > 0) {
        const QByteArray chunk = device.read(maxRead);
        if (chunk.isEmpty()) {
            break;
        }
        if (onData_) {
            onData_(ByteView(reinterpret_cast<const uint8_t*>(chunk.constData()),
                             static_cast<size_t>(chunk.size())));
        }
    }
}

void NWLink::finish() {
    if (finished_) {
        return;
    }
    // Set before the abort and the close handler, so that a send() or close() made from that
    // handler returns at once. The handler is moved out because the fields are cleared before it
    // is called.
    finished_ = true;
    auto self = shared_from_this();
    auto closed = std::move(onClose_);
    onData_ = nullptr;
    onClose_ = nullptr;
    onBackpressure_ = nullptr;
    context_.reset();
    socket_->abort();
    if (closed) {
        closed();
    }
}

void NWLink::send(ByteView bytes) {
    if (finished_ || bytes.empty()) {
        return;
    }
    const auto count = static_cast<int64_t>(bytes.size());
    // Counted before the write, so the holder hears of the pressure first. It may close the link
    // in response, which gives up the socket, hence the second check of finished_.
    if (backlog_.sent(count) == true && onBackpressure_) {
        onBackpressure_(true);
    }
    if (finished_) {
        return;
    }
    const qint64 accepted = socket_->device().write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<qint64>(bytes.size()));
    // write() returns -1 on an error: for 100 bytes, 100 - max(-1, 0) takes all 100 off the
    // backlog again, so they cannot hold it above the low mark.
    if (accepted < count) {
        // Refused bytes never come back as written: they count as processed now.
        written(count - std::max<qint64>(accepted, 0));
    }
}

void NWLink::written(int64_t count) {
    const auto change = backlog_.processed(count);
    if (change && onBackpressure_) {
        onBackpressure_(*change);
    }
}

void NWLink::finishClosing(int msecs) {
    QDeadlineTimer deadline(std::max(msecs, 0));
    for (const auto& socket : closingSockets()) {
        while (socket && socket->isOpen() && holdsBytes(*socket) && !deadline.hasExpired()) {
            // Each wait writes one block of what is queued, not all of it, and gives up when
            // the peer's bytes wake it; those are read, so that the exit resets nothing.
            if (socket->bytesToWrite() > 0) {
                socket->waitForBytesWritten(int(deadline.remainingTime()));
            } else {
                endWriting(*socket);
                socket->waitForReadyRead(int(std::min<qint64>(deadline.remainingTime(), 20)));
            }
            socket->readAll();
        }
    }
}

bool NWLink::closingHoldBytes() {
    const auto& closing = closingSockets();
    return std::any_of(closing.begin(), closing.end(),
                       [](const auto& socket) { return socket && holdsBytes(*socket); });
}

void NWLink::close() {
    if (finished_) {
        return;
    }
    finished_ = true;
    // With the handlers cleared, a local close is not reported to the holder. Unlike finish(),
    // which aborts, it leaves the socket up to closeTimeout seconds to flush.
    onData_ = nullptr;
    onClose_ = nullptr;
    onBackpressure_ = nullptr;
    context_.reset();
    socket_->closeGracefully(closeTimeout);
}

} // namespace tandemvue
