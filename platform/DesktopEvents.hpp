#pragma once

#include "platform/DisplayServices.hpp"
#include "platform/SerialQueue.hpp"
#include "platform/Workspace.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tandemvue::platform {

// One reconfiguration event of a desktop.
struct DisplayEvent {
    DisplayID display;
    DisplayChangeFlags flags;
    bool operator==(const DisplayEvent&) const = default;
};

// A desktop's reconfiguration callbacks and notification observers, and the event thread that
// calls them: events, notifications, stream stops and the desktop's own delayed work run there
// in the order they were caused. A callback may remove itself, or any other, while it runs;
// one removed is not called again once the removal has returned.
class DesktopEvents {
public:
    explicit DesktopEvents(std::string label)
        : queue_(std::make_unique<SerialQueue>(std::move(label))) {}
    DesktopEvents(const DesktopEvents&) = delete;
    DesktopEvents& operator=(const DesktopEvents&) = delete;

    CallbackToken addReconfigurationCallback(DisplayServices::ReconfigurationCallback callback);
    void removeReconfigurationCallback(CallbackToken token);
    ObserverToken addObserver(SystemNotification name, std::function<void()> observer);
    void removeObserver(ObserverToken token);

    // Each event to every callback, in order; then, when asked, the screen-parameters
    // notification.
    void queueCallbacks(std::vector<DisplayEvent> events, bool screensChanged);
    void queueNotification(SystemNotification name);
    // Runs the delivery of a stream's stop, never beside a callback.
    void queueStop(std::function<void()> delivery);
    void post(std::function<void()> task);
    void postAfter(double seconds, std::function<void()> task);
    // Blocks until every event and task already queued has run. Does nothing on the event
    // thread itself, or once closed.
    void flush();
    // For good: waits for what runs, drops what is queued and whatever comes later, and joins
    // the event thread, so that no callback or observer runs once this returns.
    void close();

private:
    void deliverNotification(SystemNotification name);

    std::recursive_mutex delivery_; // held while a callback runs
    std::mutex mutex_;              // guards the tokens and the two lists
    uint64_t nextToken_ = 1;
    std::map<CallbackToken, std::shared_ptr<DisplayServices::ReconfigurationCallback>> callbacks_;
    std::map<ObserverToken, std::pair<SystemNotification, std::shared_ptr<std::function<void()>>>>
        observers_;
    // Last: its thread stops before anything it uses goes. None once closed.
    mutable std::mutex queueMutex_;
    std::unique_ptr<SerialQueue> queue_;
};

} // namespace tandemvue::platform
