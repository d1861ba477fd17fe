#pragma once

#include "protocol/TouchEvent.hpp"

#include <cstdint>
#include <optional>

namespace tandemvue {

// Follows one finger, the one that drives the mouse; every other finger is ignored.
class SingleTouchTracker {
public:
    enum class Input : uint8_t { began, moved, ended, cancelled };

    std::optional<TouchEvent::Phase> handle(int id, Input input);
    std::optional<int> tracked() const { return tracked_; }

private:
    std::optional<int> tracked_;
};

} // namespace tandemvue
