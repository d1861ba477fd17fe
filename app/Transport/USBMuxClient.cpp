#include "app/Transport/USBMuxClient.hpp"

#include "app/Diagnostics.hpp"
#include "platform/MainQueue.hpp"

#include <QFileSystemWatcher>
#include <QLocalSocket>

#include <filesystem>

#include <algorithm>
#include <coroutine>
#include <variant>

namespace tandemvue {
namespace {

// Limits one read, not the total: 100,000 waiting bytes are taken as 65,536 and then 34,464.
constexpr qint64 maxReceive = 65'536;

// The view points into the array without copying, so the array must outlive its use. The parser
// copies the bytes into its own buffer, which lets callers drop the chunk afterwards.
ByteView viewOf(const QByteArray& bytes) {
    return ByteView(reinterpret_cast<const uint8_t*>(bytes.constData()),
                    static_cast<size_t>(bytes.size()));
}

// A socket may be dropped inside one of its own signals: it goes on the next turn of the loop.
void discard(QLocalSocket* socket) {
    // Null is normal here: release() on an owner without a socket gives it.
    if (socket != nullptr) {
        socket->abort();
        socket->deleteLater();
    }
}

// One Connect exchange on its own connection to the daemon. Exactly one of succeed and fail
// ends it, whichever comes first; what comes later is ignored.
class ConnectAttempt : public std::enable_shared_from_this<ConnectAttempt> {
public:
    ConnectAttempt(int deviceID, uint16_t port) : deviceID_(deviceID), port_(port) {}
    ~ConnectAttempt() {
        // The context goes before the socket, because abort can emit disconnected and the handlers
        // must be cut off by then.
        context_.reset();
        if (timer_) {
            timer_->cancel();
        }
        discard(conn_.release());
    }

    // The awaited result; resumed on a later main-loop turn, never inside a socket signal.
    struct Awaiter {
        // While the exchange runs this is the only strong reference, as the timer and socket
        // callbacks hold weak ones. Destroying the awaiting coroutine therefore ends the attempt,
        // its timer and its socket.
        std::shared_ptr<ConnectAttempt> attempt;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> caller) {
            // Stored before run, since whatever run starts will end by resuming this handle.
            attempt->caller_ = caller;
            attempt->run();
        }
        std::shared_ptr<NWLink> await_resume() {
            // The coroutine is resumed only after result_ holds a link or an exception, so the get
            // below finds its type.
            if (auto* error = std::get_if<std::exception_ptr>(&attempt->result_)) {
                std::rethrow_exception(*error);
            }
            return std::get<std::shared_ptr<NWLink>>(attempt->result_);
        }
    };

private:
    void run() {
        // Works as a latch: set here, cleared by the first of succeed and fail, which makes a
        // later call of either return at once.
        waiting_ = true;
        std::weak_ptr<ConnectAttempt> weak = weak_from_this();
        // One timer covers connecting and the whole reply. It is not restarted when part of a
        // reply arrives.
        timer_ = std::make_shared<WorkItem>([weak] {
            if (auto self = weak.lock()) {
                self->fail(std::make_exception_ptr(USBMuxError(USBMuxError::unavailable)));
            }
        });
        MainQueue::after(USBMuxClient::endpoint.connectTimeout, timer_);

        conn_ = std::make_unique<QLocalSocket>();
        // Receiver of each signal connection below, so destroying it cuts them together while the
        // socket itself may live on.
        context_ = std::make_unique<QObject>();
        QObject::connect(conn_.get(), &QLocalSocket::connected, context_.get(), [weak] {
            if (auto self = weak.lock()) {
                self->ready();
            }
        });
        QObject::connect(conn_.get(), &QLocalSocket::readyRead, context_.get(), [weak] {
            if (auto self = weak.lock()) {
                self->read();
            }
        });
        // Posted: a failure can be signalled from inside connectToServer.
        const auto lost = [weak] {
            MainQueue::post([weak] {
                if (auto self = weak.lock()) {
                    // The reply may have arrived together with the close. If this read completes
                    // it, succeed clears waiting_ and the fail that follows does nothing.
                    self->read();
                    self->fail(std::make_exception_ptr(USBMuxError(USBMuxError::closed)));
                }
            });
        };
        QObject::connect(conn_.get(), &QLocalSocket::errorOccurred, context_.get(), lost);
        QObject::connect(conn_.get(), &QLocalSocket::disconnected, context_.get(), lost);
        conn_->connectToServer(QString::fromStdString(USBMuxClient::endpoint.socketPath));
    }

    void ready() {
        if (!waiting_) {
            return;
        }
        Bytes request;
        try {
            // The connection carries this single request, so its reply is recognised by its place
            // and the tag is not compared.
            request = USBMuxPacket::connectRequest(deviceID_, port_, 2);
        } catch (...) {
            fail(std::current_exception());
            return;
        }
        conn_->write(reinterpret_cast<const char*>(request.data()),
                     static_cast<qint64>(request.size()));
        read();
    }

    void read() {
        if (!waiting_ || !conn_) {
            return;
        }
        while (waiting_ && conn_->bytesAvailable() > 0) {
            const QByteArray chunk = conn_->read(maxReceive);
            try {
                auto outcome = reader_.feed(viewOf(chunk));
                if (outcome.connected) {
                    // Bytes after the reply already belong to the tunnel. If a chunk holds the
                    // reply and 10 bytes more, those 10 travel on as leftover and the loop must
                    // not read further.
                    succeed(std::move(outcome.leftover));
                    return;
                }
            } catch (...) {
                fail(std::current_exception());
                return;
            }
        }
    }

    void fail(std::exception_ptr error) {
        if (!waiting_) {
            return;
        }
        // Cleared before the socket is aborted, so nothing that follows from the abort can end the
        // attempt a second time.
        waiting_ = false;
        timer_->cancel();
        context_.reset();
        discard(conn_.release());
        result_ = error;
        resumeLater();
    }

    void succeed(Bytes extra) {
        if (!waiting_) {
            return;
        }
        waiting_ = false;
        timer_->cancel();
        // Only the handlers go. The socket stays in conn_ until the posted call moves it into the
        // link, and data arriving in between no longer reaches read.
        context_.reset();
        // Made in the caller's turn, so the caller installs its callbacks before the link's
        // first delivery. Bytes still unread stay in the socket and follow `extra`.
        auto self = shared_from_this();
        MainQueue::post([self, extra = std::move(extra)]() mutable {
            self->result_ = NWLink::make(std::move(self->conn_), std::move(extra));
            self->caller_.resume();
        });
    }

    void resumeLater() {
        // The resumed coroutine may drop the awaiter and its reference, so the posted call holds
        // one of its own until resume returns.
        auto self = shared_from_this();
        MainQueue::post([self] { self->caller_.resume(); });
    }

    int deviceID_;
    uint16_t port_;
    std::unique_ptr<QLocalSocket> conn_;
    std::unique_ptr<QObject> context_;
    USBMuxPacket::ConnectReplyReader reader_;
    bool waiting_ = false;
    std::shared_ptr<WorkItem> timer_;
    std::coroutine_handle<> caller_;
    // Empty until the attempt ends, then the link or the error that await_resume delivers.
    std::variant<std::monostate, std::shared_ptr<NWLink>, std::exception_ptr> result_;
};

} // namespace

std::shared_ptr<USBMuxClient> USBMuxClient::make(DelayedPost relistenAfter) {
    // Owned by a shared_ptr from the start, because listen and waitForSocket rely on
    // weak_from_this.
    return std::shared_ptr<USBMuxClient>(new USBMuxClient(std::move(relistenAfter)));
}

USBMuxClient::USBMuxClient(DelayedPost relistenAfter) : after_(std::move(relistenAfter)) {}

USBMuxClient::~USBMuxClient() {
    dropConnection();
    stopWatching();
}

QCoro::Task<std::shared_ptr<NWLink>> USBMuxClient::connect(int deviceID, uint16_t port) {
    // The lambda captures by value because the fallback may call it a second time, after this
    // function has returned. With tuned on, a first attempt that times out is followed by a plain
    // one, so a call can take 5 + 5 at the default timeout.
    return withTunedFallback<std::shared_ptr<NWLink>>(
        [deviceID, port](bool tuned) { return connectOnce(deviceID, port, tuned); });
}

// Tuned options are TCP options: a Unix-domain socket has none of them, so both forms open the
// same connection here. The fallback rule still applies.
QCoro::Task<std::shared_ptr<NWLink>> USBMuxClient::connectOnce(int deviceID, uint16_t port,
                                                               bool /*tuned*/) {
    auto attempt = std::make_shared<ConnectAttempt>(deviceID, port);
    // A named awaiter: g++ 12 destroys a temporary one twice.
    ConnectAttempt::Awaiter awaiter{std::move(attempt)};
    co_return co_await awaiter;
}

void USBMuxClient::start() {
    if (running_) {
        return;
    }
    running_ = true;
    listen();
}

void USBMuxClient::stop() {
    running_ = false;
    // Callbacks already posted find another generation and do nothing. A delayed relisten is not
    // cancelled, but listen returns at once if running_ is still false when it fires.
    ++generation_;
    dropConnection();
    stopWatching();
}

void USBMuxClient::dropConnection() {
    context_.reset();
    discard(conn_.release());
    ready_ = false;
}

bool USBMuxClient::socketExists() {
    // The error_code form does not throw for a path that cannot be examined; such a socket counts
    // as absent.
    std::error_code error;
    return std::filesystem::exists(endpoint.socketPath, error);
}

// The daemon is started when a device it serves is plugged in, and ends with the last one:
// until its socket is there, nothing is wrong and nothing is tried.
void USBMuxClient::waitForSocket() {
    ++generation_;
    dropConnection();
    if (!absenceLogged_) {
        absenceLogged_ = true;
        DiagLog::session().info("usb : usbmuxd absent, en attente de {}", endpoint.socketPath);
    }
    const QString folder =
        QString::fromStdString(std::filesystem::path(endpoint.socketPath).parent_path().string());
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    const int generation = generation_;
    stopWatching();
    folderWatch_ = std::make_unique<QFileSystemWatcher>();
    if (!folderWatch_->addPath(folder)) {
        // No folder to watch: looked at again after the longest delay, by this wait only.
        stopWatching();
        relistenAfter(relistenDelays.back());
        return;
    }
    const auto appeared = [weak, generation] {
        auto self = weak.lock();
        if (self && self->generation_ == generation && self->running_ && socketExists()) {
            self->stopWatching();
            self->listen();
        }
    };
    QObject::connect(folderWatch_.get(), &QFileSystemWatcher::directoryChanged, folderWatch_.get(),
                     [appeared] { MainQueue::post(appeared); });
    // It may have appeared before the watch began.
    MainQueue::post(appeared);
}

void USBMuxClient::stopWatching() {
    // Possibly inside one of its own signals.
    if (auto* watch = folderWatch_.release()) {
        watch->deleteLater();
    }
}

void USBMuxClient::listen() {
    if (!running_) {
        return;
    }
    if (!socketExists()) {
        waitForSocket();
        return;
    }
    const int generation = ++generation_;
    parser_ = {};
    dropConnection();
    conn_ = std::make_unique<QLocalSocket>();
    context_ = std::make_unique<QObject>();
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    const auto current = [weak, generation]() -> std::shared_ptr<USBMuxClient> {
        auto self = weak.lock();
        return self && self->generation_ == generation ? self : nullptr;
    };
    QObject::connect(conn_.get(), &QLocalSocket::connected, context_.get(), [current] {
        auto self = current();
        if (!self) {
            return;
        }
        self->ready_ = true;
        self->absenceLogged_ = false;
        self->refusalLogged_ = false;
        try {
            const Bytes request = USBMuxPacket::listenRequest(1);
            self->conn_->write(reinterpret_cast<const char*>(request.data()),
                               static_cast<qint64>(request.size()));
        } catch (...) {
            // Not sent; the daemon's silence is handled like any other.
        }
        self->receive(self->generation_);
    });
    QObject::connect(conn_.get(), &QLocalSocket::readyRead, context_.get(), [current] {
        if (auto self = current(); self && self->ready_) {
            self->receive(self->generation_);
        }
    });
    // Posted: a failure can be signalled from inside connectToServer.
    const auto lost = [current] {
        MainQueue::post([current] {
            auto self = current();
            if (!self) {
                return;
            }
            if (!self->ready_) {
                if (!socketExists()) {
                    self->waitForSocket();
                    return;
                }
                // A daemon that is starting has its socket before it listens on it.
                if (self->conn_ && self->conn_->error() == QLocalSocket::ConnectionRefusedError) {
                    self->notListeningYet();
                    return;
                }
                self->listenLost("usbmuxd indisponible");
                return;
            }
            self->receive(self->generation_);
            if (!current()) {
                return;
            }
            // A daemon that ended with its last device takes its socket with it.
            if (!socketExists()) {
                self->listenLost(std::nullopt);
                return;
            }
            self->listenLost("usbmuxd ferme");
        });
    };
    QObject::connect(conn_.get(), &QLocalSocket::errorOccurred, context_.get(), lost);
    QObject::connect(conn_.get(), &QLocalSocket::disconnected, context_.get(), lost);
    conn_->connectToServer(QString::fromStdString(endpoint.socketPath));
}

void USBMuxClient::receive(int generation) {
    // Checked on each round because handle runs the owner's callbacks, and a stop from one of them
    // drops conn_ and changes the generation.
    while (generation_ == generation && conn_ != nullptr && conn_->bytesAvailable() > 0) {
        const QByteArray chunk = conn_->read(maxReceive);
        if (chunk.isEmpty()) {
            return;
        }
        // Received data, not a mere connection, brings the delays back to the shortest. A daemon
        // that accepts and closes without a word is retried more and more slowly.
        relistenAttempts_ = 0;
        try {
            auto packet = parser_.next(viewOf(chunk));
            // One chunk can hold several packets: the first call adds the bytes, and the calls
            // without an argument take out the complete packets that remain.
            while (packet && generation_ == generation) {
                handle(packet->event);
                if (generation_ != generation) {
                    return;
                }
                packet = parser_.next();
            }
        } catch (const USBMuxError&) {
            // Once a packet is invalid the connection is given up and reopened with a fresh
            // parser.
            listenLost("reponse usbmuxd invalide");
            return;
        }
    }
}

void USBMuxClient::handle(const USBMuxPacket::Event& event) {
    switch (event.value()) {
    case USBMuxPacket::Event::Case::attached:
        if (onAttach) {
            onAttach(event.deviceID(), event.serial());
        }
        break;
    case USBMuxPacket::Event::Case::detached:
        if (onDetach) {
            onDetach(event.deviceID());
        }
        break;
    case USBMuxPacket::Event::Case::result:
        // Zero means the Listen request was accepted. Another number is reported, but the
        // connection stays open.
        if (event.number() != 0 && onError) {
            onError("usbmuxd a refuse l'ecoute (" + std::to_string(event.number()) + ")");
        }
        break;
    case USBMuxPacket::Event::Case::other:
        break;
    }
}

void USBMuxClient::listenLost(const std::optional<std::string>& message) {
    if (!running_) {
        return;
    }
    ++generation_;
    dropConnection();
    if (onListenLost) {
        onListenLost();
    }
    if (!message) {
        waitForSocket();
        return;
    }
    if (onError) {
        onError(*message);
    }
    relistenAfter(nextDelay());
}

void USBMuxClient::notListeningYet() {
    ++generation_;
    dropConnection();
    if (!refusalLogged_) {
        refusalLogged_ = true;
        DiagLog::session().info("usb : usbmuxd n'ecoute pas encore sur {}", endpoint.socketPath);
    }
    relistenAfter(nextDelay());
}

double USBMuxClient::nextDelay() {
    const double delay = relistenDelays[std::min<size_t>(size_t(relistenAttempts_), 4)];
    ++relistenAttempts_;
    return delay;
}

void USBMuxClient::relistenAfter(double seconds) {
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    // Tied to this loss: a stop, a start or another loss meanwhile has a chain of its own.
    const int generation = generation_;
    after_(seconds, [weak, generation] {
        if (auto self = weak.lock(); self && self->generation_ == generation) {
            self->listen();
        }
    });
}

} // namespace tandemvue
