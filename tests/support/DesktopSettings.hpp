/*
 * Builds the XSETTINGS bytes of a desktop and puts them on an X server for tests to read.
 * DesktopSettings collects entries through chained calls, and bytes() sets the header in front of
 * them. SettingsDaemonStandIn takes those finished bytes, stores them as a window property and
 * claims the settings selection of screen 0. It holds its own server connection until stop() or
 * its destructor ends it.
 */
#pragma once

#include "platform/x11/X11Support.hpp"
#include "protocol/Bytes.hpp"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tandemvue::test {

// The bytes a desktop's settings daemon keeps on its window, written in either byte order.
class DesktopSettings {
public:
    explicit DesktopSettings(bool bigEndian = false) : big_(bigEndian) {}

    // A negative value keeps its two's complement bits, so -1 is written as four FF bytes.
    DesktopSettings& integer(const std::string& name, int32_t value) {
        header(0, name);
        number(uint32_t(value), 4);
        return *this;
    }
    // The length written is that of the bare text, without padding: "Adapt" gives 5, then its five
    // bytes and three zeros.
    DesktopSettings& string(const std::string& name, const std::string& value) {
        header(1, name);
        number(uint32_t(value.size()), 4);
        text(value);
        return *this;
    }
    DesktopSettings& colour(const std::string& name, uint16_t red, uint16_t green, uint16_t blue,
                            uint16_t alpha) {
        header(2, name);
        // Blue goes out before green, unlike the order of the parameters.
        for (uint16_t part : {red, blue, green, alpha}) {
            number(part, 2);
        }
        return *this;
    }
    // Puts twelve bytes in front of the entries: the byte order, three unused bytes, the serial
    // and the entry count. It changes nothing, so entries can still be added and the bytes taken
    // again.
    Bytes bytes(uint32_t serial = 1) const {
        Bytes out{uint8_t(big_ ? 1 : 0), 0, 0, 0};
        put(out, serial, 4);
        put(out, count_, 4);
        out.insert(out.end(), entries_.begin(), entries_.end());
        return out;
    }

private:
    // Each entry must begin here, since this is also where it is counted. The count goes up first,
    // so the serials written run from 1.
    void header(uint8_t type, const std::string& name) {
        ++count_;
        entries_.push_back(type);
        entries_.push_back(0);
        number(uint32_t(name.size()), 2);
        text(name);
        number(count_, 4); // the serial of its last change
    }
    void text(const std::string& t) {
        entries_.insert(entries_.end(), t.begin(), t.end());
        // Pads to a multiple of four: five bytes get three zeros. The outer % 4 turns the 4 that a
        // length of eight would give into 0.
        entries_.resize(entries_.size() + (4 - t.size() % 4) % 4, 0);
    }
    void number(uint32_t value, int width) { put(entries_, value, width); }
    void put(Bytes& out, uint32_t value, int width) const {
        for (int i = 0; i < width; ++i) {
            // For 0x0102 in two bytes the shifts are 8 and 0 in big-endian order, giving 01 02,
            // and 0 and 8 otherwise, giving 02 01.
            const int shift = 8 * (big_ ? width - 1 - i : i);
            out.push_back(uint8_t(value >> shift));
        }
    }

    bool big_;
    uint32_t count_ = 0;
    Bytes entries_;
};

// A settings daemon of screen 0: owns its selection and keeps the settings on a window of its
// own until it stops.
class SettingsDaemonStandIn {
public:
    SettingsDaemonStandIn(const std::string& display, const Bytes& settings) {
        connection_ = xcb_connect(display.c_str(), nullptr);
        // A failed connection is still an object that has to be released, so it is kept for
        // stop(). The window stays unset, which makes owns() false.
        if (xcb_connection_has_error(connection_)) {
            return;
        }
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        selection_ = platform::x11::atom(connection_, "_XSETTINGS_S0");
        const xcb_atom_t property = platform::x11::atom(connection_, "_XSETTINGS_SETTINGS");
        window_ = xcb_generate_id(connection_);
        // The window is never mapped; it is there to hold the property and to own the selection.
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, -1, -1, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // Stored before the selection is claimed, so that a client which notices the new owner
        // already finds the settings. Format 8 keeps the server from swapping bytes, as they carry
        // their own byte order.
        xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, window_, property, property, 8,
                            uint32_t(settings.size()), settings.data());
        // The request may still wait in xcb's buffer after this. A call to owns() sends it and
        // waits for the server's answer.
        xcb_set_selection_owner(connection_, window_, selection_, XCB_CURRENT_TIME);
    }
    ~SettingsDaemonStandIn() { stop(); }
    SettingsDaemonStandIn(const SettingsDaemonStandIn&) = delete;
    SettingsDaemonStandIn& operator=(const SettingsDaemonStandIn&) = delete;

    // The window that owns the selection now, as the server has it (after every request sent).
    xcb_window_t owner() {
        auto* reply = xcb_get_selection_owner_reply(
            connection_, xcb_get_selection_owner(connection_, selection_), nullptr);
        // Without a reply, as on a broken connection, there is no owner to report. The reply
        // itself belongs to the caller and is freed here.
        const xcb_window_t owner = reply ? reply->owner : xcb_window_t(XCB_WINDOW_NONE);
        std::free(reply);
        return owner;
    }
    bool owns() { return connection_ && window_ != XCB_WINDOW_NONE && owner() == window_; }
    // Leaves as a daemon that exits does: the window goes, and the selection has no owner.
    bool stop() {
        if (!connection_) {
            return true;
        }
        xcb_destroy_window(connection_, window_);
        // The server clears a selection when its owner's window is destroyed. Waiting for this
        // answer also makes sure the destruction was carried out before the connection closes.
        const bool released = owner() == XCB_WINDOW_NONE;
        xcb_disconnect(connection_);
        // Lets the destructor call stop() again after an explicit one without touching the closed
        // connection.
        connection_ = nullptr;
        return released;
    }

private:
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    xcb_atom_t selection_ = XCB_ATOM_NONE;
};

} // namespace tandemvue::test
