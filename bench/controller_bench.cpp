// The program as it launches, on the memory desktop at 2532 x 1170, desktop-like content changing
// every frame, with the test device driver on 127.0.0.1 as the device: the time from the hello
// to the first opened frame, the time from a frame's capture to the device holding it opened,
// and the frame rate the device receives.
#include "Figures.hpp"

#include "app/AppController.hpp"
#include "app/RecordingDisplays.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/DeviceDriver.hpp"
#include "support/RunningProgram.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <thread>

using namespace tandemvue;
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

uint32_t microsNow() {
    return uint32_t(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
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

void pumpFor(double seconds) {
    QElapsedTimer timer;
    timer.start();
    while (double(timer.elapsed()) < seconds * 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
}

// The program as it launches, on the memory desktop, with a home of its own.
void measure() {
    QTemporaryDir home;
    const std::string path = home.path().toStdString();
    test::enterHome(path);
    USBMuxClient::endpoint.socketPath = path + "/usbmuxd"; // Wi-Fi only
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    auto services = desktop->platform();
    services->capture = std::make_shared<StampingCapture>(services->capture);
    platform::Platform::install(services);
    auto controller = AppController::live();

    test::DeviceDriver::Options options;
    options.auth = PhoneAuth::code(controller->code());
    options.width = width;
    options.height = height;
    options.scale = scale;
    test::DeviceDriver device(options);

    // Content changes from the start, as a desktop in use.
    std::unique_ptr<DesktopContent> content;
    const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 1); };
    const auto hello = Clock::now();
    device.connect("127.0.0.1", controller->wifiPort());
    if (!device.waitForConfig(1, test::DeviceDriver::defaultTimeout, pump)) {
        std::fprintf(stderr, "no config\n");
        return;
    }
    content =
        std::make_unique<DesktopContent>(*desktop, desktop->bounds(*controller->recording()->id()));
    if (!device.waitForFrames(1, test::DeviceDriver::defaultTimeout, pump)) {
        std::fprintf(stderr, "no frame\n");
        return;
    }
    const double firstFrameMs =
        std::chrono::duration<double, std::milli>(Clock::now() - hello).count();

    // Arrival time of every frame, noted by a thread that watches the driver closely.
    std::mutex arrivalsLock;
    std::map<size_t, uint32_t> arrivals;
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        size_t seen = device.frameCount();
        while (watching) {
            const size_t now = device.frameCount();
            if (now != seen) {
                const uint32_t at = microsNow();
                std::lock_guard lock(arrivalsLock);
                for (size_t i = seen; i < now; ++i) {
                    arrivals[i] = at;
                }
                seen = now;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    pumpFor(1); // the encoder settles
    const size_t startCount = device.frameCount();
    const auto start = Clock::now();
    pumpFor(measureSeconds);
    const size_t endCount = device.frameCount();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    watching = false;
    watcher.join();
    content.reset();

    const auto frames = device.frames();
    test::HevcDecoder decoder;
    std::vector<double> latencies;
    for (size_t i = 0; i < frames.size(); ++i) {
        auto picture = decoder.decode(frames[i]);
        if (!picture || i < startCount || i >= endCount) {
            continue;
        }
        std::lock_guard lock(arrivalsLock);
        if (auto it = arrivals.find(i); it != arrivals.end()) {
            latencies.push_back(double(uint32_t(it->second - readStamp(*picture))) / 1000.0);
        }
    }
    std::sort(latencies.begin(), latencies.end());
    const double p95 =
        latencies.empty() ? 0 : latencies[size_t(double(latencies.size() - 1) * 0.95)];
    const double median = latencies.empty() ? 0 : latencies[latencies.size() / 2];

    std::printf("hello to first frame: %.1f ms; %zu frames in %.1f s; capture to device median "
                "%.1f ms, p95 %.1f ms over %zu frames\n",
                firstFrameMs, endCount - startCount, elapsed, median, p95, latencies.size());
    Figures::shared().set("hello_to_first_frame_ms", firstFrameMs, "ms");
    Figures::shared().set("capture_to_device_p95_ms", p95, "ms");
    Figures::shared().set("device_fps", double(endCount - startCount) / elapsed, "fps");

    device.sendBye();
    device.waitForClosed(test::DeviceDriver::defaultTimeout, pump);
    controller->shutdown();
    pumpFor(0.2);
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

int main(int argc, char** argv) {
    // The launch builds the freeze veil's windows.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    captureRate();
    measure();
    Figures::shared().print();
    return 0;
}
