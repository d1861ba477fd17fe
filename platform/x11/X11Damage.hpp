#pragma once

#include "platform/x11/RootMapping.hpp"

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace tandemvue::platform::x11 {

// What the server has drawn on the root window (and its children) since the last take(),
// through the DAMAGE extension, on a connection owned elsewhere. Without the extension every
// look says that anything may have changed.
class DamageWatch {
public:
    DamageWatch(xcb_connection_t* connection, uint32_t root);
    ~DamageWatch();
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    bool available() const { return damage_ != 0; }
    // Reads the events queued on the connection without waiting: whether something was drawn
    // since the last take(). Other events on the connection are dropped.
    bool pending();
    // The parts drawn on since the last take(), and forgets them; one round trip.
    std::vector<PixelBox> take();

private:
    xcb_connection_t* connection_;
    uint32_t damage_ = 0;
    uint32_t region_ = 0;
    uint8_t notifyEvent_ = 0;
    bool pending_ = true; // nothing is known before the first take()
};

// The smallest box around the parts of `parts` inside `within`; none when none lies inside.
std::optional<PixelBox> boundsInside(const std::vector<PixelBox>& parts, const PixelBox& within);

} // namespace tandemvue::platform::x11
