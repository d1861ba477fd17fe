/*
 * Tests the screen snapshotter on an in-memory desktop, first alone and then inside the freeze
 * overlay. The desktop has the built-in display, a plain second one and one that carries the
 * program's own vendor number. A snapshot is a task that finishes only as the main loop runs, so
 * tests start it through a probe and spin until it is done. The last test joins snapshotter,
 * presenter and controller and follows a veil from its raise, through a display move, to its fade.
 */
#include "app/Overlay/FreezeOverlayController.hpp"
#include "app/Overlay/LiveOverlayPresenter.hpp"
#include "app/Overlay/LiveScreenSnapshotter.hpp"
#include "app/Transport/ManualScheduler.hpp"
#include "app/VirtualDisplay/VendorNumber.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/MainLoop.hpp"
#include "support/TaskProbe.hpp"

#include <QImage>

#include <cstring>

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

using platform::MemoryDesktop;

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop->addWindow({10, "Fenetre", Rect(100, 100, 400, 300)});
        second = desktop->plugDisplay({});
        MemoryDesktop::DisplaySpec ours;
        // The last test passes this number on with each display, and it is what sets this one
        // apart from the real displays the veil covers.
        ours.vendor = tandemvueVendorNumber;
        ours.modes = {{0, 589, 1302, 1178, 2604, 60}};
        ours.background = 0xff00ff00;
        own = desktop->plugDisplay(ours);
    }

    // Returns nullopt for a refused snapshot and also for one that never finishes, but the second
    // fails the expectation here, so a hang cannot pass for a refusal.
    std::optional<platform::Image> take(uint32_t id) {
        test::TaskProbe shot(snapshotter.snapshot(id));
        EXPECT_TRUE(test::spinUntil([&] { return shot.done(); }));
        return shot.done() ? shot.value() : std::nullopt;
    }

    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // Built from desktop, so it has to be declared after it.
    LiveScreenSnapshotter snapshotter{{desktop, desktop, desktop}};
    platform::DisplayID second = 0;
    platform::DisplayID own = 0;
};

TEST_F(SnapshotTest, APictureOfTheDisplayAtItsPixelSizeWithoutTheCursor) {
    const auto main = desktop->mainDisplayID();
    // Puts the cursor on the main display. Without it the two framebuffers compared at the end
    // could be equal and the test would prove nothing.
    desktop->postToHIDEventTap({platform::MouseEventType::mouseMoved, {300, 300}});
    test::TaskProbe shot(snapshotter.snapshot(main));
    EXPECT_FALSE(shot.done()) << "the caller's task waits, the main thread does not";
    ASSERT_TRUE(test::spinUntil([&] { return shot.done(); }));
    const auto& image = shot.value();
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, 3024);
    EXPECT_EQ(image->height, 1964);
    EXPECT_EQ(image->data, desktop->framebuffer(main, false)->data);
    // The framebuffer drawn with the cursor differs, so the equality above really shows that the
    // cursor was left out.
    EXPECT_NE(image->data, desktop->framebuffer(main, true)->data);
}

TEST_F(SnapshotTest, NoPictureWithoutPermissionOrForADisplayCaptureDoesNotList) {
    EXPECT_FALSE(take(999));
    // A display drawn as a mirror of another is not offered for capture.
    auto transaction = desktop->beginConfiguration();
    ASSERT_TRUE(transaction->configureMirror(second, desktop->mainDisplayID()));
    ASSERT_TRUE(transaction->complete());
    EXPECT_FALSE(take(second));
    // Comes last, so that the two refusals above cannot be put down to a missing permission.
    desktop->setScreenCaptureAllowed(false);
    EXPECT_FALSE(take(desktop->mainDisplayID()));
    EXPECT_EQ(desktop->screenCaptureRequests(), 0) << "only queried";
}

TEST_F(SnapshotTest, TheVeilCoversEachRealDisplayWithItsFrozenPicture) {
    auto scheduler = std::make_shared<ManualScheduler>();
    auto presenter =
        std::make_shared<LiveOverlayPresenter>(LiveOverlayPresenter::Services{desktop, desktop});
    // Reads the desktop afresh on each call, which is how the controller learns of a moved
    // display. An unreadable display list counts as empty, and a mirror id of 0 becomes nullopt.
    auto infos = [this] {
        std::vector<OverlayInfo> list;
        const auto online = desktop->onlineDisplays().value_or(std::vector<platform::DisplayID>{});
        for (auto id : online) {
            auto mirror = desktop->mirrorsDisplay(id);
            list.push_back({id, desktop->vendorNumber(id),
                            mirror ? std::optional(mirror) : std::nullopt, desktop->bounds(id)});
        }
        return list;
    };
    // The two lambdas hold infos and scheduler by reference, so both must outlive the controller.
    auto veil = std::make_shared<FreezeOverlayController>(
        true,
        std::make_shared<LiveScreenSnapshotter>(
            LiveScreenSnapshotter::Services{desktop, desktop, desktop}),
        presenter, scheduler, [&] { return OverlayTargets::real(infos()); },
        [&] { return scheduler->now(); });
    const auto main = desktop->mainDisplayID();
    const auto before = desktop->framebuffer(main);

    test::TaskProbe raise(veil->begin("creation"));
    ASSERT_TRUE(test::spinUntil([&] { return raise.done(); }));
    ASSERT_EQ(presenter->panels().size(), 2u);
    EXPECT_FALSE(presenter->panels().contains(own)) << "never our own display";

    // The desktop changes under the veil; the panel keeps the picture from before.
    desktop->addWindow({11, "Nouvelle", Rect(0, 0, 1512, 982), 0, 1, true, 0xffff0000});
    // The new window covers all of the main display, so a live picture, or one taken late, would
    // differ from the one kept in before.
    const auto& panel = presenter->panels().at(main);
    EXPECT_EQ(panel->geometry(), QRect(0, 0, 1512, 982));
    const QImage frozen = panel->picture();
    ASSERT_EQ(frozen.size(), QSize(before->width, before->height));
    // Rows of four-byte pixels need no padding in a QImage, so the two buffers can be compared
    // whole once the sizes agree.
    EXPECT_EQ(std::memcmp(frozen.constBits(), before->data.data(), before->data.size()), 0);
    EXPECT_EQ(presenter->panels().at(second)->geometry(), QRect(1512, 0, 1920, 1080));

    // The second display moves below the main one: its panel follows at the next event.
    auto transaction = desktop->beginConfiguration();
    // 982 is the height of the main display, so the second one now starts right at its lower edge.
    ASSERT_TRUE(transaction->configureOrigin(second, 0, 982));
    ASSERT_TRUE(transaction->complete());
    veil->displaysChanged();
    EXPECT_EQ(presenter->panels().at(second)->geometry(), QRect(0, 982, 1920, 1080));

    veil->settled();
    // The controller takes its time from the manual scheduler, so this step is exact. The fade
    // that follows needs the real main loop.
    scheduler->advance(0.25);
    EXPECT_FALSE(veil->isActive());
    EXPECT_EQ(presenter->closing().size(), 2u) << "fading";
    ASSERT_TRUE(test::spinUntil([&] { return presenter->closing().empty(); }));
}

} // namespace
} // namespace tandemvue
