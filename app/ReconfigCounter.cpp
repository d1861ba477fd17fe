/*
 * Tallies display-change events by flag, writes a log line for them and passes them to two
 * replaceable hooks; it also stores a measured menu-bar height and picks an initial one. Events
 * enter through handleEvent, which records first, so the totals already include the event when a
 * hook runs. One lock covers the totals and the reset time, while each hook slot has its own.
 */
#include "app/ReconfigCounter.hpp"

#include "app/Diagnostics.hpp"

#include <cmath>
#include <utility>

namespace tandemvue {

namespace {

using platform::DisplayChangeFlags;
namespace DisplayChange = platform::DisplayChange;

// In the order of the event lines.
const std::pair<const char*, DisplayChangeFlags> flagNames[] = {
    {"begin", DisplayChange::begin},
    {"moved", DisplayChange::moved},
    {"setMain", DisplayChange::setMain},
    {"setMode", DisplayChange::setMode},
    {"add", DisplayChange::add},
    {"remove", DisplayChange::remove},
    {"enabled", DisplayChange::enabled},
    {"disabled", DisplayChange::disabled},
    {"mirror", DisplayChange::mirror},
    {"unmirror", DisplayChange::unmirror},
    {"desktopShape", DisplayChange::desktopShape},
};

} // namespace

ReconfigCounter::ReconfigCounter() : t0_(systemUptime()) {}

ReconfigCounter& ReconfigCounter::shared() {
    static ReconfigCounter counter;
    return counter;
}

void ReconfigCounter::registerCallback(const CallbackInstaller& install) {
    if (registered_) {
        return;
    }
    // Set before the installer runs, so a nested call from inside it cannot install a second time.
    registered_ = true;
    if (install) {
        install(&ReconfigCounter::handleEvent);
    }
}

void ReconfigCounter::handleEvent(uint32_t displayID, DisplayChangeFlags flags) {
    shared().record(flags);
    auto& log = DiagLog::reconfig();
    // Checked here so that the line is not built when the info level is off.
    if (log.should_log(spdlog::level::info)) {
        log.info("{}", eventLine(displayID, flags, shared().millisSinceReset()));
    }
    onAnyEvent(flags);
    if ((flags & DisplayChange::begin) == 0) {
        onEvent(flags);
    }
}

ReconfigCounter::HookSlot& ReconfigCounter::HookSlot::operator=(Hook hook) {
    // An empty hook becomes a null pointer, which is how a cleared slot is recognised. The
    // allocation happens before the lock is taken.
    auto next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
    std::lock_guard guard(lock_);
    hook_.swap(next);
    return *this; // the old hook goes after the lock, in case its captures take locks
}

ReconfigCounter::HookSlot::operator bool() const {
    std::lock_guard guard(lock_);
    return hook_ != nullptr;
}

void ReconfigCounter::HookSlot::operator()(platform::DisplayChangeFlags flags) const {
    // The lock covers only the copying of the pointer. The copy keeps the hook alive while it
    // runs, and the hook may itself replace or clear this slot without a deadlock.
    std::shared_ptr<const Hook> hook;
    {
        std::lock_guard guard(lock_);
        hook = hook_;
    }
    if (hook) {
        (*hook)(flags);
    }
}

void ReconfigCounter::record(DisplayChangeFlags flags) {
    std::lock_guard guard(lock_);
    events_ += 1;
    // An event with several flags adds to several totals, so these can sum to more than events_;
    // one with no listed flag adds to events_ alone.
    for (const auto& name : names(flags)) {
        byFlag_[name] += 1;
    }
}

void ReconfigCounter::reset() {
    std::lock_guard guard(lock_);
    events_ = 0;
    byFlag_.clear();
    t0_ = systemUptime();
}

int64_t ReconfigCounter::millisSinceReset() {
    std::lock_guard guard(lock_);
    return static_cast<int64_t>((systemUptime() - t0_) * 1000.0);
}

std::string ReconfigCounter::summary() {
    std::lock_guard guard(lock_);
    std::string text = "reconfigurations d'ecran : " + std::to_string(events_) + " evenement(s) ";
    bool first = true;
    // After one event with add and moved and another with moved only, the text ends in "2
    // evenement(s) add=1 moved=2".
    for (const auto& [name, count] : byFlag_) {
        text += (first ? "" : " ") + name + "=" + std::to_string(count);
        first = false;
    }
    return text;
}

std::vector<std::string> ReconfigCounter::names(DisplayChangeFlags flags) {
    std::vector<std::string> result;
    for (const auto& [name, value] : flagNames) {
        // Every bit of the listed value must be set, so a partial match on a value of several bits
        // does not count.
        if ((flags & value) == value) {
            result.emplace_back(name);
        }
    }
    return result;
}

std::string ReconfigCounter::eventLine(uint32_t displayID, DisplayChangeFlags flags,
                                       int64_t millis) {
    std::string joined;
    // For display 5 with begin and add after 1200 ms the line reads "evenement display=5
    // flags=begin,add +1200 ms"; with no listed flag the list is "-".
    for (const auto& name : names(flags)) {
        joined += (joined.empty() ? "" : ",") + name;
    }
    return "evenement display=" + std::to_string(displayID) +
           " flags=" + (joined.empty() ? "-" : joined) + " +" + std::to_string(millis) + " ms";
}

MenuBarMemory::MenuBarMemory(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<double> MenuBarMemory::cached() const {
    // A desktop without a menu bar measures 0, which is a height like any other.
    const auto value = defaults_->object(key_);
    if (!value) {
        return std::nullopt;
    }
    bool isNumber = false;
    const double points = value->toDouble(&isNumber);
    // isNumber has to be tested too: 0 is a valid height, so the number alone cannot signal a
    // failed conversion.
    if (isNumber && std::isfinite(points) && points >= 0) {
        return points;
    }
    return std::nullopt;
}

void MenuBarMemory::remember(double points) {
    // Negative, infinite and NaN heights are dropped, and the value stored earlier stays.
    if (std::isfinite(points) && points >= 0) {
        defaults_->set(key_, points);
    }
}

namespace MenuBarGuess {

double initial(std::optional<double> cached, std::optional<double> mainScreen) {
    // Heights between 0 and 1 are refused although 0 itself passes. A cached 0.5 with a main
    // screen of 30 gives 30, a cached 0 gives 0, and a cached 150 with no main screen gives 24.
    auto acceptable = [](std::optional<double> v) {
        return v && std::isfinite(*v) && (*v == 0 || (*v >= 1 && *v <= 100));
    };
    if (acceptable(cached)) {
        return *cached;
    }
    if (acceptable(mainScreen)) {
        return *mainScreen;
    }
    return 24;
}

} // namespace MenuBarGuess
} // namespace tandemvue
