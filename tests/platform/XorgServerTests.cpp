// The tests' Xorg: what the tests of the X11 desktop rely on it to be.
#include "support/VirtualXServer.hpp"

#include "platform/x11/X11RandR.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <regex>

namespace tandemvue::test {
namespace {

// The outcome of run is dropped: if it fills in nothing, the text is empty and each search for an
// expected line in it fails.
std::string outputs(const VirtualXServer& server) {
    std::string out;
    server.run({"xrandr"}, &out);
    return out;
}

TEST(XorgServer, TwoServersRunAtOnceWithOneConnectedOutputAndFifteenFreeOnes) {
    VirtualXServer first;
    VirtualXServer second;
    std::string why = first.start(VirtualXServer::Kind::xorg, false);
    if (!why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    // The first server has already shown that this machine can run one, so a second that does not
    // start is a failure of the test.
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
    // The screen grows to hold both monitors side by side: 2048 + 1280 = 3328 wide, and as high as
    // the taller one, 1536.
    EXPECT_NE(out.find("current 3328 x 1536"), std::string::npos) << out;
    EXPECT_NE(outputs(second).find("DUMMY1 disconnected"), std::string::npos);

    // Read while the server runs, for the check after stop.
    const pid_t pid = first.pid();
    first.stop();
    // Signal 0 delivers nothing and only asks whether the process exists. A child that had exited
    // but was not yet reaped would still count as existing.
    EXPECT_NE(::kill(pid, 0), 0) << "stopped by pid";
    EXPECT_NE(outputs(second).find("DUMMY0 connected"), std::string::npos);
}

// The dummy driver's CRTCs turn nothing and refuse every transform, the identity included, so
// the tests of what a turned or stretched CRTC shows are tables; each keeps the identity pending,
// and lighting one sends no transform.
TEST(XorgServer, ItsCrtcsTakeNeitherATurnNorATransformAndLightUpright) {
    VirtualXServer server;
    std::string why = server.start(VirtualXServer::Kind::xorg, false);
    if (!why.empty()) {
        TANDEMVUE_WITHOUT_DAEMON(why);
    }
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // A client tells the server which RandR version it speaks before it sends other RandR
    // requests. The reply is not looked at, but xcb allocated it, so it is freed.
    free(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 6), nullptr));
    auto state = platform::x11::readRandR(c, root);
    ASSERT_TRUE(state);
    // The refused transform below is sent to crtcs[1], so there must be a second one.
    ASSERT_GE(state->crtcs.size(), 2u);
    for (const auto& crtc : state->crtcs) {
        SCOPED_TRACE(crtc.id);
        auto* info = xcb_randr_get_crtc_info_reply(
            c, xcb_randr_get_crtc_info(c, crtc.id, state->configTimestamp), nullptr);
        // With no place given for the error, a failed request shows only as a null reply.
        ASSERT_TRUE(info);
        EXPECT_EQ(info->rotations, XCB_RANDR_ROTATION_ROTATE_0);
        free(info);
        auto* transform = xcb_randr_get_crtc_transform_reply(
            c, xcb_randr_get_crtc_transform(c, crtc.id), nullptr);
        ASSERT_TRUE(transform);
        EXPECT_FALSE(transform->has_transforms);
        free(transform);
        EXPECT_TRUE(platform::x11::isIdentity(crtc.pending));
        EXPECT_FALSE(platform::x11::lightingOf(crtc).transform);
    }
    // Entries are in 16.16 fixed point, so 1 << 16 is 1.0.
    const xcb_render_transform_t identity{1 << 16, 0, 0, 0, 1 << 16, 0, 0, 0, 1 << 16};
    // The checked form lets xcb_request_check wait for the server's answer and return the error
    // here; unchecked, it would arrive among the events. Null would mean that the server accepted
    // the transform.
    auto* refused =
        xcb_request_check(c, xcb_randr_set_crtc_transform_checked(c, state->crtcs[1].id, identity,
                                                                  0, nullptr, 0, nullptr));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code, XCB_VALUE);
    free(refused);

    // A free CRTC lit in a mode of its own: upright, at the mode's size.
    ASSERT_TRUE(server.run({"xrandr", "--newmode", "lit-800x600", "40", "800", "840", "968", "1056",
                            "600", "601", "605", "628", "+hsync", "+vsync"}));
    // An output can be driven only in a mode on its own list, so creating the mode is not enough.
    ASSERT_TRUE(server.run({"xrandr", "--addmode", "DUMMY1", "lit-800x600"}));
    // A CRTC must lie within the screen: 2048 + 800 = 2848 makes room to the right of DUMMY0.
    ASSERT_TRUE(server.run({"xrandr", "--fb", "2848x1536"}));
    // Read again, since the first snapshot was taken before the mode existed. The iterators below
    // point into this new state.
    state = platform::x11::readRandR(c, root);
    ASSERT_TRUE(state);
    const auto mode = std::find_if(state->modes.begin(), state->modes.end(),
                                   [](const auto& m) { return m.name == "lit-800x600"; });
    const auto output = std::find_if(state->outputs.begin(), state->outputs.end(),
                                     [](const auto& o) { return o.name == "DUMMY1"; });
    ASSERT_NE(mode, state->modes.end());
    ASSERT_NE(output, state->outputs.end());
    ASSERT_FALSE(output->crtcs.empty());
    EXPECT_TRUE(
        platform::x11::lightCrtc(c, *state, output->crtcs[0], 2048, 0, mode->id, {output->id}));
    EXPECT_NE(outputs(server).find("DUMMY1 connected 800x600+2048+0"), std::string::npos)
        << outputs(server);
    xcb_disconnect(c);
}

} // namespace
} // namespace tandemvue::test
