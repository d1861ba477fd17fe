/*
 * Turns each touch phase into left-button mouse events and posts them to the HID event tap. inject
 * maps the touch to a point, brings the press state and click count up to date, asks
 * MouseEventPlan for the steps and posts them in order. pressedAt_ is what the rest hangs on: it
 * holds a point while the button is down, and so decides whether a move is a drag and whether an
 * end yields a mouse-up. release ends a press without waiting for a touch.
 */
#include "app/Input/InputInjector.hpp"

#include "app/Diagnostics.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue {

using platform::MouseEventType;

// Each press is compared with the one just before it, not with the first of the series, and both
// limits are inclusive. With an interval of 0.5, presses on one spot at 0, 0.4, 0.8 and 1.2 s
// return 1, 2, 3 and 1.
int64_t ClickCounter::registerPress(Point point, double time) {
    int64_t next = 1;
    if (last && time - last->time <= interval &&
        std::hypot(point.x - last->point.x, point.y - last->point.y) <= distance) {
        next = count < 3 ? count + 1 : 1;
    }
    count = next;
    last = Press{time, point};
    return next;
}

namespace MouseEventPlan {

std::vector<MouseStep> steps(TouchEvent::Phase phase, bool isPressed, int64_t clickCount) {
    const MouseStep move{MouseEventType::mouseMoved, 0, 0};
    switch (phase) {
    case TouchEvent::Phase::began:
        // A press that begins while the button is already down only moves the pointer, so a second
        // mouse-down never comes before the mouse-up.
        if (isPressed) {
            return {move};
        }
        return {move, {MouseEventType::leftMouseDown, clickCount, 1.0}};
    case TouchEvent::Phase::moved:
        if (isPressed) {
            return {{MouseEventType::leftMouseDragged, clickCount, 1.0}};
        }
        return {move};
    case TouchEvent::Phase::ended:
        if (isPressed) {
            return {{MouseEventType::leftMouseUp, clickCount, 0}};
        }
        return {};
    }
    return {};
}

} // namespace MouseEventPlan

namespace TouchRegion {

Rect visibleBounds(const Rect& display, int cropTopPixels, double scale, StreamMode mode) {
    if (mode != StreamMode::extend || cropTopPixels < 1 || !std::isfinite(scale) || scale <= 0) {
        return display;
    }
    // Pixels become points here: 60 pixels at scale 2 take 30 points off the top. The cap leaves
    // one point of height when the crop would swallow the display.
    const double strip =
        std::min(double(cropTopPixels) / scale, std::max(display.size.height - 1, 0.0));
    return Rect(display.origin.x, display.origin.y + strip, display.size.width,
                display.size.height - strip);
}

} // namespace TouchRegion

InputInjector::InputInjector(std::shared_ptr<platform::EventPosting> events,
                             std::shared_ptr<platform::Permissions> permissions)
    : events_(std::move(events)), permissions_(std::move(permissions)) {
    clicks_.interval = events_->doubleClickInterval();
    source_ = events_->createEventSource();
}

bool InputInjector::isTrusted() const {
    return permissions_->isAccessibilityTrusted();
}

void InputInjector::inject(const TouchEvent& event, const Rect& rect) {
    if (!isTrusted()) {
        if (!warnedUntrusted_) {
            warnedUntrusted_ = true;
            DiagLog::input().error(
                "toucher ignore : Accessibilite non accordee (AXIsProcessTrusted = non)");
        }
        return;
    }
    warnedUntrusted_ = false;
    const Point p = TouchMapper::point(event, rect);
    std::vector<MouseStep> steps;
    if (event.phase == TouchEvent::Phase::began) {
        // The count is taken once per press and kept in clickCount_, so the down, the drags and
        // the up carry the same click state.
        if (!pressedAt_) {
            clickCount_ = clicks_.registerPress(p, events_->systemUptime());
        }
        steps = MouseEventPlan::steps(event.phase, pressedAt_.has_value(), clickCount_);
        if (!pressedAt_) {
            pressedAt_ = p;
        }
    } else {
        // The steps are worked out before pressedAt_ is cleared; the other way round, an ended
        // touch would look unpressed and post no mouse-up.
        steps = MouseEventPlan::steps(event.phase, pressedAt_.has_value(), clickCount_);
        if (event.phase == TouchEvent::Phase::ended) {
            pressedAt_.reset();
        } else if (pressedAt_) {
            pressedAt_ = p;
        }
    }
    for (const auto& step : steps) {
        post(step, p);
    }
}

void InputInjector::release() {
    if (!pressedAt_) {
        return;
    }
    const Point at = *pressedAt_;
    pressedAt_.reset();
    if (isTrusted()) {
        post({MouseEventType::leftMouseUp, clickCount_, 0}, at);
    }
}

void InputInjector::post(const MouseStep& step, Point at) {
    auto event =
        events_->createMouseEvent(source_.get(), step.type, at, platform::MouseButton::left);
    if (!event) {
        return;
    }
    event->clickState = step.clickState;
    event->pressure = step.pressure;
    events_->postToHIDEventTap(*event);
}

} // namespace tandemvue
