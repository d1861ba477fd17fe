#pragma once

#include "platform/DisplayServices.hpp"
#include "platform/UserDefaults.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tandemvue {

// Counts the display-reconfiguration events of the process, logs one line per event and forwards
// them to the controller's hooks.
class ReconfigCounter {
public:
    // The callback the display services call for every event, on whatever thread they use.
    using Callback = std::function<void(uint32_t displayID, platform::DisplayChangeFlags flags)>;
    // Installs a callback with the display services, for the life of the process.
    using CallbackInstaller = std::function<void(Callback)>;
    using Hook = std::function<void(platform::DisplayChangeFlags)>;

    ReconfigCounter();
    static ReconfigCounter& shared();

    // Installs handleEvent through `install`, once per process; later calls do nothing.
    static void registerCallback(const CallbackInstaller& install);
    // The reconfiguration callback: record, log line, onAnyEvent, then onEvent unless "begin".
    static void handleEvent(uint32_t displayID, platform::DisplayChangeFlags flags);

    void record(platform::DisplayChangeFlags flags);
    void reset();
    // 64-bit: 32 bits of milliseconds run out after 24 days without a reset.
    int64_t millisSinceReset();
    std::string summary();

    static std::vector<std::string> names(platform::DisplayChangeFlags flags);
    static std::string eventLine(uint32_t displayID, platform::DisplayChangeFlags flags,
                                 int64_t millis);

    // A hook that may be set, replaced or cleared on any thread while events arrive on another.
    class HookSlot {
    public:
        HookSlot() = default;
        HookSlot(const HookSlot&) = delete;
        HookSlot& operator=(const HookSlot&) = delete;
        HookSlot& operator=(Hook hook);
        explicit operator bool() const;
        // Calls the hook as it is now; a hook replaced meanwhile finishes this call.
        void operator()(platform::DisplayChangeFlags flags) const;

    private:
        mutable std::mutex lock_;
        std::shared_ptr<const Hook> hook_;
    };

    // The controller's hooks, set at launch after registerCallback().
    static inline HookSlot onAnyEvent;
    static inline HookSlot onEvent;

private:
    std::mutex lock_;
    int events_ = 0;
    std::map<std::string, int> byFlag_; // ordered by name for the summary
    double t0_;
    static inline bool registered_ = false;
};

// The last measured menu-bar height of a virtual display, in the user defaults.
class MenuBarMemory {
public:
    explicit MenuBarMemory(std::shared_ptr<UserDefaults> defaults);

    std::optional<double> cached() const;
    // Heights of 0 (a desktop without a menu bar) and more are stored.
    void remember(double points);

private:
    std::shared_ptr<UserDefaults> defaults_;
    const std::string key_ = "app.tandemvue.measuredMenuBarPoints";
};

namespace MenuBarGuess {

// The first acceptable (finite, 0 or 1 to 100) of the two, else 24.
double initial(std::optional<double> cached, std::optional<double> mainScreen);

} // namespace MenuBarGuess
} // namespace tandemvue
