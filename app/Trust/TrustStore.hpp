#pragma once

#include "protocol/Handshake.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tandemvue {

// Declared with the link seams.
enum class LinkKind : uint8_t;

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
    LinkKind linkKind() const;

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

using Date = std::chrono::system_clock::time_point;

struct TrustedDevice {
    std::string serial; // normalised, never empty
    std::string displayName;
    DeviceKind kind = DeviceKind::iphone;
    Date addedAt;

    const std::string& id() const { return serial; }
    std::string shortSerial() const { return shortenedSerial(serial); }

    bool operator==(const TrustedDevice&) const = default;
};

// The failure of an atomic write; callers do not look further.
class FileWriteError : public std::runtime_error {
public:
    FileWriteError() : std::runtime_error("file write failed") {}
};

// USB devices the user approved once, in one JSON file rewritten whole and atomically after
// every change. Main thread only.
class TrustStore {
public:
    // Reads the file at once; an unreadable one is set aside as "<name>.corrupt".
    explicit TrustStore(std::optional<std::filesystem::path> fileURL);
    // Never reads or writes anything.
    static TrustStore inMemory() { return TrustStore(std::nullopt); }
    // $XDG_DATA_HOME/Tandemvue/trusted-devices.json (default ~/.local/share); none without a
    // home folder.
    static std::optional<std::filesystem::path> defaultURL();

    // Unicode white space and line breaks trimmed at both ends, then upper case.
    static std::string normalize(std::string_view serial);

    const std::optional<std::filesystem::path>& fileURL() const { return fileURL_; }
    std::vector<TrustedDevice> all() const { return devices_; }
    bool lastWriteFailed() const { return lastWriteFailed_; }

    bool isTrusted(std::string_view serial) const;
    // Adds or renames the device and saves; false (and nothing written) for an empty serial.
    bool add(std::string_view serial, const std::string& displayName, DeviceKind kind, Date now);
    // True when an entry was removed (and the list saved).
    bool remove(std::string_view serial);

    static constexpr uintmax_t maxFileSize = 262144;

    // The file's text and its dates, without the file system.
    // Pretty-printed, keys sorted; text that is not UTF-8 is replaced.
    static std::string encode(const std::vector<TrustedDevice>& devices);
    // Entries as stored (serials not normalised); nothing when the text is unreadable.
    static std::optional<std::vector<TrustedDevice>> decode(std::string_view text);
    // RFC 3339 with whole seconds, in UTC with Z.
    static std::string formatDate(Date date);
    // YYYY-MM-DDTHH:MM:SS then Z or an offset +HH:MM / -HH:MM; no fractional seconds.
    static std::optional<Date> parseDate(std::string_view text);

private:
    void load();
    void save();
    static void writeAtomically(const std::string& bytes, const std::filesystem::path& to);

    std::optional<std::filesystem::path> fileURL_;
    std::vector<TrustedDevice> devices_;
    bool lastWriteFailed_ = false;
};

} // namespace tandemvue
