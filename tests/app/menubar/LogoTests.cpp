#include "Pictures.hpp"

#include "app/Design/MenuBarIcon.hpp"
#include "app/Design/TandemvueLogo.hpp"
#include "app/Design/TandemvueTheme.hpp"

#include <QAccessible>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPixmap>

#include <QTest>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

using namespace test;

void expectRect(const QRectF& got, const QRectF& want) {
    EXPECT_NEAR(got.x(), want.x(), 1e-9);
    EXPECT_NEAR(got.y(), want.y(), 1e-9);
    EXPECT_NEAR(got.width(), want.width(), 1e-9);
    EXPECT_NEAR(got.height(), want.height(), 1e-9);
}

TEST(LogoGeometry, ScalesTheDesignSquare) {
    expectRect(LogoGeometry::scaled(LogoGeometry::backRect, 120), {10, 22, 68, 50});
    expectRect(LogoGeometry::scaled(LogoGeometry::frontRect, 120), {38, 46, 68, 50});
    EXPECT_DOUBLE_EQ(LogoGeometry::radius(120), 12);
    const double k = 28.0 / 120;
    expectRect(LogoGeometry::scaled(LogoGeometry::frontRect, 28), {38 * k, 46 * k, 68 * k, 50 * k});
    EXPECT_NEAR(LogoGeometry::radius(28), 2.8, 1e-12);
}

TEST(LogoRectShape, UsesTheShorterSideFromTheOfferedOrigin) {
    const QPainterPath path = LogoRectShape{LogoGeometry::backRect}.path(QRectF(0, 0, 200, 100));
    expectRect(path.boundingRect(), {1000.0 / 120, 2200.0 / 120, 6800.0 / 120, 5000.0 / 120});
    // Anchored at the offered rectangle's corner, not centred.
    const QPainterPath moved = LogoRectShape{LogoGeometry::backRect}.path(QRectF(30, 40, 200, 100));
    expectRect(moved.boundingRect(), path.boundingRect().translated(30, 40));
}

TEST(TandemvueLogo, DrawsThePaleRectangleBehindTheStrongOne) {
    TandemvueLogo logo(120);
    EXPECT_EQ(logo.logoSize(), 120);
    EXPECT_EQ(logo.size(), QSize(120, 120));
    QImage image(120, 120, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    logo.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    keep(image, "logo-120");

    const QColor back = TandemvueTheme::logoBackHex.color();
    const QColor front = TandemvueTheme::logoFrontHex.color();
    EXPECT_TRUE(near(pixel(image, {20, 30}), back));
    EXPECT_TRUE(near(pixel(image, {95, 85}), front));
    EXPECT_TRUE(near(pixel(image, {60, 60}), front)) << "the front one is on top";
    EXPECT_EQ(pixel(image, {5, 5}).alpha(), 0);
    EXPECT_EQ(pixel(image, {100, 30}).alpha(), 0);
    // Corners are rounded by 12: the back rectangle's own corner stays empty.
    EXPECT_EQ(pixel(image, {11, 23}).alpha(), 0);
}

// Shown beside the title that names the application, the logo is left out of what assistive
// technologies read; the title, shown the same way, is not.
TEST(TandemvueLogo, IsHiddenFromAccessibilityWhileOnScreen) {
    QWidget header;
    auto* layout = new QHBoxLayout(&header);
    auto* logo = new TandemvueLogo(28);
    auto* title = new QLabel("Tandemvue");
    layout->addWidget(logo);
    layout->addWidget(title);
    header.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&header));
    ASSERT_TRUE(logo->isVisible());
    EXPECT_EQ(logo->size(), QSize(28, 28));

    QAccessibleInterface* mark = QAccessible::queryAccessibleInterface(logo);
    QAccessibleInterface* name = QAccessible::queryAccessibleInterface(title);
    ASSERT_NE(mark, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(name->state().invisible) << "a shown widget reads as visible";
    EXPECT_TRUE(mark->state().invisible);
}

TEST(MenuBarIcon, IsAMaskWhoseBackRectangleIsHalfTransparent) {
    const QIcon icon = MenuBarIcon::makeImage();
    EXPECT_TRUE(icon.isMask());
    for (int scale : {1, 2}) {
        SCOPED_TRACE(scale);
        const int side = 18 * scale;
        const QImage image =
            icon.pixmap(QSize(side, side)).toImage().convertToFormat(QImage::Format_ARGB32);
        ASSERT_EQ(image.size(), QSize(side, side));
        keep(image, QString("menubar-icon-%1x").arg(scale));
        auto at = [&](double x, double y) {
            return image.pixelColor(int(x * scale), int(y * scale));
        };
        // Back rectangle alone: black at half alpha.
        EXPECT_NEAR(at(2, 6).alpha(), 128, 2);
        EXPECT_EQ(at(2, 6).rgb() & 0xffffff, 0u);
        // Front rectangle, over the back one as well: opaque.
        EXPECT_EQ(at(9, 9).alpha(), 255);
        EXPECT_EQ(at(15, 13).alpha(), 255);
        // Outside both, and above and below the union (which spans y 2.0625 to 15.9375).
        EXPECT_EQ(at(15, 4).alpha(), 0);
        EXPECT_EQ(at(2, 14).alpha(), 0);
        for (int x = 0; x < side; ++x) {
            EXPECT_EQ(image.pixelColor(x, 0).alpha(), 0);
            EXPECT_EQ(image.pixelColor(x, side - 1).alpha(), 0);
        }
        // The union fills the width.
        EXPECT_GT(at(0, 6).alpha(), 0);
        EXPECT_GT(image.pixelColor(side - 1, 12 * scale).alpha(), 0);
    }
}

TEST(MenuBarIcon, TheTwoToneMarkStandsOutOnDarkAndLightPanels) {
    struct Case {
        const char* name;
        QColor panel;
    };
    const Case cases[] = {{"black", Qt::black},
                          {"dark", QColor(0x20, 0x22, 0x28)},
                          {"grey", QColor(0x80, 0x80, 0x80)},
                          {"light", QColor(0xE8, 0xE8, 0xE8)},
                          {"white", Qt::white}};
    // The 22-pixel marks side by side, enlarged for a person to look at.
    QImage strip(22 * int(std::size(cases)), 22, QImage::Format_ARGB32);
    QPainter stripPainter(&strip);
    int at = 0;
    for (const Case& c : cases) {
        for (int side : {18, 22, 36}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(side));
            QImage picture(side, side, QImage::Format_ARGB32);
            picture.fill(c.panel);
            QPainter painter(&picture);
            MenuBarIcon::twoTone().paint(&painter, picture.rect());
            painter.end();
            if (side == 22) {
                stripPainter.drawImage(22 * at++, 0, picture);
            }
            // Each rectangle is either filled or edged in a colour the panel does not have.
            EXPECT_GE(standingOut(picture, c.panel), 0.25);
        }
    }
    stripPainter.end();
    keep(strip.scaled(strip.size() * 8), "menubar-icon-two-tone");

    // The mark itself: light behind, dark in front, both opaque.
    const QImage alone = MenuBarIcon::twoTone()
                             .pixmap(QSize(18, 18))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(alone.pixelColor(3, 6), MenuBarIcon::twoToneLight);
    EXPECT_EQ(alone.pixelColor(12, 12), MenuBarIcon::twoToneDark);
    EXPECT_EQ(alone.pixelColor(15, 4).alpha(), 0);
}

TEST(MenuBarIcon, TintedTakesTheInkItIsGiven) {
    const QImage white = MenuBarIcon::tinted(Qt::white)
                             .pixmap(QSize(18, 18))
                             .toImage()
                             .convertToFormat(QImage::Format_ARGB32);
    EXPECT_EQ(white.pixelColor(9, 9), QColor(Qt::white));
    EXPECT_NEAR(white.pixelColor(2, 6).alpha(), 128, 2);
}

} // namespace
} // namespace tandemvue
