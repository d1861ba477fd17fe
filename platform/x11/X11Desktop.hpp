#pragma once

#include "platform/DesktopEvents.hpp"
#include "platform/DisplayTable.hpp"
#include "platform/Platform.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/x11/RootMapping.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct xcb_connection_t;

struct _XDisplay;

namespace tandemvue::platform {

namespace x11 {
class SessionWatcher;
struct RandRState;
struct RandRCrtc;
} // namespace x11

struct X11DesktopOptions {
    double virtualDisplayOnlineDelay = 0.05; // seconds; 0 puts it online at once
    // For the tests, a driver's refusals that the dummy driver never makes: whether it will
    // not light the named connector at that refresh rate.
    std::function<bool(const std::string& output, int refresh)> driverRefuses = {};
};

// One display of the X11 desktop: an output in use, or one of ours.
struct X11DisplayState : DisplayRecord {
    std::string outputName = {};
    Size millimeters = {};
    uint32_t crtc = 0; // a physical display's CRTC
};

// The desktop of an X server with RandR 1.5. Every output in use is a display, the primary
// one (else the one at the origin) the main display; they keep the modes they offer and are
// only ever moved. A virtual display is a free output driven by a free CRTC in a mode of its
// exact size, named "TANDEMVUE-..." after an X selection that this desktop owns while it runs,
// so that the server itself says which leftovers have no one left to own them. The reconfiguration
// events are this object's own, in the memory desktop's order.
//
// Global points are the root's pixels divided by the desktop's scale (2 where Xft.dpi says
// HiDPI), shifted so that the main display's top-left corner is the origin; a display has the
// pixels of its root rectangle, so nothing the capture reads is scaled.
// Windows are the window manager's clients (EWMH), mouse events go through XTest, capture
// reads the root window through XShm.
class X11Desktop final : public DisplayTable<X11DisplayState>,
                         public VirtualDisplays,
                         public WindowServices,
                         public ScreenCapture,
                         public EventPosting,
                         public Permissions,
                         public Workspace,
                         private LayoutOwner,
                         public std::enable_shared_from_this<X11Desktop> {
public:
    using Options = X11DesktopOptions;

    using DisplayState = X11DisplayState;

    using Event = DisplayEvent;

    // The desktop of the named display ("" for $DISPLAY); nullptr without a server that has
    // RandR 1.5 and an output in use, `why` then saying why.
    static std::shared_ptr<X11Desktop> open(const std::string& displayName, Options options,
                                            std::string* why = nullptr);
    static std::shared_ptr<X11Desktop> open(const std::string& displayName = "") {
        return open(displayName, Options{});
    }
    // Whether the named server offers RandR 1.5 or later.
    static bool serverHasMonitors(const std::string& displayName);
    // Whether an X server answers on the named display.
    static bool serverAnswers(const std::string& displayName);
    // Empty when the named server can be this desktop, otherwise why not.
    static std::string whyUnusable(const std::string& displayName);
    // Pixels per point of every monitor: what the desktop renders, not what was asked.
    int desktopScale() const { return rootMap_.scale; }
    // Why the last virtual display could not be shown; empty when it could.
    std::string lastFailure() const;
    std::shared_ptr<Platform> platform();

    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    const std::string& displayName() const { return displayName_; }
    // Blocks until every event and notification already queued has run. Does nothing on the
    // event thread itself.
    void flushEvents();
    std::optional<DisplayState> display(DisplayID id) const;
    // The global point of the root window's top-left corner.
    Point desktopOrigin() const;
    // Where global points are in the root window's pixels.
    x11::RootMapping rootMapping() const;
    // How many reads of the root window the capture streams have made so far.
    uint64_t captureGrabs() const { return captureGrabs_; }
    // How many pixels those reads took in all.
    uint64_t capturePixelsGrabbed() const { return capturePixelsGrabbed_; }

    // --- DisplayServices (the queries come from the display table) ------------------------
    std::unique_ptr<DisplayConfiguration> beginConfiguration() override;
    CallbackToken addReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(CallbackToken token) override;
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;

    // --- VirtualDisplays -------------------------------------------------------------------
    bool isSupported() override { return true; }
    std::unique_ptr<VirtualDisplayHandle> create(const VirtualDisplayDescriptor& d) override;
    std::string whyUnavailable() override { return lastFailure(); }

    // --- WindowServices --------------------------------------------------------------------
    std::optional<std::vector<WindowDescription>> windowList(uint32_t options) override;
    std::optional<std::vector<AXWindowRef>> accessibilityWindows(int32_t pid,
                                                                 double timeout) override;
    std::optional<Point> windowPosition(const AXWindowRef& window) override;
    std::optional<Size> windowSize(const AXWindowRef& window) override;
    std::optional<std::string> windowTitle(const AXWindowRef& window) override;
    bool setWindowPosition(const AXWindowRef& window, Point position) override;
    bool setWindowSize(const AXWindowRef& window, Size size) override;
    std::vector<AppWindow> applicationWindows() override;
    void deminiaturize(uint64_t handle) override;
    void makeKeyAndOrderFront(uint64_t handle) override;
    void activateApplication() override;
    void setExcludedFromCapture(uint64_t nativeWindow, bool excluded) override;
    Rect windowSystemRect(const Rect& global) override;
    void placeOwnWindow(uint64_t nativeWindow, const Rect& global) override;

    // --- ScreenCapture ---------------------------------------------------------------------
    ShareableContent shareableContent(bool excludeDesktopWindows,
                                      bool onScreenWindowsOnly) override;
    std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                const StreamConfiguration& configuration,
                                                StopHandler onStop) override;
    Image captureImage(const ContentFilter& filter,
                       const StreamConfiguration& configuration) override;

    // --- EventPosting ----------------------------------------------------------------------
    void postToHIDEventTap(const MouseEvent& event) override;
    double doubleClickInterval() override;
    double systemUptime() override;
    bool isLeftButtonDown() override;

    // --- Permissions: both are granted on X11 -------------------------------------------------
    bool isAccessibilityTrusted() override { return true; }
    bool requestAccessibility() override { return true; }
    bool preflightScreenCapture() override { return true; }
    bool requestScreenCapture() override { return true; }

    // --- Workspace -------------------------------------------------------------------------
    ObserverToken addObserver(SystemNotification name, std::function<void()> observer) override;
    void removeObserver(ObserverToken token) override;
    void endEvents() override;
    bool reduceMotion() override { return false; }
    bool openURL(const std::string& url) override;

private:
    friend class X11FrameProducer;

    // What the server's geometry of one top-level client window is.
    struct ClientWindow {
        uint32_t id = 0;   // the client window
        uint32_t root = 0; // its ancestor among the root's children (the frame, with a manager)
        int32_t pid = 0;
        Rect frame = {}; // global points, frame included
        bool viewable = false;
        int64_t layer = 0;
        double alpha = 1;
    };

    X11Desktop(Options options, std::string displayName);
    bool connect();

    // Puts the server's outputs where the displays go and moves the windows along.
    bool followLayoutLocked(const Displays& next, DisplayID main, bool changed) override;
    DesktopEvents& desktopEvents() override { return events_; }
    void laterLocked(double seconds, std::function<void()> task) override;
    // `from`: the displays as the server had them before, by what the program knows.
    bool project(const Displays& next, DisplayID main, const Displays& from);
    bool applySteps(const std::vector<ConfigurationStep>& steps) override;
    bool checkStep(const ConfigurationStep& step) override;
    void releaseVirtual(DisplayID id) override;
    bool applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) override;

    // What the server has of one virtual display.
    struct OutputInUse {
        uint32_t output = 0;
        uint32_t crtc = 0;
        uint32_t mode = 0; // ours, of the display's exact size
        std::string name;  // the output's, said even once the output is gone
    };

    // X requests; all run with the lock held.
    bool setScreenSize(int width, int height);
    bool showVirtual(DisplayID id, x11::PixelBox rect);
    bool lightOutput(const x11::RandRState& state, uint32_t crtc, x11::PixelBox rect, uint32_t mode,
                     uint32_t output, int refresh);
    bool claimOwnership();
    bool ownerRuns(const std::string& owner);
    void hideVirtual(DisplayID id);
    // Whether the output of a display of ours is still driven by its CRTC in its mode.
    static bool drivesOurs(const x11::RandRState& state, const OutputInUse& use);
    void fail(std::string why);
    void removeLeftovers();
    void readScreenSize();
    void readDisplays();
    // The physical displays the server shows: outputs in use that are not ours.
    struct Found {
        Displays displays;
        DisplayID main = nullDisplay;
        std::pair<int, int> corner = {}; // the main display's, in the root
    };
    Found physicalDisplays(const x11::RandRState& state) const;
    // The CRTC that drives a display now: a monitor's among `monitors`, else one of ours.
    const x11::RandRCrtc* crtcOf(const x11::RandRState& state, const Displays& monitors,
                                 DisplayID id) const;
    // A RandR notification came (from the watcher's thread): the server is read again soon.
    void serverChanged();
    void screenNotified(const x11::ScreenSize& screen);
    // Takes what the server shows now into the displays.
    void followServerLocked();
    void followScreenLocked();
    // How far right and down the outputs in use reach in the root, less what the program moved
    // the physical ones by.
    std::pair<int, int> extentLocked() const;
    // Windows are read and moved through `map`: the root mapping they are seen in.
    std::vector<ClientWindow> clientWindows(const x11::RootMapping& map);
    std::optional<ClientWindow> clientWindow(uint32_t id, const x11::RootMapping& map);
    bool moveWindow(const ClientWindow& w, Point position, std::optional<Size> size,
                    const x11::RootMapping& map);
    // The windows a change of the layout moves along with their displays, once the lock is let
    // go: the window manager's answers take their time.
    struct WindowsAlong {
        std::vector<ClientWindow> windows; // as they stood before the change
        Displays before, after;
        DisplayID main = nullDisplay;
        x11::RootMapping map;     // after the change
        std::promise<void> moved; // the change's events wait for it
    };
    // Windows as they stood before the change (read before the window manager saw it).
    void moveWindowsAlong(const std::vector<ClientWindow>& windows, const Displays& before,
                          const Displays& after, DisplayID main, const x11::RootMapping& map);
    // Runs `locked` with the lock held, then the window moves it left, without it.
    bool withWindowsMoved(const std::function<bool()>& locked);
    std::optional<x11::PixelBox> rootRectOf(DisplayID id) const; // the pixels a capture reads

    std::optional<PlatformError> captureRefusal(DisplayID id) const;
    void watchScreenSaver();
    void watchSession();
    void stopWatching();

    Options options_;
    std::string displayName_;
    xcb_connection_t* connection_ = nullptr;
    _XDisplay* xlib_ = nullptr; // monitors are set through Xlib: libxcb's request is broken
    uint32_t root_ = 0;
    std::map<DisplayID, OutputInUse> virtualOutputs_;
    std::string failure_;
    std::string owner_;        // names the selection this desktop owns, and its modes
    uint32_t ownerWindow_ = 0; // the selection's owner
    using ScreenSize = x11::ScreenSize;
    ScreenSize screen_;     // as last known
    ScreenSize userScreen_; // as the user set it: never made smaller, put back at the end
    ScreenSize setScreen_;  // as the program last set it, or last found it set by another
    std::pair<int, int> userFloor_ = {}; // the user's screen where larger than its outputs
    void keepUserScreenLocked(ScreenSize user);
    std::pair<int, int> shift_ = {}; // root pixels the program moved the physical outputs by
    std::vector<WindowsAlong> along_;
    std::mutex movesMutex_; // the desktop's own window moves, one at a time; taken before the lock
    std::mutex notifiedMutex_;
    ScreenSize notified_; // the last screen change the server notified
    std::atomic<bool> followQueued_ = false;
    // The desktop's own work on its event thread passes through it.
    struct FollowGate {
        std::mutex mutex;
        X11Desktop* desktop = nullptr; // none once the destructor has begun
    };
    std::shared_ptr<FollowGate> followGate_ = std::make_shared<FollowGate>();
    x11::RootMapping rootMap_ = {}; // the scale is read once, when the desktop opens
    std::map<std::string, uint32_t> atoms_;

    DisplayID nextDisplayID_ = 0x54560001;
    std::atomic<uint64_t> captureGrabs_ = 0;
    std::atomic<uint64_t> capturePixelsGrabbed_ = 0;

    DesktopEvents events_{"tandemvue.x11.events"};
    std::unique_ptr<SerialQueue> watcher_;
    xcb_connection_t* watchConnection_ = nullptr;
    int watchWake_ = -1; // written to stop the watcher
    std::unique_ptr<x11::SessionWatcher> session_;
};

} // namespace tandemvue::platform
