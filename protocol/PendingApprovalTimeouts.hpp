#pragma once

#include "protocol/PhoneSession.hpp"

#include <optional>

namespace tandemvue::PendingApprovalTimeouts {

// Seconds; they match the computer's own limits for the hello and the approval.
inline constexpr double hello = 5.0;
inline constexpr double approval = 60.0;
inline constexpr double configAfterAccept = 5.0;

// The time-out to arm when a session enters `entering`, or nothing.
std::optional<double> rearm(bool isUsb, PhoneState entering);

} // namespace tandemvue::PendingApprovalTimeouts
