/*
 * Builds the log channels, which all write to one shared set of sinks, and turns a GuardReport
 * into text: a key=value line for the log, or a French sentence for the user. It also reads the
 * monotonic clock.
 */
#include "app/Diagnostics.hpp"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/sinks/systemd_sink.h>

#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>

namespace tandemvue {

double systemUptime() {
    timespec now{};
    // Changes to the wall clock do not affect this one, so differences between two readings are
    // reliable; on Linux it stands still during suspend.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return double(now.tv_sec) + double(now.tv_nsec) / 1e9;
}

namespace DiagLog {
namespace {

std::vector<spdlog::sink_ptr> makeSinks() {
    std::vector<spdlog::sink_ptr> sinks;
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%Y-%m-%d %H:%M:%S.%e [" + std::string(subsystem) + ":%n] %l: %v");
    sinks.push_back(err);
    // The journal sink reports every failed send as a log error, so it is only added when
    // journald is listening.
    if (access("/run/systemd/journal/socket", W_OK) == 0) {
        // The second argument turns formatting on; without it the sink ignores the pattern set
        // below. That pattern has no time, since the journal stamps its entries itself.
        auto journal =
            std::make_shared<spdlog::sinks::systemd_sink_mt>(std::string(subsystem), true);
        journal->set_pattern("[%n] %v");
        sinks.push_back(journal);
    }
    return sinks;
}

} // namespace

std::string currentException() {
    try {
        // Rethrows the exception being handled to find its type; with none in flight this ends the
        // process through std::terminate.
        throw;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "exception inconnue";
    }
}

spdlog::logger& category(const std::string& name) {
    static std::mutex mutex;
    // Made once for the whole process, so a journal that starts later is not picked up.
    static const std::vector<spdlog::sink_ptr> sinks = makeSinks();
    static std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
    std::lock_guard lock(mutex);
    // Entries are never removed, so the reference returned stays valid after the lock is released.
    // The level is set only on creation, and a later change to it is kept.
    auto& logger = loggers[name];
    if (!logger) {
        logger = std::make_shared<spdlog::logger>(name, sinks.begin(), sinks.end());
        logger->set_level(spdlog::level::info);
    }
    return *logger;
}

spdlog::logger& windows() {
    // The static keeps the reference, so later calls skip the lock and the map lookup.
    static spdlog::logger& logger = category("Windows");
    return logger;
}
spdlog::logger& input() {
    static spdlog::logger& logger = category("Input");
    return logger;
}
spdlog::logger& display() {
    static spdlog::logger& logger = category("Display");
    return logger;
}
spdlog::logger& session() {
    static spdlog::logger& logger = category("Session");
    return logger;
}
spdlog::logger& reconfig() {
    static spdlog::logger& logger = category("Reconfig");
    return logger;
}

} // namespace DiagLog

std::string GuardReport::logLine() const {
    return "trusted=" + std::string(trusted ? "yes" : "no") +
           " snapshot=" + std::to_string(snapshotCount) +
           " planned=" + std::to_string(plannedMoves) + " applied=" + std::to_string(appliedMoves) +
           " pass=" + std::to_string(pass) + " fullscreen=" + std::to_string(fullScreen) +
           " offscreen=" + std::to_string(offScreen) + " changed=" + std::to_string(changed);
}

namespace GuardStatusText {

// The cases go from most to least pressing: permission missing now, no report yet, permission
// missing at the last report, then what that report counted. The first that applies decides the
// sentence.
std::string line(bool accessibilityGranted, const std::optional<GuardReport>& last) {
    if (!accessibilityGranted) {
        return "Fenêtres : non protégées (Accessibilité requise)";
    }
    if (!last) {
        return "Fenêtres : surveillance activée (aucun changement d'écran encore)";
    }
    if (!last->trusted) {
        return "Fenêtres : non protégées au dernier changement d'écran (Accessibilité refusée à "
               "ce moment)";
    }
    const std::string suffix = last->fullScreen < 1 ? std::string()
                                                    : " (" + std::to_string(last->fullScreen) +
                                                          " en plein écran non couvertes)";
    const std::string snapshot = std::to_string(last->snapshotCount);
    // Pass 0 only took a snapshot, so there is no restoration to describe.
    if (last->pass < 1) {
        return "Fenêtres : " + snapshot + " suivies" + suffix;
    }
    // French keeps the singular for 0 and 1: 3 planned moves with 1 applied give "1 remise sur 3",
    // with 2 applied "2 remises sur 3".
    const std::string middle = last->plannedMoves == 0
                                   ? std::string("aucune fenêtre à remettre")
                                   : std::to_string(last->appliedMoves) +
                                         (last->appliedMoves < 2 ? " remise" : " remises") +
                                         " sur " + std::to_string(last->plannedMoves);
    return "Fenêtres : protégées · dernière restauration : " + middle + " (cliché de " + snapshot +
           ")" + suffix;
}

} // namespace GuardStatusText
} // namespace tandemvue
