#pragma once

#include "platform/UserDefaults.hpp"

#include <ostream>
#include <string>

namespace tandemvue {

// The five ways of reconfiguring the displays that can be turned off in the user defaults
// without a new build. Read once at start-up; a change takes effect at the next launch.
struct DiagSwitches {
    static constexpr const char* mergeTransactionsKey = "tv.diag.mergeTransactions";
    static constexpr const char* extraBuiltinModeKey = "tv.diag.extraBuiltinMode";
    static constexpr const char* builtinModeFirstKey = "tv.diag.builtinModeFirst";
    static constexpr const char* freezeOverlayKey = "tv.diag.freezeOverlay";
    static constexpr const char* keepVirtualDisplayKey = "tv.diag.keepVirtualDisplay";

    // Unmirroring, placing and mode selection of a new display in one transaction.
    bool mergeTransactions = true;
    // The main display's current mode offered as a second mode of a new display.
    bool extraBuiltinMode = true;
    // That second mode listed before the display's own.
    bool builtinModeFirst = true;
    // The freeze veil over the real displays while they are reconfigured.
    bool freezeOverlay = true;
    // A session's display kept on standby after the session, for reuse.
    bool keepVirtualDisplay = true;

    // A key the store does not hold at all leaves its switch on.
    static DiagSwitches fromDefaults(const UserDefaults& defaults);

    // "mergeTransactions=oui extraBuiltinMode=non ...", for the log.
    std::string description() const;

    bool operator==(const DiagSwitches&) const = default;
};

std::ostream& operator<<(std::ostream& os, const DiagSwitches& switches);

} // namespace tandemvue
