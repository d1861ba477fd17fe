// One instance of the program on an X display: a second one says so and leaves the first, its
// device and the server's outputs alone.
#include "support/DeviceDriver.hpp"
#include "support/RunningProgram.hpp"
#include "support/VirtualXServer.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tandemvue {
namespace {

#ifdef TANDEMVUE_PROGRAM
// A first instance streams to a device while a second is started on the same display. The xrandr
// listing, the second's log and the device's state are then checked, and a third start follows
// once the first has ended.
TEST(SecondInstanceTest, ASecondInstanceOnTheSameXDisplaySaysOneRunsAndExitsTouchingNothing) {
    test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
    // An Xorg that cannot start skips the test rather than failing it.
    if (const std::string why = server.start(false); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const auto outputs = [&] {
        std::string out;
        server.run({"xrandr", "--verbose"}, &out);
        return out;
    };
    const test::RunningProgram::Options onX{"x11", "offscreen"};
    test::RunningProgram first(TANDEMVUE_PROGRAM, server.display(), onX);
    ASSERT_TRUE(first.start()) << first.logs();
    auto device = test::connectPhone(first);
    ASSERT_TRUE(device->waitForFrames(1)) << first.logs();
    // Taken after a frame has arrived, so the device's mode is already listed; an earlier listing
    // would differ through the first instance's own work.
    const std::string before = outputs();
    ASSERT_NE(before.find("TANDEMVUE-"), std::string::npos) << "the device's display";

    test::RunningProgram second(TANDEMVUE_PROGRAM, server.display(), onX);
    EXPECT_FALSE(second.start());
    EXPECT_GT(second.exitCode(), 0);
    const std::string said = second.logs();
    // Two texts are expected, an unaccented log line and an accented sentence, both naming the
    // display.
    EXPECT_NE(said.find("lancement : une autre instance tourne deja sur l'affichage " +
                        server.display() + ", arret"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Tandemvue tourne déjà sur l'affichage " + server.display()),
              std::string::npos)
        << said;
    EXPECT_EQ(said.find("bureau :"), std::string::npos) << "no desktop opened: " << said;

    // The whole text is compared. A normal start removes leftover TANDEMVUE- modes, so a second
    // instance getting that far could take the first's live display.
    EXPECT_EQ(outputs(), before) << "the first instance's display and the monitors as they were";
    EXPECT_EQ(device->state(), PhoneState::streaming) << "the device still streams";
    EXPECT_FALSE(device->isClosed());
    EXPECT_EQ(first.terminate(), 0) << first.logs();

    // Once the first has ended, the display is free for the next.
    test::RunningProgram next(TANDEMVUE_PROGRAM, server.display(), onX);
    EXPECT_TRUE(next.start()) << next.logs();
    EXPECT_EQ(next.terminate(), 0);
}
#endif

} // namespace
} // namespace tandemvue
