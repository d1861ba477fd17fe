/*
 * Covers the diagnostic switches and the small value types around them. Switches are read from
 * user defaults, in memory or in a file, and can be described in one line of text. The other tests
 * check the text of a display mode, the rule that decides whether the main display's mode is also
 * offered on a virtual display, and the line that lists the connected displays. The texts are
 * compared in full, so a change of wording, order or spacing fails here.
 */
#include "app/VirtualDisplay/DiagSwitches.hpp"
#include "app/VirtualDisplay/ExtraModePolicy.hpp"
#include "app/VirtualDisplay/TopologyLine.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <limits>

namespace tandemvue {
namespace {

// A switch is on unless a stored value turns it off. The expected values name only the switches
// that are off; the others keep their default of on, so an empty expectation means all five are
// on.
TEST(DiagSwitches, AKeyNotStoredLeavesItsSwitchOnAndAStoredValueDecides) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, QVariant>> stored;
        DiagSwitches expected;
    };
    const Case cases[] = {
        {"nothing stored", {}, {}},
        {"merge off", {{DiagSwitches::mergeTransactionsKey, false}}, {.mergeTransactions = false}},
        {"extra mode off",
         {{DiagSwitches::extraBuiltinModeKey, false}},
         {.extraBuiltinMode = false}},
        {"mode order off",
         {{DiagSwitches::builtinModeFirstKey, false}},
         {.builtinModeFirst = false}},
        {"veil off", {{DiagSwitches::freezeOverlayKey, false}}, {.freezeOverlay = false}},
        {"standby off",
         {{DiagSwitches::keepVirtualDisplayKey, false}},
         {.keepVirtualDisplay = false}},
        {"stored true", {{DiagSwitches::freezeOverlayKey, true}}, {}},
        // Read the way the preferences read a Boolean: a stored 0 or "no" is off.
        {"stored as number and text",
         {{DiagSwitches::mergeTransactionsKey, 0}, {DiagSwitches::keepVirtualDisplayKey, "no"}},
         {.mergeTransactions = false, .keepVirtualDisplay = false}},
        {"other keys ignored", {{"tv.diag.somethingElse", false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that a key stored by one case cannot turn a switch off in
        // the next.
        MemoryUserDefaults defaults;
        for (const auto& [key, value] : c.stored) {
            defaults.set(key, value);
        }
        EXPECT_EQ(DiagSwitches::fromDefaults(defaults), c.expected);
    }
}

// The switches are read at start-up from what an earlier run left in the preferences file.
TEST(DiagSwitches, ReadsWhatThePreferencesFileHolds) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath("prefs.conf");
    // Each step opens the file through an object of its own, so the values can only reach the
    // reader by way of the file.
    FileUserDefaults(path).set(DiagSwitches::freezeOverlayKey, false);
    FileUserDefaults(path).set(DiagSwitches::mergeTransactionsKey, true);
    // The stored true changes nothing, as the switch is on by default; only the stored false
    // shows.
    EXPECT_EQ(DiagSwitches::fromDefaults(FileUserDefaults(path)),
              (DiagSwitches{.freezeOverlay = false}));
}

TEST(DiagSwitches, DescriptionNamesEverySwitchInOrder) {
    EXPECT_EQ(DiagSwitches{}.description(),
              "mergeTransactions=oui extraBuiltinMode=oui builtinModeFirst=oui freezeOverlay=oui "
              "keepVirtualDisplay=oui");
    EXPECT_EQ((DiagSwitches{.keepVirtualDisplay = false}).description(),
              "mergeTransactions=oui extraBuiltinMode=oui builtinModeFirst=oui freezeOverlay=oui "
              "keepVirtualDisplay=non");
    // Filled by position, so this also fixes the order of the fields: it has to match the order in
    // the text for the first, third and fifth to read non.
    EXPECT_EQ((DiagSwitches{false, true, false, true, false}).description(),
              "mergeTransactions=non extraBuiltinMode=oui builtinModeFirst=non freezeOverlay=oui "
              "keepVirtualDisplay=non");
}

// The rate loses its fraction and is not rounded: 59.94 gives 59. NaN is written as 0; it needs a
// case of its own because converting NaN to an integer is undefined in C++.
TEST(DisplayModeSpec, DescriptionTruncatesTheRefreshRate) {
    struct Case {
        // The values are width and height in points, width and height in pixels, then the rate in
        // hertz.
        DisplayModeSpec mode;
        const char* text;
    };
    const Case cases[] = {
        {{1512, 982, 3024, 1964, 60}, "1512x982pt/3024x1964px@60Hz"},
        {{1920, 1080, 1920, 1080, 59.94}, "1920x1080pt/1920x1080px@59Hz"},
        {{589, 1302, 1178, 2604, 0}, "589x1302pt/1178x2604px@0Hz"},
        {{589, 1302, 1178, 2604, std::numeric_limits<double>::quiet_NaN()},
         "589x1302pt/1178x2604px@0Hz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.mode.description(), c.text);
    }
}

// The mode is offered when the switch is on, a main mode is known and its size in points differs
// from the target's. 3024 x 1964 pixels at scale 2 are 1512 x 982 points, the same as the main
// mode, so nothing is offered; at scale 1 they are 3024 x 1964 points, and it is.
TEST(ExtraModePolicy, OffersTheMainDisplayModeOnlyWhenItsPointSizeIsNew) {
    const DisplayModeSpec builtin{1512, 982, 3024, 1964, 60};
    const DisplayGeometry phone(1178, 2604, 2); // 589 x 1302 points
    struct Case {
        const char* name;
        std::optional<DisplayModeSpec> builtin;
        DisplayGeometry target;
        bool enabled;
        std::optional<DisplayModeSpec> expected;
    };
    // A rate of zero or below is replaced by 60, which makes the result equal to the main mode
    // above. A positive rate such as 120 passes through.
    const Case cases[] = {
        {"different size", builtin, phone, true, builtin},
        {"switch off", builtin, phone, false, std::nullopt},
        {"no main mode", std::nullopt, phone, true, std::nullopt},
        {"same point size", builtin, DisplayGeometry(3024, 1964, 2), true, std::nullopt},
        // Compared in points: the same pixels at scale 1 are another size.
        {"same pixels, other scale", builtin, DisplayGeometry(3024, 1964, 1), true, builtin},
        {"rate not reported", DisplayModeSpec{1512, 982, 3024, 1964, 0}, phone, true, builtin},
        {"negative rate", DisplayModeSpec{1512, 982, 3024, 1964, -1}, phone, true, builtin},
        {"rate kept", DisplayModeSpec{1512, 982, 3024, 1964, 120}, phone, true,
         DisplayModeSpec{1512, 982, 3024, 1964, 120}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ExtraModePolicy::mode(c.builtin, c.target, c.enabled), c.expected);
    }
}

// Vendors are written in hexadecimal without a prefix, and the mirror source appears only when
// there is one. An empty list has its own text.
TEST(TopologyLine, ListsEveryDisplayWithVendorInHexAndItsMirrorSource) {
    EXPECT_EQ(TopologyLine::format({}), "topologie: aucun ecran");
    EXPECT_EQ(TopologyLine::format({{1, 0x610, std::nullopt, Rect(0, 0, 1512, 982)},
                                    {5, 0x5456, std::nullopt, Rect(1512, 0, 589, 1302)}}),
              "topologie: [1 v=610 0,0 1512x982] [5 v=5456 1512,0 589x1302]");
    // Coordinates and sizes are cut toward zero, not rounded down: -589.7 gives -589, -12.5 gives
    // -12 and 589.9 gives 589.
    EXPECT_EQ(TopologyLine::format({{7, 0x5456, 1, Rect(-589.7, -12.5, 589.9, 1302)}}),
              "topologie: [7 v=5456 -589,-12 589x1302 miroir-de=1]");
}

} // namespace
} // namespace tandemvue
