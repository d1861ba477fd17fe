#pragma once

#include "platform/Geometry.hpp"

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>

namespace tandemvue::platform {

enum class MouseEventType : uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    mouseMoved = 5,
    leftMouseDragged = 6,
};

enum class MouseButton : uint32_t { left = 0 };

// Where posted events take their state from.
class EventSource {
public:
    virtual ~EventSource() = default;
};

struct MouseEvent {
    MouseEventType type = MouseEventType::mouseMoved;
    Point location = {}; // global points
    MouseButton button = MouseButton::left;
    int64_t clickState = 0;
    double pressure = 0;
};

// Mouse events into the system's input stream, and what the input side needs to know.
class EventPosting {
public:
    virtual ~EventPosting() = default;

    // An event source for the HID system state, or nullptr. The desktops here keep no state
    // per source.
    virtual std::shared_ptr<EventSource> createEventSource() {
        return std::make_shared<EventSource>();
    }
    // source may be null; none at a location that is not a number.
    virtual std::optional<MouseEvent> createMouseEvent(const EventSource* /*source*/,
                                                       MouseEventType type, Point location,
                                                       MouseButton button) {
        if (!std::isfinite(location.x) || !std::isfinite(location.y)) {
            return std::nullopt;
        }
        return MouseEvent{type, location, button, 0, 0};
    }
    // Into the HID event tap; dropped by the system without the Accessibility permission.
    virtual void postToHIDEventTap(const MouseEvent& event) = 0;

    // The user's double-click interval, seconds.
    virtual double doubleClickInterval() = 0;
    // Monotonic seconds since boot.
    virtual double systemUptime() = 0;
    // The left button in the combined session state.
    virtual bool isLeftButtonDown() = 0;
};

} // namespace tandemvue::platform
