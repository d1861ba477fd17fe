// The controller and the displays around it: the device's side, the main display in mirror mode,
// and the topology it reports.
#include "ControllerHarness.hpp"

namespace tandemvue::test {
namespace {

class ControllerDisplayTest : public ControllerHarness {
protected:
    std::unique_ptr<Phone> streamingAs(DeviceKind kind, StreamMode mode = StreamMode::extend) {
        auto phone =
            std::make_unique<Phone>(PhoneAuth::code(controller->code()), 1170, 2532, kind, mode);
        controller->handle(phone->link, LinkTransport::wifi());
        phone->hello();
        drain();
        phone->read();
        return phone;
    }
    // Where a touch in the middle of the display is posted.
    Rect touchRect(Phone& phone) {
        injector->injected.clear();
        phone.link->deliver(phone.session.sealTouch({TouchEvent::Phase::began, 0.5F, 0.5F}));
        drain();
        return injector->injected.empty() ? Rect() : injector->injected.back().rect;
    }
};

TEST_F(ControllerDisplayTest, ChangingTheStreamingKindsSideMovesItsDisplayAndTheTouches) {
    auto phone = streamingAs(DeviceKind::ipad);
    controller->setSide(ScreenSide::left, DeviceKind::iphone);
    EXPECT_TRUE(arranger->moves.empty()) << "another kind of device";
    EXPECT_EQ(settings->side(DeviceKind::iphone), ScreenSide::left);

    controller->setSide(ScreenSide::left, DeviceKind::ipad);
    ASSERT_EQ(arranger->moves.size(), 1u);
    EXPECT_EQ(arranger->moves[0].first, 7u);
    EXPECT_EQ(arranger->moves[0].second.x, -390);
    const Rect moved = arranger->bounds(7);
    EXPECT_EQ(controller->recording()->provided()->bounds, moved);
    EXPECT_EQ(touchRect(*phone).minX(), -390);
}

TEST_F(ControllerDisplayTest, ADisplayAlreadyInPlaceIsNotMovedButItsBoundsAreRecordedAgain) {
    arranger->displays[7] = Rect(1512, 69, 390, 844); // centred on the main display's right edge
    auto phone = streamingAs(DeviceKind::iphone);
    controller->setSide(ScreenSide::right, DeviceKind::iphone);
    EXPECT_TRUE(arranger->moves.empty());
    EXPECT_EQ(controller->recording()->provided()->bounds, arranger->bounds(7));
}

// A display change that leaves another display over the device's puts the device's display where
// its side says among the displays as they are; one beside it, or touching it, moves nothing.
TEST_F(ControllerDisplayTest, ADisplayNowCoveringTheDevicesOnePushesItWhereItsSideSays) {
    struct Case {
        const char* name;
        Rect other;
        StreamMode mode;
        std::optional<Point> movedTo;
    };
    const std::vector<Case> cases = {
        {"a monitor where it stands", Rect(1512, 0, 1024, 768), StreamMode::extend,
         Point(2536, 69)},
        {"a monitor beside it", Rect(1902, 0, 1024, 768), StreamMode::extend, std::nullopt},
        {"a monitor touching its top", Rect(1512, -768, 1024, 768), StreamMode::extend,
         std::nullopt},
        {"in mirror mode", Rect(1512, 0, 1024, 768), StreamMode::mirror, std::nullopt},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        arranger->displays = {{1, Rect(0, 0, 1512, 982)}, {7, Rect(1512, 0, 390, 844)}};
        arranger->moves.clear();
        auto phone = streamingAs(DeviceKind::iphone, k.mode);
        arranger->moves.clear();
        arranger->displays[9] = k.other;
        controller->mainDisplayMayHaveChanged();
        drain();
        if (k.movedTo) {
            ASSERT_EQ(arranger->moves.size(), 1u);
            EXPECT_EQ(arranger->moves[0], (std::pair<uint32_t, Point>{7, *k.movedTo}));
            EXPECT_EQ(controller->recording()->provided()->bounds, arranger->bounds(7));
            EXPECT_EQ(touchRect(*phone).minX(), k.movedTo->x) << "touches land there";
        } else {
            EXPECT_TRUE(arranger->moves.empty());
        }
        controller->shutdown();
        drain();
    }
}

TEST_F(ControllerDisplayTest, ADisplayCoveredDuringAResizeIsLeftToTheResize) {
    auto phone = streamingAs(DeviceKind::iphone);
    displays->hold = true;
    phone->link->deliver(phone->session.sealResize(1284, 2778, 3));
    drain();
    ASSERT_TRUE(controller->isDisplayResizing());
    arranger->displays[9] = Rect(1512, 0, 1024, 768);
    controller->mainDisplayMayHaveChanged();
    drain();
    EXPECT_TRUE(arranger->moves.empty());
    displays->hold = false;
    displays->release();
    drain();
}

TEST_F(ControllerDisplayTest, InMirrorModeASideChangeDoesNothing) {
    auto phone = streamingAs(DeviceKind::iphone, StreamMode::mirror);
    controller->setSide(ScreenSide::left, DeviceKind::iphone);
    EXPECT_TRUE(arranger->moves.empty());
}

TEST_F(ControllerDisplayTest, ASideChosenDuringAResizeIsStoredButNothingMoves) {
    auto phone = streamingAs(DeviceKind::iphone);
    displays->hold = true;
    phone->link->deliver(phone->session.sealResize(1284, 2778, 3));
    drain();
    ASSERT_TRUE(controller->isDisplayResizing());
    controller->setSide(ScreenSide::left, DeviceKind::iphone);
    EXPECT_EQ(settings->side(DeviceKind::iphone), ScreenSide::left);
    EXPECT_TRUE(arranger->moves.empty());

    // The resize fails: the display goes back to its configured side.
    displays->resizeError = DisplayError(DisplayError::displayLost);
    displays->hold = false;
    displays->release();
    drain();
    EXPECT_FALSE(controller->isDisplayResizing());
    EXPECT_EQ(arranger->moves.size(), 1u);
}

TEST_F(ControllerDisplayTest, InMirrorModeTheCaptureFollowsANewMainDisplayInTheSameGeneration) {
    displays->provided.id = 1; // the main display itself
    auto phone = streamingAs(DeviceKind::iphone, StreamMode::mirror);
    const int gen = controller->generation();
    auto first = captures->made.back();
    first->onAlive();
    const int keys = encoder().keyRequests;

    controller->mainDisplayMayHaveChanged();
    EXPECT_EQ(captures->made.size(), 1u) << "the main display did not change";

    arranger->mainID = 9;
    controller->mainDisplayMayHaveChanged();
    drain();
    ASSERT_EQ(captures->made.size(), 2u);
    EXPECT_EQ(capture().displayID, 9u);
    EXPECT_EQ(capture().region, first->region);
    EXPECT_EQ(first->stops, 1);
    EXPECT_EQ(controller->generation(), gen);
    EXPECT_EQ(encoder().keyRequests, keys + 1);
    EXPECT_EQ(encoders->made.size(), 1u);

    // The watch had seen samples: the single stage armed for the new capture finds it set,
    // and the new capture's samples keep the stream watch quiet.
    for (int second = 0; second < 10; ++second) {
        capture().onAlive();
        advance(1);
    }
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
}

// The first capture is still starting when the main display changes: it is stopped, its start
// ends cancelled, and neither that nor its later errors touch the session.
TEST_F(ControllerDisplayTest, AMirrorMoveDuringTheCapturesStartKeepsTheSession) {
    displays->provided.id = 1;
    captures->holdStart = true;
    auto phone = streamingAs(DeviceKind::iphone, StreamMode::mirror);
    auto first = captures->made.back();
    ASSERT_TRUE(first->isStarting());

    arranger->mainID = 9;
    controller->mainDisplayMayHaveChanged();
    drain();
    EXPECT_EQ(first->stops, 1);
    first->onError(std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::cancelled)));
    drain();
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    ASSERT_TRUE(controller->session());

    // The new capture's own start and stage still count.
    capture().finishStart();
    drain();
    advance(3);
    EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
}

// The new capture searches for its display before any sample comes: the stream watch of the
// capture it replaced does not count that search against it.
TEST_F(ControllerDisplayTest, AMirrorMoveWhoseCaptureStartsSlowlyKeepsTheSession) {
    displays->provided.id = 1;
    auto phone = streamingAs(DeviceKind::iphone, StreamMode::mirror);
    for (int second = 0; second < 6; ++second) {
        capture().onAlive();
        advance(1);
    }
    captures->holdStart = true; // right after a tick of the stream watch
    arranger->mainID = 9;
    controller->mainDisplayMayHaveChanged();
    drain();
    ASSERT_EQ(captures->made.size(), 2u);
    advance(3.2); // the display search polls for up to 3 s, then the stream starts
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    capture().finishStart();
    drain();
    for (int second = 0; second < 10; ++second) {
        capture().onAlive();
        advance(1);
    }
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
}

TEST_F(ControllerDisplayTest, InExtendModeANewMainDisplayLeavesTheCaptureAlone) {
    auto phone = streamingAs(DeviceKind::iphone);
    arranger->mainID = 9;
    controller->mainDisplayMayHaveChanged();
    EXPECT_EQ(captures->made.size(), 1u);
}

TEST_F(ControllerDisplayTest, AMovedCaptureThatSeesNothingFailsAfterOneStage) {
    auto phone = streamingAs(DeviceKind::iphone, StreamMode::mirror);
    arranger->mainID = 9;
    controller->mainDisplayMayHaveChanged();
    drain();
    advance(3);
    EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
}

} // namespace
} // namespace tandemvue::test
