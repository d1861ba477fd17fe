#pragma once

#include "SystemDaemons.hpp"

#include <sys/types.h>

#include <string>

// An X server of its own for the tests of the X11 desktop, never the user's $DISPLAY. It takes
// the first free display number (-displayfd), so that test processes can run at once, dies with
// the test process and is stopped by pid; evilwm is its window manager.
//
// Xvfb: -noreset at the largest size a test needs, one output ("screen") with a main display of
// 1920 x 1080 (and 1280 x 720 as a second mode); it has no free output.
// Xorg: the dummy video driver, run as root with a config and a log of its own in a temporary
// folder: DUMMY0 is connected at 2048 x 1536 and is the primary output, DUMMY1-15 are free.
namespace tandemvue::test {

class VirtualXServer {
public:
    enum class Kind { xvfb, xorg };

    explicit VirtualXServer(Kind kind = Kind::xvfb) : kind_(kind) {}
    ~VirtualXServer() { stop(); }
    // Empty on success, otherwise why the server could not start (the test skips).
    std::string start(bool withWindowManager = true) { return start(kind_, withWindowManager); }
    std::string start(Kind kind, bool withWindowManager = true);
    // An Xvfb without the named extension, and without a window manager.
    std::string startWithout(const std::string& extension);
    void stop();
    const std::string& display() const { return display_; }
    Kind kind() const { return kind_; }
    pid_t pid() const { return pid_; }

    // The server of each kind of this test process, started on first use.
    static VirtualXServer& shared(Kind kind = Kind::xvfb);
    // Runs an X client command against this server.
    bool run(std::vector<std::string> argv, std::string* output = nullptr) const;
    // Sets the root's resources ("name:\tvalue\n" lines, where a desktop keeps Xft.dpi), or
    // removes them when empty.
    bool setResources(const std::string& resources) const;
    // The resources of a desktop at that scale: Xft.dpi 192 at 2, none otherwise. A desktop
    // reads them when it opens.
    bool setDesktopScale(int scale) const;

    // Xorg only: turns a free output into a physical display of width x height at (x, y), as a
    // second monitor plugged in would be, with a mode of its own (the server grows the screen),
    // named `modeName` when one is given. Empty on success, otherwise why.
    std::string addPhysicalOutput(const std::string& output, int width, int height, int x, int y,
                                  const std::string& modeName = {});

private:
    std::string startXorg();
    std::string startXvfb(const std::string& withoutExtension = {});

    Kind kind_ = Kind::xvfb;
    pid_t pid_ = -1;
    std::string display_;
    std::string folder_;
    DaemonProcess windowManager_;
};

} // namespace tandemvue::test
