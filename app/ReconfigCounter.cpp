#include "app/ReconfigCounter.hpp"

#include "app/Diagnostics.hpp"

#include <cmath>
#include <utility>

namespace tandemvue {

namespace {

// In the order of the event lines.
const std::pair<const char*, ReconfigFlags> flagNames[] = {
    {"begin", 0x1},    {"moved", 0x2},      {"setMain", 0x4},         {"setMode", 0x8},
    {"add", 0x10},     {"remove", 0x20},    {"enabled", 0x100},       {"disabled", 0x200},
    {"mirror", 0x400}, {"unmirror", 0x800}, {"desktopShape", 0x1000},
};

constexpr ReconfigFlags beginFlag = 0x1;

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
    registered_ = true;
    if (install) {
        install(&ReconfigCounter::handleEvent);
    }
}

void ReconfigCounter::handleEvent(uint32_t displayID, ReconfigFlags flags) {
    shared().record(flags);
    auto& log = DiagLog::reconfig();
    if (log.should_log(spdlog::level::info)) {
        log.info("{}", eventLine(displayID, flags, shared().millisSinceReset()));
    }
    if (onAnyEvent) {
        onAnyEvent(flags);
    }
    if ((flags & beginFlag) == 0 && onEvent) {
        onEvent(flags);
    }
}

void ReconfigCounter::record(ReconfigFlags flags) {
    std::lock_guard guard(lock_);
    events_ += 1;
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
    for (const auto& [name, count] : byFlag_) {
        text += (first ? "" : " ") + name + "=" + std::to_string(count);
        first = false;
    }
    return text;
}

std::vector<std::string> ReconfigCounter::names(ReconfigFlags flags) {
    std::vector<std::string> result;
    for (const auto& [name, value] : flagNames) {
        if ((flags & value) == value) {
            result.emplace_back(name);
        }
    }
    return result;
}

std::string ReconfigCounter::eventLine(uint32_t displayID, ReconfigFlags flags, int64_t millis) {
    std::string joined;
    for (const auto& name : names(flags)) {
        joined += (joined.empty() ? "" : ",") + name;
    }
    return "evenement display=" + std::to_string(displayID) +
           " flags=" + (joined.empty() ? "-" : joined) + " +" + std::to_string(millis) + " ms";
}

MenuBarMemory::MenuBarMemory(std::shared_ptr<UserDefaults> defaults)
    : defaults_(std::move(defaults)) {}

std::optional<double> MenuBarMemory::cached() const {
    const double value = defaults_->doubleValue(key_);
    if (value > 0) {
        return value;
    }
    return std::nullopt;
}

void MenuBarMemory::remember(double points) {
    if (points > 0) {
        defaults_->set(key_, points);
    }
}

namespace MenuBarGuess {

double initial(std::optional<double> cached, std::optional<double> mainScreen) {
    auto acceptable = [](std::optional<double> v) {
        return v && std::isfinite(*v) && *v >= 1 && *v <= 100;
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
