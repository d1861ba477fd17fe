#pragma once

#include <qcoro/qcorotask.h>

#include <string>

namespace tandemvue {

// The bracket that freezes the real displays' picture while the displays are reconfigured.
// Main thread only; implementations are shared objects.
class FreezeVeil {
public:
    virtual ~FreezeVeil() = default;

    // Completes once the real displays are covered by frozen pictures, or once the veil has
    // decided not to cover them. `reason` only goes to the log.
    virtual QCoro::Task<> begin(std::string reason) = 0;
    // Takes the veil down now.
    virtual void end(const std::string& reason) = 0;
    // The change is done; the veil comes down by itself once the displays are quiet.
    virtual void settled() = 0;
};

} // namespace tandemvue
