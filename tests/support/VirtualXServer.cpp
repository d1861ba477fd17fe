#include "VirtualXServer.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// The dummy driver: no input devices, no VT, no PCI probe, nothing from the system's config
// folders; video memory for a framebuffer of up to 8192 x 4096.
constexpr const char* xorgConfig = R"(Section "ServerFlags"
    Option "AutoAddDevices" "false"
    Option "AutoEnableDevices" "false"
    Option "AutoAddGPU" "false"
    Option "AutoBindGPU" "false"
    Option "DontVTSwitch" "true"
    Option "AllowMouseOpenFail" "true"
    Option "DontZap" "true"
EndSection
Section "Device"
    Identifier "dummy"
    Driver "dummy"
    VideoRam 262144
EndSection
Section "Monitor"
    Identifier "monitor"
    HorizSync 5.0-1000.0
    VertRefresh 5.0-200.0
EndSection
Section "Screen"
    Identifier "screen"
    Device "dummy"
    Monitor "monitor"
    DefaultDepth 24
    SubSection "Display"
        Depth 24
        Virtual 8192 4096
        Modes "2048x1536"
    EndSubSection
EndSection
)";

// Starts `argv` with the write end of `fds` as descriptor 3, for -displayfd, and this process's
// environment with `extraEnvironment` added; its pid.
pid_t spawnServer(const std::vector<std::string>& argv, int writeEnd,
                  const std::vector<std::string>& extraEnvironment = {}) {
    // Built before the fork: the child of a threaded process may not allocate.
    std::vector<std::string> environment = extraEnvironment;
    for (char** e = environ; *e != nullptr; ++e) {
        environment.emplace_back(*e);
    }
    auto args = cArgs(argv);
    auto envp = cArgs(environment);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child != 0) {
        return child;
    }
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) {
        _exit(127);
    }
    ::dup2(writeEnd, 3); // without close-on-exec
    const int log = ::open("/dev/null", O_WRONLY);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // Its own process group, so that a terminal's signals reach the test only.
    ::setpgid(0, 0);
    ::execve(args[0], args.data(), envp.data());
    _exit(127);
}

// The display number the server writes on -displayfd, or empty.
std::string readDisplayNumber(int fd, pid_t pid) {
    std::string number;
    pollfd p{fd, POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            return {};
        }
        if (::poll(&p, 1, 100) > 0) {
            char buffer[32];
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            number.append(buffer, size_t(n));
        }
    }
    if (number.find('\n') == std::string::npos) {
        return {};
    }
    number.resize(number.find('\n'));
    return number;
}

} // namespace

std::string VirtualXServer::start(Kind kind, bool withWindowManager) {
    stop();
    kind_ = kind;
    std::string why = kind == Kind::xorg ? startXorg() : startXvfb();
    if (!why.empty()) {
        stop();
        return why;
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

std::string VirtualXServer::startWithout(const std::string& extension) {
    stop();
    kind_ = Kind::xvfb;
    std::string why = startXvfb(extension);
    if (!why.empty()) {
        stop();
    }
    return why;
}

std::string VirtualXServer::startXvfb(const std::string& withoutExtension) {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) {
        return "Xvfb is not installed";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    // The largest size is a hard maximum of the screen; -br gives a black root window.
    std::vector<std::string> argv{
        "/usr/bin/Xvfb", "-displayfd", "3",       "-noreset", "-br",
        "-nolisten",     "tcp",        "-screen", "0",        "8192x4096x24"};
    if (!withoutExtension.empty()) {
        argv.insert(argv.end(), {"-extension", withoutExtension});
    }
    pid_ = spawnServer(argv, fds[1]);
    ::close(fds[1]);
    std::string number = pid_ > 0 ? readDisplayNumber(fds[0], pid_) : "";
    ::close(fds[0]);
    if (number.empty()) {
        return "Xvfb did not start";
    }
    display_ = std::string(":").append(number);
    if (!withoutExtension.empty()) {
        return {};
    }

    // The main display: 1920 x 1080, with a second mode to change to.
    for (const char* mode : {"1920x1080", "1280x720"}) {
        std::string m(mode);
        std::string w = m.substr(0, m.find('x'));
        std::string h = m.substr(m.find('x') + 1);
        if (!run({"xrandr", "--newmode", m, "0", w, "0", "0", "0", h, "0", "0", "0"}) ||
            !run({"xrandr", "--addmode", "screen", m})) {
            return "xrandr could not add the main display's modes";
        }
    }
    if (!run({"xrandr", "--output", "screen", "--mode", "1920x1080"}) ||
        !run({"xrandr", "--fb", "1920x1080"})) {
        return "xrandr could not set the main display";
    }
    return {};
}

std::string VirtualXServer::startXorg() {
    const char* xorg = "/usr/lib/xorg/Xorg";
    if (!std::filesystem::exists(xorg) ||
        !std::filesystem::exists("/usr/lib/xorg/modules/drivers/dummy_drv.so")) {
        return "Xorg with the dummy video driver is not installed";
    }
    if (::geteuid() != 0) {
        return "Xorg with a config file of its own needs root";
    }
    char folder[] = "/tmp/tandemvue-xorg-XXXXXX";
    if (!::mkdtemp(folder)) {
        return "no temporary folder";
    }
    folder_ = folder;
    const std::string config = folder_ + "/xorg.conf";
    std::ofstream(config) << xorgConfig;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    // No VT of its own (none in a container), nothing from the system's config folders. No system
    // bus either: the avahi tests start one and stop it, and when the bus Xorg joined at its start
    // goes away, Xorg 21.1 keeps its closed socket in its poll set, so the next client that gets
    // that descriptor number is never served.
    pid_ = spawnServer({xorg, "-config", config, "-configdir", folder_, "-logfile",
                        folder_ + "/Xorg.log", "-displayfd", "3", "-noreset", "-nolisten", "tcp",
                        "-novtswitch", "-sharevts", "-keeptty"},
                       fds[1], {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/tandemvue-no-bus"});
    ::close(fds[1]);
    std::string number = pid_ > 0 ? readDisplayNumber(fds[0], pid_) : "";
    ::close(fds[0]);
    if (number.empty()) {
        // Its errors, before stop() removes the folder.
        std::string why = "Xorg did not start:";
        std::ifstream log(folder_ + "/Xorg.log");
        for (std::string line; std::getline(log, line);) {
            if (line.find("(EE)") != std::string::npos) {
                why.append(" ").append(line);
            }
        }
        return why;
    }
    display_ = std::string(":").append(number);
    // A black root window, as on Xvfb with -br.
    if (!run({"xsetroot", "-solid", "black"})) {
        return "xsetroot failed on Xorg";
    }
    return {};
}

std::string VirtualXServer::addPhysicalOutput(const std::string& output, int width, int height,
                                              int x, int y, const std::string& modeName) {
    if (kind_ != Kind::xorg) {
        return "only Xorg has free outputs";
    }
    // Plain timings with blanking, as a monitor's EDID would offer them.
    const std::string name =
        !modeName.empty() ? modeName
                          : "physical-" + std::to_string(width) + "x" + std::to_string(height);
    const int hTotal = width + 160;
    const int vTotal = height + 30;
    const double clock = double(hTotal) * vTotal * 60 / 1e6;
    std::string out;
    run({"xrandr"}, &out);
    if (out.find(name) == std::string::npos &&
        !run({"xrandr", "--newmode", name, std::to_string(clock), std::to_string(width),
              std::to_string(width + 48), std::to_string(width + 80), std::to_string(hTotal),
              std::to_string(height), std::to_string(height + 3), std::to_string(height + 9),
              std::to_string(vTotal), "+hsync", "-vsync"})) {
        return "xrandr --newmode failed";
    }
    if (!run({"xrandr", "--addmode", output, name})) {
        return "xrandr --addmode failed";
    }
    if (!run({"xrandr", "--output", output, "--mode", name, "--pos",
              std::to_string(x) + "x" + std::to_string(y)})) {
        return "xrandr --output failed";
    }
    return {};
}

void VirtualXServer::stop() {
    windowManager_.stop();
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 10000)) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
    }
    pid_ = -1;
    display_.clear();
    if (!folder_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        folder_.clear();
    }
}

bool VirtualXServer::run(std::vector<std::string> argv, std::string* output) const {
    std::vector<std::string> full{"env", std::string("DISPLAY=").append(display_)};
    full.insert(full.end(), argv.begin(), argv.end());
    return runCommand(full, output);
}

bool VirtualXServer::setResources(const std::string& resources) const {
    if (resources.empty()) {
        return run({"xprop", "-root", "-remove", "RESOURCE_MANAGER"});
    }
    return run(
        {"xprop", "-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER", resources});
}

bool VirtualXServer::setDesktopScale(int scale) const {
    return setResources(scale == 2 ? "Xft.dpi:\t192\n" : "");
}

VirtualXServer& VirtualXServer::shared(Kind kind) {
    static VirtualXServer xvfb(Kind::xvfb);
    static VirtualXServer xorg(Kind::xorg);
    return kind == Kind::xorg ? xorg : xvfb;
}

} // namespace tandemvue::test
