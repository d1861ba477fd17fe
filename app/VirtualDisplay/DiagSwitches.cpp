/*
 * Loads the display switches from the user defaults and prints them as one line of name=oui or
 * name=non pairs. Both the stream operator and the log text come from description(), so they
 * cannot drift apart.
 */
#include "app/VirtualDisplay/DiagSwitches.hpp"

namespace tandemvue {

namespace {

bool readSwitch(const UserDefaults& defaults, const char* key) {
    // The presence test comes first, so the stored value is read as a Boolean only when the key
    // holds something.
    return defaults.object(key) ? defaults.boolValue(key) : true;
}

const char* yesNo(bool on) {
    return on ? "oui" : "non";
}

} // namespace

DiagSwitches DiagSwitches::fromDefaults(const UserDefaults& defaults) {
    DiagSwitches s;
    // Each field must be paired with its own key; as the fields are all Booleans, a mix-up would
    // still compile.
    s.mergeTransactions = readSwitch(defaults, mergeTransactionsKey);
    s.extraBuiltinMode = readSwitch(defaults, extraBuiltinModeKey);
    s.builtinModeFirst = readSwitch(defaults, builtinModeFirstKey);
    s.freezeOverlay = readSwitch(defaults, freezeOverlayKey);
    s.keepVirtualDisplay = readSwitch(defaults, keepVirtualDisplayKey);
    return s;
}

std::string DiagSwitches::description() const {
    return std::string("mergeTransactions=") + yesNo(mergeTransactions) +
           " extraBuiltinMode=" + yesNo(extraBuiltinMode) +
           " builtinModeFirst=" + yesNo(builtinModeFirst) +
           " freezeOverlay=" + yesNo(freezeOverlay) +
           " keepVirtualDisplay=" + yesNo(keepVirtualDisplay);
}

std::ostream& operator<<(std::ostream& os, const DiagSwitches& switches) {
    return os << switches.description();
}

} // namespace tandemvue
