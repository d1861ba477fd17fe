#pragma once

#include <qcoro/qcorotask.h>

#include <string>

namespace tandemvue {

// The bracket that keeps other applications' windows in place around display changes.
// Implementations are shared objects; main thread only.
class LayoutGuarding {
public:
    virtual ~LayoutGuarding() = default;
    // A display change starts; brackets may nest.
    virtual void beginChange() = 0;
    // The change opened by the matching beginChange() is over, also when it failed.
    virtual void changeSettled() = 0;
    // Puts the windows back at once, before returning (the quit path).
    virtual void flush() = 0;
    // A display-reconfiguration event arrived.
    virtual void fastRestore() = 0;
};

// The bracket that freezes the real displays' pictures during a display change.
// Implementations are shared objects; main thread only.
class FreezeVeil {
public:
    virtual ~FreezeVeil() = default;
    // Returns once the real displays are covered, or once the veil decided not to cover them.
    virtual QCoro::Task<> begin(std::string reason) = 0;
    // Takes the veil down now.
    virtual void end(const std::string& reason) = 0;
    // The change is done; the veil comes down once the displays have been quiet for a while.
    virtual void settled() = 0;
};

} // namespace tandemvue
