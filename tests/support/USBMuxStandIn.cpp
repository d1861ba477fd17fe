/*
 * Serves clients from Qt signals, so nothing is answered unless the test's event loop runs. A new
 * connection gets an entry in buffers_, arriving bytes collect there until a whole packet is
 * present, and each packet is parsed and answered according to its MessageType. Listen also puts
 * the client among those that later receive events, while a successful Connect takes it out of
 * buffers_ and hands the socket to the test as a tunnel. Having an entry in buffers_ is thus what
 * separates a connection still speaking packets from a raw stream.
 */
#include "USBMuxStandIn.hpp"

#include <plist/plist.h>

#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace tandemvue::test {
namespace {

// Lowest byte first whatever the host's order: 300 (0x12C) goes out as 2C 01 00 00.
void putLE32(Bytes& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<uint8_t>(value >> shift));
    }
}

// The caller makes sure that four bytes exist from `at` on. Each byte is widened before its shift,
// since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const Bytes& bytes, size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
}

// A missing key or a value of another type reads as empty. libplist hands out its own copy of the
// string, hence the free.
std::string stringIn(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) {
        return {};
    }
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value != nullptr ? value : "";
    free(value);
    return result;
}

// A missing key or another type reads as 0, so callers cannot tell it from a real 0.
int64_t numberIn(plist_t dict, const char* key) {
    plist_t node = plist_dict_get_item(dict, key);
    uint64_t value = 0;
    if (node != nullptr && plist_get_node_type(node) == PLIST_UINT) {
        plist_get_uint_val(node, &value);
    }
    return static_cast<int64_t>(value);
}

// Four little-endian words, then the XML. The first word counts the 16 header bytes too, so 200
// bytes of XML give 216. The dict stays the caller's to free.
Bytes framed(plist_t dict, uint32_t tag) {
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(dict, &xml, &length);
    Bytes out;
    putLE32(out, 16 + length);
    putLE32(out, 1);
    putLE32(out, 8);
    putLE32(out, tag);
    out.insert(out.end(), xml, xml + length);
    plist_to_xml_free(xml);
    return out;
}

void write(QLocalSocket* socket, const Bytes& bytes) {
    socket->write(reinterpret_cast<const char*>(bytes.data()), qint64(bytes.size()));
    socket->flush();
}

} // namespace

USBMuxStandIn::USBMuxStandIn() {
    std::string pattern = QDir::tempPath().toStdString() + "/tandemvue-usbmux-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("no temporary folder");
    }
    folder_ = pattern;
    path_ = folder_ + "/usbmuxd";
    QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this] {
        while (QLocalSocket* client = server_.nextPendingConnection()) {
            accepted(client);
        }
    });
    if (!server_.listen(QString::fromStdString(path_))) {
        throw std::runtime_error("stand-in cannot listen on " + path_);
    }
}

// The handlers use buffers_ and listeners_, which are destroyed before server_ and the sockets it
// owns. Cutting the connections first keeps a late disconnect from reaching containers that are
// gone.
USBMuxStandIn::~USBMuxStandIn() {
    server_.close();
    for (auto& [client, buffer] : buffers_) {
        QObject::disconnect(client, nullptr, &server_, nullptr);
    }
    for (QLocalSocket* tunnel : tunnels) {
        QObject::disconnect(tunnel, nullptr, &server_, nullptr);
    }
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
}

size_t USBMuxStandIn::listenerCount() const {
    return size_t(std::count_if(listeners_.begin(), listeners_.end(), [](QLocalSocket* s) {
        return s->state() == QLocalSocket::ConnectedState;
    }));
}

// The dict takes over each node set in it, so freeing the dict alone releases everything.
Bytes USBMuxStandIn::packet(const std::map<std::string, std::string>& strings,
                            const std::map<std::string, int64_t>& numbers, uint32_t tag) {
    plist_t dict = plist_new_dict();
    for (const auto& [key, value] : strings) {
        plist_dict_set_item(dict, key.c_str(), plist_new_string(value.c_str()));
    }
    for (const auto& [key, value] : numbers) {
        plist_dict_set_item(dict, key.c_str(), plist_new_uint(uint64_t(value)));
    }
    Bytes out = framed(dict, tag);
    plist_free(dict);
    return out;
}

Bytes USBMuxStandIn::result(int64_t number, uint32_t tag) {
    return packet({{"MessageType", "Result"}}, {{"Number", number}}, tag);
}

void USBMuxStandIn::attach(int64_t deviceID, const std::string& serial,
                           const std::string& connectionType) {
    sendToListeners(attachedPacket(deviceID, serial, connectionType));
}

Bytes USBMuxStandIn::attachedPacket(int64_t deviceID, const std::string& serial,
                                    const std::string& connectionType) {
    plist_t dict = plist_new_dict();
    plist_dict_set_item(dict, "MessageType", plist_new_string("Attached"));
    plist_dict_set_item(dict, "DeviceID", plist_new_uint(uint64_t(deviceID)));
    plist_t properties = plist_new_dict();
    plist_dict_set_item(properties, "ConnectionType", plist_new_string(connectionType.c_str()));
    plist_dict_set_item(properties, "DeviceID", plist_new_uint(uint64_t(deviceID)));
    // An empty serial leaves the key out altogether instead of sending an empty string.
    if (!serial.empty()) {
        plist_dict_set_item(properties, "SerialNumber", plist_new_string(serial.c_str()));
    }
    plist_dict_set_item(dict, "Properties", properties);
    Bytes out = framed(dict, 0);
    plist_free(dict);
    return out;
}

void USBMuxStandIn::detach(int64_t deviceID) {
    sendToListeners(packet({{"MessageType", "Detached"}}, {{"DeviceID", deviceID}}));
}

void USBMuxStandIn::sendToListeners(const Bytes& raw) {
    for (QLocalSocket* listener : listeners_) {
        if (listener->state() == QLocalSocket::ConnectedState) {
            write(listener, raw);
        }
    }
}

void USBMuxStandIn::dropListeners() {
    for (QLocalSocket* listener : listeners_) {
        listener->disconnectFromServer();
    }
    listeners_.clear();
}

void USBMuxStandIn::accepted(QLocalSocket* client) {
    // Creates the empty entry that marks this client as one that sends packets.
    buffers_[client];
    QObject::connect(client, &QLocalSocket::readyRead, &server_,
                     [this, client] { received(client); });
    QObject::connect(client, &QLocalSocket::disconnected, &server_, [this, client] {
        buffers_.erase(client);
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), client),
                         listeners_.end());
    });
}

void USBMuxStandIn::received(QLocalSocket* client) {
    auto found = buffers_.find(client);
    if (found == buffers_.end()) {
        return; // a tunnel: its bytes are the test's
    }
    const QByteArray chunk = client->readAll();
    Bytes& buffer = found->second;
    buffer.insert(buffer.end(), chunk.begin(), chunk.end());
    // One read may bring half a packet or several. With a length field of 216 and 100 bytes so
    // far, the loop leaves them for the next readyRead; with 232 it handles one packet and keeps
    // 16 bytes. A length below 16 could never advance the buffer, so parsing stops there.
    while (buffer.size() >= 16) {
        const uint32_t length = le32(buffer, 0);
        if (length < 16 || buffer.size() < length) {
            return;
        }
        const uint32_t tag = le32(buffer, 12);
        const Bytes body(buffer.begin() + 16, buffer.begin() + length);
        buffer.erase(buffer.begin(), buffer.begin() + length);
        request(client, body, tag);
        // A successful Connect has erased the entry, so `buffer` now refers to nothing and the
        // loop condition must not read it again.
        if (buffers_.count(client) == 0) {
            return;
        }
    }
}

void USBMuxStandIn::request(QLocalSocket* client, const Bytes& body, uint32_t tag) {
    plist_t dict = nullptr;
    plist_from_memory(reinterpret_cast<const char*>(body.data()), uint32_t(body.size()), &dict);
    if (dict == nullptr) {
        return; // like usbmuxd: no reply at all
    }
    const std::string type = stringIn(dict, "MessageType");
    const int64_t deviceID = numberIn(dict, "DeviceID");
    const int64_t port = numberIn(dict, "PortNumber");
    plist_free(dict);

    if (type == "Listen") {
        // Counted and registered whatever listenResult says, so a client that was refused still
        // receives events while it stays connected.
        ++listens_;
        listeners_.push_back(client);
        write(client, result(listenResult, tag));
        return;
    }
    if (type != "Connect") {
        write(client, result(1, tag));
        return;
    }
    // Recorded before any reply is chosen, so silent, raw and refused attempts show up in
    // `connects` too.
    connects.push_back({deviceID, port});
    if (silentOnConnect) {
        return;
    }
    // Even if the raw bytes look like a success, the connection does not become a tunnel, and
    // later bytes are still parsed as packets.
    if (rawConnectReply) {
        write(client, *rawConnectReply);
        if (closeAfterRawReply) {
            client->disconnectFromServer();
        }
        return;
    }
    const auto known = connectResults.find(deviceID);
    const int64_t number = known != connectResults.end() ? known->second : 2;
    Bytes reply = result(number, tag);
    if (number != 0) {
        write(client, reply);
        return;
    }
    // From here on the connection is the device's stream.
    buffers_.erase(client);
    // Listed before the reply is written, so the tunnel is already there once the client sees its
    // success.
    tunnels.push_back(client);
    reply.insert(reply.end(), afterConnectReply.begin(), afterConnectReply.end());
    write(client, reply);
}

} // namespace tandemvue::test
