#include "app/Capture/ScreenCapture.hpp"
#include "app/Diagnostics.hpp"
#include "app/Encoder/HEVCEncoder.hpp"
#include "app/Encoder/RateControl.hpp"
#include "app/Transport/Link.hpp"
#include "app/encoder/AntiAliasedPage.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "app/encoder/IntraAlone.hpp"
#include "app/encoder/TextPage.hpp"
#include "platform/MemoryTestSupport.hpp"
#include "protocol/AnnexB.hpp"
#include "support/MainLoop.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/bsf.h>
#include <libavutil/log.h>
}

#include <array>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <thread>

namespace tandemvue {
namespace {

using platform::PixelBuffer;
using test::textPage;

struct Output {
    Bytes unit;
    bool key = false;
};

// Collects what the encoder hands out on its thread.
class Collector {
public:
    FrameHandler handler() {
        return [this](Bytes unit, bool key) {
            std::lock_guard guard(mutex_);
            outputs_.push_back({std::move(unit), key});
            changed_.notify_all();
        };
    }
    bool waitFor(size_t count) {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(20),
                                 [&] { return outputs_.size() >= count; });
    }
    size_t size() {
        std::lock_guard guard(mutex_);
        return outputs_.size();
    }
    std::vector<Output> outputs() {
        std::lock_guard guard(mutex_);
        return outputs_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Output> outputs_;
};

// Until `done`, on a loaded machine too.
bool waitUntil(const std::function<bool()>& done) {
    return platform::testing::waitUntil(done, std::chrono::seconds(20));
}

// Hands one frame in and waits until it came out: the index of its access unit, the last one
// then (the repeats that pushed it out come before it, in the order they were coded).
std::optional<size_t> encodeAndWait(HEVCEncoder& encoder, Collector& collector,
                                    PixelBufferRef buffer, platform::MediaTime pts) {
    const size_t before = collector.size();
    encoder.encode(std::move(buffer), pts);
    if (!waitUntil([&] { return encoder.settled(); }) || collector.size() <= before) {
        return std::nullopt;
    }
    return collector.size() - 1;
}

// A bi-planar video-range frame: a gradient that moves with `index`, or noise.
PixelBufferRef frame(int width, int height, int index, bool noise = false) {
    auto buffer = test::biPlanar(width, height, 0, 128);
    std::mt19937 random{uint32_t(index)};
    auto& luma = buffer->planes[0].data;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            luma[size_t(y * width + x)] =
                noise ? uint8_t(16 + random() % 220) : uint8_t(16 + (x + y + index * 4) % 200);
        }
    }
    return buffer;
}

std::vector<uint8_t> nalTypes(const Bytes& unit) {
    std::vector<uint8_t> types;
    for (const auto& nal : AnnexB::splitNALs(unit)) {
        types.push_back(AnnexB::nalType(nal));
    }
    return types;
}

constexpr uint8_t vpsType = 32, spsType = 33, ppsType = 34;

bool isIDR(uint8_t type) {
    return type == 19 || type == 20;
}

// Checks the layout of one access unit: start code, and for a key frame VPS, SPS, PPS and
// then an IDR picture; a delta frame carries no parameter set.
void expectLayout(const Output& out) {
    ASSERT_GE(out.unit.size(), 5u);
    EXPECT_EQ(Bytes(out.unit.begin(), out.unit.begin() + 4), (Bytes{0, 0, 0, 1}));
    const auto types = nalTypes(out.unit);
    ASSERT_FALSE(types.empty());
    if (out.key) {
        ASSERT_GE(types.size(), 4u);
        EXPECT_EQ(types[0], vpsType);
        EXPECT_EQ(types[1], spsType);
        EXPECT_EQ(types[2], ppsType);
        EXPECT_TRUE(isIDR(types[3])) << int(types[3]);
        const auto sets = AnnexB::parameterSets(AnnexB::splitNALs(out.unit));
        EXPECT_TRUE(sets.vps && sets.sps && sets.pps);
    } else {
        for (uint8_t type : types) {
            EXPECT_TRUE(type < 32 && !isIDR(type)) << int(type);
        }
    }
}

// A memory desktop's display streamed as the program streams it: its capture converts the
// desktop's pixels and hands each picture to the encoder; the newest one is kept.
class CapturedDesktop {
public:
    CapturedDesktop(int width, int height, int bitrate)
        : desktop_(platform::MemoryDesktop::make()),
          display_(desktop_->plugDisplay({.modes = {{0, width, height, width, height, 60}}})),
          encoder_(std::dynamic_pointer_cast<HEVCEncoder>(
              LiveEncoderFactory().makeEncoder(width, height, 60, bitrate, collector_.handler()))) {
        capture_ = std::make_shared<ScreenCapture>(
            display_, 60, CaptureRegion{width, height}, nullptr, nullptr,
            [this](PixelBufferRef buffer, platform::MediaTime pts) {
                {
                    std::lock_guard guard(mutex_);
                    captured_ = buffer;
                    ++count_;
                }
                encoder_->encode(std::move(buffer), pts);
            },
            ScreenCapture::Services{desktop_, desktop_, std::make_shared<MainScheduler>(),
                                    systemUptime});
    }
    ~CapturedDesktop() {
        if (started_) {
            test::TaskProbe stopped(capture_->stop());
            EXPECT_TRUE(test::spinUntil([&] { return stopped.done(); }));
        }
        if (encoder_) {
            encoder_->invalidate();
        }
    }
    CapturedDesktop(const CapturedDesktop&) = delete;
    CapturedDesktop& operator=(const CapturedDesktop&) = delete;

    bool start() {
        test::TaskProbe started(capture_->start());
        started_ = test::spinUntil([&] { return started.done(); }) && !started.failed();
        return started_ && encoder_;
    }
    platform::MemoryDesktop& desktop() { return *desktop_; }
    HEVCEncoder& encoder() { return *encoder_; }
    Collector& collector() { return collector_; }
    // The pictures captured so far, and the last one.
    size_t captured() {
        std::lock_guard guard(mutex_);
        return count_;
    }
    PixelBufferRef last() {
        std::lock_guard guard(mutex_);
        return captured_;
    }

private:
    std::shared_ptr<platform::MemoryDesktop> desktop_;
    platform::DisplayID display_;
    Collector collector_;
    std::shared_ptr<HEVCEncoder> encoder_;
    std::shared_ptr<ScreenCapture> capture_;
    bool started_ = false;
    std::mutex mutex_;
    PixelBufferRef captured_;
    size_t count_ = 0;
};

TEST(HEVCEncoder, TheCapturedDesktopDecodesToTheSamePicture) {
    constexpr int width = 320, height = 192;
    constexpr uint32_t red = 0xffe02020, background = 0xff202830;
    CapturedDesktop stream(width, height, 2'000'000);
    const uint32_t window =
        stream.desktop().addWindow({.pid = 3, .bounds = {40, 60, 80, 60}, .color = red});
    ASSERT_TRUE(stream.start());

    // One desktop change per step, so each captured frame is the last access unit once the
    // encoder settled; every unit is decoded, as the device does.
    test::HevcDecoder decoder;
    size_t decoded = 0;
    constexpr int steps = 6, forcedStep = 3;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        const Rect bounds(40 + 30 * step, 60 + 10 * step, 80, 60);
        if (step > 0) {
            if (step == forcedStep) {
                stream.encoder().requestKeyFrame();
            }
            stream.desktop().setWindowBounds(window, bounds);
        }
        ASSERT_TRUE(waitUntil([&] { return stream.captured() == size_t(step) + 1; }));
        // The step's picture, then the same one finer while the desktop stays still.
        ASSERT_TRUE(waitUntil([&] { return stream.encoder().idle(); }));
        const auto outputs = stream.collector().outputs();
        ASSERT_GT(outputs.size(), decoded);
        std::optional<test::Picture> picture;
        int keys = 0;
        for (; decoded < outputs.size(); ++decoded) {
            expectLayout(outputs[decoded]);
            keys += outputs[decoded].key ? 1 : 0;
            picture = decoder.decode(outputs[decoded].unit);
            ASSERT_TRUE(picture) << "every access unit decodes at once";
        }
        EXPECT_EQ(keys, step == 0 || step == forcedStep ? 1 : 0);
        ASSERT_EQ(picture->width, width);
        ASSERT_EQ(picture->height, height);
        ASSERT_EQ(stream.captured(), size_t(step) + 1);
        const PixelBufferRef source = stream.last();
        EXPECT_GT(test::psnr(picture->y.data(), source->planes[0].data.data(), picture->y.size()),
                  30.0);
        EXPECT_TRUE(
            platform::testing::near(picture->rgbAt(int(bounds.midX()), int(bounds.midY())), red));
        EXPECT_TRUE(
            platform::testing::near(picture->rgbAt(int(bounds.minX()) - 10, 150), background));
    }
}

// The stream says how its pictures were converted from the desktop's RGB, so that a device
// converts them back the same way: saturated colours on an HD display come back as they were
// drawn, where a decoder left to guess takes BT.709 and shifts every one of them.
TEST(HEVCEncoder, TheStreamSaysWhichColoursItCarries) {
    constexpr int width = 1280, height = 720, side = 160;
    constexpr uint32_t colours[] = {0xffff0000, 0xff00ff00, 0xff0000ff, 0xff00ffff,
                                    0xffff00ff, 0xffffff00, 0xffffffff, 0xff000000,
                                    0xffe02020, 0xff3a7bd5, 0xff20a040, 0xff808080};
    CapturedDesktop stream(width, height, 8'000'000);
    for (size_t i = 0; i < std::size(colours); ++i) {
        const Rect bounds(double(40 + int(i % 6) * (side + 40)), double(80 + int(i / 6) * 300),
                          side, side);
        stream.desktop().addWindow({.pid = 3, .bounds = bounds, .color = colours[i]});
    }
    ASSERT_TRUE(stream.start());
    ASSERT_TRUE(waitUntil([&] { return stream.captured() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return stream.encoder().idle(); }));
    test::HevcDecoder decoder;
    std::optional<test::Picture> picture;
    for (const auto& out : stream.collector().outputs()) {
        picture = decoder.decode(out.unit);
        ASSERT_TRUE(picture);
    }
    ASSERT_TRUE(picture);
    // The desktop's pixels are sRGB; the capture converts them with BT.601's matrix, in video
    // range.
    EXPECT_EQ(picture->colours.primaries, AVCOL_PRI_BT709);
    EXPECT_EQ(picture->colours.transfer, AVCOL_TRC_IEC61966_2_1);
    EXPECT_EQ(picture->colours.matrix, AVCOL_SPC_SMPTE170M);
    EXPECT_EQ(picture->colours.range, AVCOL_RANGE_MPEG);
    const auto context = decoder.colours();
    EXPECT_EQ(context.primaries, picture->colours.primaries);
    EXPECT_EQ(context.transfer, picture->colours.transfer);
    EXPECT_EQ(context.matrix, picture->colours.matrix);
    EXPECT_EQ(context.range, picture->colours.range);
    for (size_t i = 0; i < std::size(colours); ++i) {
        SCOPED_TRACE(i);
        const int x = 40 + int(i % 6) * (side + 40) + side / 2;
        const int y = 80 + int(i / 6) * 300 + side / 2;
        const auto rgb = picture->rgbAt(x, y);
        EXPECT_TRUE(platform::testing::near(rgb, colours[i], 4))
            << rgb[0] << " " << rgb[1] << " " << rgb[2];
    }
}

// Luma PSNR of a decoded picture against a source picture of the same size.
double lumaDb(const test::Picture& picture, const PixelBufferRef& source) {
    return test::psnr(picture.y.data(), source->planes[0].data.data(), picture.y.size());
}

// One encoder fed as a capture on a still screen feeds it: a picture when it changes, and
// nothing while it stays. Every access unit is decoded as the device does.
class StillScreen {
public:
    StillScreen(int width, int height, int bitrate)
        : width_(width), height_(height),
          encoder_(width, height, 60, bitrate, collector_.handler()) {}

    HEVCEncoder& encoder() { return encoder_; }
    Collector& collector() { return collector_; }

    void show(PixelBufferRef picture) { encoder_.encode(std::move(picture), {++pts_, 60}); }
    // The time the next picture shown is stamped with.
    platform::MediaTime next() const { return {pts_ + 1, 60}; }

    // Until the encoder has nothing more to code; then what the device shows.
    std::optional<test::Picture> settle() {
        if (!waitUntil([&] { return encoder_.idle(); })) {
            ADD_FAILURE() << "the encoder never went idle";
            return std::nullopt;
        }
        return decodeNew();
    }

    // Decodes the units that came since the last call; the last picture, or the one before.
    std::optional<test::Picture> decodeNew() {
        const auto outputs = collector_.outputs();
        for (; decoded_ < outputs.size(); ++decoded_) {
            expectLayout(outputs[decoded_]);
            auto picture = decoder_.decode(outputs[decoded_].unit);
            if (!picture) {
                ADD_FAILURE() << "access unit " << decoded_ << " does not decode";
                return std::nullopt;
            }
            shown_ = std::move(picture);
        }
        return shown_;
    }

    size_t units() { return collector_.size(); }

    // What came out after `from`: how many units, and how many of them were key frames.
    std::pair<size_t, size_t> since(size_t from) {
        const auto outputs = collector_.outputs();
        size_t keys = 0;
        for (size_t i = from; i < outputs.size(); ++i) {
            keys += outputs[i].key ? 1 : 0;
        }
        return {outputs.size() - std::min(from, outputs.size()), keys};
    }

    // A settled still screen costs nothing: no unit comes for a while.
    void expectNothingMore() {
        const size_t before = units();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(units(), before) << "units after the picture settled";
        EXPECT_TRUE(encoder_.idle());
    }

private:
    int width_, height_;
    Collector collector_;
    HEVCEncoder encoder_;
    test::HevcDecoder decoder_;
    size_t decoded_ = 0;
    std::optional<test::Picture> shown_;
    int64_t pts_ = 0;
};

// A dense page of small text appears and stays: its first frame is coarse at the link's rate,
// and the encoder codes it again, each time finer, until the text is sharp; then it sends
// nothing more.
TEST(HEVCEncoder, AStillPageIsRefinedUntilSharpThenNothingIsSent) {
    const struct {
        int width, height, bitrate;
        double settledDb;
    } cases[] = {
        {1266, 584, 8'000'000, 40},
        {1266, 584, 12'000'000, 40},
        {2532, 1170, 8'000'000, 38},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " at " +
                     std::to_string(c.bitrate));
        StillScreen screen(c.width, c.height, c.bitrate);
        const auto page = textPage(c.width, c.height);
        screen.show(page);
        ASSERT_TRUE(waitUntil([&] { return screen.units() > 0; }));
        const auto first = screen.decodeNew();
        ASSERT_TRUE(first);
        const auto settled = screen.settle();
        ASSERT_TRUE(settled);
        EXPECT_LT(lumaDb(*first, page), 30) << "the first frame was already fine";
        EXPECT_GE(lumaDb(*settled, page), c.settledDb);
        const double budget = c.bitrate / 8.0 / 60;
        size_t largest = 0;
        for (const auto& out : screen.collector().outputs()) {
            if (!out.key) {
                largest = std::max(largest, out.unit.size());
            }
        }
        EXPECT_LE(double(largest), 8 * budget) << "a frame coded finer outgrew the link";
        EXPECT_EQ(screen.since(0).second, 1u) << "key frames";
        screen.expectNothingMore();
    }
}

// x265 alone, with the encoder's preset: the picture as one intra frame at the finest quantiser
// whose frame takes no more than `bytes`, decoded.
std::optional<test::Picture> intraAlone(const PixelBufferRef& page, size_t bytes) {
    const auto fit = test::IntraAlone(page->planes[0].data.data(), page->planes[0].bytesPerRow,
                                      page->planes[1].data.data(), page->planes[1].bytesPerRow,
                                      page->width, page->height)
                         .finestWithin(bytes);
    if (!fit) {
        return std::nullopt;
    }
    test::HevcDecoder decoder;
    return decoder.decode(fit->accessUnit);
}

// A dense page of anti-aliased text, as every desktop draws it, appears and stays, on a
// desktop of scale 1 and 2 (the text twice as large) and at the rates of both links: it is
// refined while the link has time, to a picture no worse than x265 alone gives in one intra
// frame of the bytes it took, with no frame larger than the link absorbs; then nothing more is
// sent. Judged as a device shows it, through RGB, against the display's own pixels.
TEST(HEVCEncoder, AnAntiAliasedPageIsRefinedAsFarAsItsBytesGoInOneFrame) {
    const struct {
        int scale, bitrate;
        double settledDb;
    } cases[] = {
        {1, 8'000'000, 40},
        {1, 12'000'000, 40},
        {2, 8'000'000, 39},
        {2, 12'000'000, 39},
    };
    for (const auto& c : cases) {
        const int width = 1266 * c.scale, height = c.scale == 1 ? 584 : 1170;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height) + " at " +
                     std::to_string(c.bitrate));
        const test::AntiAliasedPage page(width, height, c.scale);
        StillScreen screen(width, height, c.bitrate);
        const auto shown = std::chrono::steady_clock::now();
        screen.show(page.picture);
        const auto settled = screen.settle();
        ASSERT_TRUE(settled);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - shown;
        size_t spent = 0, largest = 0;
        for (const auto& out : screen.collector().outputs()) {
            spent += out.unit.size();
            largest = std::max(largest, out.unit.size());
        }
        const auto alone = intraAlone(page.picture, spent);
        ASSERT_TRUE(alone);
        const double db = page.lumaDb(*settled);
        const double aloneDb = page.lumaDb(*alone);
        SCOPED_TRACE(std::to_string(db) + " dB in " + std::to_string(spent) +
                     " bytes, x265 alone " + std::to_string(aloneDb) + " dB");
        EXPECT_GE(db, aloneDb - 0.5) << "x265 alone did better with the same bytes";
        EXPECT_GE(db, c.settledDb);
        const double budget = c.bitrate / 8.0 / 60;
        EXPECT_LE(double(largest), 8 * budget) << "a frame outgrew the link";
        // Paced by the link: no more than it carried meanwhile, and the frame it still holds.
        EXPECT_LE(double(spent) * 8, c.bitrate * took.count() + 8 * budget * 8)
            << "sent faster than the link carries, in " << took.count() << " s";
        EXPECT_EQ(screen.since(0).second, 1u) << "key frames";
        const size_t before = screen.units();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_LE(screen.units(), before + 3) << "units in the 3 s after the picture settled";
    }
}

// A still photograph's grain on a mirrored tablet's display: the key frame codes next to
// nothing of it, and each step finer below some quantiser costs more than the link absorbs in
// a frame. One such frame shows it; the picture is not coded finer in more of them.
TEST(HEVCEncoder, AGrainyStillPictureIsNotRefinedInFramesTheLinkCannotAbsorb) {
    constexpr int width = 2732, height = 2048, bitrate = 8'000'000;
    auto grain = test::biPlanar(width, height, 128, 128);
    std::mt19937 random{5};
    for (auto& luma : grain->planes[0].data) {
        luma = uint8_t(108 + random() % 41);
    }
    StillScreen screen(width, height, bitrate);
    screen.show(grain);
    ASSERT_TRUE(screen.settle());
    const double budget = bitrate / 8.0 / 60;
    int outgrown = 0;
    for (const auto& out : screen.collector().outputs()) {
        outgrown += !out.key && double(out.unit.size()) > 8 * budget ? 1 : 0;
    }
    EXPECT_LE(outgrown, 1) << "frames coded finer that outgrew the link";
    screen.expectNothingMore();
}

// A caret blinking on a refined page: each blink is coded fine at once and refined in a few
// frames, not coded at the running frames' quantiser and then stepped down for half a second
// (the encoder would then run at the full rate whenever a caret blinks). Also where x265 codes
// two frames at once and each step is pushed out by repeats.
TEST(HEVCEncoder, ACaretBlinkingOnARefinedPageCostsAFewFramesABlink) {
    for (const int scale : {1, 2}) {
        const int width = 1266 * scale, height = scale == 1 ? 584 : 1170;
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        const test::AntiAliasedPage page(width, height, scale);
        auto caret = std::make_shared<platform::PixelBuffer>(*page.picture);
        for (int y = 100; y < 116; ++y) {
            for (int x = 300; x < 302; ++x) {
                caret->planes[0].data[size_t(y) * size_t(width) + size_t(x)] = 16;
            }
        }
        StillScreen screen(width, height, 8'000'000);
        screen.show(page.picture);
        ASSERT_TRUE(screen.settle());
        constexpr int blinks = 6;
        const size_t before = screen.units();
        for (int i = 0; i < blinks; ++i) {
            screen.show(i % 2 ? page.picture : PixelBufferRef(caret));
            const auto shown = screen.settle();
            ASSERT_TRUE(shown);
            EXPECT_GE(page.lumaDb(*shown), 38) << "blink " << i;
        }
        EXPECT_LE(screen.units() - before, size_t(blinks) * 12)
            << "units for " << blinks << " blinks";
    }
}

// A change while the page is still being refined (a dark window opens over its left half)
// comes out at once, and is refined in turn.
TEST(HEVCEncoder, AChangeDuringRefinementIsCodedAtOnce) {
    constexpr int width = 1266, height = 584;
    constexpr int windowWidth = width / 2;
    StillScreen screen(width, height, 8'000'000);
    const auto page = textPage(width, height);
    screen.show(page);
    ASSERT_TRUE(waitUntil([&] { return screen.units() >= 3; }));
    ASSERT_FALSE(screen.encoder().idle()) << "refined at once";
    auto window = std::make_shared<PixelBuffer>(*page);
    for (int y = 0; y < height; ++y) {
        std::fill_n(window->planes[0].data.begin() + ptrdiff_t(y) * width, windowWidth, 60);
    }
    const PixelBufferRef other = window;
    const auto darkWindow = [&](const test::Picture& picture) {
        double sum = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < windowWidth; ++x) {
                sum += picture.y[size_t(y) * size_t(width) + size_t(x)];
            }
        }
        return sum / (double(height) * windowWidth) < 100;
    };
    const size_t before = screen.units();
    screen.show(other);
    ASSERT_TRUE(waitUntil([&] { return screen.units() >= before + 3; }));
    // The unit being coded when the change came may still show the page; the next one shows
    // the change, and so does every one after.
    const auto outputs = screen.collector().outputs();
    test::HevcDecoder replay;
    std::optional<size_t> shows;
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto picture = replay.decode(outputs[i].unit);
        ASSERT_TRUE(picture);
        if (!shows && darkWindow(*picture)) {
            shows = i;
        }
        EXPECT_EQ(darkWindow(*picture), shows.has_value()) << "unit " << i;
    }
    ASSERT_TRUE(shows);
    EXPECT_GE(*shows, before);
    EXPECT_LE(*shows, before + 1);
    const auto settled = screen.settle();
    ASSERT_TRUE(settled);
    EXPECT_GE(lumaDb(*settled, other), 40);
    screen.expectNothingMore();
}

// Whatever asks for a key frame on a still screen gets one: the link's backpressure clearing or
// a reattach (a request), a refused buffer, and a last picture x265 did not take. It comes
// within a frame interval, as the last picture coded again, which is then refined anew; also
// a request after x265 refused the last picture twice, once it takes it again.
TEST(HEVCEncoder, AKeyFrameAskedOnAStillScreenComes) {
    constexpr int width = 1266, height = 584;
    const auto page = textPage(width, height);
    const auto last = textPage(width, height, 3);
    const struct {
        const char* name;
        std::function<void(StillScreen&)> ask;
        bool showsLast = false;
    } cases[] = {
        {"requested", [](StillScreen& screen) { screen.encoder().requestKeyFrame(); }},
        {"refused buffer", [](StillScreen& screen) { screen.show(frame(width / 2, height, 0)); }},
        {"last picture lost",
         [&](StillScreen& screen) {
             HEVCEncoder::refusePicture(screen.next());
             screen.show(last);
         },
         true},
        {"requested after the last picture was refused twice",
         [&](StillScreen& screen) {
             const size_t before = screen.units();
             HEVCEncoder::refusePicture(screen.next(), 2);
             screen.show(last);
             EXPECT_TRUE(waitUntil([&] { return screen.encoder().idle(); }));
             EXPECT_EQ(screen.units(), before) << "units while x265 refused it";
             screen.encoder().requestKeyFrame();
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StillScreen screen(width, height, 8'000'000);
        screen.show(page);
        ASSERT_TRUE(screen.settle());
        const size_t before = screen.units();
        c.ask(screen);
        const auto settled = screen.settle();
        ASSERT_TRUE(settled);
        const auto [units, keys] = screen.since(before);
        ASSERT_GE(units, 1u);
        EXPECT_TRUE(screen.collector().outputs()[before].key) << "the first unit after";
        EXPECT_EQ(keys, 1u);
        const auto& shown = c.showsLast ? last : page;
        EXPECT_GE(lumaDb(*settled, shown), 40);
        screen.expectNothingMore();
    }
}

// An x265 that refuses the last picture again when it is coded as the key frame that starts
// the stream over is not asked once more every frame interval: the encoder waits for the next
// picture, which starts the stream over.
TEST(HEVCEncoder, ALastPictureRefusedTwiceWaitsForTheNextOne) {
    constexpr int width = 1266, height = 584;
    StillScreen screen(width, height, 8'000'000);
    screen.show(textPage(width, height));
    ASSERT_TRUE(screen.settle());
    const size_t before = screen.units();
    HEVCEncoder::refusePicture(screen.next(), std::numeric_limits<int>::max());
    screen.show(textPage(width, height, 3));
    ASSERT_TRUE(screen.settle());
    HEVCEncoder::refusePicture({-1, 60}, 0);
    const auto next = textPage(width, height, 5);
    screen.show(next);
    const auto settled = screen.settle();
    ASSERT_TRUE(settled);
    const auto [units, keys] = screen.since(before);
    ASSERT_GE(units, 1u);
    EXPECT_TRUE(screen.collector().outputs()[before].key) << "the first unit after";
    EXPECT_EQ(keys, 1u);
    EXPECT_GE(lumaDb(*settled, next), 40);
}

// Large enough for x265 to code two frames at once (smaller pictures are coded one at a time).
constexpr int inFlightWidth = 1344, inFlightHeight = 768;

// Feeds frames one at a time, each after the previous one came out.
struct SequentialEncoding : ::testing::Test {
    static constexpr int width = 160, height = 96;
    Collector collector;
    std::unique_ptr<HEVCEncoder> encoder;
    int w = width, h = height;
    int next = 0;
    std::vector<size_t> frameOutputs; // each frame's access unit among the collector's

    void open(int fps, int bitrate) {
        encoder = std::make_unique<HEVCEncoder>(w, h, fps, bitrate, collector.handler());
    }
    bool encodeOne(bool noise = false) {
        const auto at = encodeAndWait(*encoder, collector, frame(w, h, next, noise), {next, 60});
        ++next;
        if (at) {
            frameOutputs.push_back(*at);
        }
        return at.has_value();
    }
    Output lastFrame() { return collector.outputs().at(frameOutputs.back()); }
};

// Pictures with pauses between them, which the encoder fills with the last picture coded
// again (finer, and to push frames in flight out): only the pictures count towards the key
// frame every two seconds, and every access unit is counted, so that no key frame of x265's
// own choosing slips in. Each picture's units are the ones that came out after it went in and
// before the next.
TEST_F(SequentialEncoding, KeyFramesComeEveryTwoSecondsOfPicturesAndOnRequest) {
    w = inFlightWidth;
    h = inFlightHeight;
    constexpr int fps = 10; // a key frame every 20 pictures
    open(fps, 1'000'000);
    std::vector<size_t> startsAt;
    auto picture = [&](std::function<void()> before = nullptr) {
        // At this size x265 hands a picture out only once the next is in: the last picture
        // was coded again meanwhile.
        ASSERT_TRUE(waitUntil([&] { return encoder->settled(); }));
        startsAt.push_back(collector.size());
        if (before) {
            before();
        }
        encoder->encode(frame(w, h, next), {next, fps});
        ++next;
    };
    // The pictures that had a key frame among their units, and how many units were keys.
    auto keyPictures = [&](size_t from) {
        EXPECT_TRUE(waitUntil([&] { return encoder->idle(); }));
        const auto outputs = collector.outputs();
        std::vector<int> pictures;
        int keys = 0;
        for (size_t i = startsAt[from]; i < outputs.size(); ++i) {
            if (!outputs[i].key) {
                continue;
            }
            ++keys;
            const auto at = std::upper_bound(startsAt.begin(), startsAt.end(), i);
            pictures.push_back(int(at - startsAt.begin()) - 1);
        }
        EXPECT_EQ(keys, int(pictures.size()));
        pictures.erase(std::unique(pictures.begin(), pictures.end()), pictures.end());
        EXPECT_EQ(keys, int(pictures.size())) << "one key frame per picture at most";
        return pictures;
    };
    for (int i = 0; i < 42; ++i) {
        picture();
    }
    EXPECT_EQ(keyPictures(0), (std::vector<int>{0, 20, 40}));

    const size_t requested = startsAt.size();
    picture([&] {
        encoder->requestKeyFrame();
        encoder->requestKeyFrame();
    });
    picture();
    EXPECT_EQ(keyPictures(requested), (std::vector<int>{int(requested)}))
        << "two requests, one key frame, with the next picture";

    // A refused frame never reaches the device: the stream starts over with a key frame.
    const size_t refused = startsAt.size();
    picture([&] { encoder->encode(frame(w * 2, h, 0), {0, 60}); });
    picture();
    EXPECT_EQ(keyPictures(refused), (std::vector<int>{int(refused)}));

    test::HevcDecoder decoder;
    for (const auto& out : collector.outputs()) {
        expectLayout(out);
        EXPECT_TRUE(decoder.decode(out.unit));
    }
}

// Ending an encoder never waits for its thread (here held inside onFrame), and no frame
// reaches onFrame once it returned, also one waiting to be coded.
TEST(HEVCEncoder, InvalidateReturnsAtOnceAndNothingArrivesAfterIt) {
    constexpr int width = 160, height = 96;
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool release = false;
    // Tells when the encoder's thread let go of the handler, its last use of it.
    auto gone = std::make_shared<std::promise<void>>();
    auto sentinel = std::shared_ptr<int>(new int(0), [gone](int* value) {
        delete value;
        gone->set_value();
    });
    auto encoder = std::make_unique<HEVCEncoder>(
        width, height, 60, 1'000'000,
        [&mutex, &changed, &entered, &release, sentinel](Bytes, bool) {
            std::unique_lock guard(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        });
    sentinel.reset();
    auto ended = gone->get_future();
    encoder->encode(frame(width, height, 0), {0, 60});
    {
        std::unique_lock guard(mutex);
        ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20), [&] { return entered > 0; }));
    }
    encoder->encode(frame(width, height, 1), {1, 60});

    auto invalidated = std::async(std::launch::async, [&] { encoder->invalidate(); });
    const bool returned =
        invalidated.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    {
        std::lock_guard guard(mutex);
        release = true;
        changed.notify_all();
    }
    invalidated.wait();
    EXPECT_TRUE(returned) << "invalidate waited for the encoder's thread";
    encoder->encode(frame(width, height, 2), {2, 60});
    encoder->requestKeyFrame();
    encoder->setBitrate(2'000'000);
    encoder->invalidate();
    encoder.reset();
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::lock_guard guard(mutex);
    EXPECT_EQ(entered, 1);
}

// While the encoder's thread is held (here inside onFrame), a frame handed in waits, and the
// next one replaces it once it is prepared: the replaced one never comes out. One still being
// prepared when the next comes goes on to x265 (a slow preparation never starves it). The
// request made before either goes to the first frame that comes out, and the newest comes out
// last.
TEST(HEVCEncoder, AReplacedFramesRequestIsKept) {
    constexpr int width = 160, height = 96;
    // The encoder holds a frame twice once it is prepared: to code and to measure the next.
    const std::pair<const char*, long> cases[] = {{"replaced before it is prepared", 0},
                                                  {"replaced once prepared", 3}};
    for (const auto& [name, heldBy] : cases) {
        SCOPED_TRACE(name);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Output> outputs;
        bool release = false;
        HEVCEncoder encoder(width, height, 60, 1'000'000, [&](Bytes unit, bool key) {
            std::unique_lock guard(mutex);
            outputs.push_back({std::move(unit), key});
            changed.notify_all();
            changed.wait(guard, [&] { return release; });
        });
        encoder.encode(frame(width, height, 0), {0, 60});
        {
            std::unique_lock guard(mutex);
            ASSERT_TRUE(changed.wait_for(guard, std::chrono::seconds(20),
                                         [&] { return !outputs.empty(); }));
        }
        // Shifted copies of frame 0: no cut that would make a key frame anyway.
        const auto replaced = frame(width, height, 1);
        encoder.requestKeyFrame();
        encoder.encode(replaced, {1, 60});
        ASSERT_TRUE(waitUntil([&] { return replaced.use_count() >= heldBy; }));
        const auto newest = frame(width, height, 2);
        encoder.encode(newest, {2, 60});
        {
            std::lock_guard guard(mutex);
            release = true;
            changed.notify_all();
        }
        // The newest frame, then the same one finer on the still screen.
        ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));
        std::lock_guard guard(mutex);
        ASSERT_GE(outputs.size(), 2u);
        EXPECT_TRUE(outputs[1].key);
        test::HevcDecoder decoder;
        ASSERT_TRUE(decoder.decode(outputs[0].unit));
        for (size_t i = 1; i < outputs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(outputs[i].key, i == 1);
            const auto picture = decoder.decode(outputs[i].unit);
            ASSERT_TRUE(picture);
            const auto db = [&](const PixelBufferRef& source) {
                return test::psnr(picture->y.data(), source->planes[0].data.data(),
                                  picture->y.size());
            };
            if (heldBy == 0 && i == 1 && db(replaced) > db(newest)) {
                continue; // it was being prepared
            }
            EXPECT_GT(db(newest), 30.0);
            EXPECT_GT(db(newest), db(replaced));
        }
    }
}

TEST_F(SequentialEncoding, BuffersThatDoNotFitAreDropped) {
    open(60, 1'000'000);
    auto withPlanes = [](std::function<void(PixelBuffer&)> change) {
        auto buffer = std::make_shared<PixelBuffer>(*frame(width, height, 0));
        change(*buffer);
        return PixelBufferRef(buffer);
    };
    const std::pair<const char*, PixelBufferRef> cases[] = {
        {"none", nullptr},
        {"other format",
         withPlanes([](PixelBuffer& b) { b.format = platform::fourCC('B', 'G', 'R', 'A'); })},
        {"other size", frame(width, height + 2, 0)},
        {"one plane", withPlanes([](PixelBuffer& b) { b.planes.pop_back(); })},
        {"short luma", withPlanes([](PixelBuffer& b) { b.planes[0].data.resize(100); })},
        {"short chroma", withPlanes([](PixelBuffer& b) { b.planes[1].data.pop_back(); })},
        {"narrow rows", withPlanes([](PixelBuffer& b) { b.planes[0].bytesPerRow = width - 1; })},
    };
    for (const auto& [name, buffer] : cases) {
        SCOPED_TRACE(name);
        encoder->encode(buffer, {0, 60});
    }
    ASSERT_TRUE(encodeOne());
    encoder->invalidate();
    EXPECT_EQ(frameOutputs, (std::vector<size_t>{0}));
}

TEST_F(SequentialEncoding, TheBitRateChangesWhileRunning) {
    open(30, 3'000'000);
    auto bytesOf = [&](size_t from) {
        size_t total = 0;
        const auto outputs = collector.outputs();
        for (size_t i = frameOutputs.at(from); i < outputs.size(); ++i) {
            total += outputs[i].unit.size();
        }
        return total;
    };
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(encodeOne(true));
    }
    const size_t high = bytesOf(0);
    encoder->setBitrate(150'000);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(encodeOne(true));
    }
    const size_t low = bytesOf(30);
    EXPECT_LT(low * 2, high) << "high " << high << " low " << low;
    test::HevcDecoder decoder;
    const auto outputs = collector.outputs();
    EXPECT_FALSE(outputs[frameOutputs[30]].key) << "a new rate needs no key frame";
    for (const auto& out : outputs) {
        expectLayout(out);
        EXPECT_TRUE(decoder.decode(out.unit));
    }
}

// Hands frames in as fast as the encoder's thread takes them, so that x265 holds several at
// once, then waits until all came out. A request before frame `keyAt` makes it a key frame (or,
// on a machine so loaded that the frame comes a frame interval after the request, the frame
// before coded again).
struct InFlightEncoding : ::testing::Test {
    static constexpr int width = inFlightWidth, height = inFlightHeight;
    Collector collector;
    HEVCEncoder encoder{width, height, 60, 4'000'000, collector.handler()};
    std::vector<PixelBufferRef> sources;
    std::vector<int> keysAgain; // frames whose picture came again as a key frame

    void feed(int count, std::optional<int> keyAt = std::nullopt) {
        for (int i = 0; i < count; ++i) {
            const int index = int(sources.size());
            sources.push_back(frame(width, height, index));
            ASSERT_TRUE(waitUntil([&] { return !encoder.holdsFrame(); }));
            if (keyAt && i == *keyAt) {
                encoder.requestKeyFrame();
            }
            encoder.encode(sources.back(), {index, 60});
        }
        ASSERT_TRUE(waitUntil([&] { return encoder.settled(); }));
    }

    // Decodes every access unit in order; each shows the next source frame, or the one before
    // again (a repeat, or the picture coded finer). The access unit of each source frame, in
    // order.
    std::vector<Output> framesOut() {
        test::HevcDecoder decoder;
        std::vector<Output> out;
        for (const auto& unit : collector.outputs()) {
            expectLayout(unit);
            const auto picture = decoder.decode(unit.unit);
            if (!picture) {
                ADD_FAILURE() << "access unit " << out.size() << " does not decode";
                return out;
            }
            const auto shows = [&](size_t index) {
                return index < sources.size() &&
                       test::psnr(picture->y.data(), sources[index]->planes[0].data.data(),
                                  picture->y.size()) > 30;
            };
            if (shows(out.size())) {
                out.push_back(unit);
            } else if (out.empty() || !shows(out.size() - 1)) {
                ADD_FAILURE() << "after frame " << out.size() << ": neither it nor a repeat";
                return out;
            } else if (unit.key) {
                keysAgain.push_back(int(out.size()) - 1);
            }
        }
        return out;
    }
};

TEST_F(InFlightEncoding, FramesComeOutInOrderAndARequestMakesItsFrameTheKeyFrame) {
    constexpr int count = 16, keyAt = 9;
    feed(count, keyAt);
    const auto out = framesOut();
    ASSERT_EQ(out.size(), size_t(count));
    const bool tookItBefore = keysAgain == std::vector<int>{keyAt - 1};
    EXPECT_TRUE(keysAgain.empty() || tookItBefore);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(out[size_t(i)].key, i == 0 || (i == keyAt && !tookItBefore)) << i;
    }
}

// The quantiser each access unit was coded at, as libavcodec's own reading of the headers
// traces it (the picture parameter set's initial one plus the slice's difference).
std::vector<int> sliceQPs(const std::vector<Output>& outputs) {
    static std::vector<std::string> traced;
    const auto previousLevel = av_log_get_level();
    av_log_set_level(AV_LOG_TRACE);
    av_log_set_callback([](void* context, int level, const char* format, va_list args) {
        char line[1024];
        int prefix = 1;
        av_log_format_line(context, level, format, args, line, sizeof line, &prefix);
        traced.emplace_back(line);
    });
    AVBSFContext* filter = nullptr;
    AVPacket* packet = av_packet_alloc();
    std::vector<int> qps;
    if (av_bsf_alloc(av_bsf_get_by_name("trace_headers"), &filter) == 0) {
        filter->par_in->codec_id = AV_CODEC_ID_HEVC;
        if (av_bsf_init(filter) == 0) {
            int initial = 26;
            for (const auto& out : outputs) {
                traced.clear();
                av_new_packet(packet, int(out.unit.size()));
                std::copy(out.unit.begin(), out.unit.end(), packet->data);
                av_bsf_send_packet(filter, packet);
                while (av_bsf_receive_packet(filter, packet) == 0) {
                    av_packet_unref(packet);
                }
                int qp = -1;
                for (const auto& line : traced) {
                    const auto equals = line.rfind('=');
                    if (equals == std::string::npos) {
                        continue;
                    }
                    const int value = std::atoi(line.c_str() + equals + 1);
                    if (line.find("init_qp_minus26") != std::string::npos) {
                        initial = 26 + value;
                    } else if (line.find("slice_qp_delta") != std::string::npos) {
                        qp = initial + value;
                    }
                }
                qps.push_back(qp);
            }
        }
    }
    av_packet_free(&packet);
    av_bsf_free(&filter);
    av_log_set_callback(av_log_default_callback);
    av_log_set_level(previousLevel);
    return qps;
}

// The last picture of a burst, which x265 coding two frames at once hands out only when the
// next picture goes in, is pushed out by the last picture again at its own quantiser, as soon
// as the screen goes still: not by the first frame that codes it finer, which comes later.
TEST_F(InFlightEncoding, TheLastPictureOfABurstComesOutBeforeItIsCodedFiner) {
    if (HEVCEncoder::frameThreads(width, height) < 2) {
        GTEST_SKIP() << "x265 codes one frame at a time on this machine";
    }
    for (int burst = 0; burst < 3; ++burst) {
        SCOPED_TRACE(burst);
        const size_t from = collector.size();
        feed(6);
        ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));
        const auto outputs = collector.outputs();
        const auto qps = sliceQPs(outputs);
        ASSERT_EQ(qps.size(), outputs.size());
        // Where the last picture came out: the first unit that shows it.
        test::HevcDecoder decoder;
        std::optional<size_t> last;
        for (size_t i = 0; i < outputs.size(); ++i) {
            const auto picture = decoder.decode(outputs[i].unit);
            ASSERT_TRUE(picture);
            if (i >= from && !last &&
                test::psnr(picture->y.data(), sources.back()->planes[0].data.data(),
                           picture->y.size()) > 30) {
                last = i;
            }
        }
        ASSERT_TRUE(last);
        ASSERT_GT(outputs.size(), *last + 1) << "it was never coded finer";
        ASSERT_GE(qps[*last], 0);
        EXPECT_EQ(qps[*last + 1], qps[*last]) << "what pushed it out was coded finer";
        EXPECT_LT(*std::min_element(qps.begin() + ptrdiff_t(*last), qps.end()), qps[*last])
            << "it was coded finer after";
    }
}

// A word typed on a still screen: the one frame that changed comes out without another
// capture behind it.
TEST_F(InFlightEncoding, AStillScreenPushesTheFramesInFlightOut) {
    feed(6);
    for (int change = 0; change < 3; ++change) {
        SCOPED_TRACE(change);
        feed(1);
        EXPECT_EQ(framesOut().size(), sources.size());
    }
}

// Frames handed in faster than x265 codes them: each replaces the one still waiting, prepared
// or not, and takes over its key-frame request; what comes out stays in order and ends with the
// newest frame.
TEST_F(InFlightEncoding, AFrameHandedInReplacesTheWaitingOneAndTakesOverItsRequest) {
    feed(4);
    constexpr int burst = 24, keyAt = 8;
    const int first = int(sources.size());
    for (int i = 0; i < burst; ++i) {
        sources.push_back(frame(width, height, first + i));
    }
    for (int i = 0; i < burst; ++i) {
        if (i == keyAt) {
            encoder.requestKeyFrame();
        }
        encoder.encode(sources[size_t(first + i)], {first + i, 60});
    }
    ASSERT_TRUE(waitUntil([&] { return encoder.settled(); }));

    // The source a picture shows: the closest on every eighth row.
    const auto closest = [&](const test::Picture& picture, int from) {
        int best = from;
        double bestDb = 0;
        for (int index = from; index < int(sources.size()); ++index) {
            double sum = 0;
            const auto& luma = sources[size_t(index)]->planes[0].data;
            for (size_t row = 0; row < size_t(height); row += 8) {
                sum += test::psnr(picture.y.data() + row * width, luma.data() + row * width,
                                  size_t(width));
            }
            if (sum > bestDb) {
                bestDb = sum;
                best = index;
            }
        }
        return best;
    };
    test::HevcDecoder decoder;
    int shown = 0;
    size_t outputs = 0;
    bool requestSeen = false;
    for (const auto& unit : collector.outputs()) {
        expectLayout(unit);
        const auto picture = decoder.decode(unit.unit);
        ASSERT_TRUE(picture) << "access unit " << outputs << " does not decode";
        const int index = closest(*picture, shown);
        EXPECT_GT(test::psnr(picture->y.data(), sources[size_t(index)]->planes[0].data.data(),
                             picture->y.size()),
                  30.0)
            << "access unit " << outputs;
        if (index >= first + keyAt && !requestSeen) {
            requestSeen = true;
            EXPECT_TRUE(unit.key) << "the frame that came out for the request, " << index;
        }
        shown = index;
        ++outputs;
    }
    EXPECT_TRUE(requestSeen);
    EXPECT_EQ(shown, int(sources.size()) - 1) << "the newest frame came out";
}

// x265 refuses one picture while it holds others: the frames in flight still come out, the
// next picture starts the stream over as a key frame, and every later frame comes out.
TEST_F(InFlightEncoding, AnX265ErrorLosesOnlyTheFramesAroundIt) {
    constexpr int refused = 6;
    HEVCEncoder::refusePicture({refused, 60});
    feed(16);
    const auto outputs = collector.outputs();
    ASSERT_EQ(std::count_if(outputs.begin(), outputs.end(), [](const Output& o) { return o.key; }),
              2)
        << "the first, and the one that starts the stream over";
    // Which source each unit shows, in order.
    test::HevcDecoder decoder;
    std::vector<int> shown;
    for (const auto& unit : outputs) {
        expectLayout(unit);
        const auto picture = decoder.decode(unit.unit);
        ASSERT_TRUE(picture);
        int best = 0;
        double bestDb = 0;
        for (int index = 0; index < int(sources.size()); ++index) {
            const double db =
                test::psnr(picture->y.data(), sources[size_t(index)]->planes[0].data.data(),
                           picture->y.size());
            if (db > bestDb) {
                best = index;
                bestDb = db;
            }
        }
        EXPECT_GT(bestDb, 30.0);
        if (shown.empty() || shown.back() != best) {
            shown.push_back(best);
        }
    }
    // The frames in flight when the error came are lost with the x265 that held them; every
    // frame before them and after the refused one comes out.
    const int inFlight = HEVCEncoder::frameThreads(width, height);
    const auto jump =
        std::adjacent_find(shown.begin(), shown.end(), [](int a, int b) { return b != a + 1; });
    ASSERT_NE(jump, shown.end());
    EXPECT_GE(*jump, refused - 1 - inFlight);
    std::vector<int> expected;
    for (int index = 0; index < int(sources.size()); ++index) {
        if (index <= *jump || index > refused) {
            expected.push_back(index);
        }
    }
    EXPECT_EQ(shown, expected);
}

// A preparation that takes longer than the frames come (a large picture on a loaded machine,
// here frames handed in back to back): x265 still gets frames, and they come out while the
// frames keep coming, the newest last.
TEST(HEVCEncoder, ASlowPreparationNeverStarvesTheEncoder) {
    constexpr int width = 2532, height = 1170;
    Collector collector;
    HEVCEncoder encoder(width, height, 60, 8'000'000, collector.handler());
    std::vector<PixelBufferRef> sources;
    for (int i = 0; i < 8; ++i) {
        sources.push_back(frame(width, height, i * 3));
    }
    constexpr size_t wanted = 12;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int handedIn = 0;
    while (collector.size() < wanted && std::chrono::steady_clock::now() < deadline) {
        encoder.encode(sources[size_t(handedIn) % sources.size()], {handedIn, 60});
        ++handedIn;
    }
    EXPECT_GE(collector.size(), wanted) << "frames out while " << handedIn << " came in";
    ASSERT_TRUE(waitUntil([&] { return encoder.settled(); }));
    test::HevcDecoder decoder;
    std::optional<test::Picture> picture;
    for (const auto& unit : collector.outputs()) {
        picture = decoder.decode(unit.unit);
        ASSERT_TRUE(picture);
    }
    const auto& newest = sources[size_t(handedIn - 1) % sources.size()];
    EXPECT_GT(test::psnr(picture->y.data(), newest->planes[0].data.data(), picture->y.size()),
              30.0);
    encoder.invalidate();
}

// A frame that comes while the one before is being prepared is measured against that one,
// which is coded first: a small change after a cut is no cut again. Whether the frame before
// was being prepared depends on the threads; the attempts where it was not are tried again.
TEST(HEVCEncoder, AFrameComingDuringAPreparationIsMeasuredAgainstIt) {
    constexpr int width = 2532, height = 1170;
    constexpr int markX = 640, markY = 320, markSide = 96;
    Collector collector;
    HEVCEncoder encoder(width, height, 60, 8'000'000, collector.handler());
    test::HevcDecoder decoder;
    size_t decoded = 0;
    // The mean luma in the mark of each new picture the encoder handed out.
    const auto decodeNew = [&] {
        std::vector<int> marks;
        const auto outputs = collector.outputs();
        for (; decoded < outputs.size(); ++decoded) {
            const auto picture = decoder.decode(outputs[decoded].unit);
            EXPECT_TRUE(picture);
            int sum = 0;
            for (int y = markY; picture && y < markY + markSide; ++y) {
                sum += picture->y[size_t(y) * width + markX + markSide / 2];
            }
            marks.push_back(sum / markSide);
        }
        return marks;
    };
    auto grey = std::make_shared<PixelBuffer>(*textPage(width, height));
    std::fill(grey->planes[0].data.begin(), grey->planes[0].data.end(), 128);
    int pts = 0;
    int exercised = 0;
    for (uint32_t attempt = 0; attempt < 20 && exercised < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        encoder.encode(grey, {pts++, 60});
        ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));
        decodeNew();
        const size_t first = collector.size();
        const auto page = textPage(width, height, attempt + 1);
        auto marked = std::make_shared<PixelBuffer>(*page);
        for (int y = markY; y < markY + markSide; ++y) {
            std::fill_n(marked->planes[0].data.begin() + y * width + markX, markSide, 16);
        }
        encoder.encode(page, {pts++, 60});
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 4));
        encoder.encode(marked, {pts++, 60});
        ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));
        const auto marks = decodeNew();
        const auto outputs = collector.outputs();
        // Past the repeats of the grey picture still in flight: the page, unless the marked
        // one replaced it before it was prepared.
        size_t at = 0;
        while (at < marks.size() && std::abs(marks[at] - 128) < 20) {
            ++at;
        }
        ASSERT_LT(at, marks.size());
        if (marks[at] < 128) {
            continue;
        }
        ++exercised;
        EXPECT_TRUE(outputs[first + at].key) << "the page after the grey one";
        for (size_t i = first + at + 1; i < outputs.size(); ++i) {
            EXPECT_FALSE(outputs[i].key) << "frame " << i - first - at << " after the page";
        }
    }
    EXPECT_GT(exercised, 0);
    encoder.invalidate();
}

// A frame prepared while the worker codes the one before, and taken by the worker while the
// next frame is prepared: that next frame is coded after it and measured against it. Here a
// window comes to the front (a new page) while a word typed on a still page is coded, and a
// caret blinks in it at once: one key frame, for the new page, and not another for the caret.
TEST(HEVCEncoder, AFrameTakenWhileTheNextIsPreparedIsWhatTheNextIsMeasuredAgainst) {
    constexpr int width = 1266, height = 584; // coded one at a time: each comes out as it is coded
    const auto marked = [&](const PixelBufferRef& page, int x) {
        auto buffer = std::make_shared<PixelBuffer>(*page);
        for (int y = 100; y < 116; ++y) {
            std::fill_n(buffer->planes[0].data.begin() + y * width + x, 8, 16);
        }
        return PixelBufferRef(buffer);
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Output> outputs;
    bool holdWorker = false, workerHeld = false;
    std::optional<int64_t> holdPrepared; // the frame whose preparation waits
    std::optional<int64_t> preparedHeld;
    HEVCEncoder encoder(width, height, 60, 8'000'000, [&](Bytes unit, bool key) {
        std::unique_lock guard(mutex);
        outputs.push_back({std::move(unit), key});
        workerHeld = holdWorker;
        changed.notify_all();
        changed.wait(guard, [&] { return !holdWorker; });
        workerHeld = false;
    });
    encoder.afterPreparing([&](platform::MediaTime pts) {
        std::unique_lock guard(mutex);
        if (holdPrepared == pts.value) {
            preparedHeld = pts.value;
            changed.notify_all();
            changed.wait(guard, [&] { return holdPrepared != pts.value; });
            preparedHeld.reset();
        }
    });
    const auto until = [&](const std::function<bool()>& done) {
        std::unique_lock guard(mutex);
        return changed.wait_for(guard, std::chrono::seconds(20), done);
    };
    const auto set = [&](const std::function<void()>& change) {
        std::lock_guard guard(mutex);
        change();
        changed.notify_all();
    };
    // However the test ends, the encoder's threads are let go and finish before what they use.
    const std::shared_ptr<void> release(nullptr, [&](void*) {
        set([&] {
            holdWorker = false;
            holdPrepared.reset();
        });
        encoder.invalidate();
        HEVCEncoder::waitForEndedSessions();
    });
    const auto page = textPage(width, height);
    encoder.encode(page, {0, 60});
    ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));
    const size_t from = [&] {
        std::lock_guard guard(mutex);
        return outputs.size();
    }();

    set([&] { holdWorker = true; });
    encoder.encode(marked(page, 200), {1, 60});
    ASSERT_TRUE(until([&] { return workerHeld; })) << "the typed word is being coded";
    const auto window = textPage(width, height, 7);
    set([&] { holdPrepared = 2; });
    encoder.encode(window, {2, 60});
    ASSERT_TRUE(until([&] { return preparedHeld == 2; })) << "the new page is prepared";
    encoder.encode(marked(window, 400), {3, 60});
    // The caret's frame is prepared as soon as the new page is ready, while the worker is busy.
    set([&] { holdPrepared = 3; });
    ASSERT_TRUE(until([&] { return preparedHeld == 3; })) << "the caret is prepared";
    set([&] { holdWorker = false; });
    ASSERT_TRUE(until([&] { return outputs.size() >= from + 2; })) << "the new page is coded";
    set([&] { holdPrepared.reset(); });
    ASSERT_TRUE(waitUntil([&] { return encoder.idle(); }));

    std::lock_guard guard(mutex);
    test::HevcDecoder decoder;
    std::vector<int> shown; // 0: the typed word, 1: the new page, 2: the caret
    for (size_t i = 0; i < outputs.size(); ++i) {
        const auto picture = decoder.decode(outputs[i].unit);
        ASSERT_TRUE(picture) << "access unit " << i;
        if (i < from) {
            continue;
        }
        const bool onWindow = lumaDb(*picture, window) > lumaDb(*picture, page);
        const bool caret = picture->y[size_t(108) * width + 404] < 60;
        shown.push_back(onWindow ? (caret ? 2 : 1) : 0);
        EXPECT_EQ(outputs[i].key, i == from + 1) << "access unit " << i - from << " after the page";
    }
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], 0);
    EXPECT_EQ(shown[1], 1);
    EXPECT_EQ(shown.back(), 2);
}

TEST(HEVCEncoder, SettingsTheEncoderRefusesFailTheCreation) {
    for (auto [width, height] : {std::pair{0, 0}, std::pair{-64, 64}}) {
        try {
            LiveEncoderFactory().makeEncoder(width, height, 60, 8'000'000, nullptr);
            ADD_FAILURE() << width << "x" << height << " was accepted";
        } catch (const platform::PlatformError& error) {
            EXPECT_EQ(error.domain(), "HEVCEncoder");
            EXPECT_NE(error.code(), 0);
        }
    }
}

// A picture small enough is coded one frame at a time, without the frame of delay; a larger one
// on frame threads where the machine has the cores.
TEST(HEVCEncoder, FrameThreadsFollowThePictureSize) {
    const int parallel = std::thread::hardware_concurrency() >= 4 ? 2 : 1;
    const struct {
        int width, height, threads;
    } cases[] = {
        {160, 96, 1},           {1266, 584, 1},
        {1000, 1000, 1},        {inFlightWidth, inFlightHeight, parallel},
        {2532, 1170, parallel}, {2732, 2048, parallel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HEVCEncoder::frameThreads(c.width, c.height), c.threads)
            << c.width << "x" << c.height;
    }
}

TEST(HEVCEncoder, PresentationTimesConvertWithoutOverflow) {
    constexpr int64_t max = std::numeric_limits<int64_t>::max();
    constexpr int64_t nanoseconds = 1'000'000'000;
    const std::pair<platform::MediaTime, int64_t> cases[] = {
        {{0, 60}, 0},
        {{1, 60}, 16'666},
        {{90, 60}, 1'500'000},
        {{-30, 60}, -500'000},
        // 2.5 hours and a year of nanoseconds: value x 1e6 would not fit.
        {{9'000 * nanoseconds + 1'000, int32_t(nanoseconds)}, 9'000'000'001},
        {{365LL * 86'400 * nanoseconds, int32_t(nanoseconds)}, 365LL * 86'400 * 1'000'000},
        {{max, 1}, max},
        {{-max, 1}, std::numeric_limits<int64_t>::min()},
        {{max, int32_t(nanoseconds)}, max / 1000},
        {{42, 0}, 42},
    };
    for (const auto& [pts, expected] : cases) {
        SCOPED_TRACE(std::to_string(pts.value) + "/" + std::to_string(pts.timescale));
        EXPECT_EQ(HEVCEncoder::microseconds(pts), expected);
    }
}

// 4:2:0 pictures have even sides: an odd-sized capture (a phone of 1179 by 2556 pixels) is
// coded one column and one row larger, the last ones repeated, and decodes to the same picture.
TEST(HEVCEncoder, OddSizesAreCodedWithTheLastColumnAndRowRepeated) {
    for (auto [width, height] : {std::pair{161, 97}, std::pair{160, 97}, std::pair{161, 96}}) {
        SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
        Collector collector;
        auto encoder =
            std::make_unique<HEVCEncoder>(width, height, 60, 2'000'000, collector.handler());
        test::HevcDecoder decoder;
        for (int i = 0; i < 3; ++i) {
            const auto source = frame(width, height, i);
            const size_t from = collector.size();
            const auto at = encodeAndWait(*encoder, collector, source, {i, 60});
            ASSERT_TRUE(at);
            std::optional<test::Picture> picture;
            const auto outputs = collector.outputs();
            for (size_t k = from; k <= *at; ++k) {
                picture = decoder.decode(outputs[k].unit);
            }
            ASSERT_TRUE(picture);
            ASSERT_EQ(picture->width, width + width % 2);
            ASSERT_EQ(picture->height, height + height % 2);
            Bytes cropped;
            for (int y = 0; y < height; ++y) {
                const auto row = picture->y.begin() + ptrdiff_t(y) * picture->width;
                cropped.insert(cropped.end(), row, row + width);
            }
            EXPECT_GT(test::psnr(cropped.data(), source->planes[0].data.data(), cropped.size()),
                      30.0);
            const auto lastRow =
                picture->y.begin() + ptrdiff_t(picture->height - 1) * picture->width;
            const auto rowAbove = lastRow - (height % 2 ? picture->width : 0);
            EXPECT_NEAR(lastRow[width / 2], rowAbove[width / 2], 12);
        }
        encoder->invalidate();
    }
}

// Frames that come less often than the nominal rate get the link time between them: the
// stream holds the asked rate at 30 frames per second as at 60, and no frame, key frames
// included, takes more than a few frames of the link.
TEST_F(SequentialEncoding, TheRateFollowsPresentationTime) {
    constexpr int bitrate = 1'500'000;
    const double budget = bitrate / 8.0 / 60;
    std::vector<double> rates;
    for (int fps : {60, 30}) {
        SCOPED_TRACE(fps);
        Collector frames;
        HEVCEncoder stream(width, height, 60, bitrate, frames.handler());
        const int count = 5 * fps;
        std::vector<size_t> at;
        for (int i = 0; i < count; ++i) {
            const auto out = encodeAndWait(stream, frames, frame(width, height, i, true), {i, fps});
            ASSERT_TRUE(out);
            at.push_back(*out);
        }
        stream.invalidate();
        size_t bytes = 0, largest = 0;
        const auto outputs = frames.outputs();
        for (size_t i = at[size_t(fps)]; i < outputs.size(); ++i) {
            bytes += outputs[i].unit.size();
            largest = std::max(largest, outputs[i].unit.size());
        }
        rates.push_back(double(bytes) * 8 / 4);
        EXPECT_NEAR(rates.back(), bitrate, bitrate * 0.25);
        EXPECT_LE(double(largest), 8 * budget);
    }
    EXPECT_NEAR(rates[1], rates[0], bitrate * 0.2) << "60 and 30 frames a second";
}

} // namespace
} // namespace tandemvue
