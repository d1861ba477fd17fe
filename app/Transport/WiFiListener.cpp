/*
 * Runs a TCP server on a port the system chooses, passes each accepted socket to onConnection and,
 * when asked, publishes the port over DNS-SD. start() replaces whatever ran before and takes a new
 * generation number; delayed work carries that number and does nothing once start() or stop() has
 * moved it on. A failed accept takes the whole server down and restarts it after retryDelay, while
 * a failed advertisement is retried alone with the server left open. Callbacks hold weak pointers,
 * so the object can go away with work still queued.
 */
#include "app/Transport/WiFiListener.hpp"

#include "app/Transport/DnsSdAdvertiser.hpp"
#include "platform/MainQueue.hpp"

#include <QTcpServer>
#include <QTcpSocket>

namespace tandemvue {

std::shared_ptr<WiFiListener> WiFiListener::make() {
    return make(Options{});
}

std::shared_ptr<WiFiListener> WiFiListener::make(Options options) {
    // make_shared cannot reach the private constructor. A shared_ptr has to own the object, since
    // its callbacks find it through weak_from_this().
    return std::shared_ptr<WiFiListener>(new WiFiListener(std::move(options)));
}

WiFiListener::WiFiListener(Options options) : options_(std::move(options)) {}

WiFiListener::~WiFiListener() {
    dropListener();
}

uint16_t WiFiListener::port() const {
    return listener_ ? listener_->serverPort() : 0;
}

void WiFiListener::start() {
    // Also moves the generation, so each start() advances it by two: from 0 to 2 the first time.
    // If listen() then fails, no server is left and port() gives 0.
    stop();
    const int generation = ++generation_;
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(options_.address, 0)) {
        throw WiFiListenerError("écoute impossible (" + describe(server->serverError()) + ")");
    }
    std::weak_ptr<WiFiListener> weak = weak_from_this();
    QObject::connect(server.get(), &QTcpServer::newConnection, server.get(), [weak] {
        if (auto self = weak.lock()) {
            self->accept();
        }
    });
    QObject::connect(server.get(), &QTcpServer::acceptError, server.get(),
                     [weak, generation](QAbstractSocket::SocketError error) {
                         auto self = weak.lock();
                         // A replaced server lives on until its deferred deletion, and a late
                         // error from it must not take down its successor.
                         if (!self || self->generation_ != generation) {
                             return;
                         }
                         if (self->onFailure) {
                             self->onFailure("Wi-Fi : " + describe(error));
                         }
                         self->retryLater(generation);
                     });
    // Has to be set before advertise(), which reads the port from it.
    listener_ = std::move(server);
    advertisingFailureReported_ = false;
    if (options_.advertise) {
        advertise(generation);
    }
    // Queued rather than called here, so a stop() or another start() made before it runs silences
    // this onReady.
    MainQueue::post([weak, generation] {
        if (auto self = weak.lock(); self && self->generation_ == generation && self->onReady) {
            self->onReady();
        }
    });
}

std::string WiFiListener::describe(QAbstractSocket::SocketError error) {
    // Qt's own texts are English whatever the user's language.
    switch (error) {
    case QAbstractSocket::SocketAccessError:
        return "accès refusé";
    case QAbstractSocket::SocketResourceError:
        return "ressources du système épuisées";
    case QAbstractSocket::SocketTimeoutError:
        return "délai dépassé";
    case QAbstractSocket::NetworkError:
        return "erreur du réseau";
    case QAbstractSocket::AddressInUseError:
        return "adresse déjà utilisée";
    case QAbstractSocket::SocketAddressNotAvailableError:
        return "adresse absente de cette machine";
    case QAbstractSocket::UnsupportedSocketOperationError:
        return "opération non prise en charge par le système";
    case QAbstractSocket::TemporaryError:
        return "erreur passagère";
    // The number is kept so that errors without a text of their own can still be told apart.
    default:
        return "erreur réseau inconnue (" + std::to_string(int(error)) + ")";
    }
}

void WiFiListener::stop() {
    ++generation_;
    dropListener();
}

// Leaves generation_ alone, so that retryLater() can drop the server and still have its own retry
// accepted. Cancelling retries is the job of stop().
void WiFiListener::dropListener() {
    advertiser_.reset();
    if (listener_) {
        listener_->close();
        // May be inside one of its own signals.
        listener_.release()->deleteLater();
    }
}

void WiFiListener::accept() {
    if (!listener_) {
        return;
    }
    while (QTcpSocket* raw = listener_->nextPendingConnection()) {
        // Qt makes the socket a child of the server, which would delete it along with itself;
        // detached, it has the unique_ptr as its one owner.
        raw->setParent(nullptr);
        std::unique_ptr<QTcpSocket> socket(raw);
        if (!onConnection) {
            socket->abort();
            socket.release()->deleteLater();
            continue;
        }
        onConnection(NWLink::make(std::move(socket)));
        // onConnection may have called stop(), and the loop condition would then go through a null
        // listener_.
        if (!listener_) {
            return;
        }
    }
}

void WiFiListener::advertise(int generation) {
    std::weak_ptr<WiFiListener> weak = weak_from_this();
    advertiser_ = std::make_unique<DnsSdAdvertiser>(
        serviceType, listener_->serverPort(), options_.serviceName,
        [weak, generation](const std::string& description) {
            if (auto self = weak.lock()) {
                self->advertisingFailed(generation, description);
            }
        },
        [weak, generation](const std::string&) {
            if (auto self = weak.lock(); self && self->generation_ == generation) {
                // Lets the next outage be reported again.
                self->advertisingFailureReported_ = false;
            }
        });
}

// Listening goes on without the advertisement, which is retried like a failed listener.
void WiFiListener::advertisingFailed(int generation, const std::string& description) {
    if (generation_ != generation || !listener_) {
        return;
    }
    advertiser_.reset();
    if (!advertisingFailureReported_) {
        advertisingFailureReported_ = true;
        if (onFailure) {
            onFailure("Wi-Fi : " + description);
        }
    }
    std::weak_ptr<WiFiListener> weak = weak_from_this();
    // A failure of the new attempt comes back through advertisingFailed(), so attempts repeat
    // every retryDelay seconds, with no second report while the flag stays set.
    options_.after(retryDelay, [weak, generation] {
        if (auto self = weak.lock(); self && self->generation_ == generation && self->listener_) {
            self->advertise(generation);
        }
    });
}

void WiFiListener::retryLater(int generation) {
    dropListener();
    std::weak_ptr<WiFiListener> weak = weak_from_this();
    options_.after(retryDelay, [weak, generation] {
        auto self = weak.lock();
        if (!self || self->generation_ != generation) {
            return;
        }
        try {
            self->start();
        } catch (const WiFiListenerError& error) {
            if (self->onFailure) {
                self->onFailure(std::string("Wi-Fi : ") + error.what());
            }
            // The failed start() has already moved the generation, from 2 to 4 for example. A
            // retry scheduled with the old 2 would find itself outdated and the chain would end.
            self->retryLater(self->generation_);
        }
    });
}

} // namespace tandemvue
