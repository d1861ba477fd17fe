#pragma once

#include "SystemDaemons.hpp"

#include <sys/types.h>

#include <string>

// An Xvfb of its own for the tests of the X11 desktop, never the user's $DISPLAY: it takes the
// first free display number (-displayfd), runs with -noreset at the largest size a test needs,
// a main display of 1920 x 1080 (with 1280 x 720 as a second mode) and evilwm as its window
// manager. It dies with the test process and is stopped by pid.
namespace tandemvue::test {

class VirtualXServer {
public:
    ~VirtualXServer() { stop(); }
    // Empty on success, otherwise why the server could not start (the test skips).
    std::string start(bool withWindowManager = true);
    void stop();
    const std::string& display() const { return display_; }

    // The server of this test process, started on first use.
    static VirtualXServer& shared();
    // Runs an X client command against this server.
    bool run(std::vector<std::string> argv, std::string* output = nullptr) const;

private:
    pid_t pid_ = -1;
    std::string display_;
    DaemonProcess windowManager_;
};

} // namespace tandemvue::test
