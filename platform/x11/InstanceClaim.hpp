#pragma once

#include <memory>
#include <string>

struct xcb_connection_t;

namespace tandemvue::platform::x11 {

// This program's claim on an X display: one instance at a time drives a display's outputs. The
// claim is an X selection, which the server gives up when its owner's connection closes, however
// the process ended.
class InstanceClaim {
public:
    enum class Outcome { claimed, heldElsewhere, noServer };

    // Claims the named display ("" for $DISPLAY) for as long as `held` lives.
    static Outcome take(const std::string& displayName, std::unique_ptr<InstanceClaim>& held);

    ~InstanceClaim();
    InstanceClaim(const InstanceClaim&) = delete;
    InstanceClaim& operator=(const InstanceClaim&) = delete;

private:
    explicit InstanceClaim(xcb_connection_t* connection) : connection_(connection) {}
    xcb_connection_t* connection_;
};

} // namespace tandemvue::platform::x11
