#pragma once

#include "platform/Workspace.hpp"

#include <atomic>
#include <functional>
#include <thread>

struct sd_bus;

namespace tandemvue::platform::x11 {

// The session's sleep and lock and the machine's shutdown, from logind on the system bus, as far as
// the session offers them: without a bus or logind nothing is ever notified. Notifications come
// from its own thread. While it stands it holds logind's delay of the shutdown, so that the
// program's way out runs before the machine goes on; destroying it lets the shutdown go on.
class SessionWatcher {
public:
    using Notify = std::function<void(SystemNotification)>;

    explicit SessionWatcher(Notify notify);
    ~SessionWatcher();
    SessionWatcher(const SessionWatcher&) = delete;
    SessionWatcher& operator=(const SessionWatcher&) = delete;

    bool connected() const { return bus_ != nullptr; }

private:
    Notify notify_;
    sd_bus* bus_ = nullptr;
    // logind's delay while it is open; written by the thread, closed once the thread ended.
    int inhibitor_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

} // namespace tandemvue::platform::x11
