/*
 * Keeps at most one live link per attached device by running a retry loop for it. Each attachment
 * gets a cycle number that goes along with its dials, timers and loss callbacks, and isCurrent
 * drops what belongs to an ended attachment. An attempt goes through dial to connected or failed,
 * which hand the link to onLink or set the next timer. Callbacks hold the connector weakly, so
 * waiting work does not keep it alive.
 */
#include "app/Transport/USBConnector.hpp"

#include "app/Diagnostics.hpp"

#include <vector>

namespace tandemvue {

std::shared_ptr<USBConnector> USBConnector::make(std::shared_ptr<Scheduler> scheduler,
                                                 std::function<bool()> canDial, Connect connect) {
    return std::shared_ptr<USBConnector>(
        new USBConnector(std::move(scheduler), std::move(canDial), std::move(connect)));
}

bool USBConnector::isCurrent(int deviceID, uint64_t cycle) const {
    const auto found = attached_.find(deviceID);
    return found != attached_.end() && found->second == cycle;
}

void USBConnector::deviceAttached(int deviceID, const std::string& serial) {
    // A repeated attach leaves the running cycle, its timer and its link as they are.
    if (attached_.count(deviceID) != 0) {
        return;
    }
    serials_[deviceID] = serial;
    // The counter never goes back: a device attached as 1, detached and attached again as 2
    // ignores a dial begun under 1.
    attached_[deviceID] = ++cycle_;
    attempt(deviceID, 1, cycle_);
}

void USBConnector::attempt(int deviceID, int tryNumber, uint64_t cycle) {
    if (!isCurrent(deviceID, cycle) || live_.count(deviceID) != 0) {
        return;
    }
    if (!canDial_()) {
        // Waiting for the owner uses up no try, so tryNumber goes on unchanged.
        schedule(deviceID, busyPoll, tryNumber, cycle);
        return;
    }
    // The coroutine gets its own copy of connect_ and a weak pointer, because the connector may be
    // destroyed while the dial is suspended.
    dial(weak_from_this(), connect_, deviceID, tryNumber, cycle);
}

QCoro::Task<> USBConnector::dial(std::weak_ptr<USBConnector> weak, Connect connect, int deviceID,
                                 int tryNumber, uint64_t cycle) {
    std::shared_ptr<Link> link;
    try {
        link = co_await connect(deviceID);
    } catch (...) {
        DiagLog::session().debug("connexion USB : appareil {} injoignable : {}", deviceID,
                                 DiagLog::currentException());
        link = nullptr;
    }
    auto self = weak.lock();
    if (!self) {
        // Nobody is left to own a link that arrives now, so it is closed here.
        if (link) {
            link->close();
        }
        co_return;
    }
    if (link) {
        self->connected(std::move(link), deviceID, cycle);
    } else {
        self->failed(deviceID, tryNumber, cycle);
    }
}

void USBConnector::schedule(int deviceID, double delay, int tryNumber, uint64_t cycle) {
    if (auto pending = timers_.find(deviceID); pending != timers_.end()) {
        pending->second->cancel();
    }
    std::weak_ptr<USBConnector> weak = weak_from_this();
    timers_[deviceID] = scheduler_->after(delay, [weak, deviceID, tryNumber, cycle] {
        if (auto self = weak.lock()) {
            self->attempt(deviceID, tryNumber, cycle);
        }
    });
}

void USBConnector::connected(std::shared_ptr<Link> link, int deviceID, uint64_t cycle) {
    if (!isCurrent(deviceID, cycle) || live_.count(deviceID) != 0) {
        link->close();
        return;
    }
    // Asked again because the owner may have become busy during the dial.
    if (!canDial_()) {
        link->close();
        schedule(deviceID, steadyDelay, maxTries + 1, cycle);
        return;
    }
    live_.insert(deviceID);
    std::weak_ptr<USBConnector> weak = weak_from_this();
    auto observed = ObservedLink::make(std::move(link), [weak, deviceID, cycle](bool) {
        if (auto self = weak.lock()) {
            self->linkLost(deviceID, cycle);
        }
    });
    liveLinks_[deviceID] = observed;
    const auto serial = serials_.find(deviceID);
    if (onLink) {
        onLink(observed, deviceID, serial != serials_.end() ? serial->second : std::string());
    }
}

void USBConnector::failed(int deviceID, int tryNumber, uint64_t cycle) {
    if (!isCurrent(deviceID, cycle)) {
        return;
    }
    // Tries 1 to 4 use backoff[0] to backoff[3], waiting 1, 2, 4 and 4; from try 5 on the wait is
    // 5 and the array is not read.
    if (tryNumber > maxTries) {
        schedule(deviceID, steadyDelay, maxTries + 1, cycle);
    } else {
        schedule(deviceID, backoff[size_t(tryNumber - 1)], tryNumber + 1, cycle);
    }
}

void USBConnector::linkLost(int deviceID, uint64_t cycle) {
    if (!isCurrent(deviceID, cycle)) {
        return;
    }
    liveLinks_.erase(deviceID);
    // Must precede the retry, since attempt gives up on a device still in live_.
    live_.erase(deviceID);
    schedule(deviceID, steadyDelay, maxTries + 1, cycle);
}

void USBConnector::deviceDetached(int deviceID) {
    // Erased first, so a loss reported by closeAsLost is no longer current and starts no new dial.
    attached_.erase(deviceID);
    serials_.erase(deviceID);
    if (auto pending = timers_.find(deviceID); pending != timers_.end()) {
        pending->second->cancel();
        timers_.erase(pending);
    }
    live_.erase(deviceID);
    if (auto found = liveLinks_.find(deviceID); found != liveLinks_.end()) {
        auto link = std::move(found->second);
        liveLinks_.erase(found);
        link->closeAsLost();
    }
}

void USBConnector::reset() {
    // The IDs are copied because deviceDetached erases from attached_, which would break a loop
    // over it.
    std::vector<int> devices;
    for (const auto& entry : attached_) {
        devices.push_back(entry.first);
    }
    for (int deviceID : devices) {
        deviceDetached(deviceID);
    }
}

} // namespace tandemvue
