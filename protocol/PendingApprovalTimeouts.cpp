/*
 * Picks a USB session's time-out by the state it enters: 60 seconds for pendingApproval, 5 for
 * awaitingConfig, otherwise none.
 */
#include "protocol/PendingApprovalTimeouts.hpp"

namespace tandemvue::PendingApprovalTimeouts {

std::optional<double> rearm(bool isUsb, PhoneState entering) {
    if (!isUsb) {
        return std::nullopt;
    }
    switch (entering) {
    case PhoneState::pendingApproval:
        return approval;
    case PhoneState::awaitingConfig:
        return configAfterAccept;
    default:
        return std::nullopt;
    }
}

} // namespace tandemvue::PendingApprovalTimeouts
