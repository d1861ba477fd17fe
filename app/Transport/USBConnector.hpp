#pragma once

#include "app/Transport/Link.hpp"
#include "app/Transport/ObservedLink.hpp"

#include <qcoro/qcorotask.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace tandemvue {

// Dials every attached USB device through usbmuxd, retrying while it stays attached, and hands
// each link over. Results of an older attachment (an older cycle) never act. Main thread only.
class USBConnector : public std::enable_shared_from_this<USBConnector> {
public:
    using Connect = std::function<QCoro::Task<std::shared_ptr<Link>>(int deviceID)>;

    // The TCP port the device application listens on.
    static constexpr uint16_t devicePort = 27183;
    static constexpr std::array<double, 4> backoff{1, 2, 4, 4};
    static constexpr int maxTries = 4;
    // After the last backed-off try, and after a link closed or could not be taken.
    static constexpr double steadyDelay = 5.0;
    // While the owner cannot take a link.
    static constexpr double busyPoll = 1.0;

    static std::shared_ptr<USBConnector> make(std::shared_ptr<Scheduler> scheduler,
                                              std::function<bool()> canDial, Connect connect);

    std::function<void(std::shared_ptr<Link>, int deviceID, const std::string& serial)> onLink;

    void deviceAttached(int deviceID, const std::string& serial);
    void deviceDetached(int deviceID);
    // Every device counts as detached.
    void reset();

    bool isAttached(int deviceID) const { return attached_.count(deviceID) != 0; }
    bool isLive(int deviceID) const { return live_.count(deviceID) != 0; }

private:
    USBConnector(std::shared_ptr<Scheduler> scheduler, std::function<bool()> canDial,
                 Connect connect)
        : connect_(std::move(connect)), scheduler_(std::move(scheduler)),
          canDial_(std::move(canDial)) {}
    bool isCurrent(int deviceID, uint64_t cycle) const;
    void attempt(int deviceID, int tryNumber, uint64_t cycle);
    void schedule(int deviceID, double delay, int tryNumber, uint64_t cycle);
    void connected(std::shared_ptr<Link> link, int deviceID, uint64_t cycle);
    void failed(int deviceID, int tryNumber, uint64_t cycle);
    void linkLost(int deviceID, uint64_t cycle);
    static QCoro::Task<> dial(std::weak_ptr<USBConnector> weak, Connect connect, int deviceID,
                              int tryNumber, uint64_t cycle);

    Connect connect_;
    std::shared_ptr<Scheduler> scheduler_;
    std::function<bool()> canDial_;
    std::map<int, uint64_t> attached_;
    std::map<int, std::shared_ptr<Cancellable>> timers_;
    uint64_t cycle_ = 0;
    std::set<int> live_;
    std::map<int, std::shared_ptr<ObservedLink>> liveLinks_;
    std::map<int, std::string> serials_;
};

} // namespace tandemvue
