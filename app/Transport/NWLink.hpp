#pragma once

#include "app/Transport/Link.hpp"

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>

class QIODevice;
class QLocalSocket;
class QTcpSocket;

namespace tandemvue {

// Bytes handed to a connection and not yet written out, with a high and a low mark.
struct SendBacklog {
    int64_t high = 0;
    int64_t low = 0;
    int64_t pending = 0;
    bool isBackpressured = false;

    SendBacklog(int64_t highMark, int64_t lowMark) : high(highMark), low(lowMark) {}

    // true once pending rises above high; nothing unless the state changes.
    std::optional<bool> sent(int64_t count);
    // false once pending is back at low or below; pending never goes below 0.
    std::optional<bool> processed(int64_t count);
};

// The TCP settings of the Wi-Fi listener and of the tuned usbmuxd connection.
struct TransportParameters {
    bool noDelay = true;
    bool keepAlive = true;
    int keepAliveIdleSeconds = 5;
    int keepAliveIntervalSeconds = 2;
    int keepAliveCount = 3;
    // How long unacknowledged data may wait before the connection is dropped.
    int dropTimeSeconds = 10;

    static TransportParameters tcp() { return {}; }
    // Linux has no interface kinds to exclude per socket: the same options as tcp().
    static TransportParameters wifiListener() { return tcp(); }

    // Cleared for the rest of the process once a tuned usbmuxd connect fails.
    static inline bool useTunedTCPForUSBMux = true;

    // Applies the options to a connected TCP socket; false when the system refused one.
    bool applyTo(QTcpSocket& socket) const;
};

// A Link over one connected Qt socket: a TCP connection or a usbmuxd tunnel.
class NWLink final : public StoredCallbacksLink, public std::enable_shared_from_this<NWLink> {
public:
    static constexpr int64_t highMark = 8'388'608;
    static constexpr int64_t lowMark = 2'097'152;
    static constexpr int64_t maxRead = 1'048'576;
    static constexpr double closeTimeout = 2.0;

    // `initialData` arrived before the link existed and is delivered first. Nothing is delivered
    // before a later turn of the main loop, so the creator can install its callbacks.
    static std::shared_ptr<NWLink> make(std::unique_ptr<QTcpSocket> socket, Bytes initialData = {});
    static std::shared_ptr<NWLink> make(std::unique_ptr<QLocalSocket> socket,
                                        Bytes initialData = {});
    ~NWLink() override;

    void send(ByteView bytes) override;
    void close() override;
    // For an end of the process that cannot wait for the event loop: writes out what the links
    // being closed still hold (a bye), at most `msecs` in all. Main thread.
    static void finishClosing(int msecs);
    // Whether a link being closed still holds bytes to write out. Main thread.
    static bool closingHoldBytes();

    const SendBacklog& backlog() const { return backlog_; }

    // The Qt socket behind the link (defined with the link).
    struct Socket;

private:
    explicit NWLink(std::unique_ptr<Socket> socket, Bytes initialData);
    void start();
    void begin();
    void drain();
    void finish();
    void written(int64_t count);

    SendBacklog backlog_{highMark, lowMark};
    std::unique_ptr<Socket> socket_;
    Bytes initialData_;
    bool finished_ = false;
    // Receiver of the socket's signals; deleting it disconnects them all.
    std::unique_ptr<QObject> context_;
};

} // namespace tandemvue
