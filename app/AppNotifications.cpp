/*
 * Holds the one process-wide notifier and emits its signal on the main thread, directly when
 * already there, through the main queue otherwise.
 */
#include "app/AppNotifications.hpp"

#include "platform/MainQueue.hpp"

namespace tandemvue {

AppNotifications& AppNotifications::shared() {
    static auto* notifications = new AppNotifications; // lives as long as the process
    return *notifications;
}

void AppNotifications::postReopenMainWindow() {
    if (MainQueue::isMainThread()) {
        emit reopenMainWindow();
    } else {
        MainQueue::post([] { emit shared().reopenMainWindow(); });
    }
}

} // namespace tandemvue
