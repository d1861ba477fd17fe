// Test entry for the interface: a widgets application on the offscreen platform, so pictures
// are rendered the same way on every machine, with or without a display. A test that runs this
// program again on a real X server of its own names the platform in TANDEMVUE_TEST_QPA.
#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const QByteArray platform = qgetenv("TANDEMVUE_TEST_QPA");
    qputenv("QT_QPA_PLATFORM", platform.isEmpty() ? QByteArray("offscreen") : platform);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
