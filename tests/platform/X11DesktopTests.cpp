// What only the X11 desktop does: the server's monitors, screen and CRTC, leftovers, real
// clicks and the screen saver.
#include "DesktopUnderTest.hpp"

#include "StreamRecorder.hpp"

#include "platform/Platform.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Support.hpp"
#include "support/DesktopSettings.hpp"
#include "support/PaintingClient.hpp"
#include "support/RootPointer.hpp"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <poll.h>
#include <sched.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <signal.h>

namespace tandemvue::platform::testing {
namespace {

using test::VirtualXServer;

// The section of `xrandr` that lists one output: its line and its modes.
std::string outputSection(const std::string& listing, const std::string& output) {
    // The newline ties the name to the start of a line and the space ends it, so DUMMY1 does not
    // match DUMMY10. The listing must therefore begin with a newline for its first line to be
    // found.
    auto at = listing.find("\n" + output + " ");
    if (at == std::string::npos) {
        return {};
    }
    // Starts past the newline, so that the output's own line is not taken for the next section.
    // Mode lines are indented, so the next line starting with a letter ends the section; the last
    // output runs to the end of the text.
    std::string rest = listing.substr(at + 1);
    std::smatch m;
    return std::regex_search(rest, m, std::regex("\n[A-Za-z]"))
               ? rest.substr(0, size_t(m.position(0)))
               : rest;
}

// An output's line and its current mode's line: what the user's monitor is driven with.
std::string driven(const std::string& section) {
    std::string first = section.substr(0, section.find('\n'));
    std::smatch m;
    // xrandr marks the current mode with a star. An output without one adds nothing, and just its
    // first line is returned.
    std::regex_search(section, m, std::regex("\n[^\n]*\\*[^\n]*"));
    return first + m.str();
}

struct X11DesktopOnXorg : ::testing::Test {
    void SetUp() override {
        // The server is shared and started by the first test that needs it, so a test that changes
        // its modes or resources has to put them back for those that follow.
        if (server().display().empty()) {
            std::string why = server().start();
            if (!why.empty()) {
                TANDEMVUE_WITHOUT_DAEMON(why);
            }
        }
    }
    virtual VirtualXServer& server() { return VirtualXServer::shared(VirtualXServer::Kind::xorg); }
    std::string outputs() {
        std::string out;
        server().run({"xrandr"}, &out);
        // The added newline lets searches that begin with one find the first line too.
        return "\n" + out;
    }
    std::string screenSize() {
        std::smatch m;
        std::string out = outputs();
        return std::regex_search(out, m, std::regex("current (\\d+ x \\d+)")) ? m[1].str() : "";
    }
    // The outputs that carry a mode of ours.
    std::vector<std::string> outputsInOurModes() {
        std::vector<std::string> found;
        std::string out = outputs();
        // Both states are matched because an output can carry a mode without being reported as
        // connected. The name is captured, then its section is searched for a mode with our
        // prefix.
        std::regex header("\n(\\S+) (dis)?connected");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), header);
             it != std::sregex_iterator(); ++it) {
            std::string name = (*it)[1].str();
            if (outputSection(out, name).find("TANDEMVUE-") != std::string::npos) {
                found.push_back(name);
            }
        }
        return found;
    }
};

// On a server of its own: the dummy driver calls a connector connected for good once it has
// shown a mode, so a test that lights several would leave the shared server none free.
struct X11DesktopOnOwnXorg : X11DesktopOnXorg {
    VirtualXServer own{VirtualXServer::Kind::xorg};
    VirtualXServer& server() override { return own; }
};

TEST_F(X11DesktopOnXorg,
       AVirtualDisplayIsAFreeOutputInAModeOfItsExactSizeAndThePhysicalOneKeepsItsMode) {
    const std::string before = driven(outputSection(outputs(), "DUMMY0"));
    // The numbers below rest on this start: the physical output at the root's origin, 2048 pixels
    // wide.
    ASSERT_NE(before.find("2048x1536+0+0"), std::string::npos) << before;
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    DisplayID main = desktop->mainDisplayID();
    // An odd width, which the usual mode tools would round.
    auto handle = desktop->create({"Tandemvue", 1266, 585, {100, 75}, 0x5456, 7, 0xabcd});
    ASSERT_TRUE(handle->applySettings({false, {{1266, 585, 60}}}));
    DisplayID id = handle->displayID();
    ASSERT_TRUE(desktop->isOnline(id)) << desktop->lastFailure();
    EXPECT_EQ(desktop->lastFailure(), "");
    // Placed against the right edge of the physical display, hence x = 2048.
    EXPECT_EQ(desktop->bounds(id), Rect(2048, 0, 1266, 585));
    // The screen grows just enough to hold both: 2048 + 1266 = 3314 wide, and the taller of 1536
    // and 585 high.
    EXPECT_EQ(screenSize(), "3314 x 1536");
    std::string out = outputs();
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), before) << out;
    EXPECT_EQ(outputsInOurModes(), std::vector<std::string>{"DUMMY1"}) << out;
    EXPECT_NE(outputSection(out, "DUMMY1").find("1266x585+2048+0"), std::string::npos) << out;
    // Sound timings: blanking around the exact active size.
    std::string verbose;
    // The plain listing gives no timings. Groups 1 to 3 of the pattern are the horizontal start,
    // end and total, and groups 4 to 6 the vertical ones.
    server().run({"xrandr", "--verbose"}, &verbose);
    std::smatch timing;
    ASSERT_TRUE(std::regex_search(
        verbose, timing,
        std::regex("TANDEMVUE-1266x585[^\n]*\n\\s+h: width\\s+1266 start\\s+(\\d+) end\\s+(\\d+) "
                   "total\\s+(\\d+)[^\n]*\n\\s+v: height\\s+585 start\\s+(\\d+) end\\s+(\\d+) "
                   "total\\s+(\\d+)")))
        << verbose;
    // The horizontal total is the active width plus 160 pixels of blanking, 1426 here, with the
    // odd width kept unrounded.
    EXPECT_EQ(std::stoi(timing[3]), 1266 + 160);
    EXPECT_GT(std::stoi(timing[6]), 585 + 3);

    // Moved left of the main display: the physical output moves, its mode stays.
    auto c = desktop->beginConfiguration();
    // The main display stays at 0, 0 in desktop coordinates, but the root has no negative ones.
    // The outputs are therefore shifted by 1266 in the root, and desktopOrigin() gives the desktop
    // point at the root's corner.
    ASSERT_TRUE(c->configureOrigin(id, -1266, 400));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(desktop->desktopOrigin(), Point(-1266, 0));
    out = outputs();
    EXPECT_NE(outputSection(out, "DUMMY0").find("2048x1536+1266+0"), std::string::npos) << out;
    EXPECT_NE(outputSection(out, "DUMMY1").find("1266x585+0+400"), std::string::npos) << out;
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048, 1536));

    // Resized: a new mode of its size, the old one gone.
    ASSERT_TRUE(handle->applySettings({false, {{1000, 500, 60}}}));
    // The output is the same one as before the resize; its mode was exchanged.
    out = outputs();
    EXPECT_NE(outputSection(out, "DUMMY1").find("1000x500"), std::string::npos) << out;
    EXPECT_EQ(out.find("TANDEMVUE-1266x585"), std::string::npos) << out;

    // Dropping the handle must also undo the shift: the physical output is expected back at +0+0,
    // exactly as first recorded.
    handle.reset();
    out = outputs();
    EXPECT_TRUE(outputsInOurModes().empty()) << out;
    EXPECT_EQ(out.find("TANDEMVUE"), std::string::npos) << "every mode of ours destroyed: " << out;
    EXPECT_EQ(screenSize(), "2048 x 1536");
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), before) << out;

    // Leaving with a virtual display still there leaves nothing behind either.
    handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    ASSERT_FALSE(outputsInOurModes().empty());
    // The handle is still held here, so the removal has to come from the desktop's own end and not
    // from the handle's.
    desktop.reset();
    out = outputs();
    EXPECT_EQ(out.find("TANDEMVUE"), std::string::npos) << out;
    EXPECT_EQ(screenSize(), "2048 x 1536");
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), before) << out;
}

TEST_F(X11DesktopOnXorg, TheMainDisplayTakesOnlyModesItsOutputOffers) {
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    DisplayID main = desktop->mainDisplayID();
    auto modes = desktop->allModes(main);
    auto small = std::find_if(modes.begin(), modes.end(),
                              [](const DisplayMode& m) { return m.width == 1600; });
    // Checked before the iterator is dereferenced below.
    ASSERT_NE(small, modes.end());
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureMode(main, *small));
    ASSERT_TRUE(c->complete());
    // No virtual display is on, so the screen takes the size of the one output and shrinks with
    // it.
    EXPECT_EQ(screenSize(), "1600 x 1200");
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 1600, 1200));
    // Closing the desktop leaves the chosen mode in place, which the next opening relies on.
    desktop.reset();

    // A new desktop reads the mode the output is in.
    desktop = X11Desktop::open(server().display());
    // The display number obtained from the first desktop is used with the second, so it must be
    // the same for the same output each time a desktop opens.
    EXPECT_EQ(desktop->currentMode(main)->width, 1600);
    c = desktop->beginConfiguration();
    auto large = std::find_if(modes.begin(), modes.end(),
                              [](const DisplayMode& m) { return m.width == 2048; });
    // Besides being tested, this returns the shared server to the mode in which later tests expect
    // it.
    ASSERT_TRUE(c->configureMode(main, *large));
    ASSERT_TRUE(c->complete());
    EXPECT_EQ(screenSize(), "2048 x 1536");
    // An output that offers the mode needs none made for it, so none with our prefix may appear.
    EXPECT_EQ(outputs().find("TANDEMVUE"), std::string::npos);
}

TEST_F(X11DesktopOnXorg, LeftoversOfAProcessKilledWithItsDisplayOnAreRemovedWhenTheDesktopOpens) {
    const std::string before = driven(outputSection(outputs(), "DUMMY0"));
    // A separate process is needed because the case is an end without any clean-up: after SIGKILL,
    // neither destructors nor handlers run.
    pid_t child = fork();
    if (child == 0) {
        auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
        auto handle =
            desktop ? desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1}) : nullptr;
        if (handle && handle->applySettings({false, {{800, 600, 60}}})) {
            auto c = desktop->beginConfiguration();
            // Standing on the left pushes the physical output to the right, so the later clean-up
            // has a moved output to put back, not just a mode to delete.
            c->configureOrigin(handle->displayID(), -800, 0);
            c->complete();
            // Reached just when the settings were accepted. Other paths end in an ordinary exit,
            // which the parent tells apart by the absence of a signal.
            raise(SIGKILL);
        }
        // _exit skips the exit handlers and static destructors inherited from the parent, which
        // belong to the parent's copy of the state.
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed with its display on";
    ASSERT_EQ(outputsInOurModes().size(), 1u) << outputs();
    // Confirms that there is something to clean: 800 + 2048 = 2848 pixels, left by a process that
    // no longer exists.
    ASSERT_EQ(screenSize(), "2848 x 1536");

    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    std::string out = outputs();
    EXPECT_EQ(out.find("TANDEMVUE"), std::string::npos) << out;
    EXPECT_EQ(screenSize(), "2048 x 1536");
    // The physical output is back at +0+0 from the +800+0 where the killed process had left it.
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), before) << out;
    DisplayID main = desktop->mainDisplayID();
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048, 1536));
    EXPECT_EQ(*desktop->onlineDisplays(), std::vector<DisplayID>{main});
}

TEST_F(X11DesktopOnXorg, WithTwoMonitorsTheVirtualDisplayGoesBesideThemAndTheOtherIsUntouched) {
    // A server of its own, since a second monitor and a changed primary output would disturb the
    // tests that use the shared one.
    VirtualXServer own(VirtualXServer::Kind::xorg);
    ASSERT_EQ(own.start(false), "");
    // The second monitor stands directly right of the first, which is 2048 wide.
    ASSERT_EQ(own.addPhysicalOutput("DUMMY1", 1280, 1024, 2048, 0), "");
    auto listing = [&] {
        std::string out;
        own.run({"xrandr"}, &out);
        return "\n" + out;
    };
    const std::string first = driven(outputSection(listing(), "DUMMY0"));
    const std::string second = driven(outputSection(listing(), "DUMMY1"));

    auto desktop = X11Desktop::open(own.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto online = *desktop->onlineDisplays();
    ASSERT_EQ(online.size(), 2u);
    DisplayID main = desktop->mainDisplayID();
    EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048, 1536)) << "the primary output";
    // The order of the online list is not relied on: the other display is whichever one is not the
    // main.
    DisplayID other = online[0] == main ? online[1] : online[0];
    EXPECT_EQ(desktop->bounds(other), Rect(2048, 0, 1280, 1024));

    auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    ASSERT_TRUE(desktop->isOnline(handle->displayID())) << desktop->lastFailure();
    // Right of both monitors: 2048 + 1280 = 3328.
    EXPECT_EQ(desktop->bounds(handle->displayID()), Rect(3328, 0, 800, 600));
    std::string out = listing();
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), first) << out;
    EXPECT_EQ(driven(outputSection(out, "DUMMY1")), second) << out;
    // DUMMY1 is in use as a monitor here, so the virtual display takes the next output.
    EXPECT_NE(outputSection(out, "DUMMY2").find("800x600+3328+0"), std::string::npos) << out;

    handle.reset();
    desktop.reset();
    out = listing();
    EXPECT_EQ(out.find("TANDEMVUE"), std::string::npos) << out;
    EXPECT_EQ(driven(outputSection(out, "DUMMY0")), first) << out;
    EXPECT_EQ(driven(outputSection(out, "DUMMY1")), second) << out;

    // The primary output is the main display, wherever it stands.
    ASSERT_TRUE(own.run({"xrandr", "--output", "DUMMY1", "--primary"}));
    desktop = X11Desktop::open(own.display());
    ASSERT_TRUE(desktop);
    // The display numbers follow the outputs and not the role: the number that was the other
    // display's is now the main one's.
    EXPECT_EQ(desktop->mainDisplayID(), other);
    EXPECT_EQ(desktop->bounds(other), Rect(0, 0, 1280, 1024));
    // Nothing moved in the root. The coordinates are counted from the new main display at root x
    // 2048, so the first monitor is now at -2048.
    EXPECT_EQ(desktop->bounds(main), Rect(-2048, 0, 2048, 1536));
    EXPECT_EQ(desktop->desktopOrigin(), Point(-2048, 0));
}

TEST_F(X11DesktopOnXorg, AVirtualDisplayThatCannotBeMadeSaysWhyAndTouchesNoOutput) {
    struct Case {
        VirtualXServer::Kind kind;
        int width;
        const char* why;
    };
    // Two different obstacles: a server with no output to spare, and one that has outputs but
    // whose screen cannot grow by 32000 pixels. The expected texts are parts of the French
    // message.
    for (const Case& k : {Case{VirtualXServer::Kind::xvfb, 800, "aucun connecteur d'ecran libre"},
                          Case{VirtualXServer::Kind::xorg, 32000, "ne peut pas grandir"}}) {
        VirtualXServer own(k.kind);
        ASSERT_EQ(own.start(false), "");
        std::string before;
        own.run({"xrandr"}, &before);
        auto desktop = X11Desktop::open(own.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        auto handle =
            desktop->create({"Tandemvue", uint32_t(k.width), 600, {100, 75}, 0x5456, 7, 1});
        ASSERT_TRUE(handle);
        // The result is not looked at; what counts is that the display is not online and that the
        // reason can be read.
        handle->applySettings({false, {{k.width, 600, 60}}});
        EXPECT_FALSE(desktop->isOnline(handle->displayID()));
        EXPECT_NE(desktop->lastFailure().find(k.why), std::string::npos) << desktop->lastFailure();
        std::string after;
        own.run({"xrandr"}, &after);
        // The complete listings are compared, so a mode created and then left unused would be
        // noticed as well.
        EXPECT_EQ(after, before);
    }
}

TEST_F(X11DesktopOnOwnXorg, AModeARefusedConnectorWillNotTakeGoesToAnotherThenToALowerRefresh) {
    // The free connectors: those still disconnected.
    const auto freeConnectors = [&] {
        std::vector<std::string> found;
        const std::string out = outputs();
        std::regex header("\n(\\S+) disconnected");
        for (auto it = std::sregex_iterator(out.begin(), out.end(), header);
             it != std::sregex_iterator(); ++it) {
            found.push_back((*it)[1].str());
        }
        return found;
    };
    using Refusal = std::function<bool(const std::string& output, int refresh)>;
    const struct Case {
        const char* name;
        // What the driver refuses, and where the display goes (none: nowhere), of the free
        // connectors.
        std::function<std::pair<Refusal, std::optional<std::string>>(
            const std::vector<std::string>&)>
            make;
        int refresh;
    } cases[] = {
        {"the first connector refuses",
         [](const std::vector<std::string>& f) {
             return std::pair{Refusal([f](const std::string& o, int) { return o == f[0]; }),
                              std::optional(f[1])};
         },
         60},
        {"no connector takes 60 Hz",
         [](const std::vector<std::string>& f) {
             return std::pair{Refusal([](const std::string&, int r) { return r == 60; }),
                              std::optional(f[0])};
         },
         50},
        {"only the third connector, at 30 Hz",
         [](const std::vector<std::string>& f) {
             return std::pair{
                 Refusal([f](const std::string& o, int r) { return !(o == f[2] && r == 30); }),
                 std::optional(f[2])};
         },
         30},
        {"every connector refuses",
         [](const std::vector<std::string>&) {
             return std::pair{Refusal([](const std::string&, int) { return true; }),
                              std::optional<std::string>()};
         },
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> frees = freeConnectors();
        ASSERT_GE(frees.size(), 3u) << outputs();
        const auto [refuses, where] = c.make(frees);
        const std::string main = driven(outputSection(outputs(), "DUMMY0"));
        std::vector<std::pair<std::string, int>> tried;
        X11Desktop::Options options{.virtualDisplayOnlineDelay = 0};
        options.driverRefuses = [&](const std::string& output, int refresh) {
            tried.emplace_back(output, refresh);
            return refuses(output, refresh);
        };
        auto desktop = X11Desktop::open(server().display(), options);
        ASSERT_TRUE(desktop);
        auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
        handle->applySettings({false, {{800, 600, 60}}});
        const std::string out = outputs();
        if (where) {
            ASSERT_TRUE(desktop->isOnline(handle->displayID())) << desktop->lastFailure();
            EXPECT_EQ(desktop->lastFailure(), "");
            EXPECT_EQ(outputsInOurModes(), std::vector<std::string>{*where}) << out;
            EXPECT_NE(outputSection(out, *where)
                          .find("TANDEMVUE-800x600-" + std::to_string(c.refresh) + "Hz"),
                      std::string::npos)
                << out;
            EXPECT_EQ(tried.back(), std::pair(*where, c.refresh));
        } else {
            EXPECT_FALSE(desktop->isOnline(handle->displayID()));
            const std::string why = desktop->lastFailure();
            EXPECT_EQ(desktop->whyUnavailable(), why);
            for (const std::string& part : {std::string("800x600"), std::string("60, 50 ou 30 Hz"),
                                            frees.front() + ",", frees.back()}) {
                EXPECT_NE(why.find(part), std::string::npos) << why;
            }
            EXPECT_FALSE(std::regex_search(why, std::regex("sortie [0-9]"))) << why;
            EXPECT_EQ(out.find("TANDEMVUE"), std::string::npos) << "nothing left: " << out;
            EXPECT_EQ(screenSize(), "2048 x 1536");
        }
        EXPECT_EQ(driven(outputSection(out, "DUMMY0")), main) << out;
        // Every free connector at one refresh before any at a lower one.
        std::set<std::string> at60;
        size_t lower = tried.size();
        for (size_t i = 0; i < tried.size(); ++i) {
            if (tried[i].second == 60) {
                EXPECT_LT(i, lower) << tried[i].first;
                at60.insert(tried[i].first);
            } else if (lower == tried.size()) {
                lower = i;
            }
        }
        if (c.refresh != 60) {
            EXPECT_EQ(at60, std::set<std::string>(frees.begin(), frees.end()));
        }
        handle.reset();
        desktop.reset();
        EXPECT_EQ(outputs().find("TANDEMVUE"), std::string::npos);
    }
}

TEST_F(X11DesktopOnOwnXorg, ANewSizeItsConnectorRefusesMovesTheDisplayToAnotherAndFreesTheFirst) {
    bool refuseFirst = false;
    std::string first;
    X11Desktop::Options options{.virtualDisplayOnlineDelay = 0};
    options.driverRefuses = [&](const std::string& output, int) {
        return refuseFirst && output == first;
    };
    auto desktop = X11Desktop::open(server().display(), options);
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 1000, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    ASSERT_EQ(outputsInOurModes().size(), 1u);
    first = outputsInOurModes().front();

    refuseFirst = true;
    ASSERT_TRUE(handle->applySettings({false, {{1000, 500, 60}}})) << desktop->lastFailure();
    EXPECT_TRUE(desktop->isOnline(handle->displayID()));
    EXPECT_EQ(desktop->bounds(handle->displayID()), Rect(2048, 0, 1000, 500));
    const std::string out = outputs();
    const auto now = outputsInOurModes();
    ASSERT_EQ(now.size(), 1u) << out;
    EXPECT_NE(now.front(), first) << out;
    EXPECT_NE(outputSection(out, now.front()).find("1000x500+2048+0"), std::string::npos) << out;
    EXPECT_EQ(out.find("TANDEMVUE-800x600"), std::string::npos) << "the old mode is gone: " << out;
    EXPECT_EQ(screenSize(), "3048 x 1536");
    handle.reset();
    EXPECT_EQ(outputs().find("TANDEMVUE"), std::string::npos);
}

TEST_F(X11DesktopOnOwnXorg, AFailedDisplaysReasonOutlivesPuttingBackTheOnesThatStay) {
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto first = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(first->applySettings({false, {{800, 600, 60}}}));
    const Rect shown = desktop->bounds(first->displayID());
    const std::string before = outputs();

    // Wider than the server's screen can grow: the layout goes back to the first display alone.
    auto second = desktop->create({"Tandemvue", 31000, 600, {100, 75}, 0x5456, 7, 2});
    second->applySettings({false, {{31000, 600, 60}}});
    EXPECT_FALSE(desktop->isOnline(second->displayID()));
    EXPECT_NE(desktop->lastFailure().find("ne peut pas grandir"), std::string::npos)
        << "'" << desktop->lastFailure() << "'";
    EXPECT_EQ(desktop->whyUnavailable(), desktop->lastFailure());
    EXPECT_TRUE(desktop->isOnline(first->displayID()));
    EXPECT_EQ(desktop->bounds(first->displayID()), shown);
    EXPECT_EQ(outputs(), before);
}

TEST_F(X11DesktopOnOwnXorg, ADisplayOfAnInstanceThatStillRunsStaysWhereverItsProcessIdIsSeen) {
    // Another instance in a pid namespace of its own, where this process's id names no process.
    // Started before this process has a desktop's threads, it opens its own once let go.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(go[1]);
        if (unshare(CLONE_NEWPID) != 0) {
            _exit(77);
        }
        const pid_t inside = fork();
        if (inside == 0) {
            char byte = 0;
            const bool released = read(go[0], &byte, 1) == 1;
            _exit(released && getpid() == 1 && X11Desktop::open(server().display()) ? 0 : 1);
        }
        int status = 0;
        waitpid(inside, &status, 0);
        _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    close(go[0]);
    // Whatever happens below, the other instance is let go (or told to give up) and waited for.
    struct Release {
        int fd;
        pid_t child;
        int status = -1;
        int wait(bool run) {
            if (fd >= 0) {
                if (run) {
                    (void)!write(fd, "x", 1);
                }
                close(fd);
                fd = -1;
                waitpid(child, &status, 0);
            }
            return status;
        }
        ~Release() { wait(false); }
    } release{go[1], child};

    auto running = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(running);
    auto handle = running->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    const std::string before = outputs();
    ASSERT_EQ(outputsInOurModes().size(), 1u) << before;

    {
        SCOPED_TRACE("another instance in this process");
        auto other = X11Desktop::open(server().display());
        ASSERT_TRUE(other);
        EXPECT_EQ(outputs(), before);
        other.reset();
        EXPECT_EQ(outputs(), before);
        EXPECT_TRUE(running->isOnline(handle->displayID()));
    }
    {
        SCOPED_TRACE("another instance in another pid namespace");
        const int status = release.wait(true);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == 77) {
            std::cerr << "no pid namespace can be made here: that case is not run\n";
        } else {
            EXPECT_EQ(WEXITSTATUS(status), 0);
            EXPECT_EQ(outputs(), before) << "the running instance's display stays";
            EXPECT_TRUE(running->isOnline(handle->displayID()));
        }
    }
    handle.reset();
    EXPECT_TRUE(outputsInOurModes().empty());
}

TEST_F(X11DesktopOnXorg, AClickOnAVirtualDisplayReachesTheWindowUnderIt) {
    auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
    ASSERT_TRUE(handle->applySettings({false, {{800, 600, 60}}}));
    Rect v = desktop->bounds(handle->displayID());

    // The window listens to its own button presses.
    xcb_connection_t* c = xcb_connect(server().display().c_str(), nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_window_t window = xcb_generate_id(c);
    // The server reads the values in the order of their mask bits, so the background pixel comes
    // before the event mask.
    uint32_t values[] = {0xff0000, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    // Subtracting this origin turns desktop points into root coordinates, which the window is
    // created in.
    Point origin = desktop->desktopOrigin();
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root,
                      int16_t(v.minX() + 100 - origin.x), int16_t(v.minY() + 100 - origin.y), 300,
                      200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    // The flags 1 and 2 mark position and size as chosen by the user, which asks a window manager
    // to leave the window where it was put. The entries not given are zero.
    uint32_t hints[18] = {1 | 2, 0, 0, 300, 200};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS,
                        XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    xcb_map_window(c, window);
    xcb_flush(c);
    // Mapping goes through the window manager, so the window is not viewable as soon as the
    // request is sent; a click before that would land on the root.
    ASSERT_TRUE(waitUntil([&] {
        auto* attributes =
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        return viewable;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // placed by the manager

    // The window spans 100 to 400 across and 100 to 300 down within the display, so this point is
    // well inside it.
    Point at{v.minX() + 250, v.minY() + 200};
    // The move comes first, so that the pointer is already over the window when the button goes
    // down.
    for (auto type :
         {MouseEventType::mouseMoved, MouseEventType::leftMouseDown, MouseEventType::leftMouseUp}) {
        desktop->postToHIDEventTap(
            *desktop->createMouseEvent(nullptr, type, at, MouseButton::left));
    }
    auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
    ASSERT_TRUE(pointer);
    // The server answers in root coordinates; adding the origin brings them back to desktop
    // points.
    EXPECT_EQ(pointer->root_x + origin.x, at.x);
    EXPECT_EQ(pointer->root_y + origin.y, at.y);
    // A child of the root lies under the pointer, so the click had a window to reach. With a
    // window manager this is its frame, not necessarily the client.
    EXPECT_EQ(pointer->child != XCB_NONE, true);
    std::free(pointer);

    std::vector<uint8_t> seen;
    waitUntil([&] {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            // The top bit of the type marks events sent by another client; masking it leaves the
            // plain event code.
            seen.push_back(e->response_type & 0x7f);
            std::free(e);
        }
        // The result of the wait is not needed: if it runs out, the comparison below fails and
        // shows which events did come.
        return seen.size() >= 2;
    });
    EXPECT_EQ(seen, (std::vector<uint8_t>{XCB_BUTTON_PRESS, XCB_BUTTON_RELEASE}));
    xcb_disconnect(c);
}

TEST_F(X11DesktopOnXorg, TheScreenSaverStartingIsNotified) {
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    std::promise<void> started;
    desktop->addObserver(SystemNotification::screenSaverDidStart, [&] { started.set_value(); });
    ASSERT_TRUE(server().run({"xset", "s", "activate"}));
    // The wait is bounded, so a notification that does not come fails the test instead of hanging
    // it.
    EXPECT_EQ(started.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The server is shared, so the saver is ended again for the tests that follow.
    server().run({"xset", "s", "reset"});
    // Both permission questions are answered with yes here.
    EXPECT_TRUE(desktop->isAccessibilityTrusted() && desktop->preflightScreenCapture());
    EXPECT_FALSE(desktop->openURL("no scheme"));
}

std::atomic<int> signalsTaken{0};

void takeSignal(int) {
    ++signalsTaken;
}

// A signal the process handles (the program's own stop, for one) interrupts whichever
// thread it lands on: the desktop's watch of its server goes on all the same.
TEST_F(X11DesktopOnXorg, ASignalOnEveryThreadLeavesTheServerWatched) {
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    std::promise<void> started;
    desktop->addObserver(SystemNotification::screenSaverDidStart, [&] { started.set_value(); });

    // Left in place: a thread may take its signal late.
    struct sigaction taking = {};
    taking.sa_handler = takeSignal;
    sigemptyset(&taking.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &taking, nullptr), 0);
    const auto others = [] {
        std::vector<int> tids;
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            if (const int tid = std::stoi(task.path().filename().string()); tid != gettid()) {
                tids.push_back(tid);
            }
        }
        return tids;
    };
    // Once every other thread waits, the watcher waits on its server.
    waitUntil([&] {
        const auto tids = others();
        return std::all_of(tids.begin(), tids.end(), [](int tid) {
            std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
            std::string line;
            std::getline(stat, line);
            const auto end = line.rfind(')');
            return end != std::string::npos && line.compare(end, 3, ") S") == 0;
        });
    });
    signalsTaken = 0;
    int sent = 0;
    for (const int tid : others()) {
        sent += syscall(SYS_tgkill, getpid(), tid, SIGUSR1) == 0 ? 1 : 0;
    }
    // A thread that ends meanwhile takes none.
    waitUntil([&] { return signalsTaken.load() == sent; });

    ASSERT_TRUE(server().run({"xset", "s", "activate"}));
    EXPECT_EQ(started.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    server().run({"xset", "s", "reset"});
}

TEST_F(X11DesktopOnXorg, AProgramWithoutAGuiApplicationHasNoWindowsOfItsOwnAndADefaultInterval) {
    // This test program runs a QCoreApplication only.
    auto desktop = X11Desktop::open(server().display());
    ASSERT_TRUE(desktop);
    // The interval must be usable without a GUI toolkit's settings to read it from, so some
    // positive default has to be given.
    EXPECT_GT(desktop->doubleClickInterval(), 0);
    EXPECT_TRUE(desktop->applicationWindows().empty());
}

TEST_F(X11DesktopOnXorg, TheEnvironmentChoosesTheX11DesktopWhenItsServerHasMonitors) {
    const char* before = std::getenv("DISPLAY");
    // Copied because the pointer from getenv may no longer be valid after the setenv calls below.
    std::string saved = before ? before : "";
    struct Restore {
        std::string display;
        bool had;
        // A destructor does this because a failed ASSERT returns early; later tests would
        // otherwise run with a changed DISPLAY. An absent variable is removed, not set to an empty
        // text.
        ~Restore() {
            had ? setenv("DISPLAY", display.c_str(), 1) : unsetenv("DISPLAY");
            unsetenv("TANDEMVUE_PLATFORM");
        }
    } restore{saved, before != nullptr};

    setenv("DISPLAY", server().display().c_str(), 1);
    unsetenv("TANDEMVUE_PLATFORM");
    auto chosen = Platform::fromEnvironment();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->backend, "x11");
    EXPECT_TRUE(chosen->virtualDisplays->isSupported());
    // Released before the environment is changed for the next choice.
    chosen.reset();

    setenv("TANDEMVUE_PLATFORM", "memory", 1);
    // The override wins although DISPLAY still names a working server.
    EXPECT_EQ(Platform::fromEnvironment()->backend, "memory");
    unsetenv("TANDEMVUE_PLATFORM");
    setenv("DISPLAY", ":9999", 1); // no server there
    // Without a reachable server the choice falls back to memory, while opening the X11 desktop
    // directly gives null.
    EXPECT_EQ(Platform::fromEnvironment()->backend, "memory");
    EXPECT_FALSE(X11Desktop::open(":9999"));

    // A real desktop that cannot take displays is said to be so, and nothing stands in for it.
    VirtualXServer withoutRandR;
    // This server can be connected to but lacks the extension that displays are managed with, so
    // the failure differs from that of an absent server.
    ASSERT_EQ(withoutRandR.startWithout("RANDR"), "");
    struct Case {
        const char* display; // nullptr: none
        const char* wayland;
        const char* why;
    } cases[] = {
        {withoutRandR.display().c_str(), nullptr, "n'a pas RandR"},
        {nullptr, "wayland-0", "seules les sessions X11 sont prises en charge"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Both variables are set or cleared in each round, so a case does not inherit what the one
        // before it left.
        c.display ? setenv("DISPLAY", c.display, 1) : unsetenv("DISPLAY");
        c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        auto platform = Platform::fromEnvironment();
        // Cleared before the assertion, whose early return would leave it set for later tests.
        unsetenv("WAYLAND_DISPLAY");
        ASSERT_TRUE(platform);
        // Neither case falls back to memory: the user has a real desktop, and displays simulated
        // in memory would not appear on it.
        EXPECT_EQ(platform->backend, "unavailable");
        EXPECT_FALSE(platform->virtualDisplays->isSupported());
        EXPECT_NE(platform->virtualDisplays->whyUnavailable().find(c.why), std::string::npos)
            << platform->virtualDisplays->whyUnavailable();
    }
}

// The client window's own rectangle in the root, as the server has it.
std::optional<x11::PixelBox> rootRectOfWindow(const std::string& display, uint32_t window) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto rect = test::windowInRoot(c, root, window);
    xcb_disconnect(c);
    return rect;
}

// X renders every monitor at the desktop's one scale: points are the root's pixels over it, and
// a display has all of its root pixels, so that nothing is scaled between the server and the
// stream.
TEST_F(X11DesktopOnXorg, AtEachDesktopScaleADisplayHasItsRootPixelsAndPointsAreThemOverTheScale) {
    enum class Daemon { none, running, gone };
    struct Case {
        const char* resources; // the root's RESOURCE_MANAGER, or nothing
        Daemon daemon;         // a settings daemon, with the window scale `factor`
        int factor;
        int scale;
    };
    // 192 dpi is twice the usual 96 and gives 2, while 120 dpi, a ratio of 1.25, stays at 1. A
    // daemon's factor of 2 is enough without resources, a factor of 1 does not lower the 2 from
    // the dpi, and a daemon that has gone no longer counts.
    for (const Case& k :
         {Case{nullptr, Daemon::none, 0, 1}, Case{"Xft.dpi:\t120\n", Daemon::none, 0, 1},
          Case{"Xcursor.size:\t24\nXft.dpi:\t192\n", Daemon::none, 0, 2},
          Case{nullptr, Daemon::running, 2, 2}, Case{"Xft.dpi:\t192\n", Daemon::running, 1, 2},
          Case{nullptr, Daemon::gone, 2, 1}}) {
        SCOPED_TRACE(std::string(k.resources ? k.resources : "no resources") + ", " +
                     (k.daemon == Daemon::none      ? "no settings daemon"
                      : k.daemon == Daemon::running ? "a settings daemon"
                                                    : "a settings daemon gone") +
                     " with factor " + std::to_string(k.factor));
        const int s = k.scale;
        // Set in every round, also to nothing, so that the dpi of the previous case does not
        // remain on the shared server.
        server().setResources(k.resources ? k.resources : "");
        std::optional<test::SettingsDaemonStandIn> daemon;
        if (k.daemon != Daemon::none) {
            daemon.emplace(server().display(), test::DesktopSettings()
                                                   .string("Net/ThemeName", "Adwaita")
                                                   .integer("Gdk/WindowScalingFactor", k.factor)
                                                   .bytes());
            ASSERT_TRUE(daemon->owns());
        }
        // The daemon ran and published its settings first, then ended before the desktop opens:
        // the case is what it may leave behind.
        if (k.daemon == Daemon::gone) {
            ASSERT_TRUE(daemon->stop());
        }
        const std::string physical = driven(outputSection(outputs(), "DUMMY0"));
        auto desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        EXPECT_EQ(desktop->desktopScale(), s);

        // The physical output: its points halved at scale 2, its pixels and modes its own.
        const DisplayID main = desktop->mainDisplayID();
        // At scale 2 the display is 1024 x 768 points, while its pixel counts stay those of the
        // output.
        EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048 / s, 1536 / s));
        EXPECT_EQ(desktop->pixelsWide(main), 2048u);
        EXPECT_EQ(desktop->pixelsHigh(main), 1536u);
        for (const auto& m : desktop->allModes(main)) {
            // The relation holds for the listed modes and not just for the current one.
            EXPECT_EQ(m.width, m.pixelWidth / s) << m.pixelWidth;
            EXPECT_EQ(m.height, m.pixelHeight / s) << m.pixelHeight;
        }

        // A display of 400 x 300 points has an output in a mode of all its pixels.
        auto handle = desktop->create({"Tandemvue", 800, 600, {100, 75}, 0x5456, 7, 1});
        // The settings ask for hiDPI at both scales, but the pixels follow the desktop's scale:
        // 400 x 300 at scale 1 and 800 x 600 at scale 2.
        ASSERT_TRUE(handle->applySettings({true, {{400, 300, 60}}}));
        const DisplayID id = handle->displayID();
        ASSERT_TRUE(desktop->isOnline(id)) << desktop->lastFailure();
        // The edge of the main display is at 2048 points at scale 1 and at 1024 at scale 2; both
        // are root pixel 2048.
        EXPECT_EQ(desktop->bounds(id), Rect(2048 / s, 0, 400, 300));
        const int w = 400 * s, h = 300 * s;
        EXPECT_EQ(desktop->pixelsWide(id), size_t(w));
        EXPECT_EQ(desktop->pixelsHigh(id), size_t(h));
        std::string out = outputs();
        const auto ours = outputsInOurModes();
        ASSERT_EQ(ours.size(), 1u) << out;
        const std::string mode = std::to_string(w) + "x" + std::to_string(h);
        EXPECT_NE(outputSection(out, ours[0]).find(mode + "+2048+0"), std::string::npos) << out;
        // 2448 pixels wide at scale 1 and 2848 at scale 2.
        EXPECT_EQ(screenSize(), std::to_string(2048 + w) + " x 1536");
        EXPECT_EQ(driven(outputSection(out, "DUMMY0")), physical) << out;

        // Another client's window at a root pixel shows at that pixel of the display's picture.
        test::PaintingClient red(server().display(), 2048 + 201, 101, 100, 60);
        red.paint(0xe02020);
        Image image;
        // Taken again until the other client's paint shows, since nothing orders its drawing
        // against this capture.
        ASSERT_TRUE(waitUntil([&] {
            image = desktop->captureImage({id}, {.width = w, .height = h});
            return image.width == w && image.height == h &&
                   near(rgbAt(image, 201, 101), 0xffe02020, 2);
        }));
        // The window covers columns 201 to 300 and rows 101 to 160, so the first point is its last
        // pixel in both directions.
        for (auto [x, y] : {std::pair{300, 160}, {250, 130}}) {
            EXPECT_TRUE(near(rgbAt(image, x, y), 0xffe02020, 2)) << x << "," << y;
        }
        // One pixel beyond the left, right, top and bottom edge in turn. With a tolerance of 2, an
        // offset or a scaled, blurred edge would show.
        for (auto [x, y] : {std::pair{200, 130}, {301, 130}, {250, 100}, {250, 161}}) {
            EXPECT_TRUE(near(rgbAt(image, x, y), 0xff000000, 2)) << x << "," << y;
        }
        // A stream of part of the display: the part is in points.
        Recorder recorder;
        // The output has as many pixels as the source part covers, 200 x 100 points times the
        // scale, so this picture needs no resizing either.
        auto stream = desktop->createStream({id},
                                            {.width = 200 * s,
                                             .height = 100 * s,
                                             .sourceRect = Rect(100, 50, 200, 100),
                                             .minimumFrameInterval = {1, 60},
                                             .queueDepth = 5},
                                            {});
        stream->addOutput(StreamOutputType::screen, recorder.handler(),
                          std::make_shared<SerialQueue>("tandemvue.capture"));
        ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
        ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() != nullptr; }));
        auto part = recorder.lastComplete();
        EXPECT_EQ(part->width, 200 * s);
        // Where the window's corner falls in the part: the part starts at pixel 100, 50 or 200,
        // 100, so the corner is at 101, 51 at scale 1 and at 1, 1 at scale 2. The check looks 4
        // pixels further in, as colour is shared between neighbouring pixels.
        const int left = 201 - 100 * s, top = 101 - 50 * s;
        EXPECT_TRUE(near(rgbAt(*part, left + 4, top + 4), 0xffe02020)) << "the window's corner";
        EXPECT_TRUE(near(rgbAt(*part, left + 120, top + 4), 0xff000000)) << "right of it";
        ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));

        // The pointer goes to the root pixel of the point.
        const Point at{desktop->bounds(id).minX() + 150.5, 75};
        // The half point tests the rounding: 150.5 becomes pixel 151 at scale 1 and exactly 301 at
        // scale 2.
        desktop->postToHIDEventTap(
            *desktop->createMouseEvent(nullptr, MouseEventType::mouseMoved, at, MouseButton::left));
        EXPECT_EQ(test::pointerInRoot(server().display()),
                  (std::pair{2048 + int(std::lround(150.5 * s)), 75 * s}));

        // A managed window's frame reads back in points, and is placed in them.
        X11TestWindow window(server().display(), 78, "Blue", 2048 + 20, 20, 100, 80, 0x2020e0);
        // The window counts as ready once the desktop lists it for its process number; before that
        // there is no reference to move it by.
        ASSERT_TRUE(waitUntil([&] {
            auto refs = desktop->accessibilityWindows(78, 0);
            return refs && refs->size() == 1;
        }));
        const AXWindowRef ref = desktop->accessibilityWindows(78, 0)->front();
        const Point place{desktop->bounds(id).minX() + 60, desktop->bounds(id).minY() + 40};
        ASSERT_TRUE(desktop->setWindowSize(ref, {150, 100}));
        ASSERT_TRUE(desktop->setWindowPosition(ref, place));
        // What was set must be read back exactly in points, while the client's pixels below get
        // some room for the manager's frame.
        EXPECT_EQ(desktop->windowPosition(ref), place);
        EXPECT_EQ(desktop->windowSize(ref), Size(150, 100));
        // The client inside the manager's frame: within a few pixels of the frame's pixels.
        auto client = rootRectOfWindow(server().display(), window.id());
        // Read over a separate connection, so the check does not depend on the desktop's own
        // conversion between points and pixels.
        ASSERT_TRUE(client);
        EXPECT_NEAR(client->x, 2048 + 60 * s, 4);
        EXPECT_NEAR(client->y, 40 * s, 4);
        EXPECT_NEAR(client->width, 150 * s, 8);
        EXPECT_NEAR(client->height, 100 * s, 8);

        // Moved left of the main display: the outputs are placed in pixels.
        auto c = desktop->beginConfiguration();
        // Minus 400 points is one width of the display: it lands at root x 0, and the physical
        // output moves right by its pixels, 400 or 800.
        ASSERT_TRUE(c->configureOrigin(id, -400, 100));
        ASSERT_TRUE(c->complete());
        EXPECT_EQ(desktop->desktopOrigin(), Point(-400, 0));
        out = outputs();
        EXPECT_NE(outputSection(out, ours[0]).find(mode + "+0+" + std::to_string(100 * s)),
                  std::string::npos)
            << out;
        EXPECT_NE(outputSection(out, "DUMMY0").find("2048x1536+" + std::to_string(w) + "+0"),
                  std::string::npos)
            << out;
        EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048 / s, 1536 / s));
        handle.reset();
        // The physical output must be back in its place, as the next round records it anew and
        // counts on x = 2048 for the virtual one.
        EXPECT_EQ(driven(outputSection(outputs(), "DUMMY0")), physical);
    }
    // Leaves the shared server without resources, as other tests expect scale 1.
    server().setResources("");
}

// --- The layout as the user and other programs change it ------------------------------------

// An Xorg of the test's own, whose outputs the test changes as the user would.
struct OwnXorg {
    VirtualXServer server{VirtualXServer::Kind::xorg};
    std::string why = server.start(false);
    std::string listing() const {
        std::string out;
        server.run({"xrandr"}, &out);
        return "\n" + out;
    }
    // An output's own line: where and in what size it is driven, nothing when it is off.
    std::string line(const std::string& output) const {
        std::string section = outputSection(listing(), output);
        return section.substr(0, section.find('\n'));
    }
    bool xrandr(std::vector<std::string> args) const {
        args.insert(args.begin(), "xrandr");
        return server.run(args);
    }
    // The screen's size and millimetres, as a new client finds them.
    std::string screen() const {
        xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
        const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        std::string shown = std::to_string(s->width_in_pixels) + "x" +
                            std::to_string(s->height_in_pixels) + " " +
                            std::to_string(s->width_in_millimeters) + "x" +
                            std::to_string(s->height_in_millimeters) + "mm";
        xcb_disconnect(c);
        return shown;
    }
};

std::unique_ptr<VirtualDisplayHandle> showVirtual(X11Desktop& desktop, int width, int height) {
    auto handle =
        desktop.create({"Tandemvue", uint32_t(width), uint32_t(height), {100, 75}, 0x5456, 7, 1});
    if (handle && !handle->applySettings({false, {{width, height, 60}}})) {
        handle.reset();
    }
    return handle;
}

bool moveTo(X11Desktop& desktop, DisplayID id, int x, int y) {
    auto c = desktop.beginConfiguration();
    return c && c->configureOrigin(id, x, y) && c->complete();
}

struct UserChangeCase {
    const char* name;
    bool secondMonitor;                              // DUMMY1, 1280 x 1024 right of DUMMY0
    std::vector<std::vector<std::string>> meanwhile; // xrandr calls while the program runs
    std::optional<Point> virtualAt;                  // where the display goes, or beside
    // What an output's line shows while the display is on, and once the program has ended
    // ("!" first: what it does not show).
    std::vector<std::pair<std::string, std::string>> during;
    std::vector<std::pair<std::string, std::string>> after;
};

bool shows(const std::string& line, const std::string& expected) {
    return expected.rfind('!', 0) == 0 ? line.find(expected.substr(1)) == std::string::npos
                                       : line.find(expected) != std::string::npos;
}

// Whatever the user did stays: the program moves a physical output only where its display
// needs room left of or above them, from where the output is, and back by as much.
TEST(X11DesktopLayout, TheUsersOwnChangesStandAndOnlyWhatTheProgramMovedGoesBack) {
    const std::vector<UserChangeCase> cases = {
        {"a mode of the user's",
         false,
         {{"--output", "DUMMY0", "--mode", "1920x1200"}},
         std::nullopt,
         {{"DUMMY0", "1920x1200+0+0"}, {"DUMMY1", "800x600+1920+0"}},
         {{"DUMMY0", "1920x1200+0+0"}}},
        {"a mode of the user's, the display left of the main one",
         false,
         {{"--output", "DUMMY0", "--mode", "1920x1200"}},
         Point{-800, 0},
         {{"DUMMY0", "1920x1200+800+0"}, {"DUMMY1", "800x600+0+0"}},
         {{"DUMMY0", "1920x1200+0+0"}}},
        {"a second monitor switched off",
         true,
         {{"--output", "DUMMY1", "--off"}},
         std::nullopt,
         {{"DUMMY0", "2048x1536+0+0"}, {"DUMMY1", "!1280x1024"}, {"DUMMY2", "!1280x1024"}},
         {{"DUMMY0", "2048x1536+0+0"}, {"DUMMY1", "!1280x1024"}}},
        {"a second monitor moved below, the display above the main one",
         true,
         {{"--output", "DUMMY1", "--pos", "0x1536"}},
         Point{600, -600},
         {{"DUMMY0", "2048x1536+0+600"},
          {"DUMMY1", "1280x1024+0+2136"},
          {"DUMMY2", "800x600+600+0"}},
         {{"DUMMY0", "2048x1536+0+0"}, {"DUMMY1", "1280x1024+0+1536"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        if (k.secondMonitor) {
            ASSERT_EQ(own.server.addPhysicalOutput("DUMMY1", 1280, 1024, 2048, 0), "");
        }
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        auto layout = [&] {
            std::vector<Rect> rects;
            const auto ids = desktop->onlineDisplays().value_or(std::vector<DisplayID>{});
            for (DisplayID id : ids) {
                rects.push_back(desktop->bounds(id));
            }
            return rects;
        };
        const auto before = layout();
        for (const auto& call : k.meanwhile) {
            ASSERT_TRUE(own.xrandr(call));
        }
        // Seen at once, not at the next start.
        ASSERT_TRUE(waitUntil([&] { return layout() != before; }));

        auto handle = showVirtual(*desktop, 800, 600);
        ASSERT_TRUE(handle) << desktop->lastFailure();
        ASSERT_TRUE(desktop->isOnline(handle->displayID())) << desktop->lastFailure();
        if (k.virtualAt) {
            ASSERT_TRUE(
                moveTo(*desktop, handle->displayID(), int(k.virtualAt->x), int(k.virtualAt->y)));
        }
        const std::string during = own.listing();
        for (const auto& [output, shown] : k.during) {
            EXPECT_TRUE(shows(own.line(output), shown)) << shown << during;
        }
        handle.reset();
        desktop.reset();
        const std::string after = own.listing();
        for (const auto& [output, shown] : k.after) {
            EXPECT_TRUE(shows(own.line(output), shown)) << shown << after;
        }
        EXPECT_EQ(after.find("TANDEMVUE"), std::string::npos) << after;
    }
}

// A display of ours that another program switches off or drives in a mode of its own is let go:
// its stream stops saying so, and what that program did stays, the program's end included. The
// room the program made for it left of or above the monitors is given back at once.
TEST(X11DesktopLayout, ADisplaySwitchedOffOrReModedElsewhereIsLetGoAndLeftAsItWasLeft) {
    struct Case {
        const char* name;
        Point at; // where the display of ours stands
        std::function<bool(OwnXorg&)> elsewhere;
        const char* left;   // DUMMY1's line once let go, and once the program has ended
        size_t monitors;    // online displays afterwards
        const char* screen; // once the program has ended
    };
    auto reMode = [](int x, int y) {
        return [x, y](OwnXorg& own) {
            return own.server.addPhysicalOutput("DUMMY1", 1024, 768, x, y).empty();
        };
    };
    auto off = [](OwnXorg& own) { return own.xrandr({"--output", "DUMMY1", "--off"}); };
    const std::vector<Case> cases = {
        {"switched off", {2048, 0}, off, "!800x600", 1, "2048x1536 541x406mm"},
        {"another mode", {2048, 0}, reMode(2048, 0), "1024x768+2048+0", 2, "3072x1536 812x406mm"},
        {"switched off, left of the main display",
         {-800, 0},
         off,
         "!800x600",
         1,
         "2048x1536 541x406mm"},
        {"another mode, left of the main display",
         {-800, 0},
         reMode(0, 0),
         "1024x768+0+0",
         2,
         "2048x1536 541x406mm"},
        {"another mode, above the main display",
         {600, -600},
         reMode(600, 0),
         "1024x768+600+0",
         2,
         "2048x1536 541x406mm"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        auto handle = showVirtual(*desktop, 800, 600);
        ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
        const DisplayID id = handle->displayID();
        ASSERT_TRUE(moveTo(*desktop, id, int(k.at.x), int(k.at.y))) << desktop->lastFailure();
        ASSERT_TRUE(shows(own.line("DUMMY1"), "800x600")) << own.listing();
        // The text is copied where the stop is delivered: the error's own shares its buffer.
        std::promise<std::string> stopped;
        auto stream =
            desktop->createStream({id}, {.width = 80, .height = 60},
                                  [&](const PlatformError& e) { stopped.set_value(e.what()); });
        Recorder recorder;
        stream->addOutput(StreamOutputType::screen, recorder.handler(),
                          std::make_shared<SerialQueue>("tandemvue.capture"));
        ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));

        ASSERT_TRUE(k.elsewhere(own));
        auto end = stopped.get_future();
        ASSERT_EQ(end.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        EXPECT_EQ(end.get(), "un autre programme a eteint l'ecran DUMMY1");
        EXPECT_FALSE(desktop->isOnline(id));
        EXPECT_TRUE(waitUntil([&] { return desktop->onlineDisplays()->size() == k.monitors; }));
        EXPECT_TRUE(waitUntil([&] { return shows(own.line("DUMMY0"), "2048x1536+0+0"); }))
            << own.listing();
        EXPECT_TRUE(shows(own.line("DUMMY1"), k.left)) << own.listing();
        EXPECT_EQ(desktop->bounds(desktop->mainDisplayID()), Rect(0, 0, 2048, 1536));
        EXPECT_FALSE(handle->applySettings({false, {{800, 600, 60}}})) << "not lit again";
        stream.reset();
        handle.reset();
        desktop.reset();
        EXPECT_TRUE(shows(own.line("DUMMY1"), k.left)) << own.listing();
        EXPECT_EQ(own.screen(), k.screen);
        EXPECT_NE(own.line("DUMMY0").find("2048x1536+0+0"), std::string::npos) << own.listing();
        EXPECT_EQ(own.listing().find("TANDEMVUE"), std::string::npos) << own.listing();
    }
}

// Another program takes a display of ours right of the monitors while one of ours stands left
// of them: the room that one needs stays, and what was taken stays where it was left, until the
// one on the left goes and the monitors move back, that one with them.
TEST(X11DesktopLayout, TheRoomADisplayOfOursStillNeedsStaysWhenAnotherIsTaken) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto left = showVirtual(*desktop, 800, 600);
    ASSERT_TRUE(left && desktop->isOnline(left->displayID())) << desktop->lastFailure();
    ASSERT_TRUE(moveTo(*desktop, left->displayID(), -800, 0)) << desktop->lastFailure();
    auto right = showVirtual(*desktop, 640, 480);
    ASSERT_TRUE(right && desktop->isOnline(right->displayID())) << desktop->lastFailure();
    ASSERT_TRUE(shows(own.line("DUMMY2"), "640x480+2848+0")) << own.listing();

    ASSERT_EQ(own.server.addPhysicalOutput("DUMMY2", 1024, 768, 2848, 0), "");
    EXPECT_TRUE(waitUntil([&] { return !desktop->isOnline(right->displayID()); }));
    desktop->flushEvents();
    EXPECT_TRUE(shows(own.line("DUMMY0"), "2048x1536+800+0")) << own.listing();
    EXPECT_TRUE(shows(own.line("DUMMY1"), "800x600+0+0")) << own.listing();
    EXPECT_TRUE(shows(own.line("DUMMY2"), "1024x768+2848+0")) << own.listing();

    right.reset();
    left.reset();
    EXPECT_TRUE(shows(own.line("DUMMY0"), "2048x1536+0+0")) << own.listing();
    EXPECT_TRUE(shows(own.line("DUMMY2"), "1024x768+2048+0")) << own.listing();
    desktop.reset();
    EXPECT_EQ(own.listing().find("TANDEMVUE"), std::string::npos) << own.listing();
    EXPECT_EQ(own.screen(), "3072x1536 812x406mm");
}

// Another program makes the output of a display of ours left of the monitors the primary one,
// then drives it in a mode of its own: the room goes back all the same, from the new main
// display's corner, at each desktop scale.
TEST(X11DesktopLayout, ADisplayOfOursTakenAsThePrimaryOutputGivesBackItsRoom) {
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        ASSERT_TRUE(own.server.setDesktopScale(scale));
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        ASSERT_EQ(desktop->desktopScale(), scale);
        auto handle = showVirtual(*desktop, 800 / scale, 600 / scale);
        ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
        const DisplayID id = handle->displayID();
        ASSERT_TRUE(moveTo(*desktop, id, -800 / scale, 0)) << desktop->lastFailure();
        ASSERT_TRUE(shows(own.line("DUMMY0"), "2048x1536+800+0")) << own.listing();
        ASSERT_TRUE(own.xrandr({"--output", "DUMMY1", "--primary"}));
        ASSERT_EQ(own.server.addPhysicalOutput("DUMMY1", 1024, 768, 0, 0), "");

        EXPECT_TRUE(waitUntil([&] { return !desktop->isOnline(id); }));
        EXPECT_TRUE(waitUntil([&] { return shows(own.line("DUMMY0"), "2048x1536+0+0"); }))
            << own.listing();
        desktop->flushEvents();
        EXPECT_TRUE(shows(own.line("DUMMY1"), "1024x768+0+0")) << own.listing();
        EXPECT_EQ(desktop->bounds(desktop->mainDisplayID()),
                  Rect(0, 0, 1024.0 / scale, 768.0 / scale));
        for (DisplayID other : desktop->onlineDisplays().value_or(std::vector<DisplayID>{})) {
            EXPECT_EQ(desktop->bounds(other).origin, Point(0, 0));
        }
        handle.reset();
        desktop.reset();
        EXPECT_TRUE(shows(own.line("DUMMY0"), "2048x1536+0+0")) << own.listing();
        EXPECT_TRUE(shows(own.line("DUMMY1"), "1024x768+0+0")) << own.listing();
        EXPECT_EQ(own.screen(), "2048x1536 541x406mm");
    }
}

// Holds the desktop's event thread, where it follows the server, in a reconfiguration callback
// until released (at the latest when this goes), so that a change can come before it is followed.
class HeldEventThread {
public:
    explicit HeldEventThread(X11Desktop& desktop) {
        desktop.addReconfigurationCallback([state = state_](DisplayID, DisplayChangeFlags) {
            state->held = true;
            for (int i = 0; i < 60000 && !state->released; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~HeldEventThread() { release(); }
    HeldEventThread(const HeldEventThread&) = delete;
    HeldEventThread& operator=(const HeldEventThread&) = delete;
    bool waitHeld() const {
        return waitUntil([&] { return state_->held.load(); });
    }
    void release() { state_->released = true; }

private:
    struct State {
        std::atomic<bool> held = false, released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Another program switches a display of ours off just before the program moves it, its
// notification not yet followed: the output stays off, and the display is let go.
TEST(X11DesktopLayout, AMoveComingBeforeASwitchOffElsewhereIsFollowedLightsNothingAgain) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = showVirtual(*desktop, 800, 600);
    ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
    const DisplayID id = handle->displayID();
    desktop->flushEvents();
    HeldEventThread events(*desktop);
    ASSERT_TRUE(moveTo(*desktop, id, 2048, 100));
    ASSERT_TRUE(events.waitHeld());
    // The screen stays as it is, as a display daemon may leave it.
    ASSERT_TRUE(own.xrandr({"--fb", "3072x1536", "--output", "DUMMY1", "--off"}));

    EXPECT_FALSE(moveTo(*desktop, id, 2048, 200));
    EXPECT_EQ(desktop->lastFailure(), "un autre programme a eteint l'ecran DUMMY1");
    EXPECT_TRUE(shows(own.line("DUMMY1"), "!800x600")) << own.listing();
    events.release();
    EXPECT_TRUE(waitUntil([&] { return !desktop->isOnline(id); }));
    handle.reset();
    desktop.reset();
    EXPECT_TRUE(shows(own.line("DUMMY1"), "!800x600")) << own.listing();
    EXPECT_NE(own.line("DUMMY0").find("2048x1536+0+0"), std::string::npos) << own.listing();
}

// Another program switches a monitor off and lights another before the program moves the
// monitors over, that not yet followed: the change goes on, and neither is touched.
TEST(X11DesktopLayout, AMonitorSwitchedOffMeanwhileIsLeftOffAndTheOneLitInsteadWhereItWasPut) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    ASSERT_EQ(own.server.addPhysicalOutput("DUMMY1", 1280, 1024, 2048, 0), "");
    auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = showVirtual(*desktop, 800, 600);
    ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
    const DisplayID id = handle->displayID();
    desktop->flushEvents();
    HeldEventThread events(*desktop);
    ASSERT_TRUE(moveTo(*desktop, id, 3328, 100));
    ASSERT_TRUE(events.waitHeld());
    ASSERT_TRUE(own.xrandr({"--output", "DUMMY1", "--off"}));
    ASSERT_EQ(own.server.addPhysicalOutput("DUMMY3", 1280, 1024, 2048, 0), "");
    ASSERT_TRUE(shows(own.line("DUMMY3"), "1280x1024+2048+0")) << own.listing();

    // On a driver whose CRTCs drive any output the new monitor has the CRTC the other left.
    EXPECT_TRUE(moveTo(*desktop, id, -800, 0)) << desktop->lastFailure();
    EXPECT_TRUE(shows(own.line("DUMMY0"), "2048x1536+800+0")) << own.listing();
    EXPECT_TRUE(shows(own.line("DUMMY3"), "1280x1024+2048+0")) << own.listing();
    EXPECT_TRUE(shows(own.line("DUMMY1"), "!1280x1024")) << own.listing();
    events.release();
}

// The user gives the main monitor another mode just before the program moves it over, that not
// yet followed: the monitor moves in the user's mode.
TEST(X11DesktopLayout, AModeTheUserSetMeanwhileStaysWhenTheProgramMovesTheMonitor) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = showVirtual(*desktop, 800, 600);
    ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
    const DisplayID id = handle->displayID();
    desktop->flushEvents();
    HeldEventThread events(*desktop);
    ASSERT_TRUE(moveTo(*desktop, id, 2048, 100));
    ASSERT_TRUE(events.waitHeld());
    ASSERT_TRUE(own.xrandr({"--output", "DUMMY0", "--mode", "1920x1200"}));

    EXPECT_TRUE(moveTo(*desktop, id, -800, 0)) << desktop->lastFailure();
    EXPECT_TRUE(shows(own.line("DUMMY0"), "1920x1200+800+0")) << own.listing();
    events.release();
    handle.reset();
    desktop.reset();
    EXPECT_TRUE(shows(own.line("DUMMY0"), "1920x1200+0+0")) << own.listing();
}

// A window manager that is slow to answer: it names itself on the root window, lists one
// client and moves it as asked; once armed, it holds the server from the next move it is asked
// for until released, as a manager busy with its own work does. The desktop's requests wait
// meanwhile, whatever thread makes them.
class SlowWindowManager {
public:
    SlowWindowManager(const std::string& display, uint32_t client) {
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_)) {
            return;
        }
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const xcb_window_t check = xcb_generate_id(c_);
        xcb_create_window(c_, 0, check, root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                          XCB_COPY_FROM_PARENT, 0, nullptr);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root,
                            x11::atom(c_, "_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 32, 1,
                            &check);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, root, x11::atom(c_, "_NET_CLIENT_LIST"),
                            XCB_ATOM_WINDOW, 32, 1, &client);
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root, XCB_CW_EVENT_MASK, &mask);
        moveRequest_ = x11::atom(c_, "_NET_MOVERESIZE_WINDOW");
        sync();
        thread_ = std::thread([this] { run(); });
    }
    ~SlowWindowManager() {
        release();
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
        xcb_disconnect(c_);
    }
    SlowWindowManager(const SlowWindowManager&) = delete;
    SlowWindowManager& operator=(const SlowWindowManager&) = delete;

    void arm() { armed_ = true; }
    bool waitHolding() const {
        return waitUntil([&] { return holding_.load(); });
    }
    void release() { released_ = true; }

private:
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    void run() {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        while (!stop_ && !xcb_connection_has_error(c_)) {
            xcb_generic_event_t* e = xcb_poll_for_event(c_);
            if (!e) {
                poll(&fd, 1, 10);
                continue;
            }
            const auto* message = reinterpret_cast<xcb_client_message_event_t*>(e);
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE && message->type == moveRequest_) {
                if (armed_.exchange(false)) {
                    xcb_grab_server(c_);
                    sync();
                    holding_ = true;
                    while (!released_ && !stop_) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    }
                    xcb_ungrab_server(c_);
                }
                // Static gravity, no frame: the client's corner is where it was asked to go.
                const uint32_t* d = message->data.data32;
                const uint32_t values[] = {d[1], d[2], d[3], d[4]};
                uint16_t fields = XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y;
                if (d[0] & (1u << 10)) {
                    fields |= XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT;
                }
                xcb_configure_window(c_, message->window, fields, values);
                xcb_flush(c_);
            }
            free(e);
        }
    }

    xcb_connection_t* c_ = nullptr;
    xcb_atom_t moveRequest_ = XCB_ATOM_NONE;
    std::atomic<bool> armed_ = false, holding_ = false, released_ = false, stop_ = false;
    std::thread thread_;
};

// While the program moves other programs' windows and waits for the window manager, the
// capture, the pointer and the toolkit's thread read the desktop as it is: a manager slow to
// answer holds up the move alone.
TEST(X11DesktopLayout, AWindowManagerSlowToAnswerAMoveHoldsUpNoOtherCallOfTheDesktop) {
    struct Case {
        const char* name;
        std::optional<Point> virtualAt; // where the display stands before, if there is one
        Point windowAt;                 // where the window on the main display is afterwards
        std::function<bool(X11Desktop&, std::unique_ptr<VirtualDisplayHandle>&, const AXWindowRef&)>
            move;
    };
    const std::vector<Case> cases = {
        {"a display placed left of the main one",
         Point{2048, 0},
         {100, 100},
         [](X11Desktop& desktop, auto& handle, const AXWindowRef&) {
             return moveTo(desktop, handle->displayID(), -800, 0);
         }},
        {"a display left of the main one removed",
         Point{-800, 0},
         {100, 100},
         [](X11Desktop&, auto& handle, const AXWindowRef&) {
             handle.reset();
             return true;
         }},
        {"a window moved by the program",
         std::nullopt,
         {500, 300},
         [](X11Desktop& desktop, auto&, const AXWindowRef& window) {
             return desktop.setWindowPosition(window, {500, 300});
         }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        std::unique_ptr<VirtualDisplayHandle> handle;
        if (k.virtualAt) {
            handle = showVirtual(*desktop, 800, 600);
            ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
            ASSERT_TRUE(
                moveTo(*desktop, handle->displayID(), int(k.virtualAt->x), int(k.virtualAt->y)));
        }
        const DisplayID main = desktop->mainDisplayID();
        const x11::PixelBox at = desktop->rootMapping().toRoot(Rect{100, 100, 300, 200});
        X11TestWindow window(own.server.display(), 4242, "Notes", at.x, at.y, at.width, at.height,
                             0xff2060e0);
        SlowWindowManager manager(own.server.display(), window.id());
        ASSERT_TRUE(waitUntil([&] {
            return desktop->windowList(0).value_or(std::vector<WindowDescription>{}).size() == 1;
        }));
        const AXWindowRef ref{4242, window.id()};
        manager.arm();
        auto moving = std::async(std::launch::async, [&] { return k.move(*desktop, handle, ref); });
        ASSERT_TRUE(manager.waitHolding());

        auto other = std::async(std::launch::async, [&] {
            desktop->shareableContent(false, false);
            desktop->windowSystemRect({0, 0, 100, 100});
            return desktop->bounds(main);
        });
        EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "another call waited for the window manager";
        manager.release();
        EXPECT_TRUE(moving.get()) << desktop->lastFailure();
        EXPECT_EQ(other.get(), Rect(0, 0, 2048, 1536));
        EXPECT_EQ(desktop->windowPosition(ref), k.windowAt);
    }
}

// A tool that moves a display of ours fits the screen around it: that is no size the user chose,
// and the screen shrinks back to the monitors, at their density, once the display goes.
TEST(X11DesktopLayout, AScreenFittedAroundADisplayOfOursShrinksBackWhenItGoes) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    const std::string user = own.screen();
    auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
    ASSERT_TRUE(desktop);
    auto handle = showVirtual(*desktop, 800, 600);
    ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
    ASSERT_TRUE(own.xrandr({"--output", "DUMMY1", "--pos", "0x1536"}));
    ASSERT_TRUE(
        waitUntil([&] { return desktop->bounds(handle->displayID()).origin == Point(0, 1536); }));
    EXPECT_EQ(own.screen().substr(0, own.screen().find(' ')), "2048x2136");
    handle.reset();
    EXPECT_EQ(own.screen(), user);
}

// The main monitor mirrors a display of ours, which so becomes the main display: the desktop
// still has it so once it has read the server again, whatever else the server shows, and the
// monitor is the main display again, nothing of ours lit, once the display goes.
TEST(X11DesktopLayout, AMainMonitorMirroringADisplayOfOursStaysSoOnceTheServerIsRead) {
    struct Case {
        const char* name;
        bool secondMonitor;              // DUMMY1, 1280 x 1024 right of DUMMY0
        std::vector<std::string> before; // xrandr, before the program starts
    };
    for (const Case& k :
         {Case{"the primary output", false, {}}, Case{"no primary output", false, {"--noprimary"}},
          Case{"beside a second monitor", true, {}},
          Case{"beside a second monitor, no primary output", true, {"--noprimary"}}}) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        if (k.secondMonitor) {
            ASSERT_EQ(own.server.addPhysicalOutput("DUMMY1", 1280, 1024, 2048, 0), "");
        }
        if (!k.before.empty()) {
            ASSERT_TRUE(own.xrandr(k.before));
        }
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        const DisplayID main = desktop->mainDisplayID();
        auto handle = showVirtual(*desktop, 800, 600);
        ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
        const DisplayID id = handle->displayID();
        auto c = desktop->beginConfiguration();
        ASSERT_TRUE(c->configureMirror(main, id));
        ASSERT_TRUE(c->complete()) << desktop->lastFailure();
        const auto active = desktop->activeDisplays();

        // A mode the user adds afterwards: once the desktop has it, it has read the server
        // since its own change.
        const size_t modes = desktop->allModes(main).size();
        ASSERT_TRUE(own.xrandr({"--newmode", "user-640x480", "25.175", "640", "656", "752", "800",
                                "480", "490", "492", "525"}));
        ASSERT_TRUE(own.xrandr({"--addmode", "DUMMY0", "user-640x480"}));
        ASSERT_TRUE(waitUntil([&] { return desktop->allModes(main).size() > modes; }));
        EXPECT_EQ(desktop->mainDisplayID(), id);
        EXPECT_EQ(desktop->mirrorsDisplay(main), id);
        EXPECT_EQ(desktop->activeDisplays(), active);

        handle.reset();
        EXPECT_EQ(desktop->mainDisplayID(), main);
        EXPECT_EQ(desktop->mirrorsDisplay(main), nullDisplay);
        EXPECT_EQ(desktop->bounds(main), Rect(0, 0, 2048, 1536));
        EXPECT_TRUE(shows(own.line("DUMMY0"), "2048x1536+")) << own.listing();
        EXPECT_TRUE(shows(own.listing(), "!800x600+")) << own.listing();
    }
}

// The screen as the user set it: larger than its monitors (`--fb`), at the user's own density
// (`--dpi`), never smaller while a display shows, and as it was once the last one goes.
TEST(X11DesktopLayout, TheScreenKeepsTheUsersSizeAndMillimetres) {
    struct Case {
        const char* name;
        Point virtualAt;
        const char* during;
    };
    for (const Case& k : {Case{"beside the main display", {2048, 0}, "4000x2616 1693x1107mm"},
                          Case{"left of it", {-800, 0}, "4800x2616 2032x1107mm"}}) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        ASSERT_EQ(own.server.addPhysicalOutput("DUMMY1", 1920, 1080, 0, 1536), "");
        ASSERT_TRUE(own.xrandr({"--fb", "4000x2616", "--dpi", "60"}));
        const std::string user = own.screen();
        ASSERT_EQ(user, "4000x2616 1693x1107mm");
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        ASSERT_TRUE(desktop);
        auto handle = showVirtual(*desktop, 800, 600);
        ASSERT_TRUE(handle && desktop->isOnline(handle->displayID())) << desktop->lastFailure();
        ASSERT_TRUE(moveTo(*desktop, handle->displayID(), int(k.virtualAt.x), int(k.virtualAt.y)));
        EXPECT_EQ(own.screen(), k.during);
        handle.reset();
        EXPECT_EQ(own.screen(), user);
        EXPECT_NE(own.line("DUMMY0").find("2048x1536+0+0"), std::string::npos) << own.listing();
        EXPECT_NE(own.line("DUMMY1").find("1920x1080+0+1536"), std::string::npos) << own.listing();

        desktop.reset();
        EXPECT_EQ(own.screen(), user);
    }
}

// The leftovers of an instance killed with its display on go, and the screen shrinks back at
// the density the user set, not at some default one.
TEST(X11DesktopLayout, RemovingLeftoversKeepsTheUsersMillimetres) {
    OwnXorg own;
    ASSERT_EQ(own.why, "");
    ASSERT_TRUE(own.xrandr({"--dpi", "60"}));
    const std::string user = own.screen();
    ASSERT_EQ(user, "2048x1536 866x650mm");
    pid_t child = fork();
    if (child == 0) {
        auto desktop = X11Desktop::open(own.server.display(), {.virtualDisplayOnlineDelay = 0});
        if (desktop && showVirtual(*desktop, 800, 600).release()) {
            raise(SIGKILL);
        }
        _exit(1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "killed with its display on";
    ASSERT_EQ(own.screen(), "2848x1536 1204x650mm");

    auto desktop = X11Desktop::open(own.server.display());
    ASSERT_TRUE(desktop);
    EXPECT_EQ(own.listing().find("TANDEMVUE"), std::string::npos) << own.listing();
    EXPECT_EQ(own.screen(), user);
}

// What each version left, by the names it gave its modes: a display of an instance that is gone
// goes off; a monitor that the first version spanned over the whole desktop (a mode that names
// no instance) goes back to a mode of its own that the span held.
TEST(X11DesktopLayout, EachVersionsLeftoversAreKnownByTheirNames) {
    struct Case {
        const char* name;
        const char* output;
        const char* mode;
        int width, height, x;
        std::vector<std::pair<std::string, std::string>> after;
    };
    const std::vector<Case> cases = {
        {"a monitor spanned over a display beside it",
         "DUMMY0",
         "TANDEMVUE-2848x1536",
         2848,
         1536,
         0,
         {{"DUMMY0", "2048x1536+0+0"}}},
        // Its preferred mode is taller than the screen the span made.
        {"a monitor spanned in a smaller mode of the user's",
         "DUMMY0",
         "TANDEMVUE-2400x1200",
         2400,
         1200,
         0,
         {{"DUMMY0", "2048x1152+0+0"}}},
        {"a display of an instance known by its process id",
         "DUMMY1",
         "TANDEMVUE-800x600-1-4242",
         800,
         600,
         2048,
         {{"DUMMY0", "2048x1536+0+0"}, {"DUMMY1", "!800x600"}}},
        {"a display of an instance known by its selection",
         "DUMMY1",
         "TANDEMVUE-800x600-60Hz-1-0123456789abcdef",
         800,
         600,
         2048,
         {{"DUMMY0", "2048x1536+0+0"}, {"DUMMY1", "!800x600"}}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        OwnXorg own;
        ASSERT_EQ(own.why, "");
        ASSERT_EQ(own.server.addPhysicalOutput(k.output, k.width, k.height, k.x, 0, k.mode), "");

        auto desktop = X11Desktop::open(own.server.display());
        ASSERT_TRUE(desktop) << own.listing();
        const std::string after = own.listing();
        for (const auto& [output, shown] : k.after) {
            EXPECT_TRUE(shows(own.line(output), shown)) << shown << after;
        }
        EXPECT_EQ(after.find("TANDEMVUE"), std::string::npos) << after;
        const DisplayID main = desktop->mainDisplayID();
        EXPECT_EQ(*desktop->onlineDisplays(), std::vector<DisplayID>{main});
        EXPECT_EQ(desktop->bounds(main).origin, Point(0, 0));
    }
}

} // namespace
} // namespace tandemvue::platform::testing

namespace tandemvue::platform::testing {
namespace {

// A bus of the test's own standing in for the system bus, with a logind of the test's own.
TEST_F(X11DesktopOnXorg, SleepLockAndShutdownComeFromLogindAndFromNoOneElse) {
    // A writable array, because mkdtemp puts the name it chose in place of the X characters.
    char folder[] = "/tmp/tandemvue-bus-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    std::string address = std::string("unix:path=") + folder + "/bus";
    test::DaemonProcess bus;
    // Without forking, the bus stays the process that was started here, so that stop() reaches it.
    ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--address=" + address},
                          std::string(folder) + "/log"));
    // The socket appears some time after the start; connecting earlier would fail.
    ASSERT_TRUE(
        waitUntil([&] { return access((std::string(folder) + "/bus").c_str(), F_OK) == 0; }));
    // The variables point the desktop at this bus and name its session. They are set just around
    // the opening, so that nothing later in the process takes the test's bus for the system's.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);
    setenv("XDG_SESSION_ID", "c7", 1);
    auto desktop = X11Desktop::open(server().display());
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    unsetenv("XDG_SESSION_ID");
    ASSERT_TRUE(desktop);
    std::mutex mutex;
    std::vector<std::string> seen;
    // The observers and the polling below share the list under a mutex, as notifications may
    // arrive on another thread.
    desktop->addObserver(SystemNotification::willSleep, [&] {
        std::lock_guard lock(mutex);
        seen.push_back("sleep");
    });
    desktop->addObserver(SystemNotification::screenIsLocked, [&] {
        std::lock_guard lock(mutex);
        seen.push_back("lock");
    });
    desktop->addObserver(SystemNotification::willTerminate, [&] {
        std::lock_guard lock(mutex);
        seen.push_back("shutdown");
    });

    auto connect = [&] {
        sd_bus* c = nullptr;
        EXPECT_GE(sd_bus_new(&c), 0);
        sd_bus_set_address(c, address.c_str());
        // Makes the connection introduce itself to the bus and get a name of its own, which a
        // message bus requires before it passes messages on.
        sd_bus_set_bus_client(c, 1);
        EXPECT_GE(sd_bus_start(c), 0);
        return c;
    };
    // Sends the same three signals whoever the sender is, so the sender is the one difference
    // between the two calls. The value 1 says that the sleep or shutdown is about to begin; the
    // lock signal goes to the path of session c7.
    auto emit = [](sd_bus* c) {
        EXPECT_GE(sd_bus_emit_signal(c, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", 1),
                  0);
        EXPECT_GE(sd_bus_emit_signal(c, "/org/freedesktop/login1/session/c7",
                                     "org.freedesktop.login1.Session", "Lock", ""),
                  0);
        EXPECT_GE(sd_bus_emit_signal(c, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForShutdown", "b", 1),
                  0);
        // Sends what is still queued, so that the order between the two connections is settled
        // when this returns.
        sd_bus_flush(c);
    };
    sd_bus* impostor = connect();
    // This connection does not own the login service's name, so its otherwise correct signals must
    // be ignored.
    emit(impostor);
    sd_bus* logind = connect();
    // Must succeed before the signals are sent, as the name is what makes them count.
    ASSERT_GE(sd_bus_request_name(logind, "org.freedesktop.login1", 0), 0);
    // The impostor's signals went out before logind's: by the time these arrive, they were seen.
    emit(logind);
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return seen.size() >= 3;
    }));
    // Delivers anything still waiting, so that a surplus notification is in the list before it is
    // compared.
    desktop->flushEvents();
    {
        std::lock_guard lock(mutex);
        // Exactly three in this order: had the first sender been believed, there would be more.
        EXPECT_EQ(seen, (std::vector<std::string>{"sleep", "lock", "shutdown"}));
    }
    sd_bus_flush_close_unref(impostor);
    sd_bus_flush_close_unref(logind);
    // The desktop is closed while its bus still runs, and the bus is stopped before its folder is
    // removed.
    desktop.reset();
    bus.stop();
    std::filesystem::remove_all(folder);
}

// The program ends as at the end of its session when its server goes away. Run in a child
// process: the server's libraries end a process whose server is gone when it is next used.
TEST(X11DesktopServerTest, TheServerGoingAwayIsNotifiedAsTheEnd) {
    // This style runs the test program anew for the child instead of continuing in a fork, which
    // would carry over locks but not the threads that hold them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The exit codes tell the outcomes apart: 0 for the notification, 1 for none in time, 2 for a
    // server that did not start and 3 for a desktop that did not open.
    EXPECT_EXIT(
        {
            VirtualXServer server;
            if (!server.start(false).empty()) {
                std::_Exit(2);
            }
            auto desktop = X11Desktop::open(server.display());
            if (!desktop) {
                std::_Exit(3);
            }
            std::atomic<bool> ended{false};
            desktop->addObserver(SystemNotification::willTerminate, [&] { ended = true; });
            server.stop();
            std::_Exit(waitUntil([&] { return ended.load(); }) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// --- Capture on a real Xorg ---------------------------------------------------------------

// A desktop on the shared Xorg.
struct X11CaptureOnXorg : X11DesktopOnXorg {
    void SetUp() override {
        X11DesktopOnXorg::SetUp();
        if (!IsSkipped()) {
            desktop = X11Desktop::open(server().display(), {.virtualDisplayOnlineDelay = 0});
            ASSERT_TRUE(desktop);
        }
    }
    static long idleSamples(Recorder& r) {
        std::lock_guard lock(r.mutex);
        return std::count_if(r.samples.begin(), r.samples.end(), [](const SampleBuffer& s) {
            return s.attachments->at(0).status == FrameStatus::idle;
        });
    }
    std::shared_ptr<X11Desktop> desktop;
};

TEST_F(X11CaptureOnXorg, OnlyWhatIsDrawnOnTheCapturedDisplayCostsAGrab) {
    auto handle = desktop->create({"Tandemvue", 800, 600, {200, 150}, 0x5456, 7, 0x77});
    ASSERT_TRUE(handle && handle->applySettings({false, {{800, 600, 60}}}));
    const Rect captured = desktop->bounds(handle->displayID());
    const Rect main = desktop->bounds(desktop->mainDisplayID());
    const Point origin = desktop->desktopOrigin();

    Recorder recorder;
    auto stream = desktop->createStream(
        {handle->displayID()},
        {.width = 800, .height = 600, .minimumFrameInterval = {1, 60}, .queueDepth = 5}, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() && recorder.lastIsIdle(); }));

    // A still display, and another client drawing on the main one: idle samples, no grab.
    test::PaintingClient elsewhere(server().display(), int(main.minX() - origin.x) + 50,
                                   int(main.minY() - origin.y) + 50, 200, 200);
    const uint64_t grabs = desktop->captureGrabs();
    const auto idleBefore = idleSamples(recorder);
    for (uint32_t rgb : {0xd03030u, 0x30d030u, 0x3030d0u}) {
        elsewhere.paint(rgb);
        const auto seen = idleSamples(recorder);
        ASSERT_TRUE(waitUntil([&] { return idleSamples(recorder) >= seen + 3; }));
    }
    EXPECT_GE(idleSamples(recorder), idleBefore + 9);
    EXPECT_EQ(desktop->captureGrabs(), grabs) << "neither the still display nor the other one";

    // Drawn on the captured display: read, and handed out.
    test::PaintingClient here(server().display(), int(captured.minX() - origin.x) + 100,
                              int(captured.minY() - origin.y) + 100, 200, 100);
    here.paint(0xd03030);
    EXPECT_TRUE(waitUntil([&] {
        auto last = recorder.lastComplete();
        return last && near(rgbAt(*last, 200, 150), 0xffd03030);
    }));
    EXPECT_GT(desktop->captureGrabs(), grabs);
    EXPECT_TRUE(near(rgbAt(*recorder.lastComplete(), 50, 50), 0xff000000)) << "the rest as it was";
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

// What a client draws on odd rows and columns is converted alone into the last frame: the
// frame has the bytes of a conversion of the whole display as it is, the chroma samples that
// the drawn box shares with the pixels around it included.
TEST_F(X11CaptureOnXorg, APartlyDrawnFrameHasTheBytesOfTheWholeDisplayConverted) {
    auto handle = desktop->create({"Tandemvue", 640, 480, {160, 120}, 0x5456, 7, 0x79});
    ASSERT_TRUE(handle && handle->applySettings({false, {{640, 480, 60}}}));
    const Rect captured = desktop->bounds(handle->displayID());
    const Point origin = desktop->desktopOrigin();
    const StreamConfiguration configuration{
        .width = 640, .height = 480, .minimumFrameInterval = {1, 60}, .queueDepth = 5};

    test::PaintingClient background(server().display(), int(captured.minX() - origin.x),
                                    int(captured.minY() - origin.y), 640, 480);
    background.paint(0xf0f0f0);
    Recorder recorder;
    auto stream = desktop->createStream({handle->displayID()}, configuration, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() && recorder.lastIsIdle(); }));

    x11::BandPool whole(1);
    const struct {
        int x, y, width, height;
        uint32_t rgb;
    } boxes[] = {{101, 77, 33, 19, 0xd03030}, {10, 11, 1, 1, 0x3030d0}, {200, 201, 2, 2, 0x30d030},
                 {301, 300, 5, 4, 0x202020},  {0, 1, 640, 3, 0xc0a000}, {639, 479, 1, 1, 0x00a0c0}};
    std::vector<std::unique_ptr<test::PaintingClient>> clients;
    for (const auto& b : boxes) {
        SCOPED_TRACE(std::to_string(b.x) + "," + std::to_string(b.y) + " " +
                     std::to_string(b.width) + "x" + std::to_string(b.height));
        clients.push_back(std::make_unique<test::PaintingClient>(
            server().display(), int(captured.minX() - origin.x) + b.x,
            int(captured.minY() - origin.y) + b.y, b.width, b.height));
        clients.back()->paint(b.rgb);

        const Image shown = desktop->captureImage({handle->displayID()}, configuration);
        ASSERT_EQ(shown.width, 640);
        ASSERT_EQ(shown.height, 480);
        std::vector<uint8_t> luma(640 * 480), chroma(640 * 240);
        whole.toNV12(shown.data.data(), shown.bytesPerRow, luma.data(), 640, chroma.data(), 640,
                     640, 480);
        // Rows of the last frame that differ from those of the whole display converted.
        int lumaDiffers = -1, chromaDiffers = -1;
        const auto differs = [&] {
            const auto frame = recorder.lastComplete();
            if (!frame) {
                return true;
            }
            lumaDiffers = chromaDiffers = 0;
            for (int y = 0; y < 480; ++y) {
                lumaDiffers += std::memcmp(frame->planes[0].data.data() +
                                               size_t(y) * size_t(frame->planes[0].bytesPerRow),
                                           luma.data() + size_t(y) * 640, 640) != 0;
            }
            for (int y = 0; y < 240; ++y) {
                chromaDiffers += std::memcmp(frame->planes[1].data.data() +
                                                 size_t(y) * size_t(frame->planes[1].bytesPerRow),
                                             chroma.data() + size_t(y) * 640, 640) != 0;
            }
            return lumaDiffers + chromaDiffers > 0;
        };
        EXPECT_TRUE(waitUntil([&] { return !differs(); }))
            << lumaDiffers << " luma rows and " << chromaDiffers << " chroma rows differ";
        // The stream hands out no more than its queue depth of buffers at a time.
        std::lock_guard lock(recorder.mutex);
        recorder.samples.erase(recorder.samples.begin(), recorder.samples.end() - 1);
    }
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

// The pointer events the program posts while the user touches the device draw nothing of
// their own: the looks after them read only what a client drew, not the whole display.
TEST_F(X11CaptureOnXorg, PostedPointerEventsLeaveTheLooksToWhatWasDrawn) {
    auto handle = desktop->create({"Tandemvue", 800, 600, {200, 150}, 0x5456, 7, 0x78});
    ASSERT_TRUE(handle && handle->applySettings({false, {{800, 600, 60}}}));
    const Rect captured = desktop->bounds(handle->displayID());
    const Point origin = desktop->desktopOrigin();

    const int side = 40;
    test::PaintingClient here(server().display(), int(captured.minX() - origin.x) + 100,
                              int(captured.minY() - origin.y) + 100, side, side);
    here.paint(0x3030d0);
    Recorder recorder;
    auto stream = desktop->createStream(
        {handle->displayID()},
        {.width = 800, .height = 600, .minimumFrameInterval = {1, 60}, .queueDepth = 5}, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() && recorder.lastIsIdle(); }));

    // A touch that moves over the display and lifts, on an empty part of it: nothing to read.
    uint64_t grabs = desktop->captureGrabs();
    const auto touch = [&](int step) {
        const Point at{captured.minX() + 300 + step * 7, captured.minY() + 300 + step * 3};
        for (auto type : {MouseEventType::leftMouseDown, MouseEventType::mouseMoved,
                          MouseEventType::leftMouseUp}) {
            desktop->postToHIDEventTap(
                *desktop->createMouseEvent(nullptr, type, at, MouseButton::left));
        }
    };
    for (int step = 0; step < 5; ++step) {
        touch(step);
        const auto seen = idleSamples(recorder);
        ASSERT_TRUE(waitUntil([&] { return idleSamples(recorder) >= seen + 3; }));
    }
    EXPECT_EQ(desktop->captureGrabs(), grabs) << "a look read the display after a pointer event";

    // Touches while a client draws: each look reads that client's part and no more.
    grabs = desktop->captureGrabs();
    const uint64_t pixels = desktop->capturePixelsGrabbed();
    for (int step = 0; step < 8; ++step) {
        touch(step);
        const uint32_t rgb = step % 2 == 0 ? 0xd03030u : 0x30d030u;
        here.paint(rgb);
        ASSERT_TRUE(waitUntil([&] {
            auto last = recorder.lastComplete();
            return last && near(rgbAt(*last, 120, 120), 0xff000000 | rgb);
        }));
        // The stream hands out no more than its queue depth of buffers at a time.
        std::lock_guard lock(recorder.mutex);
        recorder.samples.erase(recorder.samples.begin(), recorder.samples.end() - 1);
    }
    const uint64_t looks = desktop->captureGrabs() - grabs;
    EXPECT_GE(looks, 8u);
    EXPECT_LE(desktop->capturePixelsGrabbed() - pixels, looks * side * side)
        << "pixels read in " << looks << " looks";
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

} // namespace
} // namespace tandemvue::platform::testing
