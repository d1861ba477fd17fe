/*
 * Checks the theme's colours and fonts as values, and its widgets by the pixels they paint. The
 * drawing tests put a widget on a white panel, let render() lay it out and take the picture, save
 * that picture with keep(), then compare single points or small regions with the theme's colours.
 * Geometry is read only after rendering, because the layout has not placed the widget before.
 * Translucent colours are first blended over what lies beneath them. The button tests also send
 * real mouse and key events to check clicks, focus and the pressed state.
 */
#include "Pictures.hpp"

#include "app/Design/ButtonStyles.hpp"
#include "app/Design/CardModifier.hpp"
#include "app/Design/FocusRing.hpp"
#include "app/Design/PlainButton.hpp"
#include "app/Design/StatusChip.hpp"
#include "app/Design/TandemvueTheme.hpp"
#include "app/MenuBar/SideButton.hpp"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <functional>

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

using namespace test;

TEST(ThemeColor, TakesItsComponentsFromTheHexValue) {
    const ThemeColor accent = ThemeColor::hex(0x3A4BD6, 1);
    // The value splits into bytes from the top: 0x3A is 58, 0x4B is 75 and 0xD6 is 214, each
    // divided by 255.
    EXPECT_DOUBLE_EQ(accent.red, 58.0 / 255);
    EXPECT_DOUBLE_EQ(accent.green, 75.0 / 255);
    EXPECT_DOUBLE_EQ(accent.blue, 214.0 / 255);
    EXPECT_DOUBLE_EQ(accent.alpha, 1);
    EXPECT_EQ(accent.color(), QColor(0x3A, 0x4B, 0xD6));
    EXPECT_EQ(accent.opacity(0.25), ThemeColor::hex(0x3A4BD6, 0.25));
}

TEST(ThemeColor, SecondaryInksAreTheTextColourAtAnOpacity) {
    struct Case {
        ThemeColor colour;
        double alpha;
    };
    const Case cases[] = {{TandemvueTheme::mutedHex, 0.66},
                          {TandemvueTheme::faintHex, 0.48},
                          {TandemvueTheme::railHex, 0.07},
                          {TandemvueTheme::cardRimHex, 0.08}};
    for (const Case& c : cases) {
        // These inks have to stay tied to the text colour: changing textHex alone, without them,
        // fails here.
        EXPECT_EQ(c.colour, TandemvueTheme::textHex.opacity(c.alpha));
        // QColor::rgb() reports full opacity whatever the alpha, so this compares the three
        // channels only; the line above covers the alpha.
        EXPECT_EQ(c.colour.color().rgb(), QColor(0x0E, 0x12, 0x20).rgb());
    }
    EXPECT_EQ(TandemvueTheme::muted(), TandemvueTheme::mutedHex.color());
}

TEST(ThemeColor, ToneInksAndFills) {
    EXPECT_EQ(TandemvueTheme::ink(ChipTone::good), QColor(0x11, 0x80, 0x3F));
    // The fill is the ink's own colour at an opacity of 0.12, so the two have to change together.
    EXPECT_EQ(TandemvueTheme::chipFill(ChipTone::good), ThemeColor::hex(0x11803F, 0.12).color());
    EXPECT_EQ(TandemvueTheme::inkHex(ChipTone::accent), TandemvueTheme::accentHex);
    EXPECT_EQ(TandemvueTheme::inkHex(ChipTone::bad), ThemeColor::hex(0xB03A4A));
}

// The separator stands between characters, never after the last. The accented case is an e
// followed by the two bytes of U+0301, which have to stay together. Its literal is written in two
// pieces because a hex escape takes in every hex digit after it and would swallow the 1.
TEST(TandemvueTheme, CodeAccessibilityLabelReadsEachCharacterAlone) {
    EXPECT_EQ(TandemvueTheme::codeAccessibilityLabel("0427"), "0, 4, 2, 7");
    EXPECT_EQ(TandemvueTheme::codeAccessibilityLabel("7"), "7");
    EXPECT_EQ(TandemvueTheme::codeAccessibilityLabel(""), "");
    // A letter with a combining accent is one character.
    EXPECT_EQ(TandemvueTheme::codeAccessibilityLabel("e\xCC\x81"
                                                     "1"),
              "e\xCC\x81, 1");
}

TEST(TandemvueTheme, FontsHaveTheirSizesAndWeights) {
    struct Case {
        const char* name;
        QFont font;
        int size;
        QFont::Weight weight;
    };
    const Case cases[] = {
        {"title", TandemvueTheme::titleFont(), 17, QFont::Bold},
        {"chip", TandemvueTheme::chipFont(), 12, QFont::DemiBold},
        {"body", TandemvueTheme::bodyFont(), 13, QFont::Normal},
        {"caption", TandemvueTheme::captionFont(), 12, QFont::Normal},
        {"button", TandemvueTheme::buttonFont(), 14, QFont::Bold},
        {"rail", TandemvueTheme::railFont(), 14, QFont::DemiBold},
        {"code", TandemvueTheme::codeFont(), 34, QFont::DemiBold},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.font.pixelSize(), c.size);
        EXPECT_EQ(c.font.weight(), c.weight);
        // QFontInfo describes the font really found, not the one asked for, so a replacement that
        // cannot give this size fails here.
        EXPECT_EQ(QFontInfo(c.font).pixelSize(), c.size);
    }
    // Tells the fixed-width font from a proportional one put in its place, in which the digits of
    // a code would no longer line up.
    EXPECT_TRUE(QFontInfo(TandemvueTheme::codeFont()).fixedPitch());
    EXPECT_FALSE(QFontInfo(TandemvueTheme::bodyFont()).fixedPitch());
}

TEST(StatusChip, IsAsWideAsItsTextOnAPaleCapsuleOfItsToneAndWrapsInANarrowPlace) {
    const QString longText = "Erreur : Enregistrement de l'écran requis";
    struct Case {
        ChipTone tone;
        const char* name;
        QString text;
        // The short text fits in 300 on one line. The long one needs two lines at 200 and four at
        // 120, where one word has to be split.
        int room; // the width of the place it is put in
        int lines;
    };
    const Case cases[] = {
        {ChipTone::good, "good", "Connecté en USB", 300, 1},
        {ChipTone::accent, "accent", "Connecté en USB", 300, 1},
        {ChipTone::bad, "bad", "Connecté en USB", 300, 1},
        {ChipTone::bad, "bad-wrapped", longText, 200, 2},
        // "Enregistrement" alone is wider than the line: it is broken inside.
        {ChipTone::bad, "bad-word-broken", longText, 120, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.setAutoFillBackground(true);
        QPalette colours;
        colours.setColor(QPalette::Window, Qt::white);
        panel.setPalette(colours);
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* chip = new StatusChip(c.text, c.tone);
        // The alignment lets the chip keep its own size; without it the layout would stretch the
        // chip over the whole panel and the width check would fail.
        layout->addWidget(chip, 0, Qt::AlignLeft | Qt::AlignTop);
        panel.resize(c.room, 90);
        const QImage image = render(panel);
        keep(image, QString("theme-chip-") + c.name);

        const QFontMetrics metrics(TandemvueTheme::chipFont());
        const int lineHeight = metrics.height();
        EXPECT_EQ(chip->shownLines().size(), c.lines) << chip->shownLines().join('|');
        // Spaces are left out on both sides because a line break may drop one. A lost letter or an
        // added hyphen would still show as a difference.
        EXPECT_EQ(chip->shownLines().join("").remove(' '), QString(c.text).remove(' '))
            << "every character shown";
        EXPECT_FALSE(chip->isElided());
        if (c.lines == 1) {
            // The 20 is the room beside the text, 10 at each end.
            EXPECT_EQ(chip->width(), metrics.horizontalAdvance(chip->text()) + 20);
        } else {
            EXPECT_LE(chip->width(), c.room);
            for (const QString& line : chip->shownLines()) {
                EXPECT_LE(metrics.horizontalAdvance(line), chip->width() - 20) << line;
            }
        }
        // Leading counts between lines but not after the last, and 10 is the room above and below
        // together. With a line height of 14 and a leading of 1, two lines give 30 - 1 + 10 = 39.
        // One pixel is allowed for rounding.
        EXPECT_NEAR(chip->height(), c.lines * metrics.lineSpacing() - metrics.leading() + 10, 1);
        const QRect box = chip->geometry();
        // The fill is translucent, so the expected colour is its blend with the white panel. For
        // the good tone, 0x11803F at 0.12 shows as about (226, 240, 232).
        const QColor fill = overWhite(TandemvueTheme::chipFill(c.tone));
        // Two pixels down is inside the capsule but above the text, which begins five down, so no
        // letter can be hit.
        EXPECT_TRUE(near(pixel(image, {box.center().x(), box.top() + 2}), fill))
            << pixel(image, {box.center().x(), box.top() + 2}) << " want " << fill;
        // Rounded ends: the corner itself stays white.
        EXPECT_TRUE(near(pixel(image, box.topLeft()), Qt::white));
        // Ink on every line.
        for (int line = 0; line < c.lines; ++line) {
            // Looks at one line's band at a time, so a line that was counted but never painted is
            // caught. The wide tolerance is for thin strokes, whose edges blend into the fill.
            EXPECT_TRUE(holds(image,
                              QRect(box.left() + 10, box.top() + 5 + line * lineHeight,
                                    box.width() - 20, lineHeight),
                              TandemvueTheme::ink(c.tone), 40))
                << "line " << line;
        }
        // Beyond the chip the panel shows: right of a short one, below every one.
        if (c.lines == 1) {
            // A wrapped chip may fill the whole width of its place, which leaves no point to its
            // right to look at.
            EXPECT_TRUE(near(pixel(image, {box.right() + 5, box.center().y()}), Qt::white));
        }
        EXPECT_TRUE(near(pixel(image, {box.center().x(), box.bottom() + 3}), Qt::white));
    }
}

TEST(CardModifier, FillsWithTheSurfaceInsideAOnePointRim) {
    QWidget panel;
    panel.setAutoFillBackground(true);
    QPalette colours;
    colours.setColor(QPalette::Window, Qt::white);
    panel.setPalette(colours);
    auto* layout = new QVBoxLayout(&panel);
    // The margin of 10 leaves white panel around the card, which the check just outside its top
    // edge needs.
    layout->setContentsMargins(10, 10, 10, 10);
    auto* content = new QLabel("carte");
    content->setContentsMargins(12, 12, 12, 12);
    CardModifier* card = tandemvueCard(content, 16);
    layout->addWidget(card);
    panel.resize(200, 100);
    const QImage image = render(panel);
    keep(image, "theme-card");

    const QRect box = card->geometry();
    // With this radius the pixel one in from both edges lies about 20.5 from the centre of the
    // corner's arc, beyond 16, so the last check expects white there.
    EXPECT_EQ(card->radius(), 16);
    // The space around the text comes from the label's own margins of 12; padding in the card
    // would add to it.
    EXPECT_EQ(content->geometry(), card->rect()) << "the card adds no padding";
    const QColor surface = TandemvueTheme::surface();
    // Four pixels up from the bottom is past the rim and still within the label's margin, so
    // neither rim nor text is sampled.
    EXPECT_TRUE(near(pixel(image, {box.center().x(), box.bottom() - 4}), surface));
    // The rim lies on the card's own edge pixels, not outside them.
    const QColor rim = overColor(TandemvueTheme::cardRim(), surface);
    // The rim is translucent and painted over the surface, so the expected colour is a blend of
    // the two, not the rim colour itself.
    EXPECT_TRUE(near(pixel(image, {box.center().x(), box.top()}), rim, 10))
        << pixel(image, {box.center().x(), box.top()}) << " want " << rim;
    EXPECT_TRUE(near(pixel(image, {box.center().x(), box.top() - 1}), Qt::white));
    EXPECT_TRUE(near(pixel(image, {box.left(), box.center().y()}), rim, 10));
    // Radius 16: the corner is cut.
    EXPECT_TRUE(near(pixel(image, box.topLeft() + QPoint(1, 1)), Qt::white));
}

TEST(ButtonStyles, RailAndPillFillTheirWidthWithTheirColours) {
    struct Case {
        const char* name;
        ButtonStyle style;
        QColor fill;
        QColor ink;
        QFont font;
    };
    const Case cases[] = {
        {"rail", RailButtonStyle(), TandemvueTheme::rail(), TandemvueTheme::text(),
         TandemvueTheme::railFont()},
        {"pill", AccentPillButtonStyle(), TandemvueTheme::accent(), TandemvueTheme::onAccent(),
         TandemvueTheme::buttonFont()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget panel;
        panel.setAutoFillBackground(true);
        QPalette colours;
        colours.setColor(QPalette::Window, Qt::white);
        panel.setPalette(colours);
        auto* layout = new QVBoxLayout(&panel);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* button = new StyledButton("OK", c.style);
        layout->addWidget(button);
        // The stretch takes the height left over, so the button keeps the height it asks for.
        layout->addStretch();
        panel.resize(260, 80);
        QImage image = render(panel);
        keep(image, QString("theme-button-") + c.name);

        EXPECT_EQ(button->font(), c.font);
        EXPECT_EQ(button->width(), 260) << "full width with a short title";
        // The 20 is 10 above and 10 below one line of the button's font.
        EXPECT_EQ(button->height(), QFontMetrics(c.font).height() + 20);
        const QColor fill = overWhite(c.fill);
        // Half the height in from the left is where the round end meets the straight part, at
        // mid-height and well away from the short centred title. The panel has no margins, so the
        // button's top is at 0.
        const QPoint edge(button->geometry().left() + button->height() / 2, button->height() / 2);
        EXPECT_TRUE(near(pixel(image, edge), fill)) << pixel(image, edge) << " want " << fill;
        // Taking 100 off each side of 260 leaves the middle 60 pixels, where the title is.
        EXPECT_TRUE(holds(image, button->geometry().adjusted(100, 8, -100, -8), c.ink, 40));
        EXPECT_TRUE(near(pixel(image, {1, 1}), Qt::white)) << "capsule ends are round";

        // Pressed, it shrinks to 0.97 about its centre; released it is full size again.
        EXPECT_DOUBLE_EQ(button->pressedScale(), 1.0);
        // setDown() changes the state without a click, so the pressed look can be held while the
        // picture is taken.
        button->setDown(true);
        EXPECT_DOUBLE_EQ(button->pressedScale(), 0.97);
        image = render(panel);
        // At 0.97 a width of 260 loses 7.8 pixels, 3.9 at each end. A point 2 pixels in is
        // therefore outside the pressed button and inside the released one, which is what the two
        // checks compare.
        const QPoint leftEnd(2, button->height() / 2);
        EXPECT_TRUE(near(pixel(image, leftEnd), Qt::white)) << "shrunk away from its edge";
        button->setDown(false);
        image = render(panel);
        EXPECT_TRUE(near(pixel(image, leftEnd), fill));
    }
}

TEST(ButtonStyles, OnlyTheCapsuleTakesClicks) {
    StyledButton button("Autoriser", AccentPillButtonStyle());
    // A capsule of 200 by 40 has ends of radius 20. The point (1, 1) is about 27 from the centre
    // of its end, so it is outside the shape though inside the widget's rectangle; (100, 20) is
    // the middle.
    button.resize(200, 40);
    button.show();
    QSignalSpy clicks(&button, &QAbstractButton::clicked);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(100, 20));
    EXPECT_EQ(clicks.count(), 1);
}

// The ring depends on how the focus arrived. Each control first gets it by a click, which shows no
// ring, then by Tab, which does, and the same pixel is read both times. Controls filled with the
// accent colour have a ring in the colour used on the accent, three pixels in; the others have an
// accent ring one pixel in.
TEST(FocusRing, TheKeyboardFocusShowsARingInsideEachControl) {
    struct Case {
        const char* name;
        // Makes a new control for the case, without a parent; adding it to the layout hands it to
        // that case's window, which deletes it.
        std::function<QAbstractButton*()> make;
        // Where the ring runs: its distance in from the top edge, along the middle.
        int depth;
        QColor ring;
        QColor unfocused; // what that point shows without the ring
    };
    const QColor white(Qt::white);
    const Case cases[] = {
        {"rail", [] { return new StyledButton("Nouveau code", RailButtonStyle()); }, 1,
         TandemvueTheme::accent(), overWhite(TandemvueTheme::rail())},
        {"pill", [] { return new StyledButton("Autoriser", AccentPillButtonStyle()); }, 3,
         TandemvueTheme::onAccent(), TandemvueTheme::accent()},
        {"plain",
         [] {
             return new PlainButton("Quitter", TandemvueTheme::bodyFont(), TandemvueTheme::muted(),
                                    true);
         },
         1, TandemvueTheme::accent(), white},
        {"side", [] { return new SideButton("Gauche", false); }, 1, TandemvueTheme::accent(),
         TandemvueTheme::surface2()},
        {"side-selected", [] { return new SideButton("Droite", true); }, 3,
         TandemvueTheme::onAccent(), TandemvueTheme::accent()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setAutoFillBackground(true);
        QPalette colours;
        colours.setColor(QPalette::Window, Qt::white);
        window.setPalette(colours);
        auto* layout = new QVBoxLayout(&window);
        // Placed first so that it comes just before the control in the tab order; one Tab from
        // here has to land on the control.
        auto* before = new StyledButton("Avant", RailButtonStyle());
        QAbstractButton* control = c.make();
        layout->addWidget(before);
        layout->addWidget(control);
        window.resize(260, 120);
        window.show();
        window.activateWindow();
        // A widget has the keyboard focus only in an active window, so the test waits for that
        // before sending any event.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        const QSize size = render(window).size();
        const QRect placed = control->geometry();
        // Fixed before any focus change, so both pictures are read at the same point.
        const QPoint probe(placed.center().x(), placed.top() + c.depth);

        // A click gives the focus and no ring.
        QTest::mouseClick(control, Qt::LeftButton, {}, control->rect().center());
        // Without the focus, a missing ring would prove nothing.
        ASSERT_TRUE(control->hasFocus());
        EXPECT_FALSE(FocusRing::shows(*control));
        QImage image = render(window);
        EXPECT_TRUE(near(pixel(image, probe), c.unfocused, 8)) << pixel(image, probe);

        // Tab onto it from the control before: the ring, and nothing moves.
        before->setFocus(Qt::OtherFocusReason);
        // The key goes to the earlier button and Qt moves the focus on from there, which gives the
        // control a Tab focus rather than one set by code.
        QTest::keyClick(before, Qt::Key_Tab);
        ASSERT_TRUE(control->hasFocus());
        EXPECT_TRUE(FocusRing::shows(*control));
        image = render(window);
        keep(image, QString("theme-focus-") + c.name);
        // The tolerance is wide because a thin curved line can blend with the fill beside it.
        EXPECT_TRUE(near(pixel(image, probe), c.ring, 40))
            << pixel(image, probe) << " want " << c.ring;
        // The ring is drawn inside the control, so gaining it may neither move the control nor
        // resize the window.
        EXPECT_EQ(control->geometry(), placed);
        EXPECT_EQ(image.size(), size);
        // The control before shows no ring any more.
        const QPoint beforeProbe(before->geometry().center().x(), before->geometry().top() + 1);
        // One pixel in is where a rail button's ring would run, so the plain rail fill there shows
        // that the ring has gone.
        EXPECT_TRUE(near(pixel(image, beforeProbe), overWhite(TandemvueTheme::rail()), 8))
            << pixel(image, beforeProbe);

        // The keyboard works the control.
        QSignalSpy clicks(control, &QAbstractButton::clicked);
        QTest::keyClick(control, Qt::Key_Space);
        // The spy was made after the mouse click above, so the one signal it counts is from the
        // space bar.
        EXPECT_EQ(clicks.count(), 1);
    }
}

} // namespace
} // namespace tandemvue
