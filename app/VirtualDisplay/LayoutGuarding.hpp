#pragma once

namespace tandemvue {

// The bracket around every display change that keeps other applications' windows where they
// were. Main thread only; implementations are shared objects.
class LayoutGuarding {
public:
    virtual ~LayoutGuarding() = default;

    // A display change starts; brackets may nest.
    virtual void beginChange() = 0;
    // The change opened by the matching beginChange() is over; when the outermost bracket
    // closes, the windows are put back.
    virtual void changeSettled() = 0;
    // Puts the windows back at once, before returning (the quit path).
    virtual void flush() = 0;
    // The screen parameters changed (the controller's observer).
    virtual void displayReconfigured() = 0;
};

} // namespace tandemvue
