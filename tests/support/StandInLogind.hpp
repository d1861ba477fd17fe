#pragma once

#include "SystemDaemons.hpp"

#include <systemd/sd-bus.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tandemvue::test {

// logind on a bus of the test's own that stands in for the system bus (a dbus-daemon of its
// own, stopped by pid): it says the machine shuts down when told to, and hands out delays of
// the shutdown as logind does (Inhibit gives a descriptor; closing it releases the delay).
class StandInLogind {
public:
    StandInLogind();
    ~StandInLogind();
    StandInLogind(const StandInLogind&) = delete;
    StandInLogind& operator=(const StandInLogind&) = delete;

    bool ready() const { return logind_ != nullptr; }
    // For DBUS_SYSTEM_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // PrepareForShutdown(true), sent once it returns.
    void prepareForShutdown();

    // The delays of the shutdown asked for ("shutdown", "delay") and those not released yet.
    int delaysTaken() const;
    int delaysHeld() const;
    // Waits until `count` delays are held; the limit only keeps a broken run from hanging.
    bool waitForDelaysHeld(int count, std::chrono::milliseconds limit = std::chrono::seconds(60));

private:
    static int onInhibit(sd_bus_message* call, void* userdata, sd_bus_error* error);
    void run();
    void wake() const;

    std::string folder_;
    std::string address_;
    DaemonProcess bus_;
    sd_bus* logind_ = nullptr;
    sd_bus_slot* manager_ = nullptr;
    int wake_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    int shutdownsAsked_ = 0;
    int shutdownsSent_ = 0;
    int taken_ = 0;
    // Our ends of the delays handed out: they hang up once the holder closed its end.
    std::vector<int> held_;
    std::thread thread_;
};

} // namespace tandemvue::test
