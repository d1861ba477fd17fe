// The session watcher's hold on the machine's shutdown, against logind on a bus of the test's own.
#include "platform/x11/SessionWatcher.hpp"
#include "support/StandInLogind.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tandemvue::platform::x11 {
namespace {

// logind waits for the program's way out while the watcher stands, and goes on once it went.
TEST(SessionWatcherTest, HoldsTheShutdownDelayWhileItStands) {
    test::StandInLogind logind;
    ASSERT_TRUE(logind.ready());
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.address().c_str(), 1);
    auto watcher = std::make_unique<SessionWatcher>([](SystemNotification) {});
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(watcher->connected());
    EXPECT_TRUE(logind.waitForDelaysHeld(1));
    EXPECT_EQ(logind.delaysTaken(), 1);

    watcher.reset();
    EXPECT_TRUE(logind.waitForDelaysHeld(0));
}

} // namespace
} // namespace tandemvue::platform::x11
