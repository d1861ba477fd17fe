#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// System daemons started by tests (dbus, a loopback-only avahi-daemon, Debian's usbmuxd). They
// die with the test process, are stopped by pid, and the files they leave are removed.
namespace tandemvue::test {

// Under CI=true every daemon must start: a test that cannot start one fails instead of
// skipping, so that a broken set-up cannot pass unseen.
bool daemonsRequired();

// For a test body whose daemon did not start, `why` saying why.
#define TANDEMVUE_WITHOUT_DAEMON(why)                                                              \
    do {                                                                                           \
        if (::tandemvue::test::daemonsRequired()) {                                                \
            FAIL() << (why);                                                                       \
        }                                                                                          \
        GTEST_SKIP() << (why);                                                                     \
    } while (false)

// Held by every test that starts system daemons, so that no two run at once (ctest runs
// test processes in parallel).
class SystemDaemonLock {
public:
    SystemDaemonLock();
    ~SystemDaemonLock();
    SystemDaemonLock(const SystemDaemonLock&) = delete;
    SystemDaemonLock& operator=(const SystemDaemonLock&) = delete;

private:
    int fd_ = -1;
};

// One child process that receives SIGTERM if the test process dies.
class DaemonProcess {
public:
    ~DaemonProcess() { stop(); }
    bool start(const std::vector<std::string>& argv, const std::string& logPath);
    bool running() const;
    void stop();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// `argv` as exec wants it, ending in a null; it points into `argv`.
std::vector<char*> cArgs(const std::vector<std::string>& argv);

// Runs a command to its end; its standard output, cut where it was killed when it ran too long.
bool runCommand(const std::vector<std::string>& argv, std::string* output = nullptr,
                int timeoutMs = 10000);

// dbus and an avahi-daemon that only uses the loopback interface and never leaves this machine.
class LoopbackAvahi {
public:
    ~LoopbackAvahi() { stop(); }
    // Empty on success, otherwise why the daemons could not start.
    std::string start();
    void stop();

private:
    std::string folder_;
    DaemonProcess dbus_;
    DaemonProcess avahi_;
    bool startedBus_ = false;
};

// Debian's usbmuxd, without devices, on its fixed socket /var/run/usbmuxd.
class SystemUsbmuxd {
public:
    static constexpr const char* socketPath = "/var/run/usbmuxd";
    ~SystemUsbmuxd() { stop(); }
    std::string start();
    void stop();

private:
    DaemonProcess daemon_;
};

} // namespace tandemvue::test
