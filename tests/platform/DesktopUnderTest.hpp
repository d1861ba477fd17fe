#pragma once

#include "MemoryTestSupport.hpp"
#include "support/VirtualXServer.hpp"

#include "platform/x11/X11Desktop.hpp"

#include <xcb/xcb.h>

#include <memory>
#include <string>

// One desktop backend behind the platform interfaces, with what the shared tests need to play
// the user and the other applications on it.
namespace tandemvue::platform::testing {

class DesktopUnderTest {
public:
    virtual ~DesktopUnderTest() = default;
    virtual DisplayServices& displays() = 0;
    virtual VirtualDisplays& virtuals() = 0;
    virtual WindowServices& windows() = 0;
    virtual ScreenCapture& capture() = 0;
    virtual EventPosting& events() = 0;
    virtual Workspace& workspace() = 0;
    virtual void flush() = 0;
    // A window of another application, in front; its number in the window list.
    virtual uint32_t addWindow(int32_t pid, const std::string& title, Rect bounds,
                               uint32_t colour) = 0;
    virtual std::optional<Rect> windowBounds(uint32_t number) = 0;
    virtual Point pointer() = 0;
    // What an empty virtual display shows, 0xAARRGGBB.
    virtual uint32_t background() = 0;
    // The main display's height that no window may cover (the menu bar).
    virtual double menuBarHeight() = 0;
    // Pixels per point of a HiDPI display.
    virtual int hiDPIScale() = 0;
    // Another program switches a virtual display off, as a display daemon may; the name of
    // what it switched off.
    virtual std::string switchOffElsewhere(DisplayID id) = 0;

    std::unique_ptr<VirtualDisplayHandle> makeVirtual(int width, int height, bool hiDPI = false) {
        int scale = hiDPI ? 2 : 1;
        VirtualDisplayDescriptor d{
            "Tandemvue", uint32_t(width * scale), uint32_t(height * scale), {100, 100}, 0x5456, 7,
            0x1234};
        auto handle = virtuals().create(d);
        if (handle && !handle->applySettings({hiDPI, {{width, height, 60}}})) {
            handle.reset();
        }
        return handle;
    }
};

class MemoryUnderTest final : public DesktopUnderTest {
public:
    explicit MemoryUnderTest(double onlineDelay) {
        desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = onlineDelay});
    }
    DisplayServices& displays() override { return *desktop; }
    VirtualDisplays& virtuals() override { return *desktop; }
    WindowServices& windows() override { return *desktop; }
    ScreenCapture& capture() override { return *desktop; }
    EventPosting& events() override { return *desktop; }
    Workspace& workspace() override { return *desktop; }
    void flush() override { desktop->flushEvents(); }
    uint32_t addWindow(int32_t pid, const std::string& title, Rect bounds,
                       uint32_t colour) override {
        return desktop->addWindow({.pid = pid, .title = title, .bounds = bounds, .color = colour});
    }
    std::optional<Rect> windowBounds(uint32_t number) override {
        auto w = desktop->window(number);
        return w ? std::optional(w->bounds) : std::nullopt;
    }
    Point pointer() override { return desktop->pointer(); }
    uint32_t background() override { return 0xff101418; }
    double menuBarHeight() override { return 24; }
    int hiDPIScale() override { return 2; }
    std::string switchOffElsewhere(DisplayID id) override {
        desktop->switchOffElsewhere(id);
        return "Tandemvue";
    }

    std::shared_ptr<MemoryDesktop> desktop;
};

// A window made by a client of its own, as another application would.
class X11TestWindow {
public:
    X11TestWindow(const std::string& display, int32_t pid, const std::string& title, int x, int y,
                  int width, int height, uint32_t colour);
    ~X11TestWindow();
    uint32_t id() const { return window_; }

private:
    xcb_connection_t* connection_ = nullptr;
    uint32_t window_ = 0;
};

class X11UnderTest final : public DesktopUnderTest {
public:
    // Skips (through `why`) when no server can be started. At scale 2 the server's resources
    // set Xft.dpi to 192.
    X11UnderTest(double onlineDelay, std::string& why, int scale = 1);
    ~X11UnderTest() override;
    DisplayServices& displays() override { return *desktop; }
    VirtualDisplays& virtuals() override { return *desktop; }
    WindowServices& windows() override { return *desktop; }
    ScreenCapture& capture() override { return *desktop; }
    EventPosting& events() override { return *desktop; }
    Workspace& workspace() override { return *desktop; }
    void flush() override { desktop->flushEvents(); }
    uint32_t addWindow(int32_t pid, const std::string& title, Rect bounds,
                       uint32_t colour) override;
    std::optional<Rect> windowBounds(uint32_t number) override;
    Point pointer() override;
    uint32_t background() override { return 0xff000000; }
    double menuBarHeight() override { return 0; }
    int hiDPIScale() override { return desktop->desktopScale(); }
    std::string switchOffElsewhere(DisplayID id) override;

    std::shared_ptr<X11Desktop> desktop;
    std::vector<std::unique_ptr<X11TestWindow>> clients;
    std::optional<DisplayMode> mainMode; // as the shared server had it when the test began
};

std::unique_ptr<DesktopUnderTest> makeDesktop(const std::string& backend, double onlineDelay,
                                              std::string& why);

// The reconfiguration events and screen-parameter notifications of any desktop, in order; a
// notification is recorded as display 0 with no flags.
class AnyEventLog {
public:
    explicit AnyEventLog(DesktopUnderTest& desktop);
    ~AnyEventLog();
    std::vector<Event> take();

private:
    DesktopUnderTest& desktop_;
    CallbackToken callback_;
    ObserverToken observer_;
    std::mutex mutex_;
    std::vector<Event> events_;
};

} // namespace tandemvue::platform::testing
