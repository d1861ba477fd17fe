#pragma once

// The display provider on the memory desktop with a manual clock: its host, arranger and menu-bar
// metrics are the live ones over the desktop, with a few knobs for what a desktop cannot be
// told (a display that comes online late, a screen listed late, a refused creation), and the
// window guard and freeze veil are recording stand-ins that write into one journal.

#include "app/Transport/ManualScheduler.hpp"
#include "app/VirtualDisplay/LiveDisplayArranger.hpp"
#include "app/VirtualDisplay/LiveScreenMetrics.hpp"
#include "app/VirtualDisplay/LiveVirtualDisplayHost.hpp"
#include "app/VirtualDisplay/VirtualDisplayError.hpp"
#include "app/VirtualDisplay/VirtualDisplayProvider.hpp"
#include "platform/MemoryTestSupport.hpp"
#include "support/LogCapture.hpp"
#include "support/TaskProbe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <coroutine>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tandemvue::platform {
using testing::operator<<;
} // namespace tandemvue::platform

namespace tandemvue::test {

using platform::MemoryDesktop;
using Event = MemoryDesktop::Event;
namespace F = platform::DisplayChange;

using Journal = std::vector<std::string>;

class RecordingGuard final : public LayoutGuarding {
public:
    explicit RecordingGuard(Journal& journal) : journal_(journal) {}
    void beginChange() override { journal_.push_back("guard.begin"); }
    void changeSettled() override { journal_.push_back("guard.settled"); }
    void flush() override { journal_.push_back("guard.flush"); }
    void displayReconfigured() override { journal_.push_back("guard.reconfigured"); }

private:
    Journal& journal_;
};

// A veil whose raise completes at once, or waits until the test lets it go.
class RecordingVeil final : public FreezeVeil {
public:
    explicit RecordingVeil(Journal& journal) : journal_(journal) {}

    // A QCoro task runs at once up to its first suspension, so the begin entry is written during
    // the call and the up entry when the raise completes. The reason is taken by value because the
    // coroutine may be resumed long after the caller's string is gone.
    QCoro::Task<> begin(std::string reason) override {
        journal_.push_back("veil.begin(" + reason + ")");
        co_await Held{*this};
        journal_.push_back("veil.up(" + reason + ")");
    }
    void end(const std::string& reason) override { journal_.push_back("veil.end(" + reason + ")"); }
    void settled() override { journal_.push_back("veil.settled"); }

    bool hold = false;
    size_t heldCount() const { return held_.size(); }
    // Clears hold first, so a resumed flow that raises the veil again is not caught again. The
    // handles are moved out before the loop, because resume() runs the waiting code right here and
    // that code may add to held_.
    void letGo() {
        hold = false;
        for (auto handle : std::exchange(held_, {})) {
            handle.resume();
        }
    }

private:
    // With hold off, await_ready() returns true and the coroutine goes on without suspending. With
    // hold on, its handle is parked in held_ until letGo().
    struct Held {
        RecordingVeil& owner;
        bool await_ready() const noexcept { return !owner.hold; }
        void await_suspend(std::coroutine_handle<> h) { owner.held_.push_back(h); }
        void await_resume() const noexcept {}
    };
    Journal& journal_;
    std::vector<std::coroutine_handle<>> held_;
};

// The live host over the desktop, with knobs.
class KnobbedHost final : public VirtualDisplayHosting {
public:
    KnobbedHost(std::shared_ptr<MemoryDesktop> desktop, std::shared_ptr<ManualScheduler> clock)
        : live_(desktop, desktop,
                [this] {
                    ++made;
                    // Gives each identity asked for its own numbers, counted up from 1: the second
                    // one is 0xabc002 and 2.
                    return DisplayIdentity{0xabc000u + uint32_t(made), uint32_t(made)};
                }),
          clock_(std::move(clock)) {}

    HostedDisplay create(const DisplayGeometry& geometry,
                         const std::optional<DisplayModeSpec>& extraMode,
                         bool builtinFirst) override {
        // A refusal is thrown before the live host is called, so the desktop gains no display and
        // created stays as it was. It repeats on each call until the test clears refuse.
        if (refuse) {
            throw VirtualDisplayError(*refuse);
        }
        auto hosted = live_.create(geometry, extraMode, builtinFirst);
        if (onlineAfter) {
            // The display is already made on the desktop; it is isOnline() that denies it until
            // the manual clock gets there. With the clock at 3 and onlineAfter at 2, it is denied
            // before 5 and left to the live host from 5 on.
            onlineAt_[hosted.id] = clock_->now() + *onlineAfter;
        }
        if (withoutIdentity) {
            hosted.identity.reset();
        }
        created.push_back(hosted.id);
        return hosted;
    }
    void destroy(const HostedDisplay& hosted) override {
        destroyed.push_back(hosted.id);
        live_.destroy(hosted);
    }
    bool isOnline(uint32_t display) override {
        ++onlineAsked;
        if (offline.count(display) > 0) {
            return false;
        }
        if (auto it = onlineAt_.find(display);
            it != onlineAt_.end() && clock_->now() < it->second) {
            return false;
        }
        return live_.isOnline(display);
    }
    void unmirrorOrphans(const std::set<uint32_t>& except) override {
        live_.unmirrorOrphans(except);
    }
    std::vector<uint32_t> unmirrorTargets(const std::set<uint32_t>& except) override {
        return live_.unmirrorTargets(except);
    }

    int made = 0;
    int onlineAsked = 0;
    std::vector<uint32_t> created;
    std::vector<uint32_t> destroyed;
    // Displays made from now on are reported offline for that long.
    std::optional<double> onlineAfter;
    std::set<uint32_t> offline;
    std::optional<VirtualDisplayError::Case> refuse;
    bool withoutIdentity = false;

private:
    LiveVirtualDisplayHost live_;
    std::shared_ptr<ManualScheduler> clock_;
    std::map<uint32_t, double> onlineAt_;
};

// The live menu-bar metrics, blind to a display's screen until a moment of the manual clock.
class LateMetrics final : public ScreenMetrics {
public:
    LateMetrics(std::shared_ptr<MemoryDesktop> desktop, std::shared_ptr<ManualScheduler> clock)
        : live_(std::move(desktop)), clock_(std::move(clock)) {}
    std::optional<double> menuBarPoints(uint32_t display) override {
        ++asked;
        // Applies to whichever display is asked about. The default of 0 hides nothing once the
        // clock stands at 0 or later.
        if (clock_->now() < visibleFrom) {
            return std::nullopt;
        }
        return live_.menuBarPoints(display);
    }
    double visibleFrom = 0;
    int asked = 0;

private:
    LiveScreenMetrics live_;
    std::shared_ptr<ManualScheduler> clock_;
};

// The events of a desktop grouped by reconfiguration (the screen-parameters notification that
// ends each), without the begin events.
using Reconfigurations = std::vector<std::vector<Event>>;

// For the events {7, begin}, {7, added}, {0, 0} the result is one group holding {7, added}. A
// notification with nothing before it gives an empty group, so a comparison also notices a
// reconfiguration that changed nothing.
inline Reconfigurations group(const std::vector<Event>& events) {
    Reconfigurations out;
    std::vector<Event> current;
    for (const auto& e : events) {
        if (e.display == 0 && e.flags == 0) {
            out.push_back(std::exchange(current, {}));
        } else if (e.flags != F::begin) {
            current.push_back(e);
        }
    }
    if (!current.empty()) {
        out.push_back(current);
    }
    return out;
}

inline bool contains(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

constexpr uint32_t builtin = 1;
// The tests compare event flags for equality, so these are full sets: an event with one flag more
// or less does not match.
constexpr uint32_t added = F::add | F::moved | F::setMode | F::desktopShape;
constexpr uint32_t removed = F::remove | F::desktopShape;

// withGuard, withVeil and withStandby count at the moment of make() and have to be set before it.
// sides, guess, now and recordingAllowed are read through callbacks, so a test can change them
// while the provider runs.
class ProviderTest : public ::testing::Test {
public:
    void TearDown() override {
        // No flow may outlive the test: let held veils go and run every timer.
        veil->letGo();
        scheduler->runAll();
        veil->letGo();
        scheduler->runAll();
    }

    std::shared_ptr<VirtualDisplayProvider> make() {
        // The standby clock reads now, which stands still until the test sets it; advancing the
        // scheduler fires timers but does not move it.
        provider = std::make_shared<VirtualDisplayProvider>(
            host, arranger, metrics, [this](DeviceKind kind) { return sides[kind]; }, 3.0, 1.0,
            withGuard ? guard : nullptr, switches, withVeil ? veil : nullptr,
            withStandby ? std::optional(StandbyConfig{scheduler, 120, [this] { return now; },
                                                      [this] { return recordingAllowed; }})
                        : std::nullopt,
            [this] { return guess; }, [this](double points) { measuredReports.push_back(points); },
            scheduler, [this] { return scheduler->now(); });
        provider->onStandbyChanged = [this](std::optional<Date> until) {
            standbyChanges.push_back(until);
        };
        return provider;
    }

    DisplayRequest request(int width = 1170, int height = 2532, double scale = 3,
                           StreamMode mode = StreamMode::extend,
                           DeviceKind device = DeviceKind::iphone) {
        return DisplayRequest{width, height, scale, mode, device, DisplayLease()};
    }

    // A build started and driven on the manual clock until it ends (or the clock has run out).
    std::unique_ptr<TaskProbe<ProvidedDisplay>> start(const DisplayRequest& r) {
        return std::make_unique<TaskProbe<ProvidedDisplay>>(provider->makeDisplay(r));
    }
    // The build has to finish within 5 on the manual clock; one that a test delays for longer
    // needs start() and its own advances.
    ProvidedDisplay served(const DisplayRequest& r) {
        auto probe = start(r);
        scheduler->advance(5);
        EXPECT_TRUE(probe->done());
        return probe->value();
    }
    MemoryDesktop::DisplayState state(uint32_t id) { return desktop->display(id).value(); }
    std::vector<uint32_t> ours() {
        std::vector<uint32_t> ids;
        const auto online = desktop->onlineDisplays().value_or(std::vector<uint32_t>{});
        for (uint32_t id : online) {
            if (desktop->vendorNumber(id) == 0x5456) {
                ids.push_back(id);
            }
        }
        return ids;
    }

    // With no delay set here, lateness comes from the host's knobs and the manual clock rather
    // than from real time.
    std::shared_ptr<MemoryDesktop> desktop =
        MemoryDesktop::makeWithBuiltinDisplay({.virtualDisplayOnlineDelay = 0});
    std::shared_ptr<ManualScheduler> scheduler = std::make_shared<ManualScheduler>();
    std::shared_ptr<KnobbedHost> host = std::make_shared<KnobbedHost>(desktop, scheduler);
    std::shared_ptr<LiveDisplayArranger> arranger = std::make_shared<LiveDisplayArranger>(desktop);
    std::shared_ptr<LateMetrics> metrics = std::make_shared<LateMetrics>(desktop, scheduler);
    Journal journal;
    std::shared_ptr<RecordingGuard> guard = std::make_shared<RecordingGuard>(journal);
    std::shared_ptr<RecordingVeil> veil = std::make_shared<RecordingVeil>(journal);
    bool withGuard = true;
    bool withVeil = true;
    bool withStandby = true;
    DiagSwitches switches;
    std::map<DeviceKind, ScreenSide> sides{{DeviceKind::iphone, ScreenSide::right},
                                           {DeviceKind::ipad, ScreenSide::left}};
    double guess = 24;
    bool recordingAllowed = true;
    Date now = Date(std::chrono::seconds(1'800'000'000));
    std::vector<double> measuredReports;
    std::vector<std::optional<Date>> standbyChanges;
    // Declared last and so released first, while the journal and the values its callbacks read
    // still exist.
    std::shared_ptr<VirtualDisplayProvider> provider;
};

} // namespace tandemvue::test
