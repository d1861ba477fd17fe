#pragma once

#include "app/Transport/DelayedPost.hpp"
#include "app/Transport/NWLink.hpp"
#include "app/Transport/USBMuxPacket.hpp"

#include <qcoro/qcorotask.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QFileSystemWatcher;
class QLocalSocket;

namespace tandemvue {

// Where the usbmuxd daemon is reached; process-wide so that tests can use a stand-in.
struct USBMuxEndpoint {
    std::string socketPath = "/var/run/usbmuxd";
    // How long a Connect waits for the daemon's complete reply.
    double connectTimeout = 5.0;
};

// Client of the usbmuxd daemon: one listening connection for attach and detach events,
// re-opened with growing delays when lost (at once when the socket of an absent daemon
// appears, quietly while a socket has no daemon listening yet), and tunnels to device ports.
// Main thread only.
class USBMuxClient : public std::enable_shared_from_this<USBMuxClient> {
public:
    static constexpr std::array<double, 5> relistenDelays{1, 2, 4, 8, 10};
    static inline USBMuxEndpoint endpoint;

    static std::shared_ptr<USBMuxClient> make(DelayedPost relistenAfter = mainQueueAfter());
    ~USBMuxClient();

    std::function<void(int deviceID, const std::string& serial)> onAttach;
    std::function<void(int deviceID)> onDetach;
    // A French text.
    std::function<void(const std::string&)> onError;
    // The listening connection was lost: every attach seen so far is void.
    std::function<void()> onListenLost;

    void start();
    void stop();
    bool isRunning() const { return running_; }

    // A tunnel to `port` on an attached device, once the daemon confirmed it. Throws
    // USBMuxError (or the request writer's error). Any number may run at once.
    static QCoro::Task<std::shared_ptr<NWLink>> connect(int deviceID, uint16_t port);

    // Runs `body` tuned, and once more plain when that ends as closed or unavailable; plain
    // for the rest of the process after that.
    template <typename T>
    static QCoro::Task<T> withTunedFallback(std::function<QCoro::Task<T>(bool tuned)> body) {
        if (!TransportParameters::useTunedTCPForUSBMux) {
            co_return co_await body(false);
        }
        try {
            co_return co_await body(true);
        } catch (const USBMuxError& error) {
            if (error.value() != USBMuxError::closed && error.value() != USBMuxError::unavailable) {
                throw;
            }
        }
        TransportParameters::useTunedTCPForUSBMux = false;
        co_return co_await body(false);
    }

private:
    explicit USBMuxClient(DelayedPost relistenAfter);
    static QCoro::Task<std::shared_ptr<NWLink>> connectOnce(int deviceID, uint16_t port,
                                                            bool tuned);
    void listen();
    // Without a message the daemon went away with its socket: no error, its return is awaited.
    void listenLost(const std::optional<std::string>& message);
    // The socket is there but nothing listens on it yet: tried again, quietly.
    void notListeningYet();
    // The next re-listen delay; each call uses one up.
    double nextDelay();
    // listen() after the delay, unless the generation changed meanwhile.
    void relistenAfter(double seconds);
    static bool socketExists();
    void waitForSocket();
    void stopWatching();
    void receive(int generation);
    void handle(const USBMuxPacket::Event& event);
    void dropConnection();

    DelayedPost after_;
    int relistenAttempts_ = 0;
    std::unique_ptr<QLocalSocket> conn_;
    std::unique_ptr<QObject> context_;
    USBMuxPacket::Parser parser_;
    bool running_ = false;
    bool ready_ = false;
    int generation_ = 0;
    // Watches the socket's folder while the daemon is absent.
    std::unique_ptr<QFileSystemWatcher> folderWatch_;
    bool absenceLogged_ = false;
    bool refusalLogged_ = false;
};

} // namespace tandemvue
