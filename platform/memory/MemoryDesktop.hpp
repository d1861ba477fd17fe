#pragma once

#include "platform/DesktopEvents.hpp"
#include "platform/DisplayTable.hpp"
#include "platform/Platform.hpp"
#include "platform/SerialQueue.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandemvue::platform {

struct MemoryDesktopOptions {
    double virtualDisplayOnlineDelay = 0.05; // seconds; 0 puts it online at once
    double menuBarHeight = 24;               // points, on every display
    double doubleClickInterval = 0.5;
    bool accessibilityTrusted = true;
    bool screenCaptureAllowed = true;
};

// One display of the memory desktop.
struct MemoryDisplayState : DisplayRecord {
    std::string name = {};
    uint32_t background = 0;
    std::optional<double> menuBarHeight = {};
};

// A desktop that lives in this process: displays with modes, mirror sets and transactions,
// virtual displays, other applications' windows, a pointer, permissions, system notifications
// and the pixels of every display. It implements every platform service; the rest of its
// interface is for tests, which play the user and the other applications.
//
// Reconfiguration events, notifications, stream stops and the coming online of virtual
// displays run on the desktop's own event thread, in the order they were caused.
class MemoryDesktop final : public DisplayTable<MemoryDisplayState>,
                            public VirtualDisplays,
                            public WindowServices,
                            public ScreenCapture,
                            public EventPosting,
                            public Permissions,
                            public Workspace,
                            private LayoutOwner,
                            public std::enable_shared_from_this<MemoryDesktop> {
public:
    using Options = MemoryDesktopOptions;

    struct DisplaySpec {
        DisplayID id = nullDisplay; // nullDisplay: the next free id
        uint32_t vendor = 0x4d45;
        uint32_t product = 1;
        uint32_t serial = 1;
        std::vector<DisplayMode> modes = {}; // mode ids 0 are numbered from 1
        size_t currentMode = 0;
        std::optional<Point> origin = {}; // default: right of the desktop, top-aligned
        uint32_t background = 0xff202830; // 0xAARRGGBB
        std::optional<double> menuBarHeight = {};
    };

    using DisplayState = MemoryDisplayState;

    struct WindowSpec {
        int32_t pid = 0;
        std::string title = {};
        Rect bounds = {};
        int64_t layer = 0;
        double alpha = 1;
        bool onScreen = true;
        uint32_t color = 0xff3a7bd5; // 0xAARRGGBB
    };

    struct Window : WindowSpec {
        uint32_t number = 0;
    };

    using Event = DisplayEvent;

    static std::shared_ptr<MemoryDesktop> make(Options options);
    static std::shared_ptr<MemoryDesktop> make() { return make(Options{}); }
    // A desktop with one built-in HiDPI display of 1512 x 982 points as its main display.
    static std::shared_ptr<MemoryDesktop> makeWithBuiltinDisplay(Options options = Options{});
    // The platform bundle whose services are this desktop.
    std::shared_ptr<Platform> platform();

    ~MemoryDesktop() override;
    MemoryDesktop(const MemoryDesktop&) = delete;
    MemoryDesktop& operator=(const MemoryDesktop&) = delete;

    // --- Tests: displays -------------------------------------------------------------------
    // Plugs a display in (the first one becomes the main display); returns its id.
    DisplayID plugDisplay(DisplaySpec spec);
    void unplugDisplay(DisplayID id);
    // Another program switches a virtual display off, as a display daemon may.
    void switchOffElsewhere(DisplayID id);
    std::optional<DisplayState> display(DisplayID id) const;
    // Makes the next transactions fail at begin or at completion (until set back to false).
    void failBeginConfiguration(bool fail);
    void failCompleteConfiguration(bool fail);
    // Blocks until every event, notification and due task already queued has run. Does nothing
    // on the event thread itself.
    void flushEvents();

    // --- Tests: windows --------------------------------------------------------------------
    uint32_t addWindow(const WindowSpec& spec); // in front of the others
    void removeWindow(uint32_t number);
    void setWindowBounds(uint32_t number, Rect bounds);
    std::optional<Window> window(uint32_t number) const;
    std::vector<Window> windows() const; // front to back
    // An application whose Accessibility interface does not answer, or refuses moves.
    void setApplicationResponsive(int32_t pid, bool responsive);
    void setApplicationMovesWindows(int32_t pid, bool moves);
    // An application that holds its windows where they are: moves report success and change
    // nothing.
    void setApplicationKeepsWindowsInPlace(int32_t pid, bool keeps);
    uint64_t addApplicationWindow(AppWindow window);
    std::optional<AppWindow> applicationWindow(uint64_t handle) const;
    std::optional<uint64_t> keyWindow() const;
    int activations() const;
    bool isExcludedFromCapture(uint64_t nativeWindow) const;

    // --- Tests: pointer, permissions, notifications ------------------------------------------
    std::vector<MouseEvent> postedEvents() const;
    Point pointer() const;
    void setUptime(std::optional<double> seconds); // fixed uptime, or the real clock
    void setDoubleClickInterval(double seconds);
    void setAccessibilityTrusted(bool trusted);
    void setScreenCaptureAllowed(bool allowed);
    int accessibilityRequests() const;
    int screenCaptureRequests() const;
    void postNotification(SystemNotification name);
    void setReduceMotion(bool on);
    std::vector<std::string> openedURLs() const;

    // --- Tests: pixels ---------------------------------------------------------------------
    // The display's framebuffer at its pixel size (what capture and screenshots read).
    std::optional<Image> framebuffer(DisplayID id, bool withCursor = false) const;

    // --- DisplayServices (the queries come from the display table) ------------------------
    std::unique_ptr<DisplayConfiguration> beginConfiguration() override;
    CallbackToken addReconfigurationCallback(ReconfigurationCallback callback) override;
    void removeReconfigurationCallback(CallbackToken token) override;
    std::vector<Screen> screens() override;
    std::optional<Screen> mainScreen() override;

    // --- VirtualDisplays -------------------------------------------------------------------
    bool isSupported() override { return true; }
    std::unique_ptr<VirtualDisplayHandle> create(const VirtualDisplayDescriptor& d) override;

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

    // --- Permissions -----------------------------------------------------------------------
    bool isAccessibilityTrusted() override;
    bool requestAccessibility() override;
    bool preflightScreenCapture() override;
    bool requestScreenCapture() override;

    // --- Workspace -------------------------------------------------------------------------
    ObserverToken addObserver(SystemNotification name, std::function<void()> observer) override;
    void removeObserver(ObserverToken token) override;
    void endEvents() override;
    bool reduceMotion() override;
    bool openURL(const std::string& url) override;

private:
    friend class MemoryFrameProducer;

    // What one display shows at one moment, read with the lock held and drawn after it.
    struct Scene {
        struct Layer {
            Rect bounds;
            uint32_t colour;
            double alpha;
        };
        int pixelWidth = 0;
        int pixelHeight = 0;
        Rect region;
        uint32_t background = 0;
        std::vector<Layer> layers; // back to front, the menu bar among them
    };

    // What capture needs of one display at one moment.
    struct FrameSource {
        Scene scene;
        Size points;
        uint64_t generation;
    };

    explicit MemoryDesktop(Options options);

    // Moves the windows along with their displays.
    bool followLayoutLocked(const Displays& next, DisplayID main, bool changed) override;
    DesktopEvents& desktopEvents() override { return events_; }
    void laterLocked(double seconds, std::function<void()> task) override;
    bool applySteps(const std::vector<ConfigurationStep>& steps) override;
    bool checkStep(const ConfigurationStep& step) override;
    void releaseVirtual(DisplayID id) override;
    bool applyVirtualSettings(DisplayID id, const VirtualDisplaySettings& settings) override;

    std::optional<FrameSource> frameSource(DisplayID id, bool withCursor) const;
    std::optional<PlatformError> captureRefusal(DisplayID id) const;

    Scene scene(const DisplayState& d, bool withCursor) const;
    // Draws into the image's own storage, which is reused when the size is the same.
    static void render(const Scene& scene, Image& into);
    std::optional<Window> windowFor(const AXWindowRef& ref) const;
    Window* windowLocked(uint32_t number);
    // Moves (and if need be shrinks) a window into the display, below its menu bar.
    void fitInside(Window& w, const DisplayState& d) const;
    Screen screenOf(const DisplayState& d, double primaryHeight) const;

    Options options_;
    DisplayID nextDisplayID_ = 1;
    bool failBegin_ = false;
    bool failComplete_ = false;
    std::vector<Window> windows_; // front to back
    uint32_t nextWindowNumber_ = 100;
    std::set<int32_t> unresponsive_;
    std::set<int32_t> refusingMoves_;
    std::set<int32_t> keepingInPlace_;
    std::set<uint64_t> excludedFromCapture_;
    std::vector<AppWindow> appWindows_;
    uint64_t nextAppWindow_ = 1;
    std::optional<uint64_t> keyWindow_;
    int activations_ = 0;
    std::vector<MouseEvent> posted_;
    Point pointer_;
    bool leftDown_ = false;
    std::optional<double> uptime_;
    int accessibilityRequests_ = 0;
    int screenCaptureRequests_ = 0;
    bool reduceMotion_ = false;
    std::vector<std::string> openedURLs_;

    // Delivery of callbacks: the recursive lock lets a callback remove itself.
    DesktopEvents events_{"tandemvue.memory.events"};
};

} // namespace tandemvue::platform
