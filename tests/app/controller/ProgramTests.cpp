// The composition as a whole: the inert build for a test host, and the tandemvue program itself.
#include "app/AppController.hpp"
#include "support/DeviceDriver.hpp"
#include "support/PaintingClient.hpp"
#include "support/RunningProgram.hpp"
#include "support/StandInLogind.hpp"
#include "support/StandInSessionManager.hpp"
#include "support/VirtualXServer.hpp"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

#include <unistd.h>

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

size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// What the X server keeps of the program: each output with a CRTC, by name, with its box
// (x, y, width, height); and how many of our modes it still knows.
struct ServerView {
    std::map<std::string, std::array<int, 4>> lit;
    size_t ourModes = 0;
};

ServerView viewOf(const test::VirtualXServer& server) {
    std::string out;
    server.run({"xrandr", "--verbose"}, &out);
    ServerView view;
    static const std::regex litOutput(R"(^(\S+) connected (?:primary )?(\d+)x(\d+)\+(\d+)\+(\d+))");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (std::smatch match; std::regex_search(line, match, litOutput)) {
            view.lit[match[1]] = {std::stoi(match[4]), std::stoi(match[5]), std::stoi(match[2]),
                                  std::stoi(match[3])};
        }
    }
    view.ourModes = occurrences(out, "TANDEMVUE-");
    return view;
}

// Control-Q typed into the program's window "Tandemvue", as its user would: the pointer moved
// into it (the window manager gives the focus to the window under the pointer), then the keys
// through XTest. False when the window or the keys are not found.
bool typeQuitShortcut(const test::VirtualXServer& server) {
    std::string tree;
    std::string keys;
    server.run({"xwininfo", "-root", "-tree"}, &tree);
    server.run({"xmodmap", "-pke"}, &keys);
    static const std::regex listed(
        R"((0x[0-9a-f]+) "Tandemvue": \(.*\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+))");
    std::smatch at;
    if (!std::regex_search(tree, at, listed)) {
        return false;
    }
    const auto keycodeOf = [&](const std::string& keysym) -> uint8_t {
        std::smatch found;
        const std::regex line("keycode\\s+(\\d+) = " + keysym + "\\b");
        return std::regex_search(keys, found, line) ? uint8_t(std::stoi(found[1])) : 0;
    };
    const uint8_t control = keycodeOf("Control_L");
    const uint8_t q = keycodeOf("q");
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    if (xcb_connection_has_error(c) || control == 0 || q == 0) {
        xcb_disconnect(c);
        return false;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const auto window = xcb_window_t(std::stoul(at[1], nullptr, 16));
    const int x = std::stoi(at[4]) + std::stoi(at[2]) / 2;
    const int y = std::stoi(at[5]) + std::stoi(at[3]) / 2;
    xcb_test_fake_input(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, int16_t(x), int16_t(y), 0);
    // The window manager gives one of the program's windows (those its connection made) the
    // focus in its own time; the toolkit then reads it before the keys, as the server sends
    // them in that order.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const uint32_t mask = xcb_get_setup(c)->resource_id_mask;
    for (bool ours = false; !ours && std::chrono::steady_clock::now() < deadline;) {
        auto* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        ours = reply && reply->focus > XCB_INPUT_FOCUS_POINTER_ROOT &&
               (reply->focus & ~mask) == (window & ~mask);
        free(reply);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto [type, key] : {std::pair{XCB_KEY_PRESS, control},
                             {XCB_KEY_PRESS, q},
                             {XCB_KEY_RELEASE, q},
                             {XCB_KEY_RELEASE, control}}) {
        xcb_test_fake_input(c, uint8_t(type), key, XCB_CURRENT_TIME, root, 0, 0, 0);
    }
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
    return true;
}

bool gotSealedBye(const test::DeviceDriver& device) {
    const auto events = device.events();
    return std::any_of(events.begin(), events.end(), [](const PhoneEvent& event) {
        return event.kind == PhoneEvent::Kind::bye && event.sealed;
    });
}

// The peers of one run of the program: its own Xorg, logind and a session manager.
struct Surroundings {
    test::VirtualXServer server{test::VirtualXServer::Kind::xorg};
    test::StandInLogind logind;
    test::StandInSessionManager sessionManager;
    std::unique_ptr<test::DeviceDriver> device;
};

// Every way out ends the real program, its windows on the X server (Qt's xcb platform), while a
// device streams: the device reads a sealed bye, and a server that lives on keeps nothing of
// ours. Each on an Xorg of its own, as some of them kill it.
TEST(ProgramEndTest, EveryWayOutEndsTheProgramAndTellsTheStreamingDevice) {
    using Variables = std::vector<std::pair<std::string, std::string>>;
    const Variables quietToolkit{{"QT_LOGGING_RULES", "*.warning=false"}};
    const struct {
        const char* name;
        std::function<void(test::RunningProgram&, Surroundings&)> leave;
        Variables environment;
        bool serverLives;
    } ways[] = {
        {"the program's own quit, Control-Q in its window",
         [](auto&, Surroundings& around) { EXPECT_TRUE(typeQuitShortcut(around.server)); },
         {},
         true},
        {"SIGTERM", [](auto& program, auto&) { program.signal(SIGTERM); }, {}, true},
        {"SIGINT", [](auto& program, auto&) { program.signal(SIGINT); }, {}, true},
        {"SIGHUP", [](auto& program, auto&) { program.signal(SIGHUP); }, {}, true},
        // What the toolkit's session management does with a session manager's die: the event
        // loop ends without the program.
        {"the session manager says die",
         [](auto&, Surroundings& around) { around.sessionManager.die(); },
         {},
         true},
        {"logind shuts the machine down",
         [](auto&, Surroundings& around) { around.logind.prepareForShutdown(); },
         {},
         true},
        // systemd's SIGTERM follows logind's word at a power-off, while the program ends.
        {"logind shuts the machine down, then SIGTERM",
         [](auto& program, Surroundings& around) {
             around.logind.prepareForShutdown();
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
             around.device->waitForState(PhoneState::ended, std::chrono::seconds(5));
             program.signal(SIGTERM);
         },
         {},
         true},
        // Qt's xcb platform then ends the process itself, from inside its loop.
        {"the X server is killed",
         [](auto&, Surroundings& around) { ::kill(around.server.pid(), SIGKILL); },
         {},
         false},
        {"the X server is killed, the toolkit's warnings off",
         [](auto&, Surroundings& around) { ::kill(around.server.pid(), SIGKILL); }, quietToolkit,
         false},
        // The GTK theme's own X connection ends the process with _exit when the server goes.
        {"the X server is killed, under the GTK theme",
         [](auto&, Surroundings& around) { ::kill(around.server.pid(), SIGKILL); },
         {{"QT_QPA_PLATFORMTHEME", "gtk3"}},
         false},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Surroundings around;
        const std::string why = around.server.start();
        ASSERT_TRUE(why.empty()) << why;
        ASSERT_TRUE(around.logind.ready());
        ASSERT_TRUE(around.sessionManager.ready());
        test::RunningProgram::Options options{"x11", "xcb", around.logind.address(),
                                              way.environment};
        options.environment.emplace_back("SESSION_MANAGER", around.sessionManager.address());
        test::RunningProgram program(TANDEMVUE_PROGRAM, around.server.display(), options);
        ASSERT_TRUE(program.start()) << program.logs();
        around.device = test::connectPhone(program);
        auto& device = around.device;
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();
        ASSERT_TRUE(around.sessionManager.waitForClients(1));
        // logind's delay of the shutdown, held while it runs.
        ASSERT_TRUE(around.logind.waitForDelaysHeld(1)) << program.logs();
        ASSERT_EQ(viewOf(around.server).lit.size(), 2u) << "the device's display";

        const auto left = std::chrono::steady_clock::now();
        way.leave(program, around);
        ASSERT_TRUE(program.waitForEnd()) << "still running\n" << program.logs();
        EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3));
        if (way.serverLives) {
            EXPECT_TRUE(program.exitedCleanly()) << program.logs();
            const auto view = viewOf(around.server);
            EXPECT_EQ(view.lit.size(), 1u) << "our output is off";
            EXPECT_EQ(view.ourModes, 0u);
            // One shutdown: the window guard's one bracket around the display's removal, with
            // its two restore passes.
            const std::string logs = program.logs(std::numeric_limits<qsizetype>::max());
            const auto ending = logs.rfind("fin de session");
            ASSERT_NE(ending, std::string::npos) << program.logs();
            EXPECT_EQ(occurrences(logs.substr(ending), "garde fenetres :"), 2u) << program.logs();
        }
        EXPECT_FALSE(program.endedBySignal()) << program.logs();
        // A sanitized build's report, at the end of the log.
        EXPECT_EQ(program.logs().find("Sanitizer"), std::string::npos) << program.logs();
        EXPECT_TRUE(device->waitForEnd());
        EXPECT_TRUE(gotSealedBye(*device)) << "the device was told\n" << program.logs();
        EXPECT_TRUE(around.logind.waitForDelaysHeld(0)) << "the shutdown goes on";

        EXPECT_EQ(around.logind.delaysTaken(), 1);
    }
}

// A device that stops reading backs the program's sending up, past the system's buffers into
// the toolkit's: what its closing link holds, the bye last, is still written out once it reads
// again within the ending, with the event loop (SIGTERM) and without it (the X server killed).
// Its touches come in meanwhile, which wake a wait for writing, and which a closed socket would
// answer with a reset that throws away what the system still holds to send.
TEST(ProgramEndTest, ADeviceThatStopsReadingStillGetsItsBye) {
    const struct {
        const char* name;
        std::function<void(test::RunningProgram&, test::VirtualXServer&)> leave;
    } ways[] = {
        {"SIGTERM", [](auto& program, auto&) { program.signal(SIGTERM); }},
        {"the X server is killed",
         [](auto&, test::VirtualXServer& server) { ::kill(server.pid(), SIGKILL); }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
        const std::string why = server.start();
        ASSERT_TRUE(why.empty()) << why;
        test::StandInLogind logind;
        ASSERT_TRUE(logind.ready());
        test::RunningProgram program(TANDEMVUE_PROGRAM, server.display(),
                                     test::RunningProgram::Options{"x11", "xcb", logind.address()});
        ASSERT_TRUE(program.start()) << program.logs();
        ASSERT_TRUE(logind.waitForDelaysHeld(1)) << program.logs();
        auto device = test::connectPhone(program, 16384);
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();
        auto lit = viewOf(server).lit;
        lit.erase("DUMMY0");
        ASSERT_EQ(lit.size(), 1u) << "the device's display";
        const auto [x, y, width, height] = lit.begin()->second;

        // The user's finger moves all along.
        const auto touchUntil = [&](std::chrono::steady_clock::time_point until,
                                    const std::function<void(int)>& each) {
            for (int step = 0; std::chrono::steady_clock::now() < until; ++step) {
                device->sendTouch({TouchEvent::Phase::moved, 0.5F, float(step % 10) / 10});
                each(step);
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        };
        device->pauseReading(true);
        {
            // A picture that changes all over, for a second the device does not read.
            test::PaintingClient painting(server.display(), x, y, width, height);
            touchUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                       [&](int step) { painting.paintPattern(step, step * 8 % 256); });
        }
        const auto left = std::chrono::steady_clock::now();
        way.leave(program, server);
        touchUntil(left + std::chrono::milliseconds(700), [](int) {});
        // The machine's shutdown waits until the bye is out.
        EXPECT_EQ(logind.delaysHeld(), 1);
        device->pauseReading(false);
        ASSERT_TRUE(program.waitForEnd()) << "still running\n" << program.logs();
        EXPECT_LT(std::chrono::steady_clock::now() - left, std::chrono::seconds(3));
        EXPECT_FALSE(program.endedBySignal()) << program.logs();
        EXPECT_TRUE(device->waitForEnd());
        EXPECT_TRUE(gotSealedBye(*device)) << "the device was told\n"
                                           << program.logs() << device->linkError();
        EXPECT_TRUE(logind.waitForDelaysHeld(0));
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
    test::StandInLogind logind;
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

// A hang-up that follows the first signal is the session going, not its user asking again: the
// ending runs to its end, and the device is told.
TEST(ProgramEndTest, AHangUpWhileItEndsLetsTheEndingFinish) {
    const struct {
        const char* name;
        int first;
        bool together; // both pending when it runs again, the lower number taken first
    } ways[] = {
        // The shell's, then the kernel's once the shell has gone.
        {"a terminal closes", SIGHUP, false},
        {"systemd stops the login session's scope: SIGTERM, then SIGHUP", SIGTERM, false},
        {"systemd's SIGTERM and SIGHUP taken together", SIGTERM, true},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        test::RunningProgram program(TANDEMVUE_PROGRAM, "",
                                     test::RunningProgram::Options{"memory", "offscreen"});
        ASSERT_TRUE(program.start()) << program.logs();
        auto device = test::connectPhone(program);
        ASSERT_TRUE(device->waitForFrames(1)) << program.logs();
        if (way.together) {
            program.signal(SIGSTOP);
        }
        program.signal(way.first);
        if (!way.together) {
            // Apart, so that the first is taken before the second comes.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        program.signal(SIGHUP);
        if (way.together) {
            program.signal(SIGCONT);
        }
        ASSERT_TRUE(program.waitForEnd()) << program.logs();
        EXPECT_FALSE(program.endedBySignal()) << program.logs();
        EXPECT_TRUE(program.exitedCleanly()) << program.logs();
        EXPECT_TRUE(device->waitForEnd());
        EXPECT_TRUE(gotSealedBye(*device)) << program.logs();
    }
}
#endif

} // namespace
} // namespace tandemvue
