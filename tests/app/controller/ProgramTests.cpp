// The composition as a whole: the inert build for a test host, and the tandemvue program itself.
#include "app/AppController.hpp"
#include "support/DeviceDriver.hpp"
#include "support/RunningProgram.hpp"
#include "support/VirtualXServer.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <unistd.h>

namespace tandemvue {
namespace {

TEST(LaunchTest, AProcessHostedByTestsGetsAnInertControllerAndNothingStarts) {
    ::setenv("XCTestConfigurationFilePath", "/dev/null", 1);
    ASSERT_TRUE(AppController::isHostedByTests());
    const int before = AppController::launchCount();
    auto controller = AppController::launch();
    ::unsetenv("XCTestConfigurationFilePath");
    EXPECT_EQ(AppController::launchCount(), before + 1);
    EXPECT_EQ(controller->status(), AppStatus::waiting());
    EXPECT_FALSE(controller->hasTransports());
    EXPECT_EQ(controller->wifiPort(), 0);
    EXPECT_EQ(controller->code().size(), 4u);
    EXPECT_FALSE(controller->trustStore()->fileURL()) << "an in-memory trust store";
    controller->shutdown();
}

#ifdef TANDEMVUE_PROGRAM
TEST(ProgramTest, PrintsItsPortAndCodeAndStopsCleanlyOnSigterm) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TANDEMVUE_PLATFORM", "memory");
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.remove("DISPLAY");
    program.setProcessEnvironment(environment);
    program.start(TANDEMVUE_PROGRAM, {});
    ASSERT_TRUE(program.waitForStarted(10000));

    QByteArray out;
    for (int i = 0; i < 100 && !(out.contains("Port : ") && out.contains("Code : ")); ++i) {
        program.waitForReadyRead(200);
        out += program.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains("Port : ")) << out.toStdString();
    const auto codeAt = out.indexOf("Code : ");
    ASSERT_GE(codeAt, 0) << out.toStdString();
    const std::string code = out.mid(codeAt + 7, 4).toStdString();
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    program.terminate(); // SIGTERM
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QByteArray logs = program.readAllStandardError();
    EXPECT_FALSE(logs.contains(QByteArray::fromStdString("Code : " + code)));
    EXPECT_EQ(logs.indexOf(QByteArray::fromStdString(" " + code + "\n")), -1)
        << "the pairing code never reaches the log channels";
}

// How the program's run ends, and what the X server keeps of it afterwards.
TEST(ProgramEndTest, NoMonitorOfOursOutlivesTheProgramHowEverItEnds) {
    // A real Xorg: a device's display is a free output in a mode of ours.
    auto& server = test::VirtualXServer::shared(test::VirtualXServer::Kind::xorg);
    if (server.display().empty()) {
        const std::string why = server.start();
        ASSERT_TRUE(why.empty()) << why;
    }
    // Our modes, on an output or left unattached.
    const auto ourMonitors = [&] {
        std::string out;
        server.run({"xrandr", "--verbose"}, &out);
        size_t count = 0;
        for (size_t at = out.find("TANDEMVUE-"); at != std::string::npos;
             at = out.find("TANDEMVUE-", at + 1)) {
            ++count;
        }
        return count;
    };
    // The X11 desktop; the windows drawn offscreen.
    const test::RunningProgram::Options onX{"x11", "offscreen"};
    const struct {
        const char* name;
        int signal;
        bool exitsCleanly; // else a new start cleans after it
    } ends[] = {
        {"the terminal or the session closes", SIGHUP, true},
        {"killed", SIGKILL, false},
    };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        test::RunningProgram program(TANDEMVUE_PROGRAM, server.display(), onX);
        ASSERT_TRUE(program.start());
        auto device = test::connectPhone(program);
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();
        ASSERT_GT(ourMonitors(), 0u) << "the device's display";

        program.signal(end.signal);
        if (end.exitsCleanly) {
            EXPECT_TRUE(program.waitForCleanExit()) << program.logs();
            EXPECT_TRUE(device->waitForEnd());
            EXPECT_EQ(device->state(), PhoneState::ended) << "the device was told";
            EXPECT_EQ(ourMonitors(), 0u);
        } else {
            ASSERT_TRUE(program.waitForEnd());
            test::RunningProgram next(TANDEMVUE_PROGRAM, server.display(), onX);
            ASSERT_TRUE(next.start());
            EXPECT_EQ(ourMonitors(), 0u) << "the leftovers are removed at start";
            EXPECT_EQ(next.terminate(), 0);
        }
    }
}

// A bus of the test's own standing in for the system bus, where the test plays logind.
class TestLogind {
public:
    TestLogind() {
        char folder[] = "/tmp/tandemvue-bus-XXXXXX";
        if (!mkdtemp(folder)) {
            return;
        }
        folder_ = folder;
        address_ = "unix:path=" + folder_ + "/bus";
        if (!bus_.start({"dbus-daemon", "--session", "--nofork", "--address=" + address_},
                        folder_ + "/log")) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (access((folder_ + "/bus").c_str(), F_OK) != 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (sd_bus_new(&logind_) < 0) {
            return;
        }
        sd_bus_set_address(logind_, address_.c_str());
        sd_bus_set_bus_client(logind_, 1);
        if (sd_bus_start(logind_) < 0 ||
            sd_bus_request_name(logind_, "org.freedesktop.login1", 0) < 0) {
            sd_bus_unref(logind_);
            logind_ = nullptr;
        }
    }
    ~TestLogind() {
        if (logind_) {
            sd_bus_flush_close_unref(logind_);
        }
        bus_.stop();
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }
    bool ready() const { return logind_ != nullptr; }
    const std::string& address() const { return address_; }
    void prepareForShutdown() {
        sd_bus_emit_signal(logind_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                           "PrepareForShutdown", "b", 1);
        sd_bus_flush(logind_);
    }

private:
    std::string folder_;
    std::string address_;
    test::DaemonProcess bus_;
    sd_bus* logind_ = nullptr;
};

// Every way out ends the real program, its windows on the X server (Qt's xcb platform), while a
// device streams, and tells the device where its link still works. Each on an Xorg of its own,
// as one of them kills it.
TEST(ProgramEndTest, EveryWayOutEndsTheProgramAndTellsTheStreamingDevice) {
    const struct {
        const char* name;
        std::function<void(test::RunningProgram&, test::VirtualXServer&, TestLogind&)> leave;
        bool exitsCleanly; // with code 0
    } ways[] = {
        {"SIGTERM", [](auto& program, auto&, auto&) { program.signal(SIGTERM); }, true},
        {"SIGINT", [](auto& program, auto&, auto&) { program.signal(SIGINT); }, true},
        {"SIGHUP", [](auto& program, auto&, auto&) { program.signal(SIGHUP); }, true},
        {"logind shuts the machine down",
         [](auto&, auto&, TestLogind& logind) { logind.prepareForShutdown(); }, true},
        // Qt's xcb platform then ends the process itself, from inside its loop.
        {"the X server is killed",
         [](auto&, test::VirtualXServer& server, auto&) { ::kill(server.pid(), SIGKILL); }, false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
        const std::string why = server.start();
        ASSERT_TRUE(why.empty()) << why;
        TestLogind logind;
        ASSERT_TRUE(logind.ready());
        test::RunningProgram::Options options{"x11", "xcb", logind.address()};
        test::RunningProgram program(TANDEMVUE_PROGRAM, server.display(), options);
        ASSERT_TRUE(program.start()) << program.logs();
        auto device = test::connectPhone(program);
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();

        way.leave(program, server, logind);
        ASSERT_TRUE(program.waitForEnd()) << "still running\n" << program.logs();
        if (way.exitsCleanly) {
            EXPECT_TRUE(program.exitedCleanly()) << program.logs();
        }
        EXPECT_FALSE(program.endedBySignal()) << program.logs();
        // A sanitized build's report, at the end of the log.
        EXPECT_EQ(program.logs().find("Sanitizer"), std::string::npos) << program.logs();
        EXPECT_TRUE(device->waitForEnd());
        EXPECT_EQ(device->state(), PhoneState::ended) << "the device was told\n" << program.logs();
    }
}

// logind keeps saying the machine shuts down while the program exits: it still ends, and what
// is said after its way out and its application object are gone reaches neither (which shows
// under AddressSanitizer, whose report ends the log).
TEST(ProgramEndTest, AWillTerminateWhileItExitsTouchesNothingThatWent) {
    auto& server = test::VirtualXServer::shared(test::VirtualXServer::Kind::xorg);
    if (server.display().empty()) {
        const std::string why = server.start();
        ASSERT_TRUE(why.empty()) << why;
    }
    TestLogind logind;
    ASSERT_TRUE(logind.ready());
    for (int run = 0; run < 3; ++run) {
        test::RunningProgram program(TANDEMVUE_PROGRAM, server.display(),
                                     test::RunningProgram::Options{"x11", "xcb", logind.address()});
        ASSERT_TRUE(program.start()) << program.logs();
        program.signal(SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!program.hasEnded() && std::chrono::steady_clock::now() < deadline) {
            logind.prepareForShutdown();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(program.hasEnded()) << "still running\n" << program.logs();
        EXPECT_TRUE(program.exitedCleanly()) << program.logs();
        EXPECT_EQ(program.logs().find("Sanitizer"), std::string::npos) << program.logs();
    }
}

// A way out taken while the program already ends ends it at once, whatever it was waiting for.
TEST(ProgramEndTest, ASecondSignalWhileItEndsEndsItAtOnce) {
    test::RunningProgram program(TANDEMVUE_PROGRAM, "",
                                 test::RunningProgram::Options{"memory", "offscreen"});
    ASSERT_TRUE(program.start()) << program.logs();
    // Both arrive together once it runs again: the first starts the ending, the second ends it
    // before the ending's first turn of the loop. (Two of the same kind would be one.)
    program.signal(SIGSTOP);
    program.signal(SIGTERM);
    program.signal(SIGINT);
    program.signal(SIGCONT);
    ASSERT_TRUE(program.waitForEnd());
    EXPECT_TRUE(program.endedBySignal()) << program.logs();
}
#endif

} // namespace
} // namespace tandemvue
