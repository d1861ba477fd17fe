// X11 desktop, on an Xorg of its own (the dummy video driver): the XShm grab of a virtual display
// plus its conversion to 4:2:0 per frame, the stream of a display painted all over, how sharp the
// device's picture of a still page of small anti-aliased text gets (decoded and shown in RGB,
// against the display's own pixels; beside x265 alone in as many bytes), and the time from a
// device's hello to its first opened frame through the composed controller.
#include "BenchSupport.hpp"
#include "Figures.hpp"
#include "ShownPicture.hpp"
#include "SliceQuantiser.hpp"
#include "TextPage.hpp"
#include "app/encoder/IntraAlone.hpp"

#include "app/RecordingDisplays.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/Transport/USBMuxClient.hpp"
#include "app/controller/X11Composition.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/Platform.hpp"
#include "platform/ScreenCapture.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Desktop.hpp"
#include "platform/x11/X11Grabber.hpp"
#include "protocol/AnnexB.hpp"
#include "support/DeviceDriver.hpp"
#include "support/PaintingClient.hpp"
#include "support/VirtualXServer.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QTimer>

#include <xcb/xcb.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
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
// moving stripes); then the monitor stands still. The paintings the device receives per second
// (frames that only repeat a painting do not count), the time from a painting to the device
// receiving the first frame that shows it, and this process's CPU time while the still monitor
// is streamed.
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

    // Which painting each frame shows, and how long after it was painted the frame arrived.
    const auto frames = device.frames();
    test::HevcDecoder decoder;
    for (size_t i = 0; i < firstFrame; ++i) {
        decoder.decode(frames[i]);
    }
    // A frame shows the last painting of its grey sent before it arrived: none sent later, and
    // never one 16 paintings older, as no frame is that late. Frames come in painting order.
    // A frame that shows the painting the one before it showed repeats it (a finer picture of
    // it): its painting reached the device earlier.
    std::vector<double> latencies;
    size_t repeats = 0;
    std::optional<size_t> shownLast;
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
                if (shownLast == k) {
                    ++repeats;
                    continue;
                }
                shownLast = k;
                latencies.push_back(
                    std::chrono::duration<double, std::milli>(at - painted[k]).count());
            }
        }
    }
    const double fps = double(latencies.size()) / seconds;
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
    std::printf("x11 streaming %dx%d monitor to a 2532x1170 phone: %.1f paintings/s received "
                "(%.1f frames/s), %zu of %zu frames matched to a new painting and %zu "
                "repeating one, latency median %.1f ms p95 %.1f ms; still monitor: %.2f%% of a "
                "core, %zu frames in 5 s\n",
                width, height, fps, double(arrivals.size()) / seconds, latencies.size(),
                arrivals.size(), repeats, median(latencies), p95, idleCpu,
                device.frameCount() - framesBefore);
    const std::string prefix = scale == 2 ? "x11_scale2_" : "x11_";
    Figures::shared().set(prefix + "device_fps", fps, "fps");
    Figures::shared().set(prefix + "capture_to_device_p95_ms", p95, "ms");
    endSession(device);
    composition.reset();
    pumpFor(0.3);
    desktop->flushEvents();
    server.setResources("");
    return true;
}

// A picture of the stream's size: its colours as B, G, R, X rows, and the luma and chroma that
// the capture's conversion gives them.
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> bgrx;
    // Cb, Cr pairs, a row of them for every two rows.
    int chromaStride = 0;
    std::vector<uint8_t> chroma;
};

Frame judged(int width, int height, std::vector<uint8_t> bgrx) {
    const int chromaStride = (width + 1) / 2 * 2;
    Frame frame{width,
                height,
                std::vector<uint8_t>(size_t(width) * size_t(height)),
                std::move(bgrx),
                chromaStride,
                std::vector<uint8_t>(size_t(chromaStride) * size_t((height + 1) / 2))};
    x11::BandPool(1).toNV12(frame.bgrx.data(), width * 4, frame.luma.data(), width,
                            frame.chroma.data(), chromaStride, width, height);
    return frame;
}

Frame judged(ShownPicture picture) {
    return judged(picture.width, picture.height, std::move(picture.bgrx));
}

// Luma PSNR of the device's picture against the source, with the device's picture moved by
// (dx, dy), over the part both cover.
double shiftedPsnr(const Frame& device, const Frame& source, int dx, int dy) {
    double sum = 0;
    size_t count = 0;
    for (int y = std::max(0, -dy); y < source.height && y + dy < device.height; ++y) {
        for (int x = std::max(0, -dx); x < source.width && x + dx < device.width; ++x) {
            const double d =
                double(device.luma[size_t(y + dy) * size_t(device.width) + size_t(x + dx)]) -
                double(source.luma[size_t(y) * size_t(source.width) + size_t(x)]);
            sum += d * d;
            ++count;
        }
    }
    return sum == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 * double(count) / sum);
}

// The luma PSNR, and a check of the alignment: the comparison is misplaced when the picture
// matches the source better a few pixels aside.
double lumaPsnr(const Frame& device, const Frame& source) {
    if (device.width != source.width || device.height != source.height) {
        std::printf("  the device's picture is %dx%d, the source %dx%d\n", device.width,
                    device.height, source.width, source.height);
        return 0;
    }
    const double aligned = test::psnr(device.luma.data(), source.luma.data(), source.luma.size());
    int bestX = 0, bestY = 0;
    double best = aligned;
    for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
            if (const double db = shiftedPsnr(device, source, dx, dy); db > best + 0.5) {
                best = db, bestX = dx, bestY = dy;
            }
        }
    }
    if (bestX != 0 || bestY != 0) {
        std::printf("  misaligned: %.2f dB as compared, %.2f dB moved by (%d, %d)\n", aligned, best,
                    bestX, bestY);
    }
    return aligned;
}

// Keeps the picture, and its upper left and lower right corners four times as large, for a
// person to look at.
void keep(const Frame& frame, const std::string& folder, const std::string& name) {
    QImage image(frame.bgrx.data(), frame.width, frame.height, qsizetype(frame.width) * 4,
                 QImage::Format_RGB32);
    image.save(QString::fromStdString(folder + "/" + name + ".png"));
    const int w = std::min(frame.width, 320);
    const int h = std::min(frame.height, 160);
    image.copy(0, 0, w, h)
        .scaled(w * 4, h * 4)
        .save(QString::fromStdString(folder + "/" + name + "-corner.png"));
    image.copy(frame.width - w, frame.height - h, w, h)
        .scaled(w * 4, h * 4)
        .save(QString::fromStdString(folder + "/" + name + "-end.png"));
}

// Waits until no frame has come for that long, at most `limit` seconds; false when frames
// kept coming. `since` is the time of the last frame, or the start of the wait without one.
bool waitQuiet(const test::DeviceDriver& device, double quiet, double limit,
               Clock::time_point since, Clock::time_point* settledAt) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(limit);
    const auto quietFor = std::chrono::duration<double>(quiet);
    while (Clock::now() < deadline) {
        const auto arrivals = device.frameArrivals();
        const auto last = arrivals.empty() ? since : std::max(since, arrivals.back());
        if (Clock::now() - last >= quietFor) {
            *settledAt = Clock::now();
            return true;
        }
        sleepFor(0.02);
    }
    *settledAt = Clock::now();
    return false;
}

// A 2532 x 1170 phone streams its display over Wi-Fi at desktop scale 1 or 2 (a 1266 x 584 or
// a 2532 x 1170 stream); then a page of small text fills that display and stays. How close to
// the display's own pixels the picture that the device decodes is, `after` seconds after the
// page appeared and once the stream has settled; the frames sent and this process's CPU time
// in the 3 s after it settled. Settled: 1 s without a frame, counted from the page's
// appearance (from its last frame when frames came).
bool stillPage(const test::VirtualXServer& server, int scale, double after,
               const std::string& folder) {
    USBMuxClient::endpoint.socketPath = "/nonexistent/usbmuxd"; // Wi-Fi only
    server.setDesktopScale(scale);
    Composed composed(server);
    if (!composed.composition) {
        return false;
    }
    auto& desktop = composed.desktop;
    auto& controller = *composed.composition->controller;
    auto phone = composed.phone();
    test::DeviceDriver& device = *phone;
    if (!composed.firstFrame(device)) {
        return false;
    }
    const auto& provided = controller.recording()->provided();
    const uint32_t id = *controller.recording()->id();
    const Rect bounds = desktop->bounds(id);
    const x11::PixelBox monitor = desktop->rootMapping().toRoot(bounds);
    const int width = int(device.lastConfig()->w);
    const int height = int(device.lastConfig()->h);
    // The part of the display that the stream shows: below the menu bar's band.
    const double pixelsPerPoint = double(monitor.width) / bounds.width();
    const Rect part = provided && provided->sourceRect
                          ? *provided->sourceRect
                          : Rect{0, 0, bounds.width(), bounds.height()};
    const x11::PixelBox shown{monitor.x + int(std::lround(part.minX() * pixelsPerPoint)),
                              monitor.y + int(std::lround(part.minY() * pixelsPerPoint)),
                              int(std::lround(part.width() * pixelsPerPoint)),
                              int(std::lround(part.height() * pixelsPerPoint))};
    Clock::time_point quiet;
    if (!waitQuiet(device, 1.0, 20.0, Clock::now(), &quiet)) {
        std::printf("the desktop's stream never went quiet\n");
        return false;
    }

    const size_t before = device.frameCount();
    TextPage page(server.display(), monitor.x, monitor.y, monitor.width, monitor.height, scale);
    const auto appeared = Clock::now();
    if (!page.failure().empty()) {
        std::printf("the page could not be drawn: %s\n", page.failure().c_str());
        return false;
    }
    // The display's own pixels that the stream carries, unscaled: the top-left stream-sized
    // part of the shown rectangle (an odd last row or column is not streamed).
    Frame source;
    {
        x11::Grabber grabber(server.display());
        const int w = std::min(width, shown.width), h = std::min(height, shown.height);
        const uint8_t* pixels = grabber.grab(shown.x, shown.y, w, h);
        if (!pixels) {
            std::printf("the page could not be read back\n");
            return false;
        }
        source = judged(w, h, std::vector<uint8_t>(pixels, pixels + size_t(w) * size_t(h) * 4));
    }

    // Settled, then 3 s more.
    Clock::time_point settled;
    const bool settles = waitQuiet(device, 1.0, 30.0, appeared, &settled);
    const double cpuBefore = cpuSeconds();
    sleepFor(3.0);
    const double idleCpu = (cpuSeconds() - cpuBefore) / (msSince(settled) / 1000) * 100;
    const auto quietEnd = Clock::now();

    // The pictures the device had at each time: the last frame that had come by then. The
    // page's bytes: from its key frame on, until the stream settled.
    const auto frames = device.frames();
    const auto arrivals = device.frameArrivals();
    ShownDecoder decoder;
    SliceQuantiser quantisers;
    std::string pageQPs;
    std::optional<ShownPicture> atAfter, atSettled;
    std::optional<size_t> keyFrame;
    size_t sentAfterSettle = 0, pageFrames = 0;
    double lastFrameMs = 0;
    size_t pageBytes = 0;
    const auto afterTime = appeared + std::chrono::duration<double>(after);
    for (size_t i = 0; i < frames.size() && arrivals[i] < quietEnd; ++i) {
        decoder.decode(frames[i]);
        const auto coded = quantisers.read(frames[i]);
        if (i >= before && arrivals[i] < settled) {
            pageQPs += coded ? " " + std::to_string(coded->qp) + (coded->intra ? "i" : "") : " ?";
            if (!keyFrame && AnnexB::isKeyFrame(AnnexB::splitNALs(frames[i]))) {
                keyFrame = i;
            }
            ++pageFrames;
            pageBytes += keyFrame ? frames[i].size() : 0;
            lastFrameMs = std::chrono::duration<double, std::milli>(arrivals[i] - appeared).count();
        }
        if (arrivals[i] >= settled) {
            ++sentAfterSettle;
        }
        const bool last = i + 1 == frames.size() || arrivals[i + 1] >= quietEnd;
        if (arrivals[i] < afterTime && (last || arrivals[i + 1] >= afterTime)) {
            atAfter = decoder.shown();
        }
        if (arrivals[i] < settled && (last || arrivals[i + 1] >= settled)) {
            atSettled = decoder.shown();
        }
    }
    if (!atAfter || !atSettled) {
        std::printf("no picture decoded\n");
        return false;
    }
    if (!keyFrame) {
        std::printf("no key frame for the page\n");
        return false;
    }
    const std::string colours = atSettled->colours;
    const Frame afterFrame = judged(std::move(*atAfter));
    const Frame settledFrame = judged(std::move(*atSettled));
    const std::string name = "scale" + std::to_string(scale);
    keep(source, folder, name + "-source");
    keep(afterFrame, folder, name + "-after");
    keep(settledFrame, folder, name + "-settled");
    const double afterDb = lumaPsnr(afterFrame, source);
    const double settledDb = lumaPsnr(settledFrame, source);
    std::printf("x11 still page at scale %d: %s; stream %dx%d of the display's %dx%d at (%d, %d), "
                "shown as %s; %.2f dB after %.1f s, %zu frames for the page, %.1f KiB from its "
                "key frame on, the last %.0f ms after it appeared; %s: %.2f dB, then %zu frames "
                "in 3 s and %.2f%% of a core; the page's frames at QP%s\n",
                scale, page.face().c_str(), width, height, monitor.width, monitor.height,
                shown.x - monitor.x, shown.y - monitor.y, colours.c_str(), afterDb, after,
                pageFrames, double(pageBytes) / 1024, lastFrameMs,
                settles ? "settled" : "never settled (30 s)", settledDb, sentAfterSettle, idleCpu,
                pageQPs.c_str());

    // x265 alone on the same picture, in no more bytes, judged the same way.
    const auto fit = test::IntraAlone(source.luma.data(), source.width, source.chroma.data(),
                                      source.chromaStride, source.width, source.height)
                         .finestWithin(pageBytes);
    ShownDecoder alone;
    if (!fit || !alone.decode(fit->accessUnit)) {
        std::printf("x265 alone made no picture in %zu bytes\n", pageBytes);
        return false;
    }
    const Frame aloneFrame = judged(*alone.shown());
    keep(aloneFrame, folder, name + "-x265");
    const double aloneDb = lumaPsnr(aloneFrame, source);
    std::printf("x265 alone on the page at scale %d: one intra frame at QP %d, %.1f KiB: %.2f dB; "
                "the device's settled picture %+.2f dB\n",
                scale, fit->qp, double(fit->accessUnit.size()) / 1024, aloneDb,
                settledDb - aloneDb);

    const std::string prefix = scale == 2 ? "x11_scale2_" : "x11_";
    Figures::shared().set(prefix + "still_page_luma_psnr_db", afterDb, "dB");
    Figures::shared().set(prefix + "still_page_settled_luma_psnr_db", settledDb, "dB");
    Figures::shared().set(prefix + "still_page_vs_x265_same_bytes_db", settledDb - aloneDb, "dB");
    if (scale == 1) {
        Figures::shared().set(prefix + "still_page_frames_after_settle", double(sentAfterSettle),
                              "frames");
    }
    Figures::shared().set(prefix + "idle_cpu_pct", idleCpu, "%");
    endSession(device);
    composed.composition.reset();
    pumpFor(0.3);
    desktop->flushEvents();
    server.setResources("");
    return true;
}

} // namespace

int main(int argc, char** argv) {
    // Each line as it comes, also when a run is stopped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCoreApplication app(argc, argv);
    // A real Xorg: a virtual display needs a free output.
    test::VirtualXServer server(test::VirtualXServer::Kind::xorg);
    if (std::string why = server.start(); !why.empty()) {
        std::printf("no X server: %s\n", why.c_str());
        return 1;
    }
    char folder[] = "/tmp/x11_bench.XXXXXX";
    if (!mkdtemp(folder)) {
        std::printf("no folder for the pictures\n");
        return 1;
    }
    std::printf("pictures of the still page in %s\n", folder);
    // A word on the command line runs only the parts whose name holds it.
    const std::string filter = argc > 1 ? argv[1] : "";
    auto chosen = [&](const std::string& name) {
        return filter.empty() || name.find(filter) != std::string::npos;
    };
    if ((chosen("capture") && !capture(server)) || (chosen("streaming") && !streaming(server, 1)) ||
        (chosen("streaming scale2") && !streaming(server, 2)) ||
        (chosen("still page") && !stillPage(server, 1, 1.5, folder)) ||
        (chosen("still page scale2") && !stillPage(server, 2, 3.0, folder)) ||
        (chosen("hello") && !helloToFirstFrame(server))) {
        return 1;
    }
    Figures::shared().print();
    return 0;
}
