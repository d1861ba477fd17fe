#include "VirtualXServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace tandemvue::test {

namespace {

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

} // namespace

std::string VirtualXServer::start(bool withWindowManager) {
    stop();
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        return "Xvfb is not installed";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return "no fork";
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) {
            _exit(127);
        }
        ::dup2(fds[1], 3); // without close-on-exec
        const int log = ::open("/dev/null", O_WRONLY);
        ::dup2(log, 1);
        ::dup2(log, 2);
        // The largest size is a hard maximum of the screen; -br gives a black root window.
        ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-noreset", "-br", "-nolisten", "tcp",
                "-screen", "0", "8192x4096x24", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(fds[1]);
    pid_ = child;
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        if (::poll(&p, 1, 100) > 0) {
            char buffer[32];
            ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            number.append(buffer, size_t(n));
        }
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        stop();
        return "Xvfb did not start";
    }
    number.resize(number.find('\n'));
    display_ = std::string(":").append(number);

    // The main display: 1920 x 1080, with a second mode to change to.
    for (const char* mode : {"1920x1080", "1280x720"}) {
        std::string m(mode);
        std::string w = m.substr(0, m.find('x'));
        std::string h = m.substr(m.find('x') + 1);
        if (!run({"xrandr", "--newmode", m, "0", w, "0", "0", "0", h, "0", "0", "0"}) ||
            !run({"xrandr", "--addmode", "screen", m})) {
            stop();
            return "xrandr could not add the main display's modes";
        }
    }
    if (!run({"xrandr", "--output", "screen", "--mode", "1920x1080"}) ||
        !run({"xrandr", "--fb", "1920x1080"})) {
        stop();
        return "xrandr could not set the main display";
    }
    if (withWindowManager) {
        if (!windowManager_.start(
                {"env", std::string("DISPLAY=").append(display_), "evilwm", "-fn", "fixed"},
                "/dev/null")) {
            stop();
            return "evilwm did not start";
        }
        // Ready once it names itself on the root window.
        bool ready = waitUntil(
            [&] {
                std::string out;
                return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) &&
                       out.find("window id") != std::string::npos;
            },
            10000);
        if (!ready) {
            stop();
            return "evilwm did not take the screen";
        }
    }
    return {};
}

void VirtualXServer::stop() {
    windowManager_.stop();
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5000)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    display_.clear();
}

bool VirtualXServer::run(std::vector<std::string> argv, std::string* output) const {
    std::vector<std::string> full{"env", std::string("DISPLAY=").append(display_)};
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full, output);
}

VirtualXServer& VirtualXServer::shared() {
    static VirtualXServer server;
    return server;
}

} // namespace tandemvue::test
