/*
 * Runs screen capture on an in-memory desktop: windows go onto a virtual display, a stream or a
 * screenshot is configured, and the colours of chosen pixels are checked. A stream gets its output
 * first, is then started, and delivers samples on a serial queue. State that a handler shares with
 * the test is therefore guarded by a mutex, and the tests poll for frames instead of expecting one
 * at once. Starting and stopping finish through a completion; await hands back its error, and an
 * empty result means success.
 */
#include "MemoryTestSupport.hpp"
#include "StreamRecorder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace tandemvue::platform::testing {
namespace {

// Colours are written as alpha, red, green, blue from the highest byte down.
constexpr uint32_t red = 0xffe02020;
constexpr uint32_t virtualBackground = 0xff101418;
constexpr uint32_t menuBar = 0xffe9e9ec;

// A 400 x 300 point virtual display at one pixel per point, right of the built-in display.
struct VirtualDesktop : ::testing::Test {
    // Members are initialised in declaration order, and each one here needs those before it. The
    // delay of 0 has the display online by the time its bounds are read for the origin.
    std::shared_ptr<MemoryDesktop> desktop =
        MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    // Owns the virtual display: resetting it takes the display away, which one test uses to end a
    // stream.
    std::unique_ptr<VirtualDisplayHandle> handle = makeVirtual(*desktop, 400, 300);
    DisplayID id = handle->displayID();
    Point origin = desktop->bounds(id).origin;
};

TEST_F(VirtualDesktop, AWindowMovedOntoTheCapturedDisplayShowsInTheNextFrames) {
    // Desktop coordinates: this is on the built-in display, left of the virtual one, so the first
    // frames must show plain background.
    desktop->addWindow({.pid = 42, .title = "Doc", .bounds = {50, 50, 100, 100}, .color = red});
    Recorder recorder;
    auto queue = std::make_shared<SerialQueue>("tandemvue.capture");
    // Half the display's size in each direction, so display point (150, 150) is output pixel (75,
    // 75).
    StreamConfiguration config{
        .width = 200, .height = 150, .minimumFrameInterval = {1, 60}, .queueDepth = 5};
    auto stream = desktop->createStream({id}, config, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(), queue);
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));

    // A completed start does not mean that a frame has arrived yet.
    ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() != nullptr; }));
    auto before = recorder.lastComplete();
    EXPECT_EQ(before->format, pixelFormat420v);
    EXPECT_EQ(before->width, 200);
    EXPECT_EQ(before->height, 150);
    EXPECT_TRUE(near(rgbAt(*before, 75, 75), virtualBackground));
    // With nothing to redraw the stream reports idle samples. Reaching that state first shows that
    // the red seen later comes from the move.
    ASSERT_TRUE(waitUntil([&] { return recorder.lastIsIdle(); })) << "nothing changed";

    auto refs = desktop->accessibilityWindows(42, 0.25);
    ASSERT_TRUE(refs && refs->size() == 1);
    // Window positions are in desktop coordinates, so the display's origin is added to the point
    // wanted on the display.
    ASSERT_TRUE(desktop->setWindowPosition(refs->front(), {origin.x + 100, origin.y + 100}));
    // Display points (100, 100)-(200, 200) are output pixels (50, 50)-(100, 100).
    ASSERT_TRUE(waitUntil([&] { return near(rgbAt(*recorder.lastComplete(), 75, 75), red); }));
    // Pixels 40 and 110 are display points 80 and 220, on either side of the window's span from
    // 100 to 200.
    auto after = recorder.lastComplete();
    EXPECT_TRUE(near(rgbAt(*after, 40, 75), virtualBackground));
    EXPECT_TRUE(near(rgbAt(*after, 110, 75), virtualBackground));

    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
    // The count is taken after the stop has completed. The 100 ms that follow are about six frame
    // intervals at 60 frames per second, enough for a late sample to show up.
    size_t delivered = recorder.count();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(recorder.count(), delivered) << "no sample after the stop completed";
    EXPECT_TRUE(await([&](auto done) { stream->stopCapture(done); })) << "stopped twice";
}

TEST_F(VirtualDesktop, ACaptureHandsOutNoMoreBuffersThanItsQueueDepth) {
    uint32_t w = desktop->addWindow({.pid = 42, .bounds = {origin.x, origin.y, 50, 50}});
    Recorder recorder;
    auto stream = desktop->createStream({id}, {.width = 40, .height = 30, .queueDepth = 2}, {});
    stream->addOutput(StreamOutputType::screen, recorder.handler(),
                      std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    // Counts the samples that still hold a buffer, not all that were delivered, so the number
    // drops to 0 once the buffers are reset below.
    auto completeFrames = [&] {
        std::lock_guard lock(recorder.mutex);
        return std::count_if(recorder.samples.begin(), recorder.samples.end(),
                             [](const SampleBuffer& s) { return s.imageBuffer != nullptr; });
    };
    // The recorder keeps every buffer, as a slow encoder would.
    for (int i = 0; i < 30; ++i) {
        // From the second step on, each move changes the picture, so the stream keeps having
        // something new to draw. Missing frames can then be put down to missing buffers.
        desktop->setWindowBounds(w, {origin.x + i * 5, origin.y, 50, 50});
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitUntil([&] { return completeFrames() == 2; }));
    EXPECT_EQ(completeFrames(), 2);

    {
        // The inner scope gives the mutex back before completeFrames locks it again; holding it
        // across the wait would deadlock.
        std::lock_guard lock(recorder.mutex);
        for (auto& s : recorder.samples) {
            s.imageBuffer.reset();
        }
    }
    // The last position was 145 points from the origin, so 200 is a real change and calls for a
    // new picture.
    desktop->setWindowBounds(w, {origin.x + 200, origin.y, 50, 50});
    EXPECT_TRUE(waitUntil([&] { return completeFrames() == 1; })) << "frames flow again";
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
}

// Buffers are recycled once the client lets them go: one it still holds must keep its picture.
TEST_F(VirtualDesktop, ABufferTheClientHoldsKeepsItsPictureWhileLaterFramesAreDrawn) {
    // The window starts over pixel (50, 150) and later moves over pixel (200, 150). A held buffer
    // that was drawn into again would show these two colours swapped.
    uint32_t w = desktop->addWindow(
        {.pid = 42, .bounds = {origin.x, origin.y + 100, 100, 100}, .color = red});
    std::mutex mutex;
    std::shared_ptr<const PixelBuffer> held;
    int later = 0;
    auto stream = desktop->createStream(
        {id}, {.width = 400, .height = 300, .minimumFrameInterval = {1, 60}, .queueDepth = 3}, {});
    stream->addOutput(
        StreamOutputType::screen,
        [&](const SampleBuffer& s, StreamOutputType) {
            std::lock_guard lock(mutex);
            if (!s.imageBuffer) {
                return;
            }
            // Keeps the first picture and lets the later ones go when the handler returns.
            if (!held) {
                held = s.imageBuffer;
            } else {
                ++later; // dropped at once, so its buffer goes back to the stream
            }
        },
        std::make_shared<SerialQueue>("tandemvue.capture"));
    ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
    // The window must not move before the first picture is held, or that picture could already
    // show the new place.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return held != nullptr;
    }));
    for (int i = 1; i <= 20; ++i) {
        // The changing y makes each step a new picture, and 20 ms is slightly longer than the
        // frame interval of 1/60 s.
        desktop->setWindowBounds(w, {origin.x + 150, origin.y + 100 + i, 100, 100});
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // With a depth of 3 and one buffer held, two are left, so five later pictures cannot be drawn
    // without reusing buffers.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard lock(mutex);
        return later >= 5;
    }));
    // The handler refers to locals of this test, so the stream is stopped before they are examined
    // and go out of scope.
    ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(near(rgbAt(*held, 50, 150), red));
    EXPECT_TRUE(near(rgbAt(*held, 200, 150), virtualBackground));
}

TEST_F(VirtualDesktop, TheSystemStopsAStreamWhoseDisplayOrPermissionGoesAway) {
    const std::vector<std::pair<const char*, std::function<void(VirtualDesktop&)>>> cases = {
        {"display released", [](VirtualDesktop& t) { t.handle.reset(); }},
        {"screen recording withdrawn",
         [](VirtualDesktop& t) { t.desktop->setScreenCaptureAllowed(false); }},
    };
    for (const auto& [name, cause] : cases) {
        SCOPED_TRACE(name);
        // Each case undoes what the one before it took away: permission is granted again and a new
        // display is made, whose ID has to be read anew.
        desktop->setScreenCaptureAllowed(true);
        handle = makeVirtual(*desktop, 400, 300);
        id = handle->displayID();
        // A new recorder for each case, because its stopped promise can be fulfilled just once.
        Recorder recorder;
        auto stream =
            desktop->createStream({id}, {.width = 40, .height = 30},
                                  [&](const PlatformError& e) { recorder.stopped.set_value(e); });
        stream->addOutput(StreamOutputType::screen, recorder.handler(),
                          std::make_shared<SerialQueue>("tandemvue.capture"));
        ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
        cause(*this);
        // Asking for the future after the cause is fine: the promise keeps an error that was set
        // earlier. The bounded wait turns a missing callback into a failure instead of a hang.
        auto stopped = recorder.stopped.get_future();
        ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        auto error = stopped.get();
        // A withdrawn permission must be recognisable by its exact code, while for a lost display
        // just the error's domain is checked.
        if (std::string(name) == "screen recording withdrawn") {
            EXPECT_EQ(error.domain(), captureErrorDomain);
            EXPECT_EQ(error.code(), captureUserDeclined);
        } else {
            EXPECT_EQ(error.domain(), platformErrorDomain);
        }
    }
}

TEST_F(VirtualDesktop, WithoutScreenRecordingNothingCanBeCaptured) {
    desktop->setScreenCaptureAllowed(false);
    auto isDenial = [](const PlatformError& e) {
        return e.domain() == captureErrorDomain && e.code() == captureUserDeclined;
    };
    // Caught by hand, not with EXPECT_THROW, so that the error's domain and code can be examined.
    try {
        desktop->shareableContent(false, true);
        FAIL() << "no error";
    } catch (const PlatformError& e) {
        EXPECT_TRUE(isDenial(e));
    }
    EXPECT_THROW(desktop->captureImage({id}, {}), PlatformError);
    // Creating a stream without the permission raises no error here; the denial arrives through
    // the completion of startCapture.
    auto stream = desktop->createStream({id}, {.width = 40, .height = 30}, {});
    auto error = await([&](auto done) { stream->startCapture(done); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(isDenial(*error));

    desktop->setScreenCaptureAllowed(true);
    auto content = desktop->shareableContent(false, true);
    ASSERT_EQ(content.displays.size(), 2u);
    EXPECT_EQ(content.displays[1].displayID, id);
    EXPECT_EQ(content.displays[1].width, 400);
    // No display has the ID 99. As with the denial above, the error is expected from startCapture
    // and not from createStream.
    auto missing = desktop->createStream({99}, {.width = 40, .height = 30}, {});
    EXPECT_TRUE(await([&](auto done) { missing->startCapture(done); }));
    auto other =
        desktop->createStream({id}, {.width = 40, .pixelFormat = fourCC('B', 'G', 'R', 'A')}, {});
    EXPECT_TRUE(await([&](auto done) { other->startCapture(done); })) << "only 4:2:0 is made";
}

// One configuration with the colours it must give. Positions are pixels of the output image, not
// points of the display.
struct ImageCase {
    const char* name;
    StreamConfiguration config;
    std::vector<std::pair<std::pair<int, int>, uint32_t>> pixels;
};

// A stream draws its frames its own way; it must show what a screenshot shows.
TEST_F(VirtualDesktop, ScreenshotsAndStreamsCropScaleAndPlaceThePixelsAsConfigured) {
    desktop->addWindow(
        {.pid = 42, .bounds = {origin.x + 100, origin.y + 100, 100, 100}, .color = red});
    // The window's centre is display point (150, 150). Half size puts it at (75, 75), cropping 24
    // rows off the top at (150, 126), and a destination 50 rows down at (150, 200). The
    // letterboxed image has 400 rows and the picture fills 50 to 349, so rows 10 and 390 must be
    // black.
    const std::vector<ImageCase> cases = {
        {"whole display",
         {.width = 400, .height = 300},
         {{{150, 150}, red}, {{10, 5}, menuBar}, {{10, 100}, virtualBackground}}},
        {"half size",
         {.width = 200, .height = 150},
         {{{75, 75}, red}, {{40, 75}, virtualBackground}}},
        {"menu bar cropped away",
         {.width = 400, .height = 276, .sourceRect = Rect(0, 24, 400, 276)},
         {{{150, 126}, red}, {{10, 0}, virtualBackground}}},
        {"letterboxed",
         {.width = 400, .height = 400, .destinationRect = Rect(0, 50, 400, 300)},
         {{{150, 200}, red}, {{10, 10}, 0xff000000}, {{10, 390}, 0xff000000}}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        Image image = desktop->captureImage({id}, tc.config);
        ASSERT_EQ(image.width, tc.config.width);
        ASSERT_EQ(image.height, tc.config.height);
        // The screenshot gets an explicit tolerance of 2. The stream's frames below use the
        // default of near.
        for (const auto& [at, colour] : tc.pixels) {
            EXPECT_TRUE(near(rgbAt(image, at.first, at.second), colour, 2))
                << at.first << "," << at.second;
        }

        Recorder recorder;
        StreamConfiguration config = tc.config;
        // A pointer drawn into the frame could cover one of the pixels compared below.
        config.showsCursor = false;
        auto stream = desktop->createStream({id}, config, {});
        stream->addOutput(StreamOutputType::screen, recorder.handler(),
                          std::make_shared<SerialQueue>("tandemvue.capture"));
        ASSERT_FALSE(await([&](auto done) { stream->startCapture(done); }));
        ASSERT_TRUE(waitUntil([&] { return recorder.lastComplete() != nullptr; }));
        ASSERT_FALSE(await([&](auto done) { stream->stopCapture(done); }));
        const auto frame = recorder.lastComplete();
        ASSERT_EQ(frame->width, tc.config.width);
        ASSERT_EQ(frame->height, tc.config.height);
        for (const auto& [at, colour] : tc.pixels) {
            EXPECT_TRUE(near(rgbAt(*frame, at.first, at.second), colour))
                << "stream " << at.first << "," << at.second;
        }
    }
}

// The virtual display is half the size of the built-in one, 756 x 491 against 1512 x 982. Mirror
// pixel (300, 300) therefore shows source point (600, 600), inside the red window, which is not
// itself on the virtual display.
TEST(MemoryMirroring, AMirrorShowsItsSourcesPixels) {
    auto desktop = MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    auto handle = makeVirtual(*desktop, 756, 491);
    desktop->addWindow({.pid = 3, .bounds = {0, 100, 1512, 882}, .color = red});
    auto c = desktop->beginConfiguration();
    ASSERT_TRUE(c->configureMirror(handle->displayID(), 1));
    ASSERT_TRUE(c->complete());
    Image image = *desktop->framebuffer(handle->displayID());
    EXPECT_TRUE(near(rgbAt(image, 300, 300), red, 2));
}

} // namespace
} // namespace tandemvue::platform::testing
