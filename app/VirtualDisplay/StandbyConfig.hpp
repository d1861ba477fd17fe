#pragma once

#include "app/Transport/Link.hpp"
#include "app/Trust/TrustStore.hpp"

#include <functional>
#include <memory>

namespace tandemvue {

// How long a display outlives its session, waiting for the device to come back.
struct StandbyConfig {
    // Arms the expiry timer.
    std::shared_ptr<Scheduler> scheduler;
    // Seconds a display is kept.
    double duration = 120;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    // Whether screen recording is permitted now, asked without prompting.
    std::function<bool()> recordingAllowed = [] { return true; };
};

} // namespace tandemvue
