// The program's own launch, AppController::live(), on both desktops: its settings and trust
// file in a temporary home, its listener on 127.0.0.1 without advertising, no usbmuxd daemon,
// and the test device driver as the device. It runs here, among the interface's tests, because
// the launch builds the freeze veil's widgets.
#include "app/AppController.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "platform/Platform.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "support/DeviceDriver.hpp"
#include "support/MainLoop.hpp"
#include "support/Restore.hpp"
#include "support/RunningProgram.hpp"
#include "support/VirtualXServer.hpp"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

// A sanitized build finds blocks inside x265 unfreed after the launched program's encoder has
// been closed; they are x265's own, not this program's.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libx265.so\n";
}

namespace tandemvue::test {
namespace {

const DeviceDriver::Pump pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };

size_t onlineCount(platform::DisplayServices& displays) {
    return displays.onlineDisplays().value_or(std::vector<platform::DisplayID>{}).size();
}

class LiveLaunch : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        const std::string path = home.path().toStdString();
        enterHome(path);
        // No device was ever plugged in: the daemon and its socket do not exist.
        USBMuxClient::endpoint.socketPath = path + "/usbmuxd";

        previous = platform::Platform::shared();
        if (GetParam() == "memory") {
            auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
            keep = desktop;
            platform::Platform::install(desktop->platform());
        } else {
            auto& server = VirtualXServer::shared();
            if (server.display().empty()) {
                const std::string why = server.start();
                ASSERT_TRUE(why.empty()) << why;
            }
            auto desktop = platform::X11Desktop::open(server.display());
            ASSERT_TRUE(desktop);
            keep = desktop;
            platform::Platform::install(desktop->platform());
        }
    }

    void TearDown() override {
        spinUntil([] { return false; }, 100);
        platform::Platform::install(previous);
    }

    QTemporaryDir home;
    Restore<USBMuxEndpoint> endpoint{USBMuxClient::endpoint};
    std::shared_ptr<platform::Platform> previous;
    std::shared_ptr<void> keep;
};

TEST_P(LiveLaunch, ADeviceStreamsThroughTheLaunchedProgramAndNoDisplayOutlivesIt) {
    auto& displays = *platform::Platform::shared()->displays;
    const size_t before = onlineCount(displays);
    auto controller = AppController::live();
    ASSERT_TRUE(controller);
    // As in the program, what the launch builds lives as long as the process.
    static auto* const process = new std::vector<std::shared_ptr<void>>;
    process->push_back(controller);
    EXPECT_TRUE(controller->windowGuardReport()) << "the launch clean-up's report is shown";
    ASSERT_NE(controller->wifiPort(), 0);
    spinUntil([] { return false; }, 300);
    EXPECT_EQ(controller->status(), AppStatus::waiting()) << "no usbmuxd is no error";

    DeviceDriver::Options options;
    options.auth = PhoneAuth::code(controller->code());
    options.width = 640;
    options.height = 360;
    options.scale = 2;
    // A display of its own needs a free output, which Xvfb does not have.
    options.mode = GetParam() == "memory" ? StreamMode::extend : StreamMode::mirror;
    DeviceDriver device(options);
    device.connect("127.0.0.1", controller->wifiPort());
    // A still screen: one frame, then the capture only reports it alive.
    ASSERT_TRUE(device.waitForFrames(1, DeviceDriver::defaultTimeout, pump))
        << "state " << int(device.state());
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));

    controller->shutdown();
    EXPECT_TRUE(device.waitForEnd(DeviceDriver::defaultTimeout, pump));
    EXPECT_TRUE(spinUntil([&] { return !controller->isRetiring(); }))
        << "the capture stops and the encoder ends";
    EXPECT_TRUE(spinUntil([&] { return onlineCount(displays) == before; }));
    EXPECT_FALSE(controller->hasTransports());
}

INSTANTIATE_TEST_SUITE_P(Desktops, LiveLaunch, ::testing::Values("memory", "x11"),
                         [](const auto& param) { return param.param; });

} // namespace
} // namespace tandemvue::test
