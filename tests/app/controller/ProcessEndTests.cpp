// The end of the process: what the program's way out leaves running must not keep it alive.
#include "ControllerHarness.hpp"

#include "app/Pipeline.hpp"
#include "app/Termination.hpp"
#include "platform/memory/MemoryDesktop.hpp"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace tandemvue::test {
namespace {

using ProcessEndTest = ControllerHarness;

// Connects the phone to the controller and lets it reach streaming; false when it does not.
bool startStreaming(ManualScheduler& scheduler, AppController& controller, Phone& phone) {
    controller.handle(phone.link, LinkTransport::wifi());
    phone.hello();
    for (int i = 0; i < 4; ++i) {
        scheduler.advance(0);
        QCoreApplication::processEvents();
    }
    phone.read();
    return phone.session.state() == PhoneState::streaming;
}

bool toldBye(Phone& phone) {
    const auto events = phone.read();
    return std::any_of(events.begin(), events.end(), [](const PhoneEvent& event) {
        return event.kind == PhoneEvent::Kind::bye && event.sealed;
    });
}

// Quit while the capture's stop never completes: the quit wait gives up, and the process then
// exits although nothing ended the encoder. Run in a child process, which exits at the end.
TEST_F(ProcessEndTest, QuitEndsTheProcessWhenTheCaptureNeverStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60); // a hang ends the child by SIGALRM instead of blocking the test
            AppController::Parts parts;
            auto stuck = std::make_shared<FakeCaptures>();
            stuck->neverStops = true;
            parts.displays = displays;
            parts.injector = injector;
            parts.scheduler = scheduler;
            // The real encoder, whose worker the process waits for when it exits.
            parts.encoders = std::make_shared<LiveEncoderFactory>();
            parts.captures = stuck;
            parts.pairingGuard = guard;
            parts.makeCode = [] { return std::string("4821"); };
            parts.trustStore = trust;
            parts.windows = windows;
            parts.settings = settings;
            parts.arranger = arranger;
            auto streaming = AppController::make(std::move(parts));
            Phone phone(PhoneAuth::code("4821"), 640, 360);
            if (!startStreaming(*scheduler, *streaming, phone) || stuck->made.empty()) {
                std::_Exit(3);
            }
            {
                Termination termination(streaming, nullptr);
                termination.begin();
                QCoreApplication::exec();
            }
            std::exit(toldBye(phone) ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// A toolkit that ends the process itself from inside the loop (exit(), with nothing said
// before): the shutdown still runs on the way out, before anything static goes, and the device
// is told. Run in a child process, which that exit ends.
Phone* exitingPhone = nullptr;

TEST_F(ProcessEndTest, AnExitFromInsideTheLoopStillTellsTheDevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ::alarm(60);
            Phone phone(PhoneAuth::code("4821"), 640, 360);
            if (!startStreaming(*scheduler, *controller, phone)) {
                std::_Exit(3);
            }
            // Runs after the way out, which comes first at exit.
            exitingPhone = &phone;
            std::atexit([] { std::_Exit(toldBye(*exitingPhone) ? 0 : 2); });
            Termination termination(controller, nullptr);
            termination.watchProcess();
            QTimer::singleShot(0, [] { std::exit(1); });
            QCoreApplication::exec();
            std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
}

// The program's way out goes before the application object; a will-terminate that comes later
// (logind, the X server going away while the process exits) finds nothing to call. Run under
// AddressSanitizer it also shows that nothing touches the way out once it is gone.
TEST_F(ProcessEndTest, ALateWillTerminateCallsNothingOnceTheWayOutIsGone) {
    auto desktop = platform::MemoryDesktop::makeWithBuiltinDisplay();
    std::atomic<int> others = 0; // an observer of the composition's
    desktop->addObserver(platform::SystemNotification::willTerminate, [&] { ++others; });
    auto termination = std::make_unique<Termination>(controller, desktop);
    termination.reset();

    desktop->postNotification(platform::SystemNotification::willTerminate);
    desktop->flushEvents();
    QCoreApplication::processEvents();
    EXPECT_EQ(others, 0);
}

} // namespace
} // namespace tandemvue::test
