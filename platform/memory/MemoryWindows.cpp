// The memory desktop's windows, pointer, permissions and user settings.
#include "platform/memory/MemoryDesktop.hpp"

#include <algorithm>
#include <chrono>

namespace tandemvue::platform {

// --- Windows of other applications -------------------------------------------------------------

uint32_t MemoryDesktop::addWindow(const WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    Window w;
    static_cast<WindowSpec&>(w) = spec;
    w.number = nextWindowNumber_++;
    // New windows go in front, and windowList and accessibilityWindows keep this order, so the
    // window added last is reported first.
    windows_.insert(windows_.begin(), w);
    ++generation_;
    return w.number;
}

// An unknown number erases nothing, yet generation_ still rises; setWindowBounds raises it only
// when it finds the window.
void MemoryDesktop::removeWindow(uint32_t number) {
    std::lock_guard lock(mutex_);
    std::erase_if(windows_, [&](const Window& w) { return w.number == number; });
    ++generation_;
}

// Takes no lock, so the caller must hold mutex_. The pointer leads into windows_ and is good only
// until that vector gains or loses a window, so it must not be kept after the lock is released.
MemoryDesktop::Window* MemoryDesktop::windowLocked(uint32_t number) {
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const Window& w) { return w.number == number; });
    return it == windows_.end() ? nullptr : &*it;
}

void MemoryDesktop::setWindowBounds(uint32_t number, Rect bounds) {
    std::lock_guard lock(mutex_);
    if (auto* w = windowLocked(number)) {
        w->bounds = bounds;
        ++generation_;
    }
}

// Hands out a copy, which stays usable after the lock is released but does not follow later
// changes.
std::optional<MemoryDesktop::Window> MemoryDesktop::window(uint32_t number) const {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(windows_.begin(), windows_.end(),
                           [&](const Window& w) { return w.number == number; });
    return it == windows_.end() ? std::nullopt : std::optional(*it);
}

std::vector<MemoryDesktop::Window> MemoryDesktop::windows() const {
    std::lock_guard lock(mutex_);
    return windows_;
}

// The set holds the exceptions: a pid that was never mentioned counts as responsive. For a pid in
// the set, windowFor and accessibilityWindows find nothing.
void MemoryDesktop::setApplicationResponsive(int32_t pid, bool responsive) {
    std::lock_guard lock(mutex_);
    if (responsive) {
        unresponsive_.erase(pid);
    } else {
        unresponsive_.insert(pid);
    }
}

// A refusing application makes setWindowPosition and setWindowSize return false; its windows can
// still be read.
void MemoryDesktop::setApplicationMovesWindows(int32_t pid, bool moves) {
    std::lock_guard lock(mutex_);
    if (moves) {
        refusingMoves_.erase(pid);
    } else {
        refusingMoves_.insert(pid);
    }
}

// Unlike a refusal, this makes setWindowPosition and setWindowSize return true while the bounds
// stay as they were. When a pid is in both sets, the refusal wins because it is tested first.
void MemoryDesktop::setApplicationKeepsWindowsInPlace(int32_t pid, bool keeps) {
    std::lock_guard lock(mutex_);
    if (keeps) {
        keepingInPlace_.insert(pid);
    } else {
        keepingInPlace_.erase(pid);
    }
}

// Shrinks the window to the display's area below the menu bar, then shifts it inside. With a 1000
// x 800 display at (0, 0) and a bar of 25, a 1200 x 900 window at (-50, 10) becomes 1000 x 775 at
// (0, 25). It reads options_ without taking the lock.
void MemoryDesktop::fitInside(Window& w, const DisplayState& d) const {
    Rect area = d.bounds();
    double bar = d.menuBarHeight.value_or(options_.menuBarHeight);
    // The size is settled before the position: with a width no larger than the area's, the upper
    // limit for x cannot fall below the lower one, which std::clamp requires.
    double width = std::min(w.bounds.width(), area.width());
    double height = std::min(w.bounds.height(), std::max(area.height() - bar, 0.0));
    double x = std::clamp(w.bounds.minX(), area.minX(), area.maxX() - width);
    // The inner max keeps the limits in order when the bar is taller than the display. With a
    // height of 20 and a bar of 25 at top 0, the window height is 0 and the upper limit would be
    // 20, below the lower limit of 25.
    double y = std::clamp(w.bounds.minY(), area.minY() + bar,
                          std::max(area.minY() + bar, area.maxY() - height));
    w.bounds = {x, y, width, height};
}

// The two option bits filter independently, and a window must pass both when both are set. The
// result always holds a list, which is empty when no window passes.
std::optional<std::vector<WindowDescription>> MemoryDesktop::windowList(uint32_t options) {
    std::lock_guard lock(mutex_);
    std::vector<WindowDescription> list;
    for (const auto& w : windows_) {
        if ((options & WindowListOption::onScreenOnly) && !w.onScreen) {
            continue;
        }
        if ((options & WindowListOption::excludeDesktopElements) && w.layer < 0) {
            continue;
        }
        WindowDescription d;
        d.layer = w.layer;
        d.alpha = w.alpha;
        d.ownerPID = w.pid;
        d.number = w.number;
        d.bounds = w.bounds;
        d.isOnScreen = w.onScreen;
        // Like a real window list, titles are only given to a process that may record the
        // screen.
        if (options_.screenCaptureAllowed) {
            d.name = w.title;
        }
        list.push_back(std::move(d));
    }
    return list;
}

// Takes no lock; the methods here call it with mutex_ held. The handle and the pid must both
// match, so a reference with another application's pid finds nothing. The result is a copy, so
// changes have to go through windowLocked.
std::optional<MemoryDesktop::Window> MemoryDesktop::windowFor(const AXWindowRef& ref) const {
    if (!options_.accessibilityTrusted || unresponsive_.count(ref.pid)) {
        return std::nullopt;
    }
    auto it = std::find_if(windows_.begin(), windows_.end(), [&](const Window& w) {
        return w.number == ref.handle && w.pid == ref.pid;
    });
    return it == windows_.end() ? std::nullopt : std::optional(*it);
}

std::optional<std::vector<AXWindowRef>> MemoryDesktop::accessibilityWindows(int32_t pid,
                                                                            double /*timeout*/) {
    std::lock_guard lock(mutex_);
    if (!options_.accessibilityTrusted || unresponsive_.count(pid)) {
        return std::nullopt;
    }
    std::vector<AXWindowRef> refs;
    // Separates two empty cases: an application whose windows are all on other layers gets an
    // empty list, while a pid that owns no window at all gets nullopt.
    bool known = false;
    for (const auto& w : windows_) {
        if (w.pid == pid) {
            known = true;
            if (w.layer == 0) {
                refs.push_back({pid, w.number});
            }
        }
    }
    return known ? std::optional(refs) : std::nullopt;
}

std::optional<Point> MemoryDesktop::windowPosition(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = windowFor(window);
    return w ? std::optional(w->bounds.origin) : std::nullopt;
}

std::optional<Size> MemoryDesktop::windowSize(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = windowFor(window);
    return w ? std::optional(w->bounds.size) : std::nullopt;
}

std::optional<std::string> MemoryDesktop::windowTitle(const AXWindowRef& window) {
    std::lock_guard lock(mutex_);
    auto w = windowFor(window);
    return w ? std::optional(w->title) : std::nullopt;
}

bool MemoryDesktop::setWindowPosition(const AXWindowRef& window, Point position) {
    std::lock_guard lock(mutex_);
    if (!windowFor(window) || refusingMoves_.count(window.pid)) {
        return false;
    }
    // Success is reported without touching the bounds or generation_, so a caller learns that the
    // window stayed put only by reading its position again.
    if (keepingInPlace_.count(window.pid)) {
        return true;
    }
    // The pointer needs no null check: windowFor has just found this handle under the same lock.
    windowLocked(uint32_t(window.handle))->bounds.origin = position;
    ++generation_;
    return true;
}

bool MemoryDesktop::setWindowSize(const AXWindowRef& window, Size size) {
    std::lock_guard lock(mutex_);
    // Negative sizes are refused before anything is changed; a width or height of zero is
    // accepted.
    if (!windowFor(window) || refusingMoves_.count(window.pid) || size.width < 0 ||
        size.height < 0) {
        return false;
    }
    if (keepingInPlace_.count(window.pid)) {
        return true;
    }
    windowLocked(uint32_t(window.handle))->bounds.size = size;
    ++generation_;
    return true;
}

// --- This application's windows ----------------------------------------------------------------

uint64_t MemoryDesktop::addApplicationWindow(AppWindow window) {
    std::lock_guard lock(mutex_);
    // Any handle the caller filled in is replaced, so handles come from this counter alone.
    window.handle = nextAppWindow_++;
    appWindows_.push_back(window);
    return window.handle;
}

std::optional<AppWindow> MemoryDesktop::applicationWindow(uint64_t handle) const {
    std::lock_guard lock(mutex_);
    for (const auto& w : appWindows_) {
        if (w.handle == handle) {
            return w;
        }
    }
    return std::nullopt;
}

std::optional<uint64_t> MemoryDesktop::keyWindow() const {
    std::lock_guard lock(mutex_);
    return keyWindow_;
}

int MemoryDesktop::activations() const {
    std::lock_guard lock(mutex_);
    return activations_;
}

std::vector<AppWindow> MemoryDesktop::applicationWindows() {
    std::lock_guard lock(mutex_);
    return appWindows_;
}

// Acts only on a window that is miniaturized at the moment; any other is left as it is, even if
// hidden. The key window and the active space do not change.
void MemoryDesktop::deminiaturize(uint64_t handle) {
    std::lock_guard lock(mutex_);
    for (auto& w : appWindows_) {
        if (w.handle == handle && w.isMiniaturized) {
            w.isMiniaturized = false;
            w.isVisible = true;
            w.occlusionVisible = true;
        }
    }
}

// An unknown handle leaves the previous key window in place. The miniaturized flag is not cleared
// here; deminiaturize does that.
void MemoryDesktop::makeKeyAndOrderFront(uint64_t handle) {
    std::lock_guard lock(mutex_);
    for (auto& w : appWindows_) {
        if (w.handle == handle) {
            w.isVisible = true;
            w.occlusionVisible = true;
            w.onActiveSpace = true;
            keyWindow_ = handle;
        }
    }
}

void MemoryDesktop::activateApplication() {
    std::lock_guard lock(mutex_);
    ++activations_;
}

void MemoryDesktop::setExcludedFromCapture(uint64_t nativeWindow, bool excluded) {
    std::lock_guard lock(mutex_);
    if (excluded) {
        excludedFromCapture_.insert(nativeWindow);
    } else {
        excludedFromCapture_.erase(nativeWindow);
    }
}

bool MemoryDesktop::isExcludedFromCapture(uint64_t nativeWindow) const {
    std::lock_guard lock(mutex_);
    return excludedFromCapture_.count(nativeWindow) > 0;
}

// --- Pointer and mouse events ------------------------------------------------------------------

void MemoryDesktop::postToHIDEventTap(const MouseEvent& event) {
    std::lock_guard lock(mutex_);
    // Without the permission the event is dropped silently: it is not recorded, and neither the
    // pointer nor the button state changes.
    if (!options_.accessibilityTrusted) {
        return;
    }
    posted_.push_back(event);
    // The recorded event keeps its own location, while the pointer takes what pointerAt derives
    // from it and the current displays.
    pointer_ = pointerAt(displays_, event.location);
    // Other event types leave the button state alone, so it stays down through the moves between a
    // press and its release.
    if (event.type == MouseEventType::leftMouseDown) {
        leftDown_ = true;
    } else if (event.type == MouseEventType::leftMouseUp) {
        leftDown_ = false;
    }
    ++generation_;
}

std::vector<MouseEvent> MemoryDesktop::postedEvents() const {
    std::lock_guard lock(mutex_);
    return posted_;
}

Point MemoryDesktop::pointer() const {
    std::lock_guard lock(mutex_);
    return pointer_;
}

double MemoryDesktop::doubleClickInterval() {
    std::lock_guard lock(mutex_);
    return options_.doubleClickInterval;
}

void MemoryDesktop::setDoubleClickInterval(double seconds) {
    std::lock_guard lock(mutex_);
    options_.doubleClickInterval = seconds;
}

// A value from setUptime wins and stands still until it is replaced. Otherwise the steady clock is
// read; its starting point is unspecified, so only differences between two readings carry meaning.
double MemoryDesktop::systemUptime() {
    {
        std::lock_guard lock(mutex_);
        if (uptime_) {
            return *uptime_;
        }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Passing nullopt returns systemUptime to the steady clock.
void MemoryDesktop::setUptime(std::optional<double> seconds) {
    std::lock_guard lock(mutex_);
    uptime_ = seconds;
}

bool MemoryDesktop::isLeftButtonDown() {
    std::lock_guard lock(mutex_);
    return leftDown_;
}

// --- Permissions -------------------------------------------------------------------------------

bool MemoryDesktop::isAccessibilityTrusted() {
    std::lock_guard lock(mutex_);
    return options_.accessibilityTrusted;
}

// Asking only counts the request and reports the present state; setAccessibilityTrusted is what
// changes the answer.
bool MemoryDesktop::requestAccessibility() {
    std::lock_guard lock(mutex_);
    ++accessibilityRequests_;
    return options_.accessibilityTrusted;
}

bool MemoryDesktop::preflightScreenCapture() {
    std::lock_guard lock(mutex_);
    return options_.screenCaptureAllowed;
}

bool MemoryDesktop::requestScreenCapture() {
    std::lock_guard lock(mutex_);
    ++screenCaptureRequests_;
    return options_.screenCaptureAllowed;
}

void MemoryDesktop::setAccessibilityTrusted(bool trusted) {
    std::lock_guard lock(mutex_);
    options_.accessibilityTrusted = trusted;
}

void MemoryDesktop::setScreenCaptureAllowed(bool allowed) {
    std::lock_guard lock(mutex_);
    options_.screenCaptureAllowed = allowed;
}

int MemoryDesktop::accessibilityRequests() const {
    std::lock_guard lock(mutex_);
    return accessibilityRequests_;
}

int MemoryDesktop::screenCaptureRequests() const {
    std::lock_guard lock(mutex_);
    return screenCaptureRequests_;
}

// --- Settings and links ------------------------------------------------------------------------

bool MemoryDesktop::reduceMotion() {
    std::lock_guard lock(mutex_);
    return reduceMotion_;
}

void MemoryDesktop::setReduceMotion(bool on) {
    std::lock_guard lock(mutex_);
    reduceMotion_ = on;
}

bool MemoryDesktop::openURL(const std::string& url) {
    std::lock_guard lock(mutex_);
    // Like a desktop's link handler, only something with a scheme can be opened.
    auto colon = url.find(':');
    // "abc" has no colon and ":abc" has nothing before it, so both are refused and not recorded;
    // "a:b" passes. What precedes the colon is not checked further.
    if (colon == std::string::npos || colon == 0) {
        return false;
    }
    openedURLs_.push_back(url);
    return true;
}

std::vector<std::string> MemoryDesktop::openedURLs() const {
    std::lock_guard lock(mutex_);
    return openedURLs_;
}

} // namespace tandemvue::platform
