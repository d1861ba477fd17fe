#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue::platform {

using DisplayID = uint32_t;
inline constexpr DisplayID nullDisplay = 0;

// Change-summary flags of a display-reconfiguration event.
using DisplayChangeFlags = uint32_t;
namespace DisplayChange {
inline constexpr DisplayChangeFlags begin = 0x1;
inline constexpr DisplayChangeFlags moved = 0x2;
inline constexpr DisplayChangeFlags setMain = 0x4;
inline constexpr DisplayChangeFlags setMode = 0x8;
inline constexpr DisplayChangeFlags add = 0x10;
inline constexpr DisplayChangeFlags remove = 0x20;
inline constexpr DisplayChangeFlags enabled = 0x100;
inline constexpr DisplayChangeFlags disabled = 0x200;
inline constexpr DisplayChangeFlags mirror = 0x400;
inline constexpr DisplayChangeFlags unmirror = 0x800;
inline constexpr DisplayChangeFlags desktopShape = 0x1000;
} // namespace DisplayChange

// One mode of a display: size in points and in pixels.
struct DisplayMode {
    int32_t ioModeID = 0;
    int width = 0;
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;
    bool operator==(const DisplayMode&) const = default;
};

// One screen of the window system: frames with the origin at the bottom left of the first
// screen, y upwards; the visible frame leaves out the menu bar.
struct Screen {
    std::optional<int64_t> displayNumber = {};
    Rect frame = {};
    Rect visibleFrame = {};
};

// An open display-configuration transaction. Each configure call checks its arguments at once;
// nothing changes until complete(), which applies every call together or none. A transaction
// dropped without complete() is cancelled.
class DisplayConfiguration {
public:
    virtual ~DisplayConfiguration() = default;
    virtual bool configureOrigin(DisplayID display, int32_t x, int32_t y) = 0;
    // source = nullDisplay takes the display out of its mirror set.
    virtual bool configureMirror(DisplayID display, DisplayID source) = 0;
    virtual bool configureMode(DisplayID display, const DisplayMode& mode) = 0;
    // Applies the transaction for the login session.
    virtual bool complete() = 0;
    virtual void cancel() = 0;
};

using CallbackToken = uint64_t;

// The display configuration: lists, bounds in global points (main display's top-left corner
// at the origin, y downwards), modes, vendor numbers, mirror sets, transactions, and the
// reconfiguration events, delivered on a thread of the platform.
class DisplayServices {
public:
    using ReconfigurationCallback = std::function<void(DisplayID, DisplayChangeFlags)>;

    virtual ~DisplayServices() = default;

    virtual DisplayID mainDisplayID() = 0;
    // Every display the system knows, mirrored ones included; nullopt when the query fails.
    virtual std::optional<std::vector<DisplayID>> onlineDisplays() = 0;
    // The displays that are drawn to (not mirroring another one).
    virtual std::optional<std::vector<DisplayID>> activeDisplays() = 0;
    virtual bool isOnline(DisplayID display) = 0;
    virtual bool isMain(DisplayID display) = 0;
    // An unknown display has empty bounds and no pixels.
    virtual Rect bounds(DisplayID display) = 0;
    virtual size_t pixelsWide(DisplayID display) = 0;
    virtual size_t pixelsHigh(DisplayID display) = 0;
    virtual uint32_t vendorNumber(DisplayID display) = 0;
    // The display this one mirrors, or nullDisplay.
    virtual DisplayID mirrorsDisplay(DisplayID display) = 0;
    virtual std::optional<DisplayMode> currentMode(DisplayID display) = 0;
    // Every mode the display offers, in its own order.
    virtual std::vector<DisplayMode> allModes(DisplayID display) = 0;
    virtual std::optional<std::string> uuidString(DisplayID display) = 0;

    // nullptr when no transaction can be opened.
    virtual std::unique_ptr<DisplayConfiguration> beginConfiguration() = 0;

    virtual CallbackToken addReconfigurationCallback(ReconfigurationCallback callback) = 0;
    // Once this returns the callback is not running and will not run again (unless called from
    // inside the callback itself, which then finishes).
    virtual void removeReconfigurationCallback(CallbackToken token) = 0;

    // The screens, the first one holding the global origin.
    virtual std::vector<Screen> screens() = 0;
    // The screen with the keyboard focus, if any.
    virtual std::optional<Screen> mainScreen() = 0;
};

} // namespace tandemvue::platform
