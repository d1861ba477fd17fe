#pragma once

#include "platform/Geometry.hpp"

#include <compare>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

// What the window layout guard knows of windows and displays, and the seams through which it
// lists and moves other applications' windows. Frames are in global points, top-left origin.
namespace tandemvue {

// One window: owning process and window-list number.
struct WindowKey {
    int32_t pid = 0;
    uint32_t number = 0;

    auto operator<=>(const WindowKey&) const = default;
};

// One on-screen window of another application.
struct GuardedWindow {
    int32_t pid = 0;
    uint32_t number = 0;
    std::string title; // empty when unknown
    Rect bounds;

    WindowKey key() const { return {pid, number}; }
    bool operator==(const GuardedWindow&) const = default;
};

// One Accessibility window of an application; `index` is its place in the list as read.
struct AXWindowCandidate {
    int index = 0;
    Rect frame;
    std::string title;

    bool operator==(const AXWindowCandidate&) const = default;
};

// Move this window (as currently seen) to the target frame.
struct WindowMove {
    GuardedWindow window;
    Rect target;

    bool operator==(const WindowMove&) const = default;
};

struct DisplayRect {
    uint32_t id = 0;
    Rect bounds;

    bool operator==(const DisplayRect&) const = default;
};

struct RestorePlan {
    std::vector<WindowMove> moves;
    std::set<WindowKey> dropped;
};

// Windows covering a whole display, and windows not on screen.
struct WindowCensus {
    struct Entry {
        Rect bounds;
        bool onScreen = false;
    };

    int fullScreen = 0;
    int offScreen = 0;

    // Entries smaller than 50 points either way are left out.
    static WindowCensus classify(const std::vector<Entry>& entries,
                                 const std::vector<Rect>& displays);

    bool operator==(const WindowCensus&) const = default;
};

// Windows and displays as the guard reads and moves them; main thread only.
class WindowAccess {
public:
    struct Displays {
        std::vector<DisplayRect> rects;
        std::set<uint32_t> virtualIDs; // this program's own virtual displays
    };

    virtual ~WindowAccess() = default;

    // The process holds the Accessibility permission.
    virtual bool isTrusted() = 0;
    virtual int32_t ownPID() = 0;
    virtual Displays displays() = 0;
    // The normal on-screen windows, in window-list order.
    virtual std::vector<GuardedWindow> onScreenWindows() = 0;
    // Full-screen and off-screen windows of other applications.
    virtual WindowCensus census() = 0;
    // The left mouse button is held down.
    virtual bool isUserDragging() = 0;
    // Performs the moves; gives the number that succeeded.
    virtual int apply(const std::vector<WindowMove>& moves) = 0;
    // The guard's transition ended: applications given up on may be asked again.
    virtual void transitionEnded() = 0;
};

// Other applications' windows through the Accessibility interface.
class AXWindowProviding {
public:
    virtual ~AXWindowProviding() = default;
    // nullopt when the application's windows cannot be read.
    virtual std::optional<std::vector<AXWindowCandidate>> candidates(int32_t pid) = 0;
    // `index` as given by the last candidates() of that application.
    virtual bool setFrame(int32_t pid, int index, const Rect& frame) = 0;
};

} // namespace tandemvue
