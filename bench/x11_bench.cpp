// X11 desktop, on an Xorg of its own (the dummy video driver): the XShm grab of a virtual display
// plus its conversion to 4:2:0 per frame, and the time from a device's hello to its first opened
// frame through the composed controller.
#include "BenchSupport.hpp"
#include "Figures.hpp"

#include "app/RecordingDisplays.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/controller/X11Composition.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "platform/x11/X11Grabber.hpp"
#include "support/DeviceDriver.hpp"
#include "support/PaintingClient.hpp"
#include "support/VirtualXServer.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

using namespace tandemvue;
using namespace tandemvue::platform;
using namespace tandemvue::bench;
using Clock = std::chrono::steady_clock;

namespace {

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
    std::vector<uint8_t> previous;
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

        // Not in the figure: the same conversion on one thread, and the comparison with the
        // last picture that a full read of the display makes.
        auto alone = Clock::now();
        single.toNV12(pixels, width * 4, luma.data(), width, chroma.data(), chromaStride, width,
                      height);
        singles.push_back(msSince(alone));
        if (!previous.empty()) {
            auto comparing = Clock::now();
            bands.same(previous.data(), pixels, size_t(width) * 4, size_t(width) * 4, height);
            comparisons.push_back(msSince(comparing));
        }
        previous.assign(pixels, pixels + size_t(width) * height * 4);
    }
    std::printf("x11 capture %dx%d: median %.3f ms (grab %.3f, conversion in %d bands %.3f; one "
                "band %.3f; idle comparison %.3f) over %zu frames\n",
                width, height, median(total), median(grabs), threads, median(conversions),
                median(singles), median(comparisons), total.size());
    Figures::shared().set("x11_capture_ms_2532x1170", median(total), "ms");
    return true;
}

// Runs the event loop for that long, asleep while there is nothing to do.
void sleepFor(double seconds) {
    QEventLoop loop;
    QTimer::singleShot(int(seconds * 1000), &loop, &QEventLoop::quit);
    loop.exec();
}

// The composed controller on a fresh desktop of the server, installed as the process's
// platform until it goes (before its server does, whichever way a run ends).
struct Composed {
    std::shared_ptr<Platform> previous = Platform::shared();
    std::shared_ptr<X11Desktop> desktop;
    std::unique_ptr<test::X11Composition> composition;

    explicit Composed(const test::VirtualXServer& server)
        : desktop(X11Desktop::open(server.display())) {
        if (!desktop) {
            std::printf("the X11 desktop did not open\n");
            return;
        }
        Platform::install(desktop->platform());
        composition = std::make_unique<test::X11Composition>(
            desktop, std::make_shared<ManualScheduler>(), std::make_shared<MainScheduler>());
    }
    ~Composed() {
        composition.reset();
        Platform::install(previous);
    }
    // A 2532 x 1170 phone at scale 3 with the pairing code, not yet connected.
    std::unique_ptr<test::DeviceDriver> phone() const {
        test::DeviceDriver::Options options;
        options.auth = PhoneAuth::code(composition->controller->code());
        return std::make_unique<test::DeviceDriver>(options);
    }
    // The phone connects over Wi-Fi; false when no frame comes.
    bool firstFrame(test::DeviceDriver& device) const {
        device.connect("127.0.0.1", composition->controller->wifiPort());
        if (!device.waitForFrames(1, test::DeviceDriver::defaultTimeout, pump)) {
            std::printf("no frame\n");
            return false;
        }
        return true;
    }
    Composed(const Composed&) = delete;
    Composed& operator=(const Composed&) = delete;
};

// The hello of a device at 2532 x 1170 to its first opened frame, through the composed
// controller on a fresh desktop each time; the median of a few runs.
bool helloToFirstFrame(const test::VirtualXServer& server) {
    USBMuxClient::endpoint.socketPath = "/nonexistent/usbmuxd"; // Wi-Fi only
    std::vector<double> runs;
    for (int run = 0; run < 5; ++run) {
        Composed composed(server);
        if (!composed.composition) {
            return false;
        }
        auto& desktop = composed.desktop;
        auto& composition = composed.composition;
        auto phone = composed.phone();
        test::DeviceDriver& device = *phone;
        const auto hello = Clock::now();
        if (!composed.firstFrame(device)) {
            return false;
        }
        runs.push_back(msSince(hello));
        endSession(device);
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

// The grey level that stands for painting number k, and back: frames come in order and a
// frame is never 16 paintings late, so k mod 16 tells which painting a frame shows.
int greyOf(int k) {
    return 24 + 14 * (k % 16);
}

double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A 2532 x 1170 phone on a desktop at scale 1 or 2 streams its monitor while another client
// paints all of it at 60 paintings a second (a grey square that tells which painting it is, on
// moving stripes); then the monitor stands still. The frames the device receives per second, the
// time from a painting to the device receiving the frame that shows it, and this process's CPU
// time while the still monitor is streamed.
bool streaming(const test::VirtualXServer& server, int scale) {
    USBMuxClient::endpoint.socketPath = "/nonexistent/usbmuxd"; // Wi-Fi only
    server.setDesktopScale(scale);
    Composed composed(server);
    if (!composed.composition) {
        return false;
    }
    auto& desktop = composed.desktop;
    auto& composition = composed.composition;
    auto& controller = *composition->controller;
    auto phone = composed.phone();
    test::DeviceDriver& device = *phone;
    if (!composed.firstFrame(device)) {
        return false;
    }
    const uint32_t id = *controller.recording()->id();
    const x11::PixelBox monitor = desktop->rootMapping().toRoot(desktop->bounds(id));
    const int width = monitor.width;
    const int height = monitor.height;

    // The painter, on a thread and a connection of its own.
    std::mutex paintedMutex;
    std::vector<Clock::time_point> sent;    // when each painting's requests went out
    std::vector<Clock::time_point> painted; // when the server had done them
    std::atomic<bool> painting{true};
    std::thread painter([&] {
        test::PaintingClient client(server.display(), monitor.x, monitor.y, width, height);
        auto next = Clock::now();
        for (int k = 0; painting; ++k) {
            const auto sending = Clock::now();
            client.paintPattern(k, greyOf(k));
            {
                std::lock_guard lock(paintedMutex);
                sent.push_back(sending);
                painted.push_back(Clock::now());
            }
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    sleepFor(1.0); // settled
    const size_t firstFrame = device.frameCount();
    size_t firstPainting = 0;
    {
        std::lock_guard lock(paintedMutex);
        firstPainting = painted.size();
    }
    // The driver notes when each frame came off its socket: the event loop only runs the
    // program meanwhile.
    const uint64_t grabsBefore = desktop->captureGrabs();
    const auto start = Clock::now();
    sleepFor(5.0);
    const auto end = Clock::now();
    std::vector<std::pair<size_t, Clock::time_point>> arrivals;
    {
        const auto times = device.frameArrivals();
        for (size_t i = firstFrame; i < times.size(); ++i) {
            if (times[i] >= start && times[i] < end) {
                arrivals.emplace_back(i, times[i]);
            }
        }
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    const double grabRate = double(desktop->captureGrabs() - grabsBefore) / seconds;
    painting = false;
    painter.join();
    double paintRate = 0;
    {
        std::lock_guard lock(paintedMutex);
        paintRate = double(std::count_if(painted.begin(), painted.end(),
                                         [&](auto t) { return t >= start; })) /
                    seconds;
    }
    const double fps = double(arrivals.size()) / seconds;

    // Which painting each frame shows, and how long after it was painted the frame arrived.
    const auto frames = device.frames();
    test::HevcDecoder decoder;
    for (size_t i = 0; i < firstFrame; ++i) {
        decoder.decode(frames[i]);
    }
    // A frame shows the last painting of its grey sent before it arrived: none sent later, and
    // never one 16 paintings older, as no frame is that late. Frames come in painting order.
    std::vector<double> latencies;
    size_t k = firstPainting > 16 ? firstPainting - 16 : 0;
    size_t frame = firstFrame;
    for (const auto& [index, at] : arrivals) {
        for (; frame <= index; ++frame) {
            auto picture = decoder.decode(frames[frame]);
            if (frame != index || !picture) {
                continue;
            }
            const int grey = picture->rgbAt(picture->width / 8, picture->height / 4)[0];
            size_t match = size_t(std::upper_bound(sent.begin(), sent.end(), at) - sent.begin());
            while (match > k && std::abs(greyOf(int(match - 1)) - grey) > 7) {
                --match;
            }
            if (match > k && std::abs(greyOf(int(match - 1)) - grey) <= 7) {
                k = match - 1;
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(at - painted[k]).count());
            }
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double p95 = latencies.empty()
                           ? 0
                           : latencies[std::min(latencies.size() - 1, latencies.size() * 95 / 100)];

    // The monitor stands still: the stream goes on, with nothing to send.
    sleepFor(1.0);
    const double cpuBefore = cpuSeconds();
    const auto still = Clock::now();
    const size_t framesBefore = device.frameCount();
    sleepFor(5.0);
    const double idleCpu = (cpuSeconds() - cpuBefore) / (msSince(still) / 1000) * 100;
    std::printf("x11 at scale %d: stream %dx%d, %.1f paintings/s, %.1f grabs/s; ", scale,
                int(device.lastConfig()->w), int(device.lastConfig()->h), paintRate, grabRate);
    std::printf("x11 streaming %dx%d monitor to a 2532x1170 phone: %.1f frames/s received, "
                "%zu of %zu frames matched to their painting, latency median %.1f ms p95 %.1f "
                "ms; still monitor: %.2f%% of a core, %zu frames in 5 s\n",
                width, height, fps, latencies.size(), arrivals.size(), median(latencies), p95,
                idleCpu, device.frameCount() - framesBefore);
    const std::string prefix = scale == 2 ? "x11_scale2_" : "x11_";
    Figures::shared().set(prefix + "device_fps", fps, "fps");
    Figures::shared().set(prefix + "capture_to_device_p95_ms", p95, "ms");
    Figures::shared().set(prefix + "idle_cpu_pct", idleCpu, "%");
    endSession(device);
    composition.reset();
    pumpFor(0.3);
    desktop->flushEvents();
    server.setResources("");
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
    if (!capture(server) || !streaming(server, 1) || !streaming(server, 2) ||
        !helloToFirstFrame(server)) {
        return 1;
    }
    Figures::shared().print();
    return 0;
}
