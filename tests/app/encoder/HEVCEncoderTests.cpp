#include "app/Capture/ScreenCapture.hpp"
#include "app/Diagnostics.hpp"
#include "app/Encoder/HEVCEncoder.hpp"
#include "app/Transport/Link.hpp"
#include "app/encoder/HevcDecoder.hpp"
#include "platform/MemoryTestSupport.hpp"
#include "protocol/AnnexB.hpp"
#include "support/MainLoop.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <random>

namespace tandemvue {
namespace {

using platform::PixelBuffer;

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

// A bi-planar video-range frame: a gradient that moves with `index`, or noise.
PixelBufferRef frame(int width, int height, int index, bool noise = false) {
    auto buffer = std::make_shared<PixelBuffer>();
    buffer->format = platform::pixelFormat420v;
    buffer->width = width;
    buffer->height = height;
    const int cw = (width + 1) / 2;
    const int ch = (height + 1) / 2;
    buffer->planes.push_back({width, height, width, Bytes(size_t(width) * size_t(height))});
    buffer->planes.push_back({cw, ch, cw * 2, Bytes(size_t(cw) * 2 * size_t(ch), 128)});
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

TEST(HEVCEncoder, TheCapturedDesktopDecodesToTheSamePicture) {
    constexpr int width = 320, height = 192;
    constexpr uint32_t red = 0xffe02020, background = 0xff202830;
    auto desktop = platform::MemoryDesktop::make();
    const auto display = desktop->plugDisplay({.modes = {{0, width, height, width, height, 60}}});
    const uint32_t window =
        desktop->addWindow({.pid = 3, .bounds = {40, 60, 80, 60}, .color = red});

    Collector collector;
    auto encoder =
        LiveEncoderFactory().makeEncoder(width, height, 60, 2'000'000, collector.handler());
    // Only the newest frame is kept: the capture stops when the client holds its whole queue.
    std::mutex mutex;
    PixelBufferRef captured;
    size_t capturedCount = 0;
    auto capture = std::make_shared<ScreenCapture>(
        display, 60, CaptureRegion{width, height}, nullptr, nullptr,
        [&](PixelBufferRef buffer, platform::MediaTime pts) {
            {
                std::lock_guard guard(mutex);
                captured = buffer;
                ++capturedCount;
            }
            encoder->encode(std::move(buffer), pts);
        },
        ScreenCapture::Services{desktop, desktop, std::make_shared<MainScheduler>(), systemUptime});
    test::TaskProbe started(capture->start());
    ASSERT_TRUE(test::spinUntil([&] { return started.done(); }));
    ASSERT_FALSE(started.failed());

    // One desktop change per step, so each access unit belongs to one captured frame.
    test::HevcDecoder decoder;
    constexpr int steps = 6, forcedStep = 3;
    for (int step = 0; step < steps; ++step) {
        SCOPED_TRACE(step);
        const Rect bounds(40 + 30 * step, 60 + 10 * step, 80, 60);
        if (step > 0) {
            if (step == forcedStep) {
                encoder->requestKeyFrame();
            }
            desktop->setWindowBounds(window, bounds);
        }
        ASSERT_TRUE(collector.waitFor(size_t(step) + 1));
        const Output out = collector.outputs().back();
        EXPECT_EQ(out.key, step == 0 || step == forcedStep);
        expectLayout(out);

        const auto picture = decoder.decode(out.unit);
        ASSERT_TRUE(picture) << "every access unit decodes at once";
        ASSERT_EQ(picture->width, width);
        ASSERT_EQ(picture->height, height);
        PixelBufferRef source;
        {
            std::lock_guard guard(mutex);
            ASSERT_EQ(capturedCount, size_t(step) + 1);
            source = captured;
        }
        EXPECT_GT(test::psnr(picture->y.data(), source->planes[0].data.data(), picture->y.size()),
                  30.0);
        EXPECT_TRUE(
            platform::testing::near(picture->rgbAt(int(bounds.midX()), int(bounds.midY())), red));
        EXPECT_TRUE(
            platform::testing::near(picture->rgbAt(int(bounds.minX()) - 10, 150), background));
    }
    test::TaskProbe stopped(capture->stop());
    ASSERT_TRUE(test::spinUntil([&] { return stopped.done(); }));
    encoder->invalidate();
}

// Feeds frames one at a time, each after the previous one came out.
struct SequentialEncoding : ::testing::Test {
    static constexpr int width = 160, height = 96;
    Collector collector;
    std::unique_ptr<HEVCEncoder> encoder;
    int next = 0;

    void open(int fps, int bitrate) {
        encoder = std::make_unique<HEVCEncoder>(width, height, fps, bitrate, collector.handler());
    }
    bool encodeOne(bool noise = false) {
        const size_t before = collector.size();
        encoder->encode(frame(width, height, next, noise), {next, 60});
        ++next;
        return collector.waitFor(before + 1);
    }
};

TEST_F(SequentialEncoding, KeyFramesComeEveryTwoSecondsOfFramesAndOnRequest) {
    open(10, 1'000'000); // a key frame every 20 frames
    std::vector<int> keys;
    auto record = [&] {
        if (collector.outputs().back().key) {
            keys.push_back(next - 1);
        }
    };
    for (int i = 0; i < 45; ++i) {
        ASSERT_TRUE(encodeOne());
        record();
    }
    EXPECT_EQ(keys, (std::vector<int>{0, 20, 40}));

    keys.clear();
    encoder->requestKeyFrame();
    encoder->requestKeyFrame();
    ASSERT_TRUE(encodeOne());
    record();
    ASSERT_TRUE(encodeOne());
    record();
    EXPECT_EQ(keys, (std::vector<int>{45})) << "two requests, one key frame, the next one";

    // A frame the encoder refuses uses the request up all the same.
    encoder->requestKeyFrame();
    encoder->encode(frame(width * 2, height, 0), {0, 60});
    ASSERT_TRUE(encodeOne());
    EXPECT_FALSE(collector.outputs().back().key);

    test::HevcDecoder decoder;
    for (const auto& out : collector.outputs()) {
        expectLayout(out);
        EXPECT_TRUE(decoder.decode(out.unit));
    }
}

TEST_F(SequentialEncoding, InvalidateDeliversWhatIsPendingAndEndsTheSession) {
    open(60, 1'000'000);
    encoder->encode(frame(width, height, 0), {0, 60});
    encoder->invalidate();
    ASSERT_EQ(collector.size(), 1u);
    EXPECT_TRUE(collector.outputs()[0].key);
    encoder->encode(frame(width, height, 1), {1, 60});
    encoder->requestKeyFrame();
    encoder->setBitrate(2'000'000);
    encoder->invalidate();
    encoder.reset();
    EXPECT_EQ(collector.size(), 1u);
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
    EXPECT_EQ(collector.size(), 1u);
}

TEST_F(SequentialEncoding, TheBitRateChangesWhileRunning) {
    open(30, 3'000'000);
    auto bytesOf = [&](size_t from) {
        size_t total = 0;
        const auto outputs = collector.outputs();
        for (size_t i = from; i < outputs.size(); ++i) {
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
    EXPECT_FALSE(outputs[30].key) << "a new rate needs no key frame";
    for (const auto& out : outputs) {
        expectLayout(out);
        EXPECT_TRUE(decoder.decode(out.unit));
    }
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
            encoder->encode(source, {i, 60});
            ASSERT_TRUE(collector.waitFor(size_t(i) + 1));
            const auto picture = decoder.decode(collector.outputs().back().unit);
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
        for (int i = 0; i < count; ++i) {
            stream.encode(frame(width, height, i, true), {i, fps});
            ASSERT_TRUE(frames.waitFor(size_t(i) + 1));
        }
        stream.invalidate();
        size_t bytes = 0, largest = 0;
        const auto outputs = frames.outputs();
        for (size_t i = size_t(fps); i < outputs.size(); ++i) {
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
