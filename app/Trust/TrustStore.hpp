#pragma once

#include "app/Transport/Link.hpp"

#include <string>
#include <string_view>

namespace tandemvue {

// How the current link reached this computer.
class LinkTransport {
public:
    enum class Case : uint8_t { usb, wifi };

    static LinkTransport usb(std::string serial, int deviceID) {
        return LinkTransport(Case::usb, std::move(serial), deviceID);
    }
    static LinkTransport wifi() { return LinkTransport(Case::wifi, {}, 0); }

    Case value() const { return case_; }
    // The serial as usbmuxd reported it and its device number; empty and 0 for Wi-Fi.
    const std::string& serial() const { return serial_; }
    int deviceID() const { return deviceID_; }
    LinkKind linkKind() const { return case_ == Case::usb ? LinkKind::usb : LinkKind::wifi; }

    bool operator==(const LinkTransport&) const = default;

private:
    LinkTransport(Case value, std::string serial, int deviceID)
        : case_(value), serial_(std::move(serial)), deviceID_(deviceID) {}
    Case case_;
    std::string serial_;
    int deviceID_;
};

// A serial of 13 or more user-perceived characters becomes its first 4, "…" and its last 4.
std::string shortenedSerial(std::string_view serial);

} // namespace tandemvue
