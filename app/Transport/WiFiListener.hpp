#pragma once

#include "app/Transport/DelayedPost.hpp"
#include "app/Transport/NWLink.hpp"

#include <QAbstractSocket>
#include <QHostAddress>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class QTcpServer;

namespace tandemvue {

class DnsSdAdvertiser;

// The listener could not be created; what() is a French description.
class WiFiListenerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Accepts devices on the local network on a port the system picks, advertised over DNS-SD, and
// hands each connection over as an NWLink. Main thread only.
class WiFiListener : public std::enable_shared_from_this<WiFiListener> {
public:
    static constexpr const char* serviceType = "_tandemvue._tcp";
    static constexpr double retryDelay = 3.0;

    struct Options {
        QHostAddress address = QHostAddress::Any;
        // Empty: the host's name.
        std::string serviceName;
        // Off: devices find the listener only by its address and port.
        bool advertise = true;
        DelayedPost after = mainQueueAfter();
    };

    static std::shared_ptr<WiFiListener> make();
    static std::shared_ptr<WiFiListener> make(Options options);
    ~WiFiListener();

    std::function<void(std::shared_ptr<NWLink>)> onConnection;
    std::function<void(const std::string&)> onFailure;
    std::function<void()> onReady;

    // Throws WiFiListenerError; no retry is scheduled for that.
    void start();
    void stop();

    // 0 while not listening.
    uint16_t port() const;

    // The French description of a socket error, as the user reads it after "Wi-Fi : ".
    static std::string describe(QAbstractSocket::SocketError error);
    int generation() const { return generation_; }

private:
    explicit WiFiListener(Options options);
    void retryLater(int generation);
    void advertise(int generation);
    void advertisingFailed(int generation, const std::string& description);
    void accept();
    void dropListener();

    Options options_;
    std::unique_ptr<QTcpServer> listener_;
    std::unique_ptr<DnsSdAdvertiser> advertiser_;
    int generation_ = 0;
    // An advertising outage is reported once, not at every retry.
    bool advertisingFailureReported_ = false;
};

} // namespace tandemvue
