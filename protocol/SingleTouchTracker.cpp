/*
 * Reduces the events of several fingers to those of one. The first finger to begin is held until
 * it ends or is cancelled, and events of other ids give nothing meanwhile.
 */
#include "protocol/SingleTouchTracker.hpp"

namespace tandemvue {

std::optional<TouchEvent::Phase> SingleTouchTracker::handle(int id, Input input) {
    switch (input) {
    case Input::began:
        if (tracked_) {
            return std::nullopt;
        }
        tracked_ = id;
        return TouchEvent::Phase::began;
    case Input::moved:
        if (tracked_ == id) {
            return TouchEvent::Phase::moved;
        }
        return std::nullopt;
    case Input::ended:
    // Cancelling is reported as ended, because Phase has no value of its own for it.
    case Input::cancelled:
        if (tracked_ == id) {
            tracked_.reset();
            return TouchEvent::Phase::ended;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace tandemvue
