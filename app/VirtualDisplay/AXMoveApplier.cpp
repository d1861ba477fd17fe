/*
 * Carries out planned window moves in the order given, finding each window by its bounds and title
 * in its application's candidate list. That list is read at the first move for a pid and reused
 * for the rest of the call, while the abandoned pids are kept from one call to the next.
 */
#include "app/VirtualDisplay/AXMoveApplier.hpp"

#include "app/VirtualDisplay/WindowLayoutPlanner.hpp"

#include <map>
#include <optional>

namespace tandemvue {

int AXMoveApplier::apply(const std::vector<WindowMove>& moves) {
    // Read once per application in this call.
    std::map<int32_t, std::vector<AXWindowCandidate>> read;
    int count = 0;
    for (const auto& move : moves) {
        const int32_t pid = move.window.pid;
        if (abandoned.contains(pid)) {
            continue;
        }
        auto it = read.find(pid);
        if (it == read.end()) {
            auto candidates = provider.candidates(pid);
            if (!candidates) {
                abandoned.insert(pid);
                continue;
            }
            it = read.emplace(pid, std::move(*candidates)).first;
        }
        auto index = WindowLayoutPlanner::pick(it->second, move.window.bounds, move.window.title);
        // A window with no match is skipped without abandoning its application, so later moves for
        // the same pid still run.
        if (!index) {
            continue;
        }
        if (provider.setFrame(pid, *index, move.target)) {
            ++count;
        } else {
            abandoned.insert(pid);
        }
    }
    return count;
}

} // namespace tandemvue
