#pragma once

#include "platform/Geometry.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue::platform {

namespace WindowListOption {
inline constexpr uint32_t onScreenOnly = 0x1;
inline constexpr uint32_t excludeDesktopElements = 0x10;
} // namespace WindowListOption

// One entry of the window list. Every field is optional, as the list may leave any out; the
// bounds are in global points.
struct WindowDescription {
    std::optional<int64_t> layer = {};
    std::optional<double> alpha = {};
    std::optional<int64_t> ownerPID = {};
    std::optional<int64_t> number = {};
    std::optional<Rect> bounds = {};
    std::optional<std::string> name = {};
    std::optional<bool> isOnScreen = {};
};

// A window of another application as reached through the Accessibility interface.
struct AXWindowRef {
    int32_t pid = 0;
    uint64_t handle = 0;
    bool operator==(const AXWindowRef&) const = default;
};

// A window of this application.
struct AppWindow {
    uint64_t handle = 0;
    std::string identifier = {};
    bool isPanel = false;
    bool isVisible = false;
    // The occlusion state carries the visible flag (some part of the window can be seen).
    bool occlusionVisible = false;
    bool onActiveSpace = true;
    bool isMiniaturized = false;
};

// The window list, Accessibility access to other applications' windows, and this application's
// own windows.
class WindowServices {
public:
    virtual ~WindowServices() = default;

    // Front to back; nullopt when the list cannot be read.
    virtual std::optional<std::vector<WindowDescription>> windowList(uint32_t options) = 0;

    // The application's windows in its own order, each call bounded by the messaging time-out;
    // nullopt when they cannot be read (no Accessibility permission, application not
    // answering).
    virtual std::optional<std::vector<AXWindowRef>> accessibilityWindows(int32_t pid,
                                                                         double timeout) = 0;
    virtual std::optional<Point> windowPosition(const AXWindowRef& window) = 0;
    virtual std::optional<Size> windowSize(const AXWindowRef& window) = 0;
    virtual std::optional<std::string> windowTitle(const AXWindowRef& window) = 0;
    virtual bool setWindowPosition(const AXWindowRef& window, Point position) = 0;
    virtual bool setWindowSize(const AXWindowRef& window, Size size) = 0;

    virtual std::vector<AppWindow> applicationWindows() = 0;
    virtual void deminiaturize(uint64_t handle) = 0;
    virtual void makeKeyAndOrderFront(uint64_t handle) = 0;
    virtual void activateApplication() = 0;

    // Keeps one of this application's top-level windows (its native window id, as Qt gives it)
    // out of screen capture, screenshots and screen sharing, or lets it back in. The veil's
    // panels use it, so that a capture of a veiled display still shows the display.
    virtual void setExcludedFromCapture(uint64_t nativeWindow, bool excluded) = 0;

    // Where a rectangle of global points lies in the window system's own coordinates, those Qt
    // places top-level windows in: they start at the top-left corner of the whole desktop (left
    // of or above the main display when a display lies there), and on a HiDPI desktop they count
    // in Qt's device-independent pixels. Called on the main thread.
    virtual Rect windowSystemRect(const Rect& global) { return global; }
    // Puts one of this application's top-level windows (its native id) exactly over a rectangle
    // of global points. Qt's own units cannot reach every pixel where they are not a whole
    // number of them, and follow the screens only once Qt has seen them. Main thread.
    virtual void placeOwnWindow(uint64_t /*nativeWindow*/, const Rect& /*global*/) {}
};

} // namespace tandemvue::platform
