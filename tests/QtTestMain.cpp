// Test entry for folders whose code runs on the Qt event loop (the main queue).
#include <QCoreApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // The machine's system bus belongs to the tests that start its daemons themselves: any other
    // listener advertising on an Avahi daemon such a test started would disturb it.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tandemvue-test-bus", 1);
    testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
