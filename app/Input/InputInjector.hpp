#pragma once

#include "app/Transport/Link.hpp"
#include "platform/EventPosting.hpp"
#include "platform/Permissions.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tandemvue {

// Counts multiple clicks the way a physical mouse does: quick presses in one place count
// 1, 2, 3, then start again at 1.
struct ClickCounter {
    struct Press {
        double time = 0;
        Point point;
    };

    double interval = 0.5; // seconds
    double distance = 4;   // points
    std::optional<Press> last;
    int64_t count = 0;

    // `time` in seconds of the monotonic clock.
    int64_t registerPress(Point point, double time);
};

struct MouseStep {
    platform::MouseEventType type = platform::MouseEventType::mouseMoved;
    int64_t clickState = 0;
    double pressure = 0;

    bool operator==(const MouseStep&) const = default;
};

namespace MouseEventPlan {

std::vector<MouseStep> steps(TouchEvent::Phase phase, bool isPressed, int64_t clickCount);

} // namespace MouseEventPlan

namespace TouchRegion {

// The part of the display the device actually shows: in extend mode the strip under the menu
// bar is left out of the stream.
Rect visibleBounds(const Rect& display, int cropTopPixels, double scale, StreamMode mode);

} // namespace TouchRegion

// Posts the device's touches as left-button mouse events. Main thread only.
class InputInjector : public InputInjecting {
public:
    InputInjector(std::shared_ptr<platform::EventPosting> events,
                  std::shared_ptr<platform::Permissions> permissions);

    void inject(const TouchEvent& event, const Rect& rect) override;
    void release() override;

private:
    bool isTrusted() const;
    void post(const MouseStep& step, Point at);

    std::shared_ptr<platform::EventPosting> events_;
    std::shared_ptr<platform::Permissions> permissions_;
    std::optional<Point> pressedAt_;
    ClickCounter clicks_;
    int64_t clickCount_ = 1;
    bool warnedUntrusted_ = false;
    std::shared_ptr<platform::EventSource> source_;
};

} // namespace tandemvue
