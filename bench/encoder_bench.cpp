// Capture-to-access-unit time and sustained frame rate of the HEVC encoder on synthetic screens,
// and how close its bit rate comes to the one asked.
#include "Figures.hpp"

#include "app/Encoder/HEVCEncoder.hpp"
#include "protocol/AnnexB.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

using namespace tandemvue;
using Clock = std::chrono::steady_clock;

constexpr uint8_t fillerType = 38;

namespace {

// A source of bi-planar frames; frame(i) is cheap (row copies out of prepared planes).
class Screen {
public:
    virtual ~Screen() = default;
    virtual PixelBufferRef frame(int index) = 0;
};

std::shared_ptr<platform::PixelBuffer> blank(int width, int height, uint8_t luma) {
    auto b = std::make_shared<platform::PixelBuffer>();
    b->format = platform::pixelFormat420v;
    b->width = width;
    b->height = height;
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    b->planes.push_back({width, height, width, Bytes(size_t(width) * size_t(height), luma)});
    b->planes.push_back({cw, ch, cw * 2, Bytes(size_t(cw) * 2 * size_t(ch), 128)});
    return b;
}

void fillRect(platform::PixelBuffer& b, int x, int y, int w, int h, uint8_t luma, uint8_t cb,
              uint8_t cr) {
    for (int row = y; row < y + h && row < b.height; ++row) {
        std::fill_n(b.planes[0].data.begin() + row * b.width + x, std::min(w, b.width - x), luma);
    }
    auto& c = b.planes[1];
    for (int row = y / 2; row < (y + h) / 2 && row < (b.height + 1) / 2; ++row) {
        for (int col = x / 2; col < (x + w) / 2 && col < c.width; ++col) {
            c.data[size_t(row * c.bytesPerRow + col * 2)] = cb;
            c.data[size_t(row * c.bytesPerRow + col * 2 + 1)] = cr;
        }
    }
}

// Lines of dark glyph-like marks on white, as text in a window.
void drawText(Bytes& luma, int stride, int x, int y, int w, int h, std::mt19937& random) {
    for (int line = y + 6; line + 10 < y + h; line += 16) {
        int col = x + 8;
        while (col < x + w - 12) {
            const int word = 3 + int(random() % 8);
            for (int g = 0; g < word && col < x + w - 12; ++g, col += 6) {
                for (int r = 0; r < 9; ++r) {
                    for (int k = 0; k < 4; ++k) {
                        if ((random() & 3) != 0) {
                            luma[size_t((line + r) * stride + col + k)] = 30;
                        }
                    }
                }
            }
            col += 6;
        }
    }
}

// A desktop: windows of text, a title bar, and one window whose document scrolls two rows a
// frame, with a progress bar that grows.
class DesktopScreen final : public Screen {
public:
    DesktopScreen(int width, int height) : base_(blank(width, height, 60)) {
        std::mt19937 random(7);
        auto& b = *base_;
        fillRect(b, 0, 0, width, 24, 225, 128, 128); // menu bar
        drawText(b.planes[0].data, width, 0, 0, width / 2, 24, random);
        fillRect(b, width / 20, height / 8, width / 3, height * 2 / 3, 235, 128, 128);
        fillRect(b, width / 20, height / 8, width / 3, 20, 170, 150, 110);
        drawText(b.planes[0].data, width, width / 20, height / 8 + 20, width / 3,
                 height * 2 / 3 - 20, random);
        scroll_ = {width * 2 / 5, height / 6, width / 2, height * 2 / 3};
        fillRect(b, scroll_.x, scroll_.y - 20, scroll_.w, 20, 170, 110, 150);
        document_ = Bytes(size_t(scroll_.w) * size_t(scroll_.h * 8), 235);
        drawText(document_, scroll_.w, 0, 0, scroll_.w, scroll_.h * 8, random);
    }

    PixelBufferRef frame(int index) override {
        auto b = std::make_shared<platform::PixelBuffer>(*base_);
        const int rows = scroll_.h * 7;
        const int offset = (index * 2) % rows;
        for (int r = 0; r < scroll_.h; ++r) {
            std::copy_n(document_.begin() + (offset + r) * scroll_.w, scroll_.w,
                        b->planes[0].data.begin() + (scroll_.y + r) * b->width + scroll_.x);
        }
        const int bar = (index * 3) % (scroll_.w - 20);
        fillRect(*b, scroll_.x + 10, scroll_.y + scroll_.h + 10, bar + 1, 8, 120, 170, 100);
        return b;
    }

private:
    struct Area {
        int x, y, w, h;
    };
    std::shared_ptr<platform::PixelBuffer> base_;
    Area scroll_{};
    Bytes document_;
};

// Full-motion content: a textured picture panning three pixels right and two down a frame.
class MotionScreen final : public Screen {
public:
    MotionScreen(int width, int height)
        : width_(width), height_(height), tw_(width + 600), th_(height + 400),
          texture_(size_t(tw_) * size_t(th_)), chroma_(size_t(tw_) * size_t(th_)) {
        std::mt19937 random(11);
        for (int y = 0; y < th_; ++y) {
            for (int x = 0; x < tw_; ++x) {
                const double v = 120 + 50 * std::sin(x * 0.013 + std::sin(y * 0.007) * 3) +
                                 30 * std::cos(y * 0.021 - x * 0.004) + double(random() % 24);
                texture_[size_t(y * tw_ + x)] = uint8_t(std::clamp(v, 16.0, 235.0));
                chroma_[size_t(y * tw_ + x)] = uint8_t(128 + 40 * std::sin(x * 0.002 + y * 0.003));
            }
        }
    }

    PixelBufferRef frame(int index) override {
        auto b = blank(width_, height_, 0);
        const int dx = (index * 3) % 600, dy = (index * 2) % 400;
        for (int y = 0; y < height_; ++y) {
            std::copy_n(texture_.begin() + (y + dy) * tw_ + dx, width_,
                        b->planes[0].data.begin() + y * width_);
        }
        auto& c = b->planes[1];
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const uint8_t v = chroma_[size_t((2 * y + dy) * tw_ + 2 * x + dx)];
                c.data[size_t(y * c.bytesPerRow + 2 * x)] = v;
                c.data[size_t(y * c.bytesPerRow + 2 * x + 1)] = uint8_t(255 - v);
            }
        }
        return b;
    }

private:
    int width_, height_, tw_, th_;
    Bytes texture_, chroma_;
};

// Waits for the encoder's output on its thread.
class Sink {
public:
    FrameHandler handler() {
        return [this](Bytes unit, bool) {
            std::lock_guard guard(mutex_);
            ++frames_;
            bytes_ += unit.size();
            for (const auto& nal : AnnexB::splitNALs(unit)) {
                if (AnnexB::nalType(nal) == fillerType) {
                    filler_ += nal.size() + 4;
                }
            }
            done_.notify_all();
        };
    }
    size_t frames() {
        std::lock_guard guard(mutex_);
        return frames_;
    }
    size_t bytes() {
        std::lock_guard guard(mutex_);
        return bytes_;
    }
    size_t filler() {
        std::lock_guard guard(mutex_);
        return filler_;
    }
    bool waitFor(size_t count, Clock::time_point until) {
        std::unique_lock guard(mutex_);
        return done_.wait_until(guard, until, [&] { return frames_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    size_t frames_ = 0;
    size_t bytes_ = 0;
    size_t filler_ = 0;
};

struct PacedResult {
    double fps = 0;
    double p95ms = 0;
};

// A capture at 60 frames per second for `seconds`; a frame the encoder takes longer than a
// tick for delays the next ones, so the rate shows what the encoder sustains.
PacedResult paced(Screen& screen, int width, int height, double seconds) {
    Sink sink;
    HEVCEncoder encoder(width, height, 60, 8'000'000, sink.handler());
    const auto period = std::chrono::microseconds(16667);
    const int ticks = int(seconds * 60);
    std::vector<double> latencies;
    PacedResult result;
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; i < ticks; ++i) {
        auto buffer = screen.frame(i);
        std::this_thread::sleep_until(next);
        next += period;
        const auto submitted = Clock::now();
        encoder.encode(std::move(buffer), {i, 60});
        if (sink.waitFor(size_t(i) + 1, submitted + std::chrono::seconds(5))) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - submitted).count());
        }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    encoder.invalidate();
    result.fps = double(sink.frames()) / elapsed;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        result.p95ms = latencies[size_t(double(latencies.size() - 1) * 0.95)];
    }
    return result;
}

// The produced rate over 10 s of frames, each encoded once the previous one came out.
double bitrateErrorPct(Screen& screen, int width, int height, int bitrate) {
    Sink sink;
    HEVCEncoder encoder(width, height, 60, bitrate, sink.handler());
    constexpr int frames = 600;
    for (int i = 0; i < frames; ++i) {
        encoder.encode(screen.frame(i), {i, 60});
        sink.waitFor(size_t(i) + 1, Clock::now() + std::chrono::seconds(5));
    }
    encoder.invalidate();
    const double produced = double(sink.bytes()) * 8 / (frames / 60.0);
    std::printf("bitrate %d: produced %.0f bit/s, filler %.0f bit/s\n", bitrate, produced,
                double(sink.filler()) * 8 / (frames / 60.0));
    return std::abs(produced - bitrate) / bitrate * 100;
}

} // namespace

int main() {
    auto& figures = Figures::shared();
    struct Run {
        const char* name;
        int width;
        int height;
        bool motion;
    };
    const Run runs[] = {
        {"2532x1170_desktop", 2532, 1170, false},
        {"2532x1170_motion", 2532, 1170, true},
        {"1920x1080_desktop", 1920, 1080, false},
    };
    for (const auto& run : runs) {
        std::unique_ptr<Screen> screen;
        if (run.motion) {
            screen = std::make_unique<MotionScreen>(run.width, run.height);
        } else {
            screen = std::make_unique<DesktopScreen>(run.width, run.height);
        }
        const auto result = paced(*screen, run.width, run.height, 5);
        std::printf("%s: %.1f fps, p95 %.2f ms\n", run.name, result.fps, result.p95ms);
        figures.set(std::string("encode_fps_") + run.name, result.fps, "fps");
        if (!run.motion) {
            figures.set(std::string("encode_p95_ms_") + run.name, result.p95ms, "ms");
        }
    }
    DesktopScreen desktop(2532, 1170);
    double worst = 0;
    for (int bitrate : {8'000'000, 12'000'000}) {
        worst = std::max(worst, bitrateErrorPct(desktop, 2532, 1170, bitrate));
    }
    figures.set("bitrate_error_pct", worst, "%");
    figures.print();
    return 0;
}
