// The controller's capture/encode pipeline: generations, key-frame gating, backpressure, the
// no-frame watchdog and the failures that end a session.
#include "ControllerHarness.hpp"

#include "app/Capture/ScreenCapture.hpp"
#include "app/Diagnostics.hpp"
#include "platform/PlatformError.hpp"
#include "support/LogCapture.hpp"

#include <algorithm>

namespace tandemvue::test {
namespace {

// Each test starts with a streaming session whose device has read its config but no frame yet, so
// the wait for the first key frame is still on. Fakes that must be prepared before the pipeline
// exists belong in ControllerPipelineStartTest.
class ControllerPipelineTest : public ControllerHarness {
protected:
    void SetUp() override {
        ControllerHarness::SetUp();
        phone = streamingPhone();
        ASSERT_TRUE(controller->hasPipeline());
    }

    // Output of the running encoder, then what reached the device.
    size_t deliver(const std::vector<bool>& keys) {
        for (bool key : keys) {
            encoder().output(key ? keyUnit : deltaUnit, key);
        }
        // One drain after the whole batch, so the units come back to back. The count covers the
        // frames since the device last read, so deliver({}) outputs nothing new and counts what
        // other calls left.
        drain();
        return phone->framesRead();
    }

    std::unique_ptr<Phone> phone;
};

// The gate in numbers: two deltas give 0, a key frame and two deltas give 3, and one more delta
// gives 1, because the gate stays open once a key frame has passed.
TEST_F(ControllerPipelineTest, NothingIsForwardedAfterAKeyFrameRequestUntilAKeyFrameComes) {
    EXPECT_EQ(deliver({false, false}), 0u) << "frames before the first key frame";
    EXPECT_EQ(deliver({true, false, false}), 3u);
    controller->session(); // still streaming
    EXPECT_EQ(deliver({false}), 1u);
}

TEST_F(ControllerPipelineTest, BackpressureDropsFramesAndTheNextOneSentIsAKeyFrame) {
    EXPECT_EQ(deliver({true}), 1u);
    phone->link->backpressure(true);
    EXPECT_TRUE(controller->isBackpressured());
    // The key frame in the middle is dropped too; it does not open the gate while the link is
    // congested. The request count is taken after these drops, so the check below sees only the
    // request made by the release.
    EXPECT_EQ(deliver({false, true, false}), 0u);
    const int keyRequests = encoder().keyRequests;

    phone->link->backpressure(false);
    EXPECT_EQ(encoder().keyRequests, keyRequests + 1);
    // Frames the encoder had in hand are predicted from dropped ones.
    EXPECT_EQ(deliver({false, false}), 0u);
    for (bool key : {true, false}) {
        encoder().output(key ? keyUnit : deltaUnit, key);
    }
    drain();
    const auto events = phone->read();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].frame, keyUnit);
    EXPECT_EQ(events[1].frame, deltaUnit);
}

TEST_F(ControllerPipelineTest, ClearedBackpressureAsksForAKeyFrameEvenWithoutDrops) {
    const int keyRequests = encoder().keyRequests;
    phone->link->backpressure(true);
    phone->link->backpressure(false);
    EXPECT_EQ(encoder().keyRequests, keyRequests + 1);
}

TEST_F(ControllerPipelineTest, OutputOfAReleasedPipelineIsDropped) {
    auto old = encoders->made.back();
    controller->session()->end(Session::EndReason::requested);
    drain();
    EXPECT_FALSE(controller->hasPipeline());
    old->output(keyUnit, true);
    drain();
    EXPECT_EQ(phone->framesRead(), 0u);
    EXPECT_TRUE(old->invalidated);
}

TEST_F(ControllerPipelineTest, AResizeRebuildsThePipelineAndDropsTheOldOutput) {
    auto old = encoders->made.back();
    const int gen = controller->generation();
    phone->link->deliver(phone->session.sealResize(1284, 2778, 3));
    drain();
    phone->read();
    ASSERT_EQ(encoders->made.size(), 2u);
    EXPECT_EQ(controller->generation(), gen + 1);
    EXPECT_EQ(encoder().width, 1284);
    EXPECT_EQ(encoder().height, 2778);
    // One request on an encoder that was just made: the rebuilt pipeline asks for its own first
    // key frame, and what was asked of the old encoder does not count.
    EXPECT_EQ(encoder().keyRequests, 1);
    EXPECT_TRUE(old->invalidated);
    EXPECT_FALSE(controller->isDisplayResizing());

    // It has to be a key frame: a delta would be held back by the new gate anyway and prove
    // nothing. deliver({}) then adds no output, so the 0 is about the old encoder alone.
    old->output(keyUnit, true);
    EXPECT_EQ(deliver({}), 0u);
    EXPECT_EQ(deliver({true}), 1u);
}

TEST_F(ControllerPipelineTest, ACaptureThatDeliversNothingFailsAfterTwoStages) {
    // 3 + 2.9 leaves the session alive at 5.9 s and the last 0.1 ends it at 6 s: the first stage
    // without a sample is survived, the second is not.
    advance(3);
    EXPECT_TRUE(controller->session());
    advance(2.9);
    EXPECT_TRUE(controller->session());
    advance(0.1);
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
    EXPECT_FALSE(controller->hasPipeline());
}

TEST_F(ControllerPipelineTest, ACaptureThatIsOnlyAliveNeverTripsTheWatchdog) {
    for (int second = 0; second < 30; ++second) {
        capture().onAlive();
        advance(1);
    }
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
}

TEST_F(ControllerPipelineTest, SamplesReachTheEncoderAndKeepTheWatchdogQuiet) {
    auto buffer = std::make_shared<platform::PixelBuffer>();
    capture().onBuffer(buffer, platform::MediaTime{1, 60});
    EXPECT_EQ(encoder().encoded, 1);
    // Answers the one buffer that was encoded. Without it a buffer would be waiting in the encoder
    // with nothing sent, which counts as a stall and not as a still screen.
    encoder().output(keyUnit, true);
    drain();
    for (int second = 0; second < 30; ++second) {
        capture().onAlive(); // a still screen
        advance(1);
    }
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
}

// Once samples come, a stream that has buffers in the encoder and gives nothing fit to send
// for a whole stage is a stalled capture; a still screen is not.
TEST_F(ControllerPipelineTest, TheWatchdogEndsAStreamWithBuffersButNothingToSend) {
    enum Output { none, keyThenDeltas, deltasOnly };
    const struct {
        const char* name;
        bool buffers;     // a buffer reaches the encoder every second
        Output output;    // what the encoder gives for each
        // -1 is a special case: buffers come all along, yet the encoder answers only the one of
        // second 0. The loop's lost flag is true from second 1 on, so the key frame goes out and
        // every later buffer stays unanswered.
        int firstSeconds; // buffers only in the first seconds; 0: all along
        bool backpressured;
        bool fails;
    } cases[] = {
        {"only alive samples", false, none, 0, false, false},
        {"every buffer encoded", true, keyThenDeltas, 0, false, false},
        {"one frame, then a still screen", true, keyThenDeltas, 1, false, false},
        {"frames dropped for backpressure", true, keyThenDeltas, 0, true, false},
        {"buffers the encoder never answers", true, none, 0, false, true},
        {"only deltas after a key-frame request", true, deltasOnly, 0, false, true},
        {"an answered frame, then buffers lost", true, keyThenDeltas, -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp() has already run once, so each case first retires the controller it
        // finds, lets the old session finish in the drain, and starts afresh with a new controller
        // and phone. capture() and encoder() then mean the newest pipeline's.
        controller->shutdown();
        drain();
        SetUp();
        if (c.backpressured) {
            phone->link->backpressure(true);
        }
        auto buffer = std::make_shared<platform::PixelBuffer>();
        for (int second = 0; second < 30 && controller->session(); ++second) {
            capture().onAlive(); // a sample every second, idle or not
            const bool lost = c.firstSeconds < 0 && second > 0;
            // Buffers come every second for 0 and -1. For 1 they come at second 0 only, since 1 <
            // 1 is false; after that the screen is still and just onAlive() is called.
            if (c.buffers && (c.firstSeconds <= 0 || second < c.firstSeconds)) {
                capture().onBuffer(buffer, platform::MediaTime{second, 1});
                if (c.output == keyThenDeltas && !lost) {
                    // Only second 0 gives a key frame, which opens the gate for the deltas after
                    // it. Under backpressure even that one is dropped, and the session still lives
                    // because frames were made.
                    encoder().output(second == 0 ? keyUnit : deltaUnit, second == 0);
                } else if (c.output == deltasOnly) {
                    encoder().output(deltaUnit, false);
                }
            }
            drain();
            advance(1);
        }
        if (c.fails) {
            EXPECT_FALSE(controller->session());
            EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
        } else {
            EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
        }
    }
}

// A capture that gave samples and then fails every look (a grab the server refuses) gives
// neither buffers nor idle samples: that ends the session. A still screen gives idle samples
// and a slow link drops frames that were made: neither ends it.
TEST_F(ControllerPipelineTest, TheWatchdogEndsAStreamWhoseSamplesStop) {
    const struct {
        const char* name;
        int sampleSeconds; // samples come in these first seconds; -1: all along
        bool buffers;      // each sample a buffer, encoded, rather than an idle sample
        bool backpressured;
        bool fails;
    } cases[] = {
        {"a still screen", -1, false, false, false},
        {"a slow link", -1, true, true, false},
        {"idle samples, then none", 5, false, false, true},
        {"frames, then none", 5, true, false, true},
        {"frames on a slow link, then none", 5, true, true, true},
    };
    auto buffer = std::make_shared<platform::PixelBuffer>();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        controller->shutdown();
        drain();
        SetUp();
        if (c.backpressured) {
            phone->link->backpressure(true);
        }
        int second = 0;
        for (; second < 30 && controller->session(); ++second) {
            // With 5, samples come at seconds 0 to 4 and then stop altogether, onAlive() included.
            // That total silence is what separates the failing cases from a still screen.
            if (c.sampleSeconds < 0 || second < c.sampleSeconds) {
                capture().onAlive();
                if (c.buffers) {
                    capture().onBuffer(buffer, platform::MediaTime{second, 1});
                    encoder().output(second == 0 ? keyUnit : deltaUnit, second == 0);
                }
            }
            drain();
            advance(1);
        }
        if (c.fails) {
            EXPECT_FALSE(controller->session());
            EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
            // second is the number of one-second advances made when the loop ended. The bound
            // counts from the end of the samples: the session may outlive them by three stages at
            // most, slow link or not.
            EXPECT_LE(second, c.sampleSeconds + int(3 * AppController::watchdogStage));
        } else {
            EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
        }
    }
}

// The pipeline a resize builds watches its own stream: what the one before sent does not cover
// a new encoder that never answers, which ends the session as soon as on a first pipeline.
TEST_F(ControllerPipelineTest, ARebuiltPipelineWatchesItsStreamFromNothing) {
    auto buffer = std::make_shared<platform::PixelBuffer>();
    capture().onAlive();
    for (int second = 0; second < 20; ++second) {
        capture().onBuffer(buffer, platform::MediaTime{second, 1});
        encoder().output(second == 0 ? keyUnit : deltaUnit, second == 0);
        drain();
        advance(1);
    }
    ASSERT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    phone->link->deliver(phone->session.sealResize(1284, 2778, 3));
    drain();
    ASSERT_EQ(encoders->made.size(), 2u);

    capture().onAlive();
    int seconds = 0;
    for (; seconds < 20 && controller->session(); ++seconds) {
        capture().onBuffer(buffer, platform::MediaTime{seconds, 1});
        drain();
        advance(1);
    }
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(), AppStatus::error("Capture : aucune image recue"));
    // Exact, not a bound: two stages, as for a capture that gives nothing from the start. Credit
    // carried over from the frames of the first 20 s would make this larger.
    EXPECT_EQ(seconds, int(2 * AppController::watchdogStage));
}

TEST_F(ControllerPipelineTest, ACaptureErrorEndsTheSessionWithItsText) {
    capture().onError(std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::cancelled)));
    drain();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(),
              AppStatus::error(std::string("Capture : ") +
                               ScreenCaptureError(ScreenCaptureError::cancelled).what()));
}

// The domain and code choose the text here: "refused" does not appear in the status, whereas the
// error in the test above is shown after "Capture : ". The whole list of releases is compared, so
// exactly one immediate release is expected.
TEST_F(ControllerPipelineTest, ARefusedScreenRecordingEndsWithTheRecordingText) {
    capture().onError(std::make_exception_ptr(platform::PlatformError(
        platform::captureErrorDomain, platform::captureUserDeclined, "refused")));
    drain();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(), AppStatus::error("Enregistrement de l'\u00e9cran requis"));
    EXPECT_EQ(displays->releases,
              (std::vector<std::pair<std::string, bool>>{{"autorisation", true}}));
}

TEST_F(ControllerPipelineTest, ErrorsOfAStaleCaptureChangeNothing) {
    auto stale = captures->made.back();
    phone->link->deliver(phone->session.sealResize(1284, 2778, 3));
    drain();
    // The same error on the current capture ends the session, as the test above shows. Here the
    // resize has been drained first, so the capture is already replaced when it reports.
    stale->onError(std::make_exception_ptr(platform::PlatformError(
        platform::captureErrorDomain, platform::captureUserDeclined, "refused")));
    stale->onError(std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::cancelled)));
    drain();
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    EXPECT_TRUE(controller->session());
}

// At a rotation the display the capture had is taken away: the capture the resize retired
// reports it missing, after the new pipeline runs. That is logged as a replaced capture's.
TEST_F(ControllerPipelineTest, TheRetiredCapturesFailureIsLoggedAsIgnoredNotAsAnError) {
    LogCapture logs(DiagLog::session());
    auto retired = captures->made.back();
    // The same size as the phone began with, 1170 by 2532. The pipeline is rebuilt even so, and
    // the ASSERT on made confirms that retired is no longer the current capture.
    phone->link->deliver(phone->session.sealResize(1170, 2532, 3));
    drain();
    ASSERT_EQ(captures->made.size(), 2u);
    retired->onError(std::make_exception_ptr(platform::PlatformError(
        platform::platformErrorDomain, 1, "ecran introuvable pour la capture")));
    drain();
    EXPECT_EQ(controller->status(), AppStatus::streaming(LinkKind::wifi));
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "info capture remplacee, erreur ignoree : Capture : ecran introuvable "
                         "pour la capture"),
              1);
    for (const auto& line : lines) {
        EXPECT_FALSE(line.starts_with("error")) << line;
    }
}

// Leaves the phone to the test, so that the fakes can be prepared before streamingPhone() builds
// the pipeline. ControllerPipelineTest would have built it already, and requires it to exist.
class ControllerPipelineStartTest : public ControllerHarness {};

TEST_F(ControllerPipelineStartTest, AnEncoderThatCannotBeMadeEndsTheSession) {
    encoders->error = "refus";
    auto phone = streamingPhone();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(), AppStatus::error("Encodeur : refus"));
    EXPECT_FALSE(controller->hasPipeline());
}

TEST_F(ControllerPipelineStartTest, ACaptureThatCannotStartEndsTheSession) {
    // Must be set before the phone connects: makeCapture() copies it into the capture, whose
    // start() then throws it.
    captures->startError =
        std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::displayNotFound));
    auto phone = streamingPhone();
    EXPECT_FALSE(controller->session());
    EXPECT_EQ(controller->status(),
              AppStatus::error(std::string("Capture : ") +
                               ScreenCaptureError(ScreenCaptureError::displayNotFound).what()));
}

TEST_F(ControllerPipelineStartTest, TheRecordedEncodedSizeAndSourceRectAreWhatIsCaptured) {
    // Unlike the phone's own 1170 by 2532, so the checks show that the encoder and the capture
    // take the size of the provided display and not the one the device announced.
    displays->provided.encodedWidth = 1000;
    displays->provided.encodedHeight = 2000;
    displays->provided.sourceRect = Rect(0, 24, 390, 820);
    auto phone = streamingPhone();
    EXPECT_EQ(encoder().width, 1000);
    EXPECT_EQ(encoder().height, 2000);
    EXPECT_EQ(capture().region, (CaptureRegion{1000, 2000, Rect(0, 24, 390, 820)}));
}

} // namespace
} // namespace tandemvue::test
