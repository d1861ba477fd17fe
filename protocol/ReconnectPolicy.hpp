#pragma once

#include <cstdint>
#include <optional>

namespace tandemvue {

namespace protocol {
// The device's link kinds; not the application's own link kind.
enum class LinkKind : uint8_t { wifi, usb };
} // namespace protocol

enum class AttemptState : uint8_t { none, connecting, ready };
enum class ReconnectAction : uint8_t { redial, wait, giveUp };

// What the device does after losing the computer. Times are seconds of one monotonic clock.
struct ReconnectPolicy {
    // No defaults: the device application chooses every value.
    ReconnectPolicy(double graceSeconds_, double retryInterval_, double attemptWindow_)
        : graceSeconds(graceSeconds_), retryInterval(retryInterval_),
          attemptWindow(attemptWindow_) {}

    double graceSeconds;
    double retryInterval;
    double attemptWindow;

    ReconnectAction nextAction(protocol::LinkKind kind, double lostAt, double now,
                               std::optional<double> lastAttemptAt, AttemptState attempt) const;

    bool operator==(const ReconnectPolicy&) const = default;
};

} // namespace tandemvue
