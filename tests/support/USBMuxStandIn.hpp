#pragma once

#include "protocol/Bytes.hpp"

#include <QLocalServer>
#include <QLocalSocket>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue::test {

// A usbmuxd stand-in on a Unix socket of its own: answers Listen, sends Attached and Detached
// events, answers Connect with a result code and then carries the tunnel's bytes. Its packets
// are written with libplist directly, independently of the client's codec.
class USBMuxStandIn {
public:
    struct ConnectRequest {
        int64_t deviceID = 0;
        int64_t portNumber = 0; // as sent: network byte order read as a number
    };

    // Listens on a fresh path in a private temporary folder.
    USBMuxStandIn();
    ~USBMuxStandIn();

    std::string path() const { return path_; }

    // Behaviour, read when a request arrives.
    int64_t listenResult = 0;
    // Connect results by device number; unknown devices get 2 (what usbmuxd answers).
    std::map<int64_t, int64_t> connectResults;
    // Sent in the same write as a successful Connect reply: the device's first bytes.
    Bytes afterConnectReply;
    // Sent instead of the reply to a Connect (truncated, garbage…); nullopt: the real reply.
    std::optional<Bytes> rawConnectReply;
    // Close the connection after the raw reply.
    bool closeAfterRawReply = false;
    // Do not answer Connect at all.
    bool silentOnConnect = false;

    // The device side of every tunnel opened, in order (owned by the stand-in).
    std::vector<QLocalSocket*> tunnels;
    std::vector<ConnectRequest> connects;
    int listenCount() const { return listens_; }
    size_t listenerCount() const;

    // To every listening client.
    void attach(int64_t deviceID, const std::string& serial,
                const std::string& connectionType = "USB");
    void detach(int64_t deviceID);
    void sendToListeners(const Bytes& raw);
    void dropListeners();

    // Packets the way usbmuxd writes them.
    static Bytes packet(const std::map<std::string, std::string>& strings,
                        const std::map<std::string, int64_t>& numbers, uint32_t tag = 0);
    static Bytes result(int64_t number, uint32_t tag = 0);
    static Bytes attachedPacket(int64_t deviceID, const std::string& serial,
                                const std::string& connectionType = "USB");

private:
    void accepted(QLocalSocket* client);
    void received(QLocalSocket* client);
    void request(QLocalSocket* client, const Bytes& body, uint32_t tag);

    std::string folder_;
    std::string path_;
    QLocalServer server_;
    std::map<QLocalSocket*, Bytes> buffers_;
    std::vector<QLocalSocket*> listeners_;
    int listens_ = 0;
};

} // namespace tandemvue::test
