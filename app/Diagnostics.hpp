#pragma once

#include <spdlog/logger.h>

#include <optional>
#include <string>
#include <string_view>

namespace tandemvue {

// Seconds of the monotonic clock since boot.
double systemUptime();

// Shared log channels of subsystem "app.tandemvue.mac". Info and error, and debug for the cause
// of an exception a component handles itself; spdlog formats a line only when its level is
// enabled. Each logger is created on first use, from any
// thread, and writes to stderr and, when it runs, the system journal.
namespace DiagLog {

inline constexpr std::string_view subsystem = "app.tandemvue.mac";

spdlog::logger& windows();
spdlog::logger& input();
spdlog::logger& display();
spdlog::logger& session();
spdlog::logger& reconfig();

// The logger of any other category ("HEVCEncoder", "Perf"), made once per name.
spdlog::logger& category(const std::string& name);

// What the exception being handled says of itself; call it inside a catch block only.
std::string currentException();

} // namespace DiagLog

// The result of one step of the window layout guard.
struct GuardReport {
    bool trusted = false;
    int snapshotCount = 0;
    int plannedMoves = 0;
    int appliedMoves = 0;
    int pass = 0; // 0: the report made when the snapshot was taken
    int fullScreen = 0;
    int offScreen = 0;
    int changed = 0;

    std::string logLine() const;

    bool operator==(const GuardReport&) const = default;
};

namespace GuardStatusText {

std::string line(bool accessibilityGranted, const std::optional<GuardReport>& last);

} // namespace GuardStatusText
} // namespace tandemvue
