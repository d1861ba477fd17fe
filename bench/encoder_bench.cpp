// Capture-to-access-unit time and sustained frame rate of the HEVC encoder on synthetic screens,
// how closely it holds the asked bit rate, how large its largest frame gets against the
// per-frame budget, its picture quality, how it refines a still page of small text, and its
// speed against the bare x265 command line.
#include "EncoderScreens.hpp"
#include "Figures.hpp"
#include "SliceQuantiser.hpp"

#include "app/Encoder/HEVCEncoder.hpp"
#include "app/Encoder/RateControl.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "app/encoder/TextPage.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

using namespace tandemvue;
using namespace tandemvue::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int wide = 2532, high = 1170;

// Waits for the encoder's output on its thread, keeping every access unit when asked.
class Sink {
public:
    explicit Sink(bool keep = false) : keep_(keep) {}

    FrameHandler handler() {
        return [this](Bytes unit, bool key) {
            std::lock_guard guard(mutex_);
            ++frames_;
            sizes_.push_back(unit.size());
            keys_.push_back(key);
            if (keep_) {
                units_.push_back(std::move(unit));
            }
            done_.notify_all();
        };
    }
    size_t frames() {
        std::lock_guard guard(mutex_);
        return frames_;
    }
    bool waitFor(size_t count, Clock::time_point until) {
        std::unique_lock guard(mutex_);
        return done_.wait_until(guard, until, [&] { return frames_ >= count; });
    }
    std::vector<size_t> sizes() {
        std::lock_guard guard(mutex_);
        return sizes_;
    }
    std::vector<bool> keys() {
        std::lock_guard guard(mutex_);
        return keys_;
    }
    std::vector<Bytes> units() {
        std::lock_guard guard(mutex_);
        return units_;
    }

private:
    bool keep_;
    std::mutex mutex_;
    std::condition_variable done_;
    size_t frames_ = 0;
    std::vector<size_t> sizes_;
    std::vector<bool> keys_;
    std::vector<Bytes> units_;
};

struct PacedResult {
    double fps = 0;
    double p95ms = 0;
};

// A capture at 60 frames per second for `seconds`, handing each frame in without waiting: a
// frame the encoder has not taken when the next comes is replaced by it, so the rate shows
// what the encoder sustains. Output order is input order: each access unit belongs to the
// oldest frame handed in and not replaced.
PacedResult paced(Screen& screen, int width, int height, double seconds) {
    std::mutex mutex;
    std::deque<Clock::time_point> submitted;
    std::vector<double> latencies;
    size_t frames = 0;
    HEVCEncoder encoder(width, height, 60, 8'000'000, [&](Bytes, bool) {
        std::lock_guard guard(mutex);
        ++frames;
        if (!submitted.empty()) {
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - submitted.front())
                    .count());
            submitted.pop_front();
        }
    });
    const auto period = std::chrono::microseconds(16667);
    const int ticks = int(seconds * 60);
    PacedResult result;
    const auto start = Clock::now();
    auto next = start;
    for (int i = 0; i < ticks; ++i) {
        auto buffer = screen.frame(i);
        std::this_thread::sleep_until(next);
        next += period;
        {
            std::lock_guard guard(mutex);
            if (encoder.holdsFrame() && !submitted.empty()) {
                submitted.pop_back(); // replaced
            }
            submitted.push_back(Clock::now());
        }
        encoder.encode(std::move(buffer), {i, 60});
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    encoder.invalidate();
    std::lock_guard guard(mutex);
    result.fps = double(frames) / elapsed;
    std::sort(latencies.begin(), latencies.end());
    if (!latencies.empty()) {
        result.p95ms = latencies[size_t(double(latencies.size() - 1) * 0.95)];
    }
    return result;
}

struct RateRun {
    std::vector<size_t> sizes;
    std::vector<bool> keys;
    std::vector<Bytes> units; // when kept
    double seconds = 0;       // from the first frame handed in to the last access unit
};

// `frames` frames stamped at 60 per second, each handed in as soon as the encoder took the
// previous one, so that none is replaced and x265 codes them as fast as it can.
RateRun sequential(Screen& screen, int frames, int bitrate, bool keep) {
    Sink sink(keep);
    HEVCEncoder encoder(wide, high, 60, bitrate, sink.handler());
    RateRun run;
    const auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        auto buffer = screen.frame(i);
        while (encoder.holdsFrame()) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        encoder.encode(std::move(buffer), {i, 60});
    }
    while (!encoder.settled()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    encoder.invalidate();
    run.sizes = sink.sizes();
    run.keys = sink.keys();
    run.units = sink.units();
    if (run.sizes.size() != size_t(frames)) {
        std::printf("  (%zu repeats of a picture pushed frames out)\n",
                    run.sizes.size() - size_t(frames));
    }
    return run;
}

// Luma PSNR of each decoded frame against the frame that went in; a repeat (it shows the
// frame before better than the next one) is passed over.
std::vector<double> framePsnr(Screen& screen, const std::vector<Bytes>& units) {
    test::HevcDecoder decoder;
    std::vector<double> out;
    PixelBufferRef before;
    for (const auto& unit : units) {
        const auto picture = decoder.decode(unit);
        if (!picture || picture->width != wide || picture->height != high) {
            continue;
        }
        const auto source = screen.frame(int(out.size()));
        const auto db = [&](const PixelBufferRef& frame) {
            return std::min(
                test::psnr(picture->y.data(), frame->planes[0].data.data(), picture->y.size()),
                100.0);
        };
        const double now = db(source);
        if (before && db(before) > now) {
            continue;
        }
        out.push_back(now);
        before = source;
    }
    return out;
}

double mean(const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    return values.empty() ? 0 : sum / double(values.size());
}

// The four contents the rate figures are measured on; quiet-then-change is measured over its
// changes, after the quiet spell (an encoder is not asked to fill the link with a still screen).
struct Content {
    const char* name;
    std::function<std::unique_ptr<Screen>()> make;
    int frames;
    int measuredFrom;
};

const Content contents[] = {
    {"desktop", [] { return std::make_unique<DesktopScreen>(wide, high); }, 600, 0},
    {"scrolling_text", [] { return std::make_unique<ScrollingTextScreen>(wide, high); }, 600, 0},
    {"motion", [] { return std::make_unique<MotionScreen>(wide, high); }, 600, 0},
    {"quiet_then_change", [] { return std::make_unique<QuietThenChangeScreen>(wide, high); },
     QuietThenChangeScreen::quietFrames + 600, QuietThenChangeScreen::quietFrames},
};

// Settings shared with the command-line encoder for the speed comparison; each frame's type
// and quantiser come from `qpfile`.
std::string cliCommand(const std::string& input, int frames, const std::string& qpfile) {
    return "x265 --input " + input + " --input-res " + std::to_string(wide) + "x" +
           std::to_string(high) + " --fps 60 --frames " + std::to_string(frames) +
           " --preset ultrafast --tune zerolatency --frame-threads " +
           std::to_string(HEVCEncoder::frameThreads(wide, high)) + " --pools " +
           std::to_string(HEVCEncoder::poolThreads()) +
           " --bframes 0"
           " --rc-lookahead 0 --scenecut 0 --keyint 120 --no-open-gop --no-deblock"
           " --psy-rd 0 --rdoq-level 0 --sao --min-cu-size 16 --tu-intra-depth 2 --tu-inter-depth 2"
           " --no-info --qp 32 --qpfile " +
           qpfile + " -o /dev/null 2>&1";
}

struct CliResult {
    double fps = 0;
    double kbps = 0;
};

std::optional<CliResult> runCli(const std::string& input, int frames, const std::string& qpfile) {
    FILE* pipe = popen(cliCommand(input, frames, qpfile).c_str(), "r");
    if (!pipe) {
        return std::nullopt;
    }
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        text += line;
    }
    if (pclose(pipe) != 0) {
        std::printf("x265 command line failed:\n%s\n", text.c_str());
        return std::nullopt;
    }
    // "encoded 240 frames in 5.12s (46.87 fps), 7407.03 kb/s, Avg QP:33.46"
    const auto at = text.rfind("encoded ");
    CliResult result;
    int encoded = 0;
    double seconds = 0;
    if (at == std::string::npos ||
        std::sscanf(text.c_str() + at, "encoded %d frames in %lfs (%lf fps), %lf kb/s", &encoded,
                    &seconds, &result.fps, &result.kbps) != 4) {
        std::printf("x265 command line said:\n%s\n", text.c_str());
        return std::nullopt;
    }
    return result;
}

// Each frame's type and quantiser as our encoder coded them, in the command line's qpfile
// form ("0 I 27"); nothing when a frame cannot be read or repeats pushed frames out.
std::optional<std::string> qpfileOf(const RateRun& run, int frames) {
    if (run.units.size() != size_t(frames)) {
        return std::nullopt;
    }
    SliceQuantiser reader;
    std::string text;
    for (int i = 0; i < frames; ++i) {
        const auto picture = reader.read(run.units[size_t(i)]);
        if (!picture) {
            std::printf("frame %d: no slice quantiser read\n", i);
            return std::nullopt;
        }
        text += std::to_string(i) + (picture->intra ? " I " : " P ") + std::to_string(picture->qp) +
                "\n";
    }
    return text;
}

// Our frames per second against the command line's on the same desktop frames, written to a
// raw file first; the command line codes each frame at the type and quantiser ours chose, so
// both do the same work per frame.
std::optional<double> againstCli() {
    constexpr int frames = 240;
    DesktopScreen screen(wide, high);
    const auto stem =
        std::filesystem::temp_directory_path() / ("tandemvue-bench-" + std::to_string(::getpid()));
    const auto path = stem.string() + ".yuv";
    const auto qpPath = stem.string() + ".qp";
    {
        std::ofstream out(path, std::ios::binary);
        Bytes u(size_t(wide / 2) * (high / 2)), v(u.size());
        for (int i = 0; i < frames; ++i) {
            const auto b = screen.frame(i);
            out.write(reinterpret_cast<const char*>(b->planes[0].data.data()),
                      std::streamsize(size_t(wide) * high));
            const auto& c = b->planes[1];
            for (int y = 0; y < high / 2; ++y) {
                for (int x = 0; x < wide / 2; ++x) {
                    u[size_t(y * (wide / 2) + x)] = c.data[size_t(y * c.bytesPerRow + 2 * x)];
                    v[size_t(y * (wide / 2) + x)] = c.data[size_t(y * c.bytesPerRow + 2 * x + 1)];
                }
            }
            out.write(reinterpret_cast<const char*>(u.data()), std::streamsize(u.size()));
            out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
        }
    }
    struct Remove {
        std::vector<std::filesystem::path> paths;
        ~Remove() {
            for (const auto& path : paths) {
                std::filesystem::remove(path);
            }
        }
    } remove{{path, qpPath}};

    // A repeat (the bench late with the next frame) would shift every frame after it.
    std::optional<std::string> qpfile;
    RateRun ours;
    for (int attempt = 0; attempt < 3 && !qpfile; ++attempt) {
        ours = sequential(screen, frames, 8'000'000, true);
        qpfile = qpfileOf(ours, frames);
    }
    if (!qpfile) {
        return std::nullopt;
    }
    std::ofstream(qpPath) << *qpfile;
    size_t bytes = 0;
    for (size_t size : ours.sizes) {
        bytes += size;
    }
    const double ourKbps = double(bytes) * 8 / (frames / 60.0) / 1000;
    // Rounds of both in turn, as the load on a shared machine changes; the median ratio.
    constexpr int rounds = 3;
    std::vector<double> ratios;
    for (int round = 0; round < rounds; ++round) {
        if (round > 0) {
            ours = sequential(screen, frames, 8'000'000, false);
        }
        const double ourFps = frames / ours.seconds;
        const auto cli = runCli(path, frames, qpPath);
        if (!cli) {
            return std::nullopt;
        }
        std::printf("desktop speed: ours %.1f fps at %.0f kbit/s, x265 command line %.1f fps at "
                    "%.0f kbit/s (our frame types and quantisers)\n",
                    ourFps, ourKbps, cli->fps, cli->kbps);
        ratios.push_back(ourFps / cli->fps);
    }
    std::sort(ratios.begin(), ratios.end());
    return ratios[rounds / 2];
}

// Prints what explains a rate run: its largest frames and, each second, the bit rate and the
// mean PSNR.
void explain(const RateRun& run, const std::vector<double>& psnr, double budget) {
    std::vector<size_t> order(run.sizes.size());
    for (size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    const size_t shown = std::min<size_t>(5, order.size());
    std::partial_sort(order.begin(), order.begin() + ptrdiff_t(shown), order.end(),
                      [&](size_t a, size_t b) { return run.sizes[a] > run.sizes[b]; });
    for (size_t k = 0; k < shown; ++k) {
        const size_t i = order[k];
        std::printf("  frame %zu%s: %.2f budgets\n", i, run.keys[i] ? " (key)" : "",
                    double(run.sizes[i]) / budget);
    }
    for (size_t from = 0; from < run.sizes.size(); from += 60) {
        const size_t to = std::min(from + 60, run.sizes.size());
        size_t bytes = 0;
        double db = 0;
        for (size_t i = from; i < to; ++i) {
            bytes += run.sizes[i];
            db += i < psnr.size() ? psnr[i] : 0;
        }
        std::printf("  second %zu: %.0f kbit/s, %.2f dB\n", from / 60,
                    double(bytes) * 8 / 1000 * 60 / double(to - from), db / double(to - from));
    }
}

// A dense page of small text appears and stays: what the device shows 1.5 s and 3 s after it
// appeared and once the encoder stopped refining it, what the refining took of the link, and
// the frames sent in the 3 s after.
struct StillRun {
    double at1500ms = 0; // dB
    double at3s = 0;
    double settled = 0;
    double settleSeconds = 0; // from the page to the encoder going idle
    size_t units = 0;
    size_t afterSettle = 0;
    double largest = 0;      // budgets, of the frames that refine it
    double ratePct = 0;      // of the link, from the first unit to the last
    double spentSeconds = 0; // of the link, all units
};

StillRun stillPage(int width, int height, int bitrate) {
    std::mutex mutex;
    struct Unit {
        Clock::time_point at;
        Bytes bytes;
        bool key;
    };
    std::vector<Unit> units;
    HEVCEncoder encoder(width, height, 60, bitrate, [&](Bytes unit, bool key) {
        std::lock_guard guard(mutex);
        units.push_back({Clock::now(), std::move(unit), key});
    });
    const auto page = test::textPage(width, height);
    const auto start = Clock::now();
    encoder.encode(page, {0, 60});
    while (!encoder.idle() && Clock::now() - start < std::chrono::seconds(20)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto idleAt = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    encoder.invalidate();
    std::lock_guard guard(mutex);
    StillRun run;
    run.settleSeconds = std::chrono::duration<double>(idleAt - start).count();
    run.units = units.size();
    test::HevcDecoder decoder;
    const double budget = bitrate / 8.0 / 60;
    size_t bytes = 0;
    double db = 0;
    for (const auto& [at, unit, key] : units) {
        const auto picture = decoder.decode(unit);
        if (picture) {
            db = test::psnr(picture->y.data(), page->planes[0].data.data(), picture->y.size());
        }
        const double seconds = std::chrono::duration<double>(at - start).count();
        if (seconds <= 1.5) {
            run.at1500ms = db;
        }
        if (seconds <= 3) {
            run.at3s = db;
        }
        if (at > idleAt) {
            ++run.afterSettle;
        }
        bytes += unit.size();
        if (!key) {
            run.largest = std::max(run.largest, double(unit.size()) / budget);
        }
    }
    run.settled = db;
    if (!units.empty()) {
        const double span =
            std::chrono::duration<double>(units.back().at - units.front().at).count() + 1.0 / 60;
        run.ratePct = double(bytes) * 8 / span / bitrate * 100;
        run.spentSeconds = double(bytes) * 8 / bitrate;
    }
    return run;
}

} // namespace

// With an argument, only the runs whose name contains it ("speed", "desktop@8M", "motion",
// "cli"...), each explained; without, every run and every figure.
int main(int argc, char** argv) {
    const std::string filter = argc > 1 ? argv[1] : "";
    const auto wanted = [&](const std::string& name) {
        return filter.empty() || name.find(filter) != std::string::npos;
    };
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
        if (!wanted(std::string("speed:") + run.name)) {
            continue;
        }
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

    double worstError = 0;
    double worstLargest = 0;
    bool allRates = true;
    for (const auto& content : contents) {
        for (int bitrate : {8'000'000, 12'000'000}) {
            const std::string name =
                std::string(content.name) + "@" + std::to_string(bitrate / 1'000'000) + "M";
            if (!wanted(name)) {
                allRates = false;
                continue;
            }
            auto screen = content.make();
            const bool psnr = std::string(content.name) == "desktop" && bitrate == 8'000'000;
            const auto run = sequential(*screen, content.frames, bitrate, true);
            const double budget = bitrate / 8.0 / 60;
            // A frame coded at the lowest quantiser there is had nothing left to buy with more
            // bits: like the quiet spell, it does not count against the rate.
            SliceQuantiser reader;
            size_t measured = 0, fillable = 0, largest = 0, largestKey = 0;
            int fillableFrames = 0, atLowest = 0;
            for (size_t i = 0; i < run.sizes.size(); ++i) {
                largest = std::max(largest, run.sizes[i]);
                if (run.keys[i]) {
                    largestKey = std::max(largestKey, run.sizes[i]);
                }
                const auto picture = reader.read(run.units[i]);
                if (int(i) < content.measuredFrom) {
                    continue;
                }
                measured += run.sizes[i];
                if (picture && picture->qp <= RateControl::minQP) {
                    ++atLowest;
                } else {
                    fillable += run.sizes[i];
                    ++fillableFrames;
                }
            }
            const double seconds = (content.frames - content.measuredFrom) / 60.0;
            const double produced = double(measured) * 8 / seconds;
            const double held = fillableFrames > 0 ? double(fillable) * 8 * 60 / fillableFrames : 0;
            const double error = std::abs(held - bitrate) / bitrate * 100;
            std::printf("%s at %d bit/s: produced %.0f bit/s (%+.1f%%); %d frames at the lowest "
                        "quantiser, without them %.0f bit/s (%+.1f%%); largest frame %.2f "
                        "budgets, largest key frame %.2f, %zu frames\n",
                        content.name, bitrate, produced, (produced - bitrate) / bitrate * 100,
                        atLowest, held, (held - bitrate) / bitrate * 100, double(largest) / budget,
                        double(largestKey) / budget, run.sizes.size());
            worstError = std::max(worstError, error);
            worstLargest = std::max(worstLargest, double(largest) / budget);
            std::vector<double> db;
            if (psnr || !filter.empty()) {
                auto source = content.make();
                db = framePsnr(*source, run.units);
                std::printf("%s: mean luma PSNR %.2f dB\n", name.c_str(), mean(db));
                if (psnr) {
                    figures.set("psnr_db_desktop", mean(db), "dB");
                }
            }
            if (!filter.empty()) {
                explain(run, db, budget);
            }
        }
    }
    if (allRates) {
        figures.set("bitrate_error_pct", worstError, "%");
        figures.set("largest_frame_vs_budget", worstLargest, "x");
    }

    double stillLargest = 0, stillRate = 0;
    size_t stillAfter = 0;
    bool allStill = true;
    for (auto [w, h] : {std::pair{1266, 584}, std::pair{2532, 1170}}) {
        for (int bitrate : {8'000'000, 12'000'000}) {
            const std::string name = "still_page_" + std::to_string(w) + "x" + std::to_string(h) +
                                     "@" + std::to_string(bitrate / 1'000'000) + "M";
            if (!wanted(name)) {
                allStill = false;
                continue;
            }
            const auto run = stillPage(w, h, bitrate);
            std::printf("%s: %.2f dB at 1.5 s, %.2f dB at 3 s, %.2f dB settled after %.2f s and "
                        "%zu units (%.2f s of the link, %.0f%% of it from the first to the last, "
                        "largest refining frame %.2f budgets), %zu units in the 3 s after\n",
                        name.c_str(), run.at1500ms, run.at3s, run.settled, run.settleSeconds,
                        run.units, run.spentSeconds, run.ratePct, run.largest, run.afterSettle);
            stillLargest = std::max(stillLargest, run.largest);
            stillRate = std::max(stillRate, run.ratePct);
            stillAfter = std::max(stillAfter, run.afterSettle);
            if (w == 1266 && bitrate == 8'000'000) {
                figures.set("encoder_still_page_psnr_db", run.at1500ms, "dB");
                figures.set("encoder_still_page_settled_psnr_db", run.settled, "dB");
            }
            if (w == 2532 && bitrate == 8'000'000) {
                figures.set("encoder_still_scale2_page_psnr_db", run.at3s, "dB");
            }
        }
    }
    if (allStill) {
        figures.set("encoder_still_largest_refining_frame_vs_budget", stillLargest, "x");
        figures.set("encoder_still_rate_vs_link_pct", stillRate, "%");
        figures.set("encoder_still_frames_after_settle", double(stillAfter), "frames");
    }

    if (wanted("cli")) {
        if (const auto ratio = againstCli()) {
            figures.set("encode_fps_vs_x265_cli", *ratio, "x");
        }
    }
    figures.print();
    return 0;
}
