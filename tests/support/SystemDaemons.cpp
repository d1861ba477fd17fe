/*
 * Starts real system daemons for tests and takes them down again: a D-Bus system bus with a
 * loopback-only avahi-daemon, or usbmuxd. The two services build on one child-process wrapper that
 * forks, redirects output to a log and reaps. Their start functions return an empty string on
 * success and otherwise a reason; each polls until the daemon answers or dies, because a
 * successful fork says nothing about readiness. Sockets and pid files sit at system-wide paths, so
 * a file lock lets one process at a time use them.
 */
#include "SystemDaemons.hpp"

#include <QElapsedTimer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandemvue::test {

// The pointers lead into argv's own strings, so argv must outlive the result unchanged. Callers
// build this before fork, since allocating in the child of a threaded process can deadlock.
std::vector<char*> cArgs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    // execvp finds the end of the list by this null.
    args.push_back(nullptr);
    return args;
}

namespace {

// Signal 0 delivers nothing and only tests that the process can be signalled. A missing or
// unreadable file gives false, and pid must be positive because kill treats 0 and negative numbers
// as process groups.
bool pidFileIsLive(const char* path) {
    std::ifstream file(path);
    long pid = 0;
    return (file >> pid) && pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

// A socket file can outlast its daemon, so only a successful connect counts as a sign of life.
bool socketAnswers(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof(address.sun_path), "%s", path);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0. A
// slow condition can overrun the limit, as time is checked only between calls.
template <typename Ready> bool waitFor(Ready ready, int limitMs = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!ready()) {
        if (timer.elapsed() > limitMs) {
            return false;
        }
        QThread::msleep(50);
    }
    return true;
}

} // namespace

SystemDaemonLock::SystemDaemonLock() {
    fd_ = ::open("/tmp/tandemvue-system-daemons.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0) {
        // A signal can interrupt the blocking wait for another holder, so it is taken up again.
        while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
}

// Closing releases the lock once no copy of the descriptor is left; forked daemons close theirs
// before exec.
SystemDaemonLock::~SystemDaemonLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// True means only that the fork worked. A program that cannot be executed shows up as a child that
// exits with 127, so callers must check running() afterwards.
bool DaemonProcess::start(const std::vector<std::string>& argv, const std::string& logPath) {
    stop();
    auto args = cArgs(argv);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        return false;
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no death signal would ever come; a changed
        // parent pid reveals that.
        if (::getppid() != parent) {
            _exit(127);
        }
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (log >= 0) {
            ::dup2(log, 1);
            ::dup2(log, 2);
        }
        // A daemon must not keep what the test holds open, such as the lock of the daemons.
        ::close_range(3, ~0U, 0);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    pid_ = child;
    return true;
}

bool DaemonProcess::running() const {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    // 0 means the child is still running. An ended child is reaped by this very call, and later
    // calls get -1, which also reads as not running.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void DaemonProcess::stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    int status = 0;
    // Any nonzero result ends the wait: the pid when the child is reaped here, or -1 when
    // running() had already reaped it. After 5 seconds SIGKILL follows, and the blocking waitpid
    // leaves no zombie.
    const bool ended = waitFor([&] { return ::waitpid(pid_, &status, WNOHANG) != 0; }, 5000);
    if (!ended) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
}

bool daemonsRequired() {
    const char* ci = std::getenv("CI");
    // Only the exact text "true" counts; "1" or an unset variable gives false.
    return ci != nullptr && std::string_view(ci) == "true";
}

// Collects standard output while the command runs, so a long output cannot block it on a full
// pipe. Standard error is discarded.
bool runCommand(const std::vector<std::string>& argv, std::string* output, int timeoutMs) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    auto args = cArgs(argv);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], 1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 2);
        ::close_range(3, ~0U, 0);
        ::execvp(args[0], args.data());
        _exit(127);
    }
    ::close(pipeFds[1]);
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    int status = 0;
    bool ended = false;
    QElapsedTimer timer;
    timer.start();
    while (true) {
        char buffer[4096];
        const ssize_t got = ::read(pipeFds[0], buffer, sizeof(buffer));
        if (got > 0) {
            text.append(buffer, size_t(got));
            continue;
        }
        // A read yields nothing both when the pipe is empty for now and at its end, so the loop
        // stops only after the child is reaped. If a command prints 10 bytes and exits just before
        // waitpid, the next pass still reads those 10, and the one after it stops.
        if (ended && got <= 0) {
            break;
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            continue;
        }
        if (timer.elapsed() > timeoutMs) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ::close(pipeFds[0]);
            if (output != nullptr) {
                *output = text + "\n(killed after " + std::to_string(timeoutMs) + " ms)\n";
            }
            return false;
        }
        QThread::msleep(10);
    }
    ::close(pipeFds[0]);
    if (output != nullptr) {
        *output = text;
    }
    // Death by a signal, or 127 from a failed exec, counts as failure.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string LoopbackAvahi::start() {
    if (::geteuid() != 0) {
        return "needs root to run dbus and avahi-daemon";
    }
    if (pidFileIsLive("/run/avahi-daemon/pid")) {
        return "an avahi-daemon already runs";
    }
    // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
    char pattern[] = "/tmp/tandemvue-avahi-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        return "no temporary folder";
    }
    folder_ = pattern;
    // Loopback only: no multicast on real interfaces, no wide-area queries, no reflection.
    std::ofstream(folder_ + "/avahi-daemon.conf") << "[server]\n"
                                                     "host-name=tandemvue-test\n"
                                                     "use-ipv4=yes\n"
                                                     "use-ipv6=no\n"
                                                     "allow-interfaces=lo\n"
                                                     "enable-dbus=yes\n"
                                                     "[wide-area]\n"
                                                     "enable-wide-area=no\n"
                                                     "[publish]\n"
                                                     "publish-aaaa-on-ipv4=no\n"
                                                     "publish-hinfo=no\n"
                                                     "publish-workstation=no\n"
                                                     "[reflector]\n"
                                                     "enable-reflector=no\n";
    const char* busSocket = "/run/dbus/system_bus_socket";
    // A bus that is already up is used as it is. Otherwise leftover files are removed first, as
    // dbus-daemon refuses to start over an existing pid file.
    if (!(pidFileIsLive("/run/dbus/pid") && socketAnswers(busSocket))) {
        ::unlink("/run/dbus/pid");
        ::unlink(busSocket);
        ::mkdir("/run/dbus", 0755);
        if (!dbus_.start({"dbus-daemon", "--system", "--nofork"}, folder_ + "/dbus.log")) {
            return "dbus-daemon could not start";
        }
        // Set before the wait, so that stop() also takes down a bus that never came up.
        startedBus_ = true;
        // A dead daemon ends the wait early, hence the second look at running().
        if (!waitFor([&] { return socketAnswers(busSocket) || !dbus_.running(); }) ||
            !dbus_.running()) {
            stop();
            return "dbus-daemon did not come up";
        }
    }
    ::unlink("/run/avahi-daemon/pid");
    ::mkdir("/run/avahi-daemon", 0755);
    if (!avahi_.start({"avahi-daemon", "--no-drop-root", "--no-rlimits", "-f",
                       folder_ + "/avahi-daemon.conf"},
                      folder_ + "/avahi.log")) {
        stop();
        return "avahi-daemon could not start";
    }
    // An answer alone is not enough: the reply must contain "int32 2". Each query has 2 seconds,
    // so one hanging call cannot use up the whole wait.
    const bool ready = waitFor([&] {
        std::string state;
        return !avahi_.running() || (runCommand({"dbus-send", "--system", "--print-reply",
                                                 "--dest=org.freedesktop.Avahi", "/",
                                                 "org.freedesktop.Avahi.Server.GetState"},
                                                &state, 2000) &&
                                     state.find("int32 2") != std::string::npos);
    });
    if (!ready || !avahi_.running()) {
        stop();
        return "avahi-daemon did not come up";
    }
    return {};
}

void LoopbackAvahi::stop() {
    avahi_.stop();
    ::unlink("/run/avahi-daemon/pid");
    // The bus goes after avahi-daemon, its client, and only if start() launched it.
    if (startedBus_) {
        dbus_.stop();
        ::unlink("/run/dbus/pid");
        ::unlink("/run/dbus/system_bus_socket");
        startedBus_ = false;
    }
    if (!folder_.empty()) {
        // rmdir needs an empty folder, so the files go first.
        for (const char* name : {"/avahi-daemon.conf", "/avahi.log", "/dbus.log"}) {
            ::unlink((folder_ + name).c_str());
        }
        ::rmdir(folder_.c_str());
        folder_.clear();
    }
}

std::string SystemUsbmuxd::start() {
    if (::geteuid() != 0) {
        return "needs root to run usbmuxd";
    }
    if (socketAnswers(socketPath)) {
        return "a usbmuxd already runs";
    }
    ::unlink(socketPath);
    ::unlink("/var/run/usbmuxd.pid");
    if (!daemon_.start({"usbmuxd", "-f", "-v"}, "/tmp/tandemvue-usbmuxd.log")) {
        return "usbmuxd could not start";
    }
    if (!waitFor([&] { return socketAnswers(socketPath) || !daemon_.running(); }) ||
        !daemon_.running()) {
        stop();
        return "usbmuxd did not come up";
    }
    return {};
}

void SystemUsbmuxd::stop() {
    // Without a daemon of its own it leaves the socket alone, which may belong to a usbmuxd that
    // start() found running.
    if (daemon_.pid() <= 0) {
        return;
    }
    daemon_.stop();
    ::unlink(socketPath);
    ::unlink("/var/run/usbmuxd.pid");
    ::unlink("/tmp/tandemvue-usbmuxd.log");
}

} // namespace tandemvue::test
