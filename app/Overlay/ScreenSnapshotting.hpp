#pragma once

#include "platform/ScreenCapture.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <optional>

namespace tandemvue {

// Still pictures of one display for the freeze veil.
class ScreenSnapshotting {
public:
    virtual ~ScreenSnapshotting() = default;
    // nullopt when the display cannot be captured.
    virtual QCoro::Task<std::optional<platform::Image>> snapshot(uint32_t displayID) = 0;
};

} // namespace tandemvue
