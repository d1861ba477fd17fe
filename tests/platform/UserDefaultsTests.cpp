/*
 * Checks that settings written to a store read back with the right type, from memory and from a
 * file alike. The parameterised suite writes through one store and reads through a second call to
 * the same maker, which for the file means a reload. The other tests look at how values read as
 * booleans and at how named suites are kept apart.
 */
#include "platform/UserDefaults.hpp"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tandemvue {
namespace {

// The file store's readings must match the memory store's, also after a reload from disk.
class UserDefaultsReadings : public testing::TestWithParam<bool> {
protected:
    // Memory mode returns the same object at each call, since a new one would be empty. File mode
    // builds a new store over the same path, so its values must come from disk.
    std::shared_ptr<UserDefaults> make() {
        if (!GetParam()) {
            return memory_;
        }
        return std::make_shared<FileUserDefaults>(dir_.filePath("prefs.conf"));
    }
    QTemporaryDir dir_;
    std::shared_ptr<UserDefaults> memory_ = UserDefaults::inMemory();
};

TEST_P(UserDefaultsReadings, TypedReadingsSurviveAReload) {
    {
        // The store is local to this block, so a file store is released before the next one opens
        // the same path.
        auto store = make();
        store->set("app.tandemvue.measuredMenuBarPoints", 37.5);
        store->set("tv.diag.freezeOverlay", false);
        store->set("tv.diag.mergeTransactions", true);
        store->set("tandemvue.side.ipad", QString("left"));
        // The length is given because the data holds a zero byte, at which a plain C string would
        // end: 7 characters of JSON, a newline, the zero and an x make 10.
        store->set("app.tandemvue.mainDisplayState", QByteArray("{\"a\":1}\n\0x", 10));
        store->set("gone", 1);
        store->remove("gone");
    }
    auto store = make();
    EXPECT_EQ(store->doubleValue("app.tandemvue.measuredMenuBarPoints"), 37.5);
    // A stored false is present, which the boolean reading alone cannot tell from a key that was
    // not set.
    EXPECT_TRUE(store->object("tv.diag.freezeOverlay").has_value());
    EXPECT_FALSE(store->boolValue("tv.diag.freezeOverlay"));
    EXPECT_TRUE(store->boolValue("tv.diag.mergeTransactions"));
    EXPECT_EQ(store->string("tandemvue.side.ipad"), "left");
    EXPECT_EQ(store->data("app.tandemvue.mainDisplayState"), QByteArray("{\"a\":1}\n\0x", 10));
    EXPECT_FALSE(store->object("gone"));
    EXPECT_FALSE(store->object("never.set"));
    // Missing keys read as 0 and false, while a missing string is nullopt and so differs from an
    // empty one.
    EXPECT_EQ(store->doubleValue("never.set"), 0);
    EXPECT_FALSE(store->boolValue("never.set"));
    EXPECT_EQ(store->string("never.set"), std::nullopt);
    EXPECT_EQ(store->doubleValue("tandemvue.side.ipad"), 0); // not a number
    store->clear();
    EXPECT_FALSE(store->object("tandemvue.side.ipad"));
}

// The parameter picks the store, and the name function makes failures say "memory" or "file"
// instead of a number.
INSTANTIATE_TEST_SUITE_P(Stores, UserDefaultsReadings, testing::Values(false, true),
                         [](const auto& p) { return p.param ? "file" : "memory"; });

TEST(UserDefaultsTest, BooleanReadingsOfStoredTexts) {
    auto store = UserDefaults::inMemory();
    const struct {
        QVariant value;
        bool expected;
    } cases[] = {
        {QString("true"), true},
        {QString("YES"), true},
        {QString("1"), true},
        {QString("0"), false},
        {QString("false"), false},
        {QString("non"), false},
        {2, true},
        {0.0, false},
    };
    for (const auto& c : cases) {
        // The same key is overwritten each time, so a value must also replace one of another type.
        store->set("k", c.value);
        EXPECT_EQ(store->boolValue("k"), c.expected) << c.value.toString().toStdString();
    }
}

TEST(UserDefaultsTest, SuitesAreSeparateAndEphemeralOnesAreThrowAway) {
    auto a = UserDefaults::suite("app.tandemvue.ephemeral.6B29FC40-CA47-1067-B31D-00DD010662DA");
    auto b = UserDefaults::suite("app.tandemvue.ephemeral.6B29FC40-CA47-1067-B31D-00DD010662DA");
    ASSERT_TRUE(a && b);
    a->set("tandemvue.side.iphone", QString("left"));
    // The same ephemeral name opened twice gives two independent stores: what one writes, the
    // other does not see.
    EXPECT_FALSE(b->object("tandemvue.side.iphone"));
    EXPECT_EQ(UserDefaults::suite(""), nullptr);
    // A name that would climb out of a folder is refused with a null store.
    EXPECT_EQ(UserDefaults::suite("../escape"), nullptr);
}

} // namespace
} // namespace tandemvue
