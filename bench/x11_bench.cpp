// X11 desktop, on an Xorg of its own (the dummy video driver): the XShm grab of a virtual display
// plus its conversion to 4:2:0 per frame, and the time from a device's hello to its first opened
// frame through the composed controller.
#include "Figures.hpp"

#include "app/RecordingDisplays.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/controller/X11Composition.hpp"
#include "platform/Platform.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "platform/x11/X11Grabber.hpp"
#include "support/DeviceDriver.hpp"
#include "support/VirtualXServer.hpp"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace tandemvue;
using namespace tandemvue::platform;
using Clock = std::chrono::steady_clock;

namespace {

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0 : samples[samples.size() / 2];
}

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The capture's work per frame: the grab, then the conversion in bands, into planes made once.
bool capture(const test::VirtualXServer& server) {
    auto desktop = X11Desktop::open(server.display(), {.virtualDisplayOnlineDelay = 0});
    if (!desktop) {
        std::printf("the X11 desktop did not open\n");
        return false;
    }
    constexpr int width = 2532, height = 1170;
    auto handle = desktop->create({"Tandemvue", width, height, {292, 135}, 0x5456, 1, 1});
    if (!handle || !handle->applySettings({false, {{width, height, 60}}})) {
        std::printf("no virtual display of %dx%d\n", width, height);
        return false;
    }
    Rect bounds = desktop->bounds(handle->displayID());
    server.run({"xsetroot", "-solid", "#3a7bd5"});
    x11::Grabber grabber(server.display());
    const int x = int(bounds.minX() - desktop->desktopOrigin().x);
    const int y = int(bounds.minY() - desktop->desktopOrigin().y);
    const int chromaStride = (width + 1) / 2 * 2;
    std::vector<uint8_t> luma(size_t(width) * height);
    std::vector<uint8_t> chroma(size_t(chromaStride) * size_t(height + 1) / 2);
    const int threads = int(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
    x11::BandPool bands(threads);
    x11::BandPool single(1);
    std::vector<double> total, grabs, conversions, singles, comparisons;
    for (int i = 0; i < 300; ++i) {
        auto start = Clock::now();
        const uint8_t* pixels = grabber.grab(x, y, width, height);
        if (!pixels) {
            std::printf("the grab was refused\n");
            return false;
        }
        grabs.push_back(msSince(start));
        auto converting = Clock::now();
        bands.toNV12(pixels, width * 4, luma.data(), width, chroma.data(), chromaStride, width,
                     height);
        conversions.push_back(msSince(converting));
        total.push_back(msSince(start));

        // Not in the figure: the same conversion on one thread, and the idle-frame comparison
        // with the grab kept aside.
        auto alone = Clock::now();
        single.toNV12(pixels, width * 4, luma.data(), width, chroma.data(), chromaStride, width,
                      height);
        singles.push_back(msSince(alone));
        if (const uint8_t* kept = grabber.kept()) {
            auto comparing = Clock::now();
            bands.same(kept, pixels, size_t(width) * 4, size_t(width) * 4, height);
            comparisons.push_back(msSince(comparing));
        }
        grabber.keep();
    }
    std::printf("x11 capture %dx%d: median %.3f ms (grab %.3f, conversion in %d bands %.3f; one "
                "band %.3f; idle comparison %.3f) over %zu frames\n",
                width, height, median(total), median(grabs), threads, median(conversions),
                median(singles), median(comparisons), total.size());
    Figures::shared().set("x11_capture_ms_2532x1170", median(total), "ms");
    return true;
}

void pumpFor(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (double(timer.elapsed()) < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// The hello of a device at 2532 x 1170 to its first opened frame, through the composed
// controller on a fresh desktop each time; the median of a few runs.
bool helloToFirstFrame(const test::VirtualXServer& server) {
    USBMuxClient::endpoint.socketPath = "/nonexistent/usbmuxd"; // Wi-Fi only
    const auto previous = Platform::shared();
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        auto desktop = X11Desktop::open(server.display());
        if (!desktop) {
            std::printf("the X11 desktop did not open\n");
            return false;
        }
        Platform::install(desktop->platform());
        // The desktop goes before its server does, whichever way this run ends.
        struct Uninstall {
            std::shared_ptr<Platform> previous;
            ~Uninstall() { Platform::install(previous); }
        } uninstall{previous};
        auto composition = std::make_unique<test::X11Composition>(
            desktop, std::make_shared<ManualScheduler>(), std::make_shared<MainScheduler>());
        auto& controller = *composition->controller;

        test::DeviceDriver::Options options;
        options.auth = PhoneAuth::code(controller.code());
        options.width = 2532;
        options.height = 1170;
        options.scale = 3;
        test::DeviceDriver device(options);
        const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); };
        const auto hello = Clock::now();
        device.connect("127.0.0.1", controller.wifiPort());
        if (!device.waitForFrames(1, test::DeviceDriver::defaultTimeout, pump)) {
            std::printf("no frame\n");
            return false;
        }
        runs.push_back(msSince(hello));
        device.sendBye();
        device.waitForClosed(test::DeviceDriver::defaultTimeout, pump);
        composition.reset();
        pumpFor(0.3);
        desktop->flushEvents();
    }
    std::printf("x11 hello to first frame:");
    for (double ms : runs) {
        std::printf(" %.1f", ms);
    }
    std::printf(" ms\n");
    Figures::shared().set("x11_hello_to_first_frame_ms", median(runs), "ms");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A real Xorg: a virtual display needs a free output.
    test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
    if (std::string why = server.start(); !why.empty()) {
        std::printf("no X server: %s\n", why.c_str());
        return 1;
    }
    if (!capture(server) || !helloToFirstFrame(server)) {
        return 1;
    }
    Figures::shared().print();
    return 0;
}
