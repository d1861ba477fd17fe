// The tests' Xorg: what the tests of the X11 desktop rely on it to be.
#include "support/VirtualXServer.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

namespace tandemvue::test {
namespace {

// The result of run is ignored, so a failed xrandr shows up as text the caller's checks cannot
// find.
std::string outputs(const VirtualXServer& server) {
    std::string out;
    server.run({"xrandr"}, &out);
    return out;
}

TEST(XorgServer, TwoServersRunAtOnceWithOneConnectedOutputAndFifteenFreeOnes) {
    VirtualXServer first;
    VirtualXServer second;
    std::string why = first.start(VirtualXServer::Kind::xorg, false);
    // Only the first server's start error goes to the macro. Once one has come up, an error from
    // the second fails the test.
    if (!why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    ASSERT_EQ(second.start(VirtualXServer::Kind::xorg, false), "");
    EXPECT_NE(first.display(), second.display());

    std::string out = outputs(first);
    EXPECT_NE(out.find("current 2048 x 1536"), std::string::npos) << out;
    EXPECT_NE(out.find("DUMMY0 connected primary 2048x1536+0+0"), std::string::npos) << out;
    for (int i = 1; i <= 15; ++i) {
        EXPECT_NE(out.find("DUMMY" + std::to_string(i) + " disconnected"), std::string::npos)
            << out;
    }

    // A second monitor plugged in on one server only.
    ASSERT_EQ(first.addPhysicalOutput("DUMMY1", 1280, 1024, 2048, 0), "");
    out = outputs(first);
    EXPECT_NE(out.find("DUMMY1 connected 1280x1024+2048+0"), std::string::npos) << out;
    // The width is now 2048 + 1280 = 3328. The height stays 1536 because the new output is 1024
    // high and starts at y 0.
    EXPECT_NE(out.find("current 3328 x 1536"), std::string::npos) << out;
    EXPECT_NE(outputs(second).find("DUMMY1 disconnected"), std::string::npos);

    // Taken before stop for the check after it. Signal 0 delivers nothing and only asks whether
    // the process exists; a zombie still counts, so it must also have been reaped.
    const pid_t pid = first.pid();
    first.stop();
    EXPECT_NE(::kill(pid, 0), 0) << "stopped by pid";
    EXPECT_NE(outputs(second).find("DUMMY0 connected"), std::string::npos);
}

} // namespace
} // namespace tandemvue::test
