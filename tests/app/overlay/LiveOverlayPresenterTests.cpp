/*
 * Exercises the overlay presenter with real Qt widgets on an in-memory desktop. The fixture passes
 * the same desktop for both of the presenter's services, so tests can set reduce motion on it and
 * read back which windows are excluded from capture. Tests show items, look panels up by item id,
 * then hide, show again, reposition or destroy the presenter. A hide empties panels() at once,
 * while fading panels stay in closing() until the main loop has run the fade, so those tests spin
 * the loop before their last checks.
 */
#include "app/Overlay/LiveOverlayPresenter.hpp"
#include "platform/memory/MemoryDesktop.hpp"
#include "support/MainLoop.hpp"

#include <QApplication>
#include <QImage>
#include <QPointer>

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

using platform::MemoryDesktop;

// A picture of twice the panel's size: left half red, right half blue, the top tenth green. The
// right half leaves its fourth byte at 0, as captures of an X server do.
platform::Image twoHalves(int width, int height) {
    // Rows are packed with no padding: 800 by 600 gives 3200 bytes a row and 1,920,000 in all. The
    // casts widen before multiplying, so the size is not computed in int.
    platform::Image image{width, height, width * 4, Bytes(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = image.data.data() + size_t(y) * size_t(image.bytesPerRow) + size_t(x) * 4;
            // Integer division: 600 rows give a green band of rows 0 to 59, 480 rows one of 0 to
            // 47.
            const bool top = y < height / 10;
            px[0] = top ? 0 : (x < width / 2 ? 0 : 255); // B
            px[1] = top ? 255 : 0;                       // G
            px[2] = top ? 0 : (x < width / 2 ? 255 : 0); // R
            // A panel that took this byte for alpha would lose the blue half, which the pixel
            // checks below would catch.
            px[3] = x < width / 2 ? 255 : 0;
        }
    }
    return image;
}

class LiveOverlayPresenterTest : public ::testing::Test {
protected:
    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    // Must stay below desktop, which its initialiser reads. Members are destroyed in reverse, so
    // the fixture lets go of the presenter first.
    std::shared_ptr<LiveOverlayPresenter> presenter =
        std::make_shared<LiveOverlayPresenter>(LiveOverlayPresenter::Services{desktop, desktop});
    // Each picture has two pixels per unit of its frame, so drawing it unscaled would show only
    // its top left quarter. The second frame has a nonzero x and y, so a panel left at the origin
    // is noticed.
    const std::vector<OverlayItem> items = {{1, twoHalves(800, 600), Rect(0, 0, 400, 300)},
                                            {2, twoHalves(640, 480), Rect(400, 20, 320, 240)}};

    // Also true when no fade has begun, so a test that waits on it checks first that closing()
    // holds panels.
    bool fadeDone() const { return presenter->closing().empty(); }
};

TEST_F(LiveOverlayPresenterTest, PanelsAreFramelessUnfocusableTopWindowsOverTheirDisplays) {
    presenter->show(items);
    ASSERT_EQ(presenter->panels().size(), 2u);
    for (const auto& item : items) {
        const auto& panel = presenter->panels().at(item.id);
        const Qt::WindowFlags flags = panel->windowFlags();
        EXPECT_TRUE(panel->isWindow());
        EXPECT_TRUE(panel->isVisible());
        for (auto flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                          Qt::X11BypassWindowManagerHint, Qt::WindowDoesNotAcceptFocus,
                          Qt::WindowTransparentForInput, Qt::NoDropShadowWindowHint}) {
            EXPECT_TRUE(flags.testFlag(flag)) << "flag " << std::hex << flag;
        }
        EXPECT_EQ(panel->windowType(), Qt::Tool) << "left out of window cycling";
        EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        EXPECT_TRUE(panel->testAttribute(Qt::WA_TransparentForMouseEvents));
        EXPECT_FALSE(panel->testAttribute(Qt::WA_DeleteOnClose));
        EXPECT_EQ(panel->focusPolicy(), Qt::NoFocus);
        EXPECT_FALSE(panel->isActiveWindow());
        EXPECT_EQ(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(panel->geometry(), QRect(int(item.frame.minX()), int(item.frame.minY()),
                                           int(item.frame.width()), int(item.frame.height())));
        // The lookup takes a native window id, so it shows that the mark sits on the window this
        // panel really has.
        EXPECT_TRUE(desktop->isExcludedFromCapture(uint64_t(panel->winId())));
    }
}

TEST_F(LiveOverlayPresenterTest, APanelShowsItsPictureScaledToTheDisplay) {
    presenter->show(items);
    const QImage shot = presenter->panels().at(1)->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(400, 300));
    EXPECT_EQ(QColor(shot.pixel(100, 150)), QColor(Qt::red));
    EXPECT_EQ(QColor(shot.pixel(300, 150)), QColor(Qt::blue));
    // At half scale the picture's 60 green rows become panel rows 0 to 29: row 10 lies inside the
    // band, row 40 below it.
    EXPECT_EQ(QColor(shot.pixel(200, 10)), QColor(Qt::green));
    // Column 200 is the seam of red and blue, where scaling may mix the two, so only the green
    // channel is compared.
    EXPECT_EQ(QColor(shot.pixel(200, 40)).green(), 0) << "the top tenth, and no more";
}

TEST_F(LiveOverlayPresenterTest, AnEmptyShowRemovesEveryPanel) {
    presenter->show(items);
    // A QPointer turns null when its widget is deleted, so the test can watch a panel it does not
    // own.
    QPointer<VeilPanel> first = presenter->panels().at(1).get();
    presenter->show({});
    EXPECT_TRUE(presenter->panels().empty());
    EXPECT_TRUE(first.isNull() || !first->isVisible());
    // The id has to be read while the widget still exists. It is needed afterwards, to check that
    // the exclusion went away with the window.
    const uint64_t id = first ? uint64_t(first->winId()) : 0;
    ASSERT_TRUE(test::spinUntil([&] { return first.isNull(); })) << "the panel is released";
    EXPECT_FALSE(desktop->isExcludedFromCapture(id));
}

TEST_F(LiveOverlayPresenterTest, AnAnimatedHideFadesThePanelsOut) {
    presenter->show(items);
    QPointer<VeilPanel> panel = presenter->panels().at(2).get();
    presenter->hide(true);
    EXPECT_TRUE(presenter->panels().empty());
    EXPECT_EQ(presenter->closing().size(), 2u);
    EXPECT_TRUE(panel->isVisible()) << "still fading";
    ASSERT_TRUE(test::spinUntil([&] { return fadeDone(); }));
    EXPECT_TRUE(panel.isNull() || !panel->isVisible());
    if (panel) {
        EXPECT_EQ(panel->windowOpacity(), 0.0);
    }
}

TEST_F(LiveOverlayPresenterTest, WithReduceMotionAHideIsImmediate) {
    // The setting wins over the true passed to hide: closing() is empty as soon as the call
    // returns, with no turn of the main loop.
    desktop->setReduceMotion(true);
    presenter->show(items);
    QPointer<VeilPanel> panel = presenter->panels().at(1).get();
    presenter->hide(true);
    EXPECT_TRUE(presenter->closing().empty());
    EXPECT_TRUE(panel.isNull() || !panel->isVisible());
}

TEST_F(LiveOverlayPresenterTest, AShowDuringAFadeRemovesTheFadingPanelsAtOnce) {
    presenter->show(items);
    QPointer<VeilPanel> fading = presenter->panels().at(1).get();
    presenter->hide(true);
    // The new panel has the same id, 2, as one that is still fading, so a fade that found its
    // panel by id would dim the new one.
    presenter->show({items[1]});
    EXPECT_TRUE(presenter->closing().empty());
    EXPECT_TRUE(fading.isNull() || !fading->isVisible());
    ASSERT_EQ(presenter->panels().size(), 1u);
    QPointer<VeilPanel> shown = presenter->panels().at(2).get();
    // The cut-short fade never touches the new panel.
    test::spinUntil([] { return false; }, 300);
    // The condition above never holds, so the main loop runs up to the limit and a leftover fade
    // step would get its chance to fire.
    ASSERT_TRUE(shown);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_EQ(shown->windowOpacity(), 1.0);
}

TEST_F(LiveOverlayPresenterTest, RepositionMovesKnownPanelsOnly) {
    presenter->show(items);
    // Id 9 has no panel and must not gain one, and panel 1, which is not named, must keep its
    // place.
    presenter->reposition({{2, Rect(500, 30, 300, 200)}, {9, Rect(0, 0, 10, 10)}});
    EXPECT_EQ(presenter->panels().at(2)->geometry(), QRect(500, 30, 300, 200));
    EXPECT_EQ(presenter->panels().at(1)->geometry(), QRect(0, 0, 400, 300));
    EXPECT_EQ(presenter->panels().size(), 2u);
    // The picture follows the panel's new size.
    const QImage shot = presenter->panels().at(2)->grab().toImage();
    ASSERT_EQ(shot.size(), QSize(300, 200));
    EXPECT_EQ(QColor(shot.pixel(250, 100)), QColor(Qt::blue));
}

TEST_F(LiveOverlayPresenterTest, AFadeThatOutlivesThePresenterStillOrdersItsPanelsOut) {
    presenter->show(items);
    QPointer<VeilPanel> panel = presenter->panels().at(1).get();
    presenter->hide(true);
    // Drops the fixture's reference in mid-fade. The panel has to be out of sight when this
    // returns, though its deletion may wait for the main loop.
    presenter.reset();
    EXPECT_TRUE(panel.isNull() || !panel->isVisible());
    ASSERT_TRUE(test::spinUntil([&] { return panel.isNull(); }));
}

} // namespace
} // namespace tandemvue
