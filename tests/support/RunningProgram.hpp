#pragma once

// The tandemvue program under test, with a home of its own: its settings and trust file in a
// temporary folder, its listener on 127.0.0.1 without advertising, and no system bus. The same
// home serves a launch inside the test process (enterHome).

#include "support/DeviceDriver.hpp"

#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tandemvue::test {

// The variables that give the program the home at `path`.
inline std::vector<std::pair<std::string, std::string>> homeVariables(const std::string& path) {
    return {{"HOME", path},
            {"XDG_CONFIG_HOME", path + "/config"},
            {"XDG_DATA_HOME", path + "/data"},
            {"XDG_CACHE_HOME", path + "/cache"},
            {"TANDEMVUE_LISTEN_ADDRESS", "127.0.0.1"},
            {"TANDEMVUE_DNSSD", "off"},
            // The machine's system bus is left to the tests that start its daemons.
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tandemvue-test-bus"}};
}

// For a launch in this process.
inline void enterHome(const std::string& path) {
    for (const auto& [name, value] : homeVariables(path)) {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

class RunningProgram {
public:
    struct Options {
        std::string platform = "memory"; // TANDEMVUE_PLATFORM
        std::string qpa = "xcb";         // QT_QPA_PLATFORM
        std::string systemBus = {};      // DBUS_SYSTEM_BUS_ADDRESS, when a test plays its daemons
        // More variables, set last.
        std::vector<std::pair<std::string, std::string>> environment = {};
    };

    RunningProgram(std::string program, const std::string& display)
        : RunningProgram(std::move(program), display, Options{}) {}
    RunningProgram(std::string program, const std::string& display, const Options& options)
        : program_(std::move(program)) {
        auto environment = QProcessEnvironment::systemEnvironment();
        for (const auto& [name, value] : homeVariables(home_.path().toStdString())) {
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        environment.insert("TANDEMVUE_PLATFORM", QString::fromStdString(options.platform));
        environment.insert("DISPLAY", QString::fromStdString(display));
        environment.insert("QT_QPA_PLATFORM", QString::fromStdString(options.qpa));
        if (!options.systemBus.empty()) {
            environment.insert("DBUS_SYSTEM_BUS_ADDRESS",
                               QString::fromStdString(options.systemBus));
        }
        // Only the X tray protocol: no session bus to find another kind of tray on.
        environment.remove("DBUS_SESSION_BUS_ADDRESS");
        environment.remove("WAYLAND_DISPLAY");
        // No session manager but the test's own.
        environment.remove("SESSION_MANAGER");
        for (const auto& [name, value] : options.environment) {
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        }
        // A sanitized build reports the system's libdbus, which keeps a buffer when it finds no
        // session bus, blocks inside x265 left after its encoder was closed, and the fonts and
        // the GTK theme's GLib blocks of a toolkit that ended the process from inside its loop,
        // as leaks of ours.
        QFile suppressions(home_.filePath("lsan.supp"));
        if (suppressions.open(QIODevice::WriteOnly)) {
            suppressions.write("leak:libdbus-1.so\nleak:libx265.so\nleak:libfontconfig.so\n"
                               "leak:libglib-2.0.so\n");
        }
        const QString lsan = environment.value("LSAN_OPTIONS");
        environment.insert("LSAN_OPTIONS", (lsan.isEmpty() ? QString() : lsan + ":") +
                                               "suppressions=" + suppressions.fileName());
        process_.setProcessEnvironment(environment);
        // The logs go to a file, so a talkative run never blocks on a full pipe.
        process_.setStandardErrorFile(home_.filePath("stderr.log"));
    }

    ~RunningProgram() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(10000);
        }
    }
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Started and announcing its port and its code; the limit only keeps a broken run from
    // hanging.
    bool start() {
        process_.start(QString::fromStdString(program_), {});
        if (!process_.waitForStarted(30000)) {
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!(out_.contains("Port : ") && out_.contains("Code : ")) &&
               process_.state() != QProcess::NotRunning &&
               std::chrono::steady_clock::now() < deadline) {
            process_.waitForReadyRead(100);
            out_ += process_.readAllStandardOutput();
        }
        return out_.contains("Code : ") && process_.state() == QProcess::Running;
    }

    pid_t pid() const { return pid_t(process_.processId()); }
    std::string output() const { return out_.toStdString(); }
    uint16_t port() const {
        const auto at = out_.indexOf("Port : ");
        return at < 0 ? 0 : uint16_t(out_.mid(at + 7, out_.indexOf('\n', at) - at - 7).toUInt());
    }
    std::string code() const {
        const auto at = out_.indexOf("Code : ");
        return at < 0 ? std::string() : out_.mid(at + 7, 4).toStdString();
    }

    // The end tells why a run went wrong; `tail` characters of it.
    std::string logs(qsizetype tail = 4000) const {
        QFile file(home_.filePath("stderr.log"));
        return file.open(QIODevice::ReadOnly) ? file.readAll().right(tail).toStdString()
                                              : std::string();
    }

    void signal(int number) { ::kill(pid(), number); }
    // Ended, after a signal: whether it exited normally with code 0.
    bool waitForCleanExit() {
        return process_.waitForFinished(60000) && process_.exitStatus() == QProcess::NormalExit &&
               process_.exitCode() == 0;
    }
    bool waitForEnd() {
        return process_.state() == QProcess::NotRunning || process_.waitForFinished(60000);
    }
    // Ended, without waiting.
    bool hasEnded() {
        return process_.state() == QProcess::NotRunning || process_.waitForFinished(0);
    }
    // Ended by returning from main with code 0.
    bool exitedCleanly() const {
        return process_.state() == QProcess::NotRunning &&
               process_.exitStatus() == QProcess::NormalExit && process_.exitCode() == 0;
    }
    // Ended by a signal rather than by returning from main.
    bool endedBySignal() const {
        return process_.state() == QProcess::NotRunning &&
               process_.exitStatus() == QProcess::CrashExit;
    }
    // Ended by itself: its exit code, or -1 when it did not end normally.
    int exitCode() {
        if (process_.state() != QProcess::NotRunning && !process_.waitForFinished(60000)) {
            return -1;
        }
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }

    // Stopped by SIGTERM; its exit code, or -1 when it did not end normally.
    int terminate() {
        process_.terminate();
        if (!process_.waitForFinished(60000) || process_.exitStatus() != QProcess::NormalExit) {
            return -1;
        }
        return process_.exitCode();
    }

private:
    std::string program_;
    QTemporaryDir home_;
    QProcess process_;
    QByteArray out_;
};

// A phone paired by the program's code that asks for a 640x360 display at scale 2, connected to
// the program on 127.0.0.1; `receiveBuffer` as DeviceDriver::Options has it.
inline std::unique_ptr<DeviceDriver> connectPhone(const RunningProgram& program,
                                                  int receiveBuffer = 0) {
    DeviceDriver::Options options;
    options.receiveBuffer = receiveBuffer;
    options.auth = PhoneAuth::code(program.code());
    options.width = 640;
    options.height = 360;
    options.scale = 2;
    auto device = std::make_unique<DeviceDriver>(options);
    device->connect("127.0.0.1", program.port());
    return device;
}

} // namespace tandemvue::test
