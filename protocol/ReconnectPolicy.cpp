/*
 * Chooses the next reconnect step purely from the arguments and the three configured durations.
 * The checks run in priority order, so an expired grace period wins even over a ready attempt.
 */
#include "protocol/ReconnectPolicy.hpp"

namespace tandemvue {

ReconnectAction ReconnectPolicy::nextAction(protocol::LinkKind kind, double lostAt, double now,
                                            std::optional<double> lastAttemptAt,
                                            AttemptState attempt) const {
    if (now - lostAt >= graceSeconds) {
        return ReconnectAction::giveUp;
    }
    // A USB device comes back by itself; only Wi-Fi redials.
    if (kind == protocol::LinkKind::usb || attempt == AttemptState::ready) {
        return ReconnectAction::wait;
    }
    if (!lastAttemptAt) {
        return ReconnectAction::redial;
    }
    const double sinceDial = now - *lastAttemptAt;
    // With a window of 5 and an interval of 2, 3 seconds after dialling waits while connecting but
    // redials otherwise.
    if (attempt == AttemptState::connecting && sinceDial < attemptWindow) {
        return ReconnectAction::wait;
    }
    return sinceDial >= retryInterval ? ReconnectAction::redial : ReconnectAction::wait;
}

} // namespace tandemvue
