// The program as it launches, on the memory desktop at 2532 x 1170, desktop-like content changing
// every frame, with the test device driver on 127.0.0.1 as the device: the time from the hello
// to the first opened frame, the time from a frame's capture to the device holding it opened,
// and the frame rate the device receives.
#include "BenchSupport.hpp"
#include "Figures.hpp"

#include "app/AppController.hpp"
#include "app/Encoder/HEVCEncoder.hpp"
#include "app/RecordingDisplays.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "protocol/AnnexB.hpp"
#include "support/DeviceDriver.hpp"
#include "support/RunningProgram.hpp"

#include <QApplication>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include <malloc.h>
#include <unistd.h>

using namespace tandemvue;
using namespace tandemvue::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int width = 2532;
constexpr int height = 1170;
constexpr double scale = 3;
constexpr double measureSeconds = 12;

// 32 bits of a time stamp in microseconds, as blocks in the top-left corner of the luma plane:
// they come through the encoder and can be read back from the decoded picture.
constexpr int blockSize = 32;
constexpr int bits = 32;

uint32_t micros(Clock::time_point at) {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count());
}

uint32_t microsNow() {
    return micros(Clock::now());
}

void stamp(const platform::PixelBuffer& buffer, uint32_t value) {
    auto& luma = const_cast<platform::PixelPlane&>(buffer.planes.at(0));
    for (int bit = 0; bit < bits; ++bit) {
        const uint8_t level = (value >> bit) & 1 ? 235 : 16;
        for (int row = 0; row < blockSize; ++row) {
            auto* line =
                luma.data.data() + size_t(row) * size_t(luma.bytesPerRow) + size_t(bit * blockSize);
            std::fill(line, line + blockSize, level);
        }
    }
}

uint32_t readStamp(const test::Picture& picture) {
    uint32_t value = 0;
    for (int bit = 0; bit < bits; ++bit) {
        const int x = bit * blockSize + blockSize / 2;
        const int y = blockSize / 2;
        if (picture.y[size_t(y) * size_t(picture.width) + size_t(x)] > 128) {
            value |= 1U << bit;
        }
    }
    return value;
}

// The desktop's capture, with each sample stamped with the time it reached the output queue.
class StampingStream : public platform::CaptureStream {
public:
    explicit StampingStream(std::unique_ptr<platform::CaptureStream> stream)
        : stream_(std::move(stream)) {}
    void addOutput(platform::StreamOutputType type, SampleHandler handler,
                   std::shared_ptr<platform::SerialQueue> queue) override {
        stream_->addOutput(
            type,
            [handler = std::move(handler)](const platform::SampleBuffer& sample,
                                           platform::StreamOutputType kind) {
                if (sample.imageBuffer) {
                    stamp(*sample.imageBuffer, microsNow());
                }
                handler(sample, kind);
            },
            std::move(queue));
    }
    void startCapture(Completion completion) override {
        stream_->startCapture(std::move(completion));
    }
    void stopCapture(Completion completion) override {
        stream_->stopCapture(std::move(completion));
    }

private:
    std::unique_ptr<platform::CaptureStream> stream_;
};

class StampingCapture : public platform::ScreenCapture {
public:
    explicit StampingCapture(std::shared_ptr<platform::ScreenCapture> capture)
        : capture_(std::move(capture)) {}
    platform::ShareableContent shareableContent(bool excludeDesktopWindows,
                                                bool onScreenWindowsOnly) override {
        return capture_->shareableContent(excludeDesktopWindows, onScreenWindowsOnly);
    }
    std::unique_ptr<platform::CaptureStream>
    createStream(const platform::ContentFilter& filter,
                 const platform::StreamConfiguration& configuration, StopHandler onStop) override {
        return std::make_unique<StampingStream>(
            capture_->createStream(filter, configuration, std::move(onStop)));
    }
    platform::Image captureImage(const platform::ContentFilter& filter,
                                 const platform::StreamConfiguration& configuration) override {
        return capture_->captureImage(filter, configuration);
    }

private:
    std::shared_ptr<platform::ScreenCapture> capture_;
};

// Windows of different colours and sizes, several of them moving on every frame.
class DesktopContent {
public:
    DesktopContent(platform::MemoryDesktop& desktop, Rect area) : desktop_(desktop), area_(area) {
        std::mt19937 random(7);
        for (int i = 0; i < 12; ++i) {
            const double w = 200 + double(random() % 400);
            const double h = 120 + double(random() % 300);
            const uint32_t colour = 0xff000000 | (random() & 0xffffff);
            windows_.push_back(
                desktop_.addWindow({.pid = 100 + i,
                                    .bounds = {area.minX() + double(random() % 500),
                                               area.minY() + 30 + double(random() % 200), w, h},
                                    .color = colour}));
        }
        thread_ = std::thread([this] { run(); });
    }
    ~DesktopContent() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        int frame = 0;
        auto next = Clock::now();
        while (!stop_) {
            for (size_t i = 0; i < windows_.size(); i += 2) {
                if (auto window = desktop_.window(windows_[i])) {
                    const double x =
                        area_.minX() + std::fmod(double(frame * (3 + int(i))), area_.width() - 200);
                    desktop_.setWindowBounds(windows_[i],
                                             {x, window->bounds.minY(), window->bounds.width(),
                                              window->bounds.height()});
                }
            }
            ++frame;
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    }

    platform::MemoryDesktop& desktop_;
    Rect area_;
    std::vector<uint32_t> windows_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double percentile95(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[size_t(double(values.size() - 1) * 0.95)];
}

// The program as it launches, on the memory desktop with a home of its own, reached over Wi-Fi
// on 127.0.0.1. One launch a process, as in the program.
struct Composed {
    QTemporaryDir home;
    std::shared_ptr<platform::MemoryDesktop> desktop =
        platform::MemoryDesktop::makeWithBuiltinDisplay();
    std::shared_ptr<AppController> controller;

    // Made on first use; ended by end() while the event loop is still there.
    static std::unique_ptr<Composed>& instance() {
        static std::unique_ptr<Composed> composed;
        return composed;
    }
    static Composed& shared() {
        if (!instance()) {
            instance() = std::make_unique<Composed>();
        }
        return *instance();
    }
    static void end() { instance().reset(); }

    Composed() {
        const std::string path = home.path().toStdString();
        test::enterHome(path);
        USBMuxClient::endpoint.socketPath = path + "/usbmuxd"; // Wi-Fi only
        auto services = desktop->platform();
        services->capture = std::make_shared<StampingCapture>(services->capture);
        platform::Platform::install(services);
        controller = AppController::live();
    }
    ~Composed() {
        controller->shutdown();
        pumpFor(0.2);
    }

    std::unique_ptr<test::DeviceDriver> device(int w, int h, double s) {
        test::DeviceDriver::Options options;
        options.auth = PhoneAuth::code(controller->code());
        options.width = w;
        options.height = h;
        options.scale = s;
        auto driver = std::make_unique<test::DeviceDriver>(options);
        driver->connect("127.0.0.1", controller->wifiPort());
        return driver;
    }
    Rect area() { return desktop->bounds(*controller->recording()->id()); }
};

// Desktop content changing every frame: the rate the device receives and each frame's time
// from its capture to the device; then, on the still screen, one small change at a time (a
// word typed) from its capture to the device.
void measure(int w, int h, double s, const std::string& suffix, bool still) {
    Composed& composed = Composed::shared();
    const auto hello = Clock::now();
    auto device = composed.device(w, h, s);
    if (!device->waitForConfig(1, test::DeviceDriver::defaultTimeout, pump)) {
        std::fprintf(stderr, "no config\n");
        return;
    }
    // Content changes from the start, as a desktop in use.
    auto content = std::make_unique<DesktopContent>(*composed.desktop, composed.area());
    if (!device->waitForFrames(1, test::DeviceDriver::defaultTimeout, pump)) {
        std::fprintf(stderr, "no frame\n");
        return;
    }
    const double firstFrameMs =
        std::chrono::duration<double, std::milli>(Clock::now() - hello).count();

    pumpFor(1); // the encoder settles
    const size_t startCount = device->frameCount();
    const auto start = Clock::now();
    pumpFor(measureSeconds);
    const size_t endCount = device->frameCount();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    content.reset();

    test::HevcDecoder decoder;
    size_t decoded = 0;
    std::vector<double> latencies;
    // Of the key frames and the two frames after each, which wait behind them, and of the rest.
    std::vector<double> nearKey, awayFromKey;
    std::optional<size_t> lastKey;
    // Decodes what came; by frame, the capture time stamped in its picture and the time the
    // driver took it off the socket.
    const auto decodeNew = [&](auto&& each) {
        const auto frames = device->frames();
        const auto arrivals = device->frameArrivals(); // read after: a time for every frame
        for (; decoded < frames.size(); ++decoded) {
            if (AnnexB::isKeyFrame(AnnexB::splitNALs(frames[decoded]))) {
                lastKey = decoded;
            }
            if (auto picture = decoder.decode(frames[decoded])) {
                each(decoded, readStamp(*picture), micros(arrivals[decoded]));
            }
        }
    };
    decodeNew([&](size_t i, uint32_t stamped, uint32_t arrived) {
        if (i < startCount || i >= endCount) {
            return;
        }
        const double ms = double(uint32_t(arrived - stamped)) / 1000.0;
        latencies.push_back(ms);
        (lastKey && i - *lastKey <= 2 ? nearKey : awayFromKey).push_back(ms);
    });
    const double p95 = percentile95(latencies);
    if (!nearKey.empty()) {
        std::printf("capture to device: %zu key frames and the two after each, max %.1f ms; "
                    "p95 of the other %zu frames %.1f ms\n",
                    nearKey.size(), *std::max_element(nearKey.begin(), nearKey.end()),
                    awayFromKey.size(), percentile95(awayFromKey));
    }
    std::printf("%dx%d: hello to first frame: %.1f ms; %zu frames in %.1f s; capture to device "
                "median %.1f ms, p95 %.1f ms over %zu frames\n",
                w, h, firstFrameMs, endCount - startCount, elapsed, median(latencies), p95,
                latencies.size());
    Figures::shared().set("device_fps" + suffix, double(endCount - startCount) / elapsed, "fps");
    if (!still) {
        endSession(*device);
        return;
    }
    Figures::shared().set("hello_to_first_frame_ms", firstFrameMs, "ms");
    Figures::shared().set("capture_to_device_p95_ms", p95, "ms");

    // One small window, as a word typed on a still screen.
    const Rect area = composed.area();
    const uint32_t word = composed.desktop->addWindow(
        {.pid = 99, .bounds = {area.minX() + 300, area.minY() + 200, 20, 6}, .color = 0xff101010});
    std::vector<double> changes;
    uint32_t lastStamp = 0;
    for (int trial = 0; trial < 20; ++trial) {
        // Still: nothing came for a while.
        size_t count = device->frameCount();
        for (;;) {
            pumpFor(0.3);
            if (device->frameCount() == count) {
                break;
            }
            count = device->frameCount();
        }
        decodeNew([&](size_t, uint32_t stamped, uint32_t) { lastStamp = stamped; });
        composed.desktop->setWindowBounds(
            word, {area.minX() + 300 + 12 * (trial + 1), area.minY() + 200, 20, 6});
        std::optional<double> latency;
        const auto until = Clock::now() + std::chrono::seconds(5);
        while (!latency && Clock::now() < until) {
            pumpFor(0.005);
            decodeNew([&](size_t, uint32_t stamped, uint32_t arrived) {
                if (!latency && stamped != lastStamp) {
                    latency = double(uint32_t(arrived - stamped)) / 1000.0;
                }
                lastStamp = stamped;
            });
        }
        if (latency) {
            changes.push_back(*latency);
        }
    }
    const double stillP95 = percentile95(changes);
    std::printf("still screen, one small change: p95 %.1f ms over %zu trials\n", stillP95,
                changes.size());
    Figures::shared().set("still_change_to_device_p95_ms", stillP95, "ms");
    endSession(*device);
}

// Resident size of the process, in MiB.
double residentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Sessions one after another, as a tray program running for days: the memory each encoder
// took must go back once it ended.
void sessions(int count) {
    Composed& composed = Composed::shared();
    double first = 0;
    for (int i = 0; i < count; ++i) {
        auto device = composed.device(width, height, scale);
        if (!device->waitForConfig(1, test::DeviceDriver::defaultTimeout, pump)) {
            std::fprintf(stderr, "session %d: no config\n", i);
            return;
        }
        {
            DesktopContent content(*composed.desktop, composed.area());
            if (!device->waitForFrames(10, test::DeviceDriver::defaultTimeout, pump)) {
                std::fprintf(stderr, "session %d: no frames\n", i);
                return;
            }
        }
        endSession(*device);
        device.reset();
        pumpFor(0.05);
        HEVCEncoder::waitForEndedSessions();
        if (i == 0) {
            first = residentMiB();
        }
    }
    pumpFor(0.2);
    HEVCEncoder::waitForEndedSessions();
    const double after = residentMiB();
    const auto heap = mallinfo2();
    std::printf("resident after the first session %.1f MiB, after %d sessions %.1f MiB (malloc: "
                "%.1f MiB in use, %.1f MiB held)\n",
                first, count, after, double(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0),
                double(heap.arena + heap.hblkhd) / (1024.0 * 1024.0));
    Figures::shared().set("rss_after_100_sessions_mib", after, "MiB");
}

// How many frames per second the memory desktop's capture alone delivers at the device's size.
void captureRate() {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    platform::VirtualDisplayDescriptor descriptor{"bench", width, height, {}, 0x5456, 1, 1};
    auto handle = desktop->create(descriptor);
    handle->applySettings({true, {{int(width / scale), int(height / scale), 60}}});
    while (!desktop->isOnline(handle->displayID())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    DesktopContent content(*desktop, desktop->bounds(handle->displayID()));
    platform::StreamConfiguration configuration;
    configuration.width = width;
    configuration.height = height;
    configuration.minimumFrameInterval = {1, 60};
    std::atomic<int> samples{0};
    auto stream = desktop->createStream({handle->displayID()}, configuration, nullptr);
    auto queue = std::make_shared<platform::SerialQueue>("bench.capture");
    stream->addOutput(
        platform::StreamOutputType::screen,
        [&](const platform::SampleBuffer& sample, platform::StreamOutputType) {
            if (sample.imageBuffer) {
                ++samples;
            }
        },
        queue);
    stream->startCapture(nullptr);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int before = samples;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double fps = double(samples - before) / 5;
    stream.reset();
    std::printf("memory desktop capture alone: %.1f frames per second\n", fps);
    Figures::shared().set("memory_capture_fps", fps, "fps");
}

} // namespace

// With an argument, only the parts whose name contains it ("capture", "phone", "tablet",
// "sessions").
int main(int argc, char** argv) {
    // The launch builds the freeze veil's windows.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string filter = argc > 1 ? argv[1] : "";
    const auto wanted = [&](const char* name) {
        return filter.empty() || std::string(name).find(filter) != std::string::npos;
    };
    if (wanted("capture")) {
        captureRate();
    }
    if (wanted("phone")) {
        measure(width, height, scale, "", true);
    }
    if (wanted("tablet")) {
        measure(2732, 2048, 2, "_2732x2048", false);
    }
    if (wanted("sessions")) {
        sessions(100);
    }
    Composed::end();
    Figures::shared().print();
    return 0;
}
