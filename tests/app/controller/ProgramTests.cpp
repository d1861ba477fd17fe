// The composition as a whole: the inert build for a test host, and the tandemvue program itself.
#include "app/AppController.hpp"
#include "support/DeviceDriver.hpp"
#include "support/RunningProgram.hpp"
#include "support/VirtualXServer.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <memory>

namespace tandemvue {
namespace {

// The variable is set just around the launch. Removing it straight afterwards keeps it out of the
// environment that later tests hand to their child processes.
TEST(LaunchTest, AProcessHostedByTestsGetsAnInertControllerAndNothingStarts) {
    ::setenv("XCTestConfigurationFilePath", "/dev/null", 1);
    ASSERT_TRUE(AppController::isHostedByTests());
    // The counter belongs to the class, not to one controller, so launches made earlier in this
    // process are already in it and the test compares a difference.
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
    // Declared before the process object, so it is destroyed after it: the directory is still
    // there while the child runs.
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess program;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("TANDEMVUE_PLATFORM", "memory");
    // The XDG variables take precedence over HOME where they are used, so an inherited value would
    // still lead to the user's own directories if HOME alone were replaced.
    environment.insert("HOME", home.path());
    environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
    environment.insert("XDG_DATA_HOME", home.path() + "/data");
    environment.remove("DISPLAY");
    program.setProcessEnvironment(environment);
    program.start(TANDEMVUE_PROGRAM, {});
    ASSERT_TRUE(program.waitForStarted(10000));

    QByteArray out;
    // Output arrives in pieces, so both labels are sought in the accumulated text. At most 100
    // waits of 200 ms bound this to about 20 seconds; if the program dies, the waits return at
    // once.
    for (int i = 0; i < 100 && !(out.contains("Port : ") && out.contains("Code : ")); ++i) {
        program.waitForReadyRead(200);
        out += program.readAllStandardOutput();
    }
    EXPECT_TRUE(out.contains("Port : ")) << out.toStdString();
    const auto codeAt = out.indexOf("Code : ");
    ASSERT_GE(codeAt, 0) << out.toStdString();
    // The label is 7 characters long: found at offset 20, the code is read from 27 to 30.
    const std::string code = out.mid(codeAt + 7, 4).toStdString();
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);

    program.terminate(); // SIGTERM
    ASSERT_TRUE(program.waitForFinished(10000));
    // A process ended by a signal's default action is reported as CrashExit, so a normal exit with
    // code 0 means that the program handled SIGTERM itself.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    const QByteArray logs = program.readAllStandardError();
    // Two precise forms are sought, the labelled line and the code closing a line. The bare digits
    // could turn up by chance inside another number.
    EXPECT_FALSE(logs.contains(QByteArray::fromStdString("Code : " + code)));
    EXPECT_EQ(logs.indexOf(QByteArray::fromStdString(" " + code + "\n")), -1)
        << "the pairing code never reaches the log channels";
}

// How the program's run ends, and what the X server keeps of it afterwards.
TEST(ProgramEndTest, NoMonitorOfOursOutlivesTheProgramHowEverItEnds) {
    // A real Xorg: a device's display is a free output in a mode of ours.
    auto& server = test::VirtualXServer::shared(test::VirtualXServer::Kind::xorg);
    // The server is shared between tests, so it is started just once; start() returns the reason
    // for a failure, and an empty string on success.
    if (server.display().empty()) {
        const std::string why = server.start();
        ASSERT_TRUE(why.empty()) << why;
    }
    // Our modes, on an output or left unattached.
    const auto ourMonitors = [&] {
        std::string out;
        server.run({"xrandr", "--verbose"}, &out);
        size_t count = 0;
        // This counts occurrences of the name, not distinct modes, so the tests below rely just on
        // zero against more than zero.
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
        test::DeviceDriver::Options options;
        options.auth = PhoneAuth::code(program.code());
        options.width = 640;
        options.height = 360;
        options.scale = 2;
        auto device = std::make_unique<test::DeviceDriver>(options);
        device->connect("127.0.0.1", program.port());
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();
        // Proves that there is something to remove; otherwise the zero expected below would also
        // hold for a program that had made no display.
        ASSERT_GT(ourMonitors(), 0u) << "the device's display";

        program.signal(end.signal);
        if (end.exitsCleanly) {
            EXPECT_TRUE(program.waitForCleanExit()) << program.logs();
            EXPECT_TRUE(device->waitForEnd());
            EXPECT_EQ(device->state(), PhoneState::ended) << "the device was told";
            EXPECT_EQ(ourMonitors(), 0u);
        } else {
            // SIGKILL cannot be caught, so the killed program had no chance to tidy up. A second
            // program on the same display has to have removed the modes by the time its start()
            // returns.
            ASSERT_TRUE(program.waitForEnd());
            test::RunningProgram next(TANDEMVUE_PROGRAM, server.display(), onX);
            ASSERT_TRUE(next.start());
            EXPECT_EQ(ourMonitors(), 0u) << "the leftovers are removed at start";
            EXPECT_EQ(next.terminate(), 0);
        }
    }
}
#endif

} // namespace
} // namespace tandemvue
