/*
 * Checks the French texts, the panel measures and the permission calls without building a widget.
 * The text and size tests compare plain return values with fixed strings and numbers. The
 * permission tests install an in-memory platform before each test and remove it afterwards. The
 * static calls under test reach that platform, while the test holds the same desktop object: it
 * sets the permissions there first, makes the calls, then reads back the request counts and the
 * opened links.
 */
#include "app/MenuBar/MenuText.hpp"
#include "app/MenuBar/PanelStyle.hpp"
#include "app/MenuBar/PermissionRequests.hpp"
#include "app/MenuBar/PermissionSnapshot.hpp"
#include "app/MenuBar/SettingsLinks.hpp"
#include "platform/Platform.hpp"
#include "platform/memory/MemoryDesktop.hpp"

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

// The serial has 13 characters and is shown as its first four, an ellipsis and its last four:
// 0123…9ABC.
TrustedDevice atelier() {
    return TrustedDevice{"0123456789ABC", "Atelier", DeviceKind::ipad, Date{}};
}

// The serial ends in lower case here, and the expected 0123…9abc shows that the text keeps the
// case it is given.
DeviceIdentity pendingIPad() {
    DeviceIdentity identity;
    identity.serial = "0123456789abc";
    identity.deviceID = 4;
    identity.displayName = "Atelier";
    identity.kind = DeviceKind::ipad;
    return identity;
}

TEST(MenuText, DeviceTexts) {
    EXPECT_EQ(MenuText::approvalTitle(pendingIPad()),
              "\u00ab Atelier \u00bb (iPad) branch\u00e9 en USB");
    EXPECT_EQ(MenuText::approvalDetail(pendingIPad()),
              "Nom d\u00e9clar\u00e9 par l'appareil. Num\u00e9ro de s\u00e9rie : "
              "0123\u20269abc");
    EXPECT_EQ(MenuText::mutedLabel(MutedDevice{3, "XYZ", "iPhone de Lea"}),
              "Appareil refus\u00e9 : iPhone de Lea");
    EXPECT_EQ(MenuText::trustedLabel(atelier()), "Atelier (iPad) \u00b7 0123\u20269ABC");
    // A serial of three characters is shown whole, since cutting it to four and four would repeat
    // characters.
    TrustedDevice phone{"ABC", "Mon tel", DeviceKind::iphone, Date{}};
    EXPECT_EQ(MenuText::trustedLabel(phone), "Mon tel (iPhone) \u00b7 ABC");
    EXPECT_EQ(MenuText::removeAccessibility(atelier()),
              "Retirer Atelier, num\u00e9ro de s\u00e9rie 0123\u20269ABC, des appareils de "
              "confiance");
}

TEST(MenuText, PositionTexts) {
    EXPECT_EQ(MenuText::positionLabel(DeviceKind::iphone), "Position de l'iPhone");
    EXPECT_EQ(MenuText::positionLabel(DeviceKind::ipad), "Position de l'iPad");
    // Both arrays follow the order of MenuText::pickerSides, so a change of that order has to be
    // made here too.
    const std::string options[] = {"\u2190 Gauche", "\u2192 Droite", "\u2191 Haut", "\u2193 Bas"};
    const std::string labels[] = {"Gauche", "Droite", "Haut", "Bas"};
    for (size_t i = 0; i < 4; ++i) {
        // The visible option carries an arrow; the accessibility text below has the word alone,
        // after the device it concerns.
        EXPECT_EQ(MenuText::sideOption(MenuText::pickerSides[i]), options[i]);
        EXPECT_EQ(MenuText::sideAccessibility(DeviceKind::ipad, MenuText::pickerSides[i]),
                  "Position de l'iPad : " + labels[i]);
    }
}

TEST(MenuText, SpacedJoinsTheCharacters) {
    // The space goes between characters only, so one character gets none and an empty code stays
    // empty.
    EXPECT_EQ(MenuText::spaced("0427"), "0 4 2 7");
    EXPECT_EQ(MenuText::spaced("7"), "7");
    EXPECT_EQ(MenuText::spaced(""), "");
}

// Both heights start from the visible height less 40, with a floor of 320. The window also stops
// at 780: 900 gives 860 for the panel but 780 for the window, and 300 gives 260, raised to 320 for
// both. A missing, zero or negative height counts as unknown: the window then takes 780 and the
// panel has no limit.
TEST(PanelStyle, WidthsAndHeights) {
    EXPECT_EQ(PanelStyle::menuBar().width(), 300);
    EXPECT_EQ(PanelStyle::window().width(), 360);
    struct Case {
        std::optional<double> visible;
        double window;
        std::optional<double> panel;
    };
    const Case cases[] = {
        {300, 320, 320},
        {500, 460, 460},
        {900, 780, 860},
        {360, 320, 320},
        {820, 780, 780},
        {821, 780, 781},
        {std::nullopt, 780, std::nullopt},
        {0, 780, std::nullopt},
        {-5, 780, std::nullopt},
    };
    for (const Case& c : cases) {
        // The unknown height is traced as -1, a value no other case uses.
        SCOPED_TRACE(c.visible.value_or(-1));
        EXPECT_EQ(PanelStyle::windowHeight(c.visible), c.window);
        EXPECT_EQ(PanelStyle::panelMaxHeight(c.visible), c.panel);
        EXPECT_EQ(PanelStyle::window().height(c.visible), c.window);
        // The menu bar style gives no height of its own in any case; only panelMaxHeight bounds
        // it.
        EXPECT_EQ(PanelStyle::menuBar().height(c.visible), std::nullopt);
    }
}

class PermissionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform = platform::Platform::make("memory");
        // The cast shares ownership, so what a test sets on desktop is what the installed platform
        // answers.
        desktop = std::dynamic_pointer_cast<platform::MemoryDesktop>(platform->permissions);
        // A failed cast gives null, and stopping here keeps the test bodies from using it.
        ASSERT_TRUE(desktop);
        platform::Platform::install(platform);
    }
    // The installed platform is global, so it is cleared to keep one test's permissions out of the
    // next.
    void TearDown() override { platform::Platform::install(nullptr); }

    std::shared_ptr<platform::Platform> platform;
    std::shared_ptr<platform::MemoryDesktop> desktop;
};

TEST_F(PermissionsTest, SnapshotReadsBothWithoutPrompting) {
    desktop->setAccessibilityTrusted(false);
    // Only accessibility was changed, so the true for screen recording is the memory desktop's
    // starting value.
    EXPECT_EQ(PermissionSnapshot::current(), (PermissionSnapshot{false, true}));
    EXPECT_TRUE(PermissionSnapshot::current().showsAccessibilityCard());
    EXPECT_FALSE(PermissionSnapshot::current().showsScreenRecordingCard());
    desktop->setAccessibilityTrusted(true);
    desktop->setScreenCaptureAllowed(false);
    EXPECT_EQ(PermissionSnapshot::current(), (PermissionSnapshot{true, false}));
    // Four snapshots were read by now, and none of them may have raised a request.
    EXPECT_EQ(desktop->accessibilityRequests(), 0);
    EXPECT_EQ(desktop->screenCaptureRequests(), 0);
}

TEST_F(PermissionsTest, RequestsAskOnlyWhileThePermissionIsMissing) {
    int asked = 0;
    // Answers false, as if the user had not granted anything, and counts the calls from both kinds
    // of request.
    auto ask = [&] {
        ++asked;
        return false;
    };
    // The first function tells whether the permission is held, the second asks for it and runs
    // only when the first says no.
    PermissionRequests::requestAccessibility([] { return true; }, ask);
    PermissionRequests::requestScreenRecording([] { return true; }, ask);
    EXPECT_EQ(asked, 0);
    PermissionRequests::requestAccessibility([] { return false; }, ask);
    PermissionRequests::requestScreenRecording([] { return false; }, ask);
    EXPECT_EQ(asked, 2);

    // The defaults go to the platform.
    PermissionRequests::requestAccessibility();
    PermissionRequests::requestScreenRecording();
    // A new memory desktop grants both permissions, so the calls without arguments find nothing to
    // ask for.
    EXPECT_EQ(desktop->accessibilityRequests(), 0);
    EXPECT_EQ(desktop->screenCaptureRequests(), 0);
    desktop->setAccessibilityTrusted(false);
    desktop->setScreenCaptureAllowed(false);
    PermissionRequests::requestAccessibility();
    PermissionRequests::requestScreenRecording();
    EXPECT_EQ(desktop->accessibilityRequests(), 1);
    EXPECT_EQ(desktop->screenCaptureRequests(), 1);
}

TEST_F(PermissionsTest, SettingsLinksOpenOnlyWhatMakesALink) {
    SettingsLinks::open("");
    SettingsLinks::open("pas un lien");
    SettingsLinks::open("http://[::1");
    // None of the three may reach the desktop: an empty text, words with spaces and no scheme, and
    // an address whose bracket is never closed.
    EXPECT_TRUE(desktop->openedURLs().empty());
    SettingsLinks::open(SettingsLinks::accessibility);
    SettingsLinks::open(SettingsLinks::screenRecording);
    const auto opened = desktop->openedURLs();
    // Stops on a wrong count, because the entries are read by index next, in the order they were
    // opened.
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].ends_with("#Privacy_Accessibility")) << opened[0];
    EXPECT_TRUE(opened[1].ends_with("#Privacy_ScreenCapture")) << opened[1];
}

} // namespace
} // namespace tandemvue
