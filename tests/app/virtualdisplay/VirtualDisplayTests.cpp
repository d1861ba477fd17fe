/*
 * Checks virtual displays from the bottom up: the plan of modes, the identity numbers, a single
 * display object, the host that hands displays out as tokens, and the merged reconfiguration that
 * places a new one. Everything runs on an in-memory desktop. For the single-display tests a
 * recorder stands between VirtualDisplay and that desktop, so what was requested can be compared
 * with what the desktop then shows. Coming online happens some time after creation, so a test
 * waits for it before it reads the display's bounds.
 */
#include "app/VirtualDisplay/DisplayArrangement.hpp"
#include "app/VirtualDisplay/ExtraModePolicy.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"
#include "app/VirtualDisplay/VirtualDisplay.hpp"
#include "app/VirtualDisplay/VirtualDisplayError.hpp"
#include "app/VirtualDisplay/VirtualModePlan.hpp"
#include "platform/MemoryTestSupport.hpp"
#include "support/Thrown.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

namespace tandemvue::platform {
using testing::operator<<;
} // namespace tandemvue::platform

namespace tandemvue {
namespace {

using platform::MemoryDesktop;
using platform::testing::EventLog;
using platform::testing::waitUntil;
using Event = MemoryDesktop::Event;
namespace F = platform::DisplayChange;
using test::caseThrown;

// Two pixels a point (3024 = 2 x 1512, 1964 = 2 x 982). The memory desktop's main display reports
// this same mode, and the last host test relies on that when it expects the extra mode policy to
// return it.
const DisplayModeSpec builtinMode{1512, 982, 3024, 1964, 60};

// The plan starts from 1178 x 2604 pixels, which is 589 x 1302 points at scale 2. The extra mode
// is dropped at scale 1, and at scale 2 when its point size equals the display's own, since the
// list would then hold the same mode twice. Otherwise extraFirst decides its place.
TEST(VirtualModePlan, OffersTheExtraModeOnlyOnAHiDPIDisplayOfAnotherPointSize) {
    using Entry = VirtualModePlan::Entry;
    const Entry own{589, 1302, 60};
    const Entry extra{1512, 982, 60};
    struct Case {
        const char* name;
        int scale;
        std::optional<DisplayModeSpec> extraMode;
        bool extraFirst;
        // The first two numbers are the largest pixel width and height over the offered modes,
        // each axis on its own: 1178 x 2604 together with 3024 x 1964 gives 3024 x 2604, a size
        // neither mode has.
        VirtualModePlan expected;
    };
    const Case cases[] = {
        {"own mode alone", 2, std::nullopt, false, {1178, 2604, {own}}},
        {"scale 1 never offers it", 1, builtinMode, false, {1178, 2604, {{1178, 2604, 60}}}},
        {"same point size adds nothing",
         2,
         DisplayModeSpec{589, 1302, 1178, 2604, 60},
         true,
         {1178, 2604, {own}}},
        // The larger mode raises the largest pixel size to its own.
        {"after the own mode", 2, builtinMode, false, {3024, 2604, {own, extra}}},
        {"before the own mode", 2, builtinMode, true, {3024, 2604, {extra, own}}},
        {"rate not reported",
         2,
         DisplayModeSpec{1512, 982, 3024, 1964, 0},
         false,
         {3024, 2604, {own, extra}}},
        {"rate kept",
         2,
         DisplayModeSpec{1512, 982, 3024, 1964, 120},
         false,
         {3024, 2604, {own, {1512, 982, 120}}}},
        // A built-in display with one pixel a point (an X11 desktop at scale 1): the extra mode
        // still needs two pixels a point here.
        {"built-in at one pixel a point",
         2,
         DisplayModeSpec{2048, 1536, 2048, 1536, 60},
         false,
         {4096, 3072, {own, {2048, 1536, 60}}}},
        {"smaller mode keeps the display's own maximum",
         2,
         DisplayModeSpec{400, 300, 800, 600, 60},
         false,
         {1178, 2604, {own, {400, 300, 60}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An extra mode whose rate is 0 is expected to come out at the 60 given here, while one
        // that reports 120 keeps it.
        EXPECT_EQ(VirtualModePlan::make(1178, 2604, c.scale, 60, c.extraMode, c.extraFirst),
                  c.expected);
    }
}

// The serial is the first non-zero number among at most nine draws, or 1 when all nine are zero.
// One more draw gives the product as value % 65535 + 1, which keeps it within 1 to 65535: 7 gives
// 8, 65534 gives 65535, and 65535 wraps round to 1.
TEST(DisplayIdentity, TakesTheFirstNonZeroSerialOfNineAndTheProductAfterIt) {
    struct Case {
        std::vector<uint32_t> values;
        DisplayIdentity expected;
        size_t used;
    };
    // Nine zeros and then v: the search for a serial runs out and falls back to 1, and v is the
    // tenth draw, which feeds the product.
    auto after = [](uint32_t v) {
        std::vector<uint32_t> values(10, 0);
        values.back() = v;
        return values;
    };
    const Case cases[] = {
        {{5, 7}, {5, 8}, 2},
        {{0, 0, 3, 9}, {3, 10}, 4},
        {after(65535), {1, 1}, 10},
        {after(65534), {1, 65535}, 10},
        {after(0), {1, 1}, 10},
        {{0xffffffff, 0xffffffff}, {0xffffffff, 0xffffffff % 65535 + 1}, 2},
    };
    for (const auto& c : cases) {
        std::deque<uint32_t> values(c.values.begin(), c.values.end());
        size_t used = 0;
        const auto identity = DisplayIdentity::make([&] {
            ++used;
            // An emptied queue answers with a non-zero number, so drawing too often shows up in
            // the count below instead of going on over endless zeros.
            uint32_t v = values.empty() ? 0xdead : values.front();
            if (!values.empty()) {
                values.pop_front();
            }
            return v;
        });
        EXPECT_EQ(identity, c.expected);
        EXPECT_EQ(used, c.used);
    }
}

TEST(DisplayIdentity, RandomIdentitiesAreValidAndFresh) {
    std::set<uint32_t> serials;
    for (int i = 0; i < 64; ++i) {
        const auto identity = DisplayIdentity::random();
        EXPECT_NE(identity.serial, 0u);
        EXPECT_GE(identity.product, 1u);
        EXPECT_LE(identity.product, 65535u);
        serials.insert(identity.serial);
    }
    // At least 61 of the 64 serials must differ. A few repeats are tolerated because the numbers
    // are random; a constant source fails.
    EXPECT_GT(serials.size(), 60u);
}

// The memory desktop's virtual displays, with every request recorded and refusals on demand.
class RecordingVirtualDisplays final : public platform::VirtualDisplays {
public:
    explicit RecordingVirtualDisplays(std::shared_ptr<MemoryDesktop> desktop)
        : desktop_(std::move(desktop)) {}

    bool supported = true;
    // Makes create() return null before the desktop is asked, so no display comes to exist and
    // lastID stays 0.
    bool refuseDescriptor = false;
    // Lets the desktop create the display and then makes its settings fail, so the caller has to
    // take down a display that already exists.
    bool refuseSettings = false;
    int supportChecks = 0;
    // Filled before a refusal is decided, so a refused descriptor still counts as one request.
    std::vector<platform::VirtualDisplayDescriptor> descriptors;
    std::vector<platform::VirtualDisplaySettings> settings;
    uint32_t lastID = 0;

    bool isSupported() override {
        ++supportChecks;
        return supported;
    }
    std::unique_ptr<platform::VirtualDisplayHandle>
    create(const platform::VirtualDisplayDescriptor& d) override {
        descriptors.push_back(d);
        if (refuseDescriptor) {
            return nullptr;
        }
        auto real = desktop_->create(d);
        lastID = real->displayID();
        return std::make_unique<Handle>(*this, std::move(real));
    }

private:
    // Owns the desktop's handle, so dropping this wrapper drops the real one too. It keeps a plain
    // reference to the recorder, which therefore has to outlive the handles it gave out.
    class Handle final : public platform::VirtualDisplayHandle {
    public:
        Handle(RecordingVirtualDisplays& owner, std::unique_ptr<VirtualDisplayHandle> real)
            : owner_(owner), real_(std::move(real)) {}
        uint32_t displayID() const override { return real_->displayID(); }
        bool applySettings(const platform::VirtualDisplaySettings& s) override {
            owner_.settings.push_back(s);
            // Settings without a mode are what the desktop itself refuses.
            return real_->applySettings(owner_.refuseSettings ? platform::VirtualDisplaySettings{}
                                                              : s);
        }

    private:
        RecordingVirtualDisplays& owner_;
        std::unique_ptr<VirtualDisplayHandle> real_;
    };

    std::shared_ptr<MemoryDesktop> desktop_;
};

// The recorder is built on the same desktop the tests inspect, so a display made through it can be
// looked up there by id. Its initializer reads desktop, which has to stay declared first.
struct VirtualDisplays : ::testing::Test {
    std::shared_ptr<MemoryDesktop> desktop = MemoryDesktop::makeWithBuiltinDisplay();
    std::shared_ptr<RecordingVirtualDisplays> system =
        std::make_shared<RecordingVirtualDisplays>(desktop);

    VirtualDisplay::Parameters phone(int scale = 2) {
        return {.width = 1178,
                .height = 2604,
                .serialNum = 0xabcdef01,
                .productID = 0x1234,
                .backingScale = scale,
                .extraMode = builtinMode,
                .extraFirst = true};
    }
    bool online(uint32_t id) {
        return waitUntil([&] { return desktop->isOnline(id); });
    }
};

TEST_F(VirtualDisplays, BadParametersAreRefusedBeforeTheSystemIsAsked) {
    struct Case {
        const char* name;
        int width, height, scale, ppi;
    };
    const Case cases[] = {
        {"no width", 0, 2604, 2, 220},    {"negative height", 1178, -1, 2, 220},
        {"scale 0", 1178, 2604, 0, 220},  {"scale 3", 1178, 2604, 3, 220},
        {"no density", 1178, 2604, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = phone();
        p.width = c.width;
        p.height = c.height;
        p.backingScale = c.scale;
        p.ppi = c.ppi;
        EXPECT_EQ(caseThrown<VirtualDisplayError>([&] { VirtualDisplay(system, p); }),
                  VirtualDisplayError::invalidParameters);
    }
    // Scale 1 is valid, so this construction succeeds. The zero counts below then show that
    // neither a failed nor a successful constructor contacts the system.
    EXPECT_EQ(caseThrown<VirtualDisplayError>([&] { VirtualDisplay(system, phone(1)); }),
              std::nullopt);
    EXPECT_EQ(system->supportChecks, 0);
    EXPECT_TRUE(system->descriptors.empty());
}

TEST_F(VirtualDisplays, CreatesOneDisplayOfOurVendorWithItsModesAndPhysicalSize) {
    VirtualDisplay display(system, phone());
    const uint32_t id = display.create();
    EXPECT_EQ(display.displayID(), id);

    ASSERT_EQ(system->descriptors.size(), 1u);
    const auto& d = system->descriptors[0];
    EXPECT_EQ(d.name, "Tandemvue");
    EXPECT_EQ(d.vendorID, 0x5456u);
    EXPECT_EQ(d.productID, 0x1234u);
    EXPECT_EQ(d.serialNum, 0xabcdef01u);
    EXPECT_EQ(d.maxPixelsWide, 3024u); // raised by the extra mode
    EXPECT_EQ(d.maxPixelsHigh, 2604u);
    // The millimetres come from the raised pixel maximum, not from the phone's own width: 3024 /
    // 220 * 25.4 is about 349.1, where 1178 would give 136.0.
    EXPECT_NEAR(d.sizeInMillimeters.width, 3024 / 220.0 * 25.4, 1e-9);
    EXPECT_NEAR(d.sizeInMillimeters.height, 300.65, 0.01);
    ASSERT_EQ(system->settings.size(), 1u);
    EXPECT_TRUE(system->settings[0].hiDPI);
    ASSERT_EQ(system->settings[0].modes.size(), 2u);
    EXPECT_EQ(system->settings[0].modes[0].width, 1512);
    EXPECT_EQ(system->settings[0].modes[1].width, 589);
    EXPECT_EQ(system->settings[0].modes[1].height, 1302);

    ASSERT_TRUE(online(id));
    const auto state = desktop->display(id).value();
    EXPECT_EQ(state.vendor, 0x5456u);
    EXPECT_EQ(state.serial, 0xabcdef01u);
    EXPECT_EQ(state.modes.size(), 2u);

    // Already live: the same id, and the system is not asked again.
    EXPECT_EQ(display.create(), id);
    EXPECT_EQ(system->descriptors.size(), 1u);
    EXPECT_EQ(system->supportChecks, 1);

    display.destroy();
    EXPECT_EQ(display.displayID(), std::nullopt);
    EXPECT_FALSE(desktop->display(id).has_value());
    display.destroy(); // harmless
}

TEST_F(VirtualDisplays, APhysicalSizeFollowsThePixelSizeAtTwoHundredTwentyPerInch) {
    auto p = phone();
    p.extraMode.reset();
    VirtualDisplay display(system, p);
    display.create();
    const auto& d = system->descriptors.at(0);
    EXPECT_NEAR(d.sizeInMillimeters.width, 136.0, 0.05);
    EXPECT_NEAR(d.sizeInMillimeters.height, 2604 / 220.0 * 25.4, 1e-9); // about 300.6
    EXPECT_EQ(d.maxPixelsWide, 1178u);
}

TEST_F(VirtualDisplays, AScaleOfOneIsNotHiDPIAndOffersOneMode) {
    VirtualDisplay display(system, phone(1));
    const uint32_t id = display.create();
    const auto& s = system->settings.at(0);
    EXPECT_FALSE(s.hiDPI);
    ASSERT_EQ(s.modes.size(), 1u);
    EXPECT_EQ(s.modes[0].width, 1178);
    EXPECT_EQ(s.modes[0].height, 2604);
    ASSERT_TRUE(online(id));
    // Placed against the right edge of the 1512-point-wide main display; with one pixel a point
    // the bounds are as large as the pixel size.
    EXPECT_EQ(desktop->bounds(id), Rect(1512, 0, 1178, 2604));
}

// The first two cases stop before a descriptor is sent, the third fails on the descriptor, and in
// the fourth a display already exists and has to go when its settings are rejected. The caller
// gets the same error for all four, and the desktop must look as if nothing had been tried.
TEST_F(VirtualDisplays, ARefusalLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::function<void(RecordingVirtualDisplays&, VirtualDisplay::Parameters&)> setUp;
        size_t descriptors;
    };
    const Case cases[] = {
        {"system without virtual displays", [](auto& s, auto&) { s.supported = false; }, 0},
        {"own check says no", [](auto&, auto& p) { p.supportCheck = [] { return false; }; }, 0},
        {"descriptor refused", [](auto& s, auto&) { s.refuseDescriptor = true; }, 1},
        {"settings refused", [](auto& s, auto&) { s.refuseSettings = true; }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case keeps flags, counts and lastID from carrying over. The
        // desktop is shared, so a display left behind by one case would show up in the next one's
        // online list.
        auto fresh = std::make_shared<RecordingVirtualDisplays>(desktop);
        auto p = phone();
        c.setUp(*fresh, p);
        // Listening starts before create(), so a display that came online briefly and vanished
        // would still be caught by its events.
        EventLog log(desktop);
        VirtualDisplay display(fresh, p);
        EXPECT_EQ(caseThrown<VirtualDisplayError>([&] { display.create(); }),
                  VirtualDisplayError::unavailable);
        EXPECT_EQ(display.displayID(), std::nullopt);
        EXPECT_EQ(fresh->descriptors.size(), c.descriptors);
        if (fresh->lastID != 0) {
            EXPECT_FALSE(desktop->display(fresh->lastID).has_value());
        }
        EXPECT_EQ(*desktop->onlineDisplays(), std::vector<uint32_t>{1});
        EXPECT_EQ(log.take(), std::vector<Event>{});
    }
}

TEST_F(VirtualDisplays, ADisplayEndsWithItsObject) {
    uint32_t id = 0;
    {
        VirtualDisplay display(system, phone());
        id = display.create();
        ASSERT_TRUE(online(id));
    }
    EXPECT_FALSE(desktop->isOnline(id));
}

// The desktop serves both as the maker of displays and as the source of their state; the recorder
// comes in when a test builds its own host on it. Identities are predictable: serial 0x5001 with
// product 1, then 0x5002 with 2.
struct Host : VirtualDisplays {
    int identities = 0;
    LiveVirtualDisplayHost host{
        desktop, desktop, [this] {
            ++identities;
            return DisplayIdentity{0x5000u + uint32_t(identities), uint32_t(identities)};
        }};
    const DisplayGeometry phoneGeometry{1178, 2604, 2};
};

TEST_F(Host, ADisplayAppearsIsListedOnlineWithItsModesAndGoesWhenDestroyed) {
    EventLog log(desktop);
    const auto hosted = host.create(phoneGeometry, builtinMode, false);
    EXPECT_EQ(hosted.identity, (DisplayIdentity{0x5001, 1}));
    ASSERT_TRUE(waitUntil([&] { return host.isOnline(hosted.id); }));
    // One reconfiguration reads as a begin event for the display, an event carrying the changes,
    // and a closing {0, 0}. Taking the events also empties the log, so the check after destroy
    // sees just the later ones.
    EXPECT_EQ(log.take(),
              (std::vector<Event>{{hosted.id, F::begin},
                                  {hosted.id, F::add | F::moved | F::setMode | F::desktopShape},
                                  {0, 0}}));

    const auto state = desktop->display(hosted.id).value();
    EXPECT_EQ(state.name, "Tandemvue");
    EXPECT_EQ(state.vendor, 0x5456u);
    EXPECT_EQ(state.serial, 0x5001u);
    EXPECT_EQ(state.product, 1u);
    // extraFirst is false here, so the display's own mode is number 1, and coming up in it gives
    // the 589 x 1302 bounds below.
    EXPECT_EQ(desktop->allModes(hosted.id),
              (std::vector<platform::DisplayMode>{{1, 589, 1302, 1178, 2604, 60},
                                                  {2, 1512, 982, 3024, 1964, 60}}));
    EXPECT_EQ(desktop->bounds(hosted.id), Rect(1512, 0, 589, 1302));

    host.destroy(hosted);
    EXPECT_FALSE(host.isOnline(hosted.id));
    EXPECT_EQ(log.take(),
              (std::vector<Event>{
                  {hosted.id, F::begin}, {hosted.id, F::remove | F::desktopShape}, {0, 0}}));
    host.destroy(hosted); // a second time does nothing
    EXPECT_EQ(log.take(), std::vector<Event>{});
}

TEST_F(Host, EveryDisplayGetsAFreshIdentityAndTheModeOrderAsked) {
    const auto first = host.create(phoneGeometry, builtinMode, true);
    const auto second = host.create(phoneGeometry, std::nullopt, false);
    EXPECT_EQ(identities, 2);
    EXPECT_NE(first.identity, second.identity);
    EXPECT_NE(first.id, second.id);
    ASSERT_TRUE(waitUntil([&] { return host.isOnline(first.id) && host.isOnline(second.id); }));
    EXPECT_EQ(desktop->currentMode(first.id)->width, 1512); // the extra mode first
    EXPECT_EQ(desktop->allModes(second.id).size(), 1u);
}

TEST_F(Host, TheDisplayLastsAsLongAsItsToken) {
    uint32_t id = 0;
    {
        const auto hosted = host.create(phoneGeometry, std::nullopt, false);
        id = hosted.id;
        ASSERT_TRUE(waitUntil([&] { return host.isOnline(id); }));
        // A copy shares the token, so the display ends when the last copy goes, at the closing
        // brace, with no effective destroy() before it.
        const HostedDisplay copy = hosted;
        // Tokens that are not a display of this host are left alone.
        host.destroy({id, std::any(42), std::nullopt});
        host.destroy({id, {}, std::nullopt});
        host.destroy({id, std::shared_ptr<VirtualDisplay>(), std::nullopt});
        EXPECT_TRUE(host.isOnline(id));
    }
    EXPECT_FALSE(host.isOnline(id));
}

TEST_F(Host, ErrorsOfTheSystemReachTheCallerUnchanged) {
    LiveVirtualDisplayHost refusing(system, desktop);
    system->supported = false;
    EXPECT_EQ(caseThrown<VirtualDisplayError>(
                  [&] { refusing.create(phoneGeometry, std::nullopt, false); }),
              VirtualDisplayError::unavailable);
    EXPECT_EQ(*desktop->onlineDisplays(), std::vector<uint32_t>{1});
}

TEST_F(Host, UnmirrorsOnlyTheSetsOfOurDisplaysAndSparesTheOnesInUse) {
    const auto hosted = host.create(phoneGeometry, std::nullopt, false);
    ASSERT_TRUE(waitUntil([&] { return host.isOnline(hosted.id); }));
    auto config = desktop->beginConfiguration();
    ASSERT_TRUE(config->configureMirror(hosted.id, 1));
    ASSERT_TRUE(config->complete());
    ASSERT_TRUE(host.isOnline(hosted.id)); // a mirroring display is still online

    EventLog log(desktop);
    // The argument lists the displays in use, which are spared: with an empty set the mirroring
    // display is a target, with its own id in the set it is not. unmirrorOrphans follows the same
    // rule and starts no reconfiguration when no target is left.
    EXPECT_EQ(host.unmirrorTargets({}), std::vector<uint32_t>{hosted.id});
    EXPECT_EQ(host.unmirrorTargets({hosted.id}), std::vector<uint32_t>{});
    host.unmirrorOrphans({hosted.id});
    EXPECT_EQ(log.take(), std::vector<Event>{});
    EXPECT_EQ(desktop->mirrorsDisplay(hosted.id), 1u);

    host.unmirrorOrphans({});
    const auto events = log.take();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (Event{hosted.id, F::begin}));
    EXPECT_TRUE(events[1].flags & F::unmirror);
    EXPECT_EQ(desktop->mirrorsDisplay(hosted.id), platform::nullDisplay);
}

// The way the provider brings a display in with one merged transaction: a leftover display of
// ours still mirrors the main display; the new one offers the main display's mode first.
TEST_F(Host, ANewDisplayIsUnmirroredSetToItsModeAndPlacedInOneReconfiguration) {
    LiveDisplayArranger arranger(desktop);
    LiveScreenMetrics metrics(desktop);
    const auto leftover = host.create(phoneGeometry, std::nullopt, false);
    ASSERT_TRUE(waitUntil([&] { return host.isOnline(leftover.id); }));
    auto config = desktop->beginConfiguration();
    ASSERT_TRUE(config->configureMirror(leftover.id, arranger.mainDisplayID()));
    ASSERT_TRUE(config->complete());

    // Both are read before the new display is created, so it is arranged against the displays that
    // were there first and can't count as its own neighbour.
    const Rect mainBounds = arranger.mainDisplayBounds();
    const auto others = arranger.otherDisplayBounds({arranger.mainDisplayID()});
    const auto extra = ExtraModePolicy::mode(arranger.mainDisplayModeSpec(), phoneGeometry, true);
    ASSERT_EQ(extra, builtinMode);
    const auto hosted = host.create(phoneGeometry, extra, true);
    ASSERT_TRUE(waitUntil([&] { return host.isOnline(hosted.id); }));
    // The extra mode was offered first, so the display comes up in the main display's mode and
    // settle() has a real mode change to make.
    EXPECT_EQ(arranger.currentModeSpec(hosted.id), builtinMode);

    EventLog log(desktop);
    const Size size = phoneGeometry.logicalSize();
    // The right side starts at x = 1512, and 0.5 centres the heights: (982 - 1302) / 2 = -160. The
    // size is the phone's logical one, 589 x 1302, not that of the mode still in force.
    const Point target =
        DisplayArrangement::origin(mainBounds, others, ScreenSide::right, size, 0.5);
    const auto unmirror = host.unmirrorTargets({hosted.id});
    ASSERT_EQ(unmirror, std::vector<uint32_t>{leftover.id});
    ASSERT_TRUE(arranger.settle(hosted.id, target, unmirror, size));

    const auto events = log.take();
    // One begin and one change for each of the two displays, then a single closing {0, 0}.
    // Separate transactions for unmirroring, mode and position would each bring a closing event of
    // their own.
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0], (Event{leftover.id, F::begin}));
    EXPECT_EQ(events[1], (Event{hosted.id, F::begin}));
    EXPECT_EQ(events[2].display, leftover.id);
    EXPECT_TRUE(events[2].flags & F::unmirror);
    EXPECT_EQ(events[3], (Event{hosted.id, F::moved | F::setMode | F::desktopShape}));
    EXPECT_EQ(events[4], (Event{0, 0}));
    EXPECT_EQ(arranger.bounds(hosted.id), Rect(1512, -160, 589, 1302));
    EXPECT_EQ(arranger.currentModeSpec(hosted.id), (DisplayModeSpec{589, 1302, 1178, 2604, 60}));
    EXPECT_EQ(metrics.menuBarPoints(hosted.id), 24);
}

} // namespace
} // namespace tandemvue
