#include "platform/x11/SessionWatcher.hpp"

#include <systemd/sd-bus.h>

#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

namespace tandemvue::platform::x11 {

namespace {

constexpr const char* logind = "org.freedesktop.login1";

// logind's "prepare for" signals say whether the step begins or is over: only a beginning is told.
template <SystemNotification name>
int onPrepare(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    int starting = 0;
    if (sd_bus_message_read(message, "b", &starting) >= 0 && starting) {
        (*static_cast<SessionWatcher::Notify*>(userdata))(name);
    }
    return 0;
}

int onLock(sd_bus_message* /*message*/, void* userdata, sd_bus_error* /*error*/) {
    (*static_cast<SessionWatcher::Notify*>(userdata))(SystemNotification::screenIsLocked);
    return 0;
}

int onInhibited(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
    int fd = -1;
    // Without logind, or when it refuses, the shutdown is not delayed.
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "h", &fd) >= 0) {
        // The reply owns the one it carries.
        *static_cast<int*>(userdata) = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    return 0;
}

} // namespace

SessionWatcher::SessionWatcher(Notify notify) : notify_(std::move(notify)) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        return;
    }
    bus_ = bus;
    // Only logind itself is listened to: anyone may send a signal on the bus.
    sd_bus_match_signal(bus, nullptr, logind, "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "PrepareForSleep",
                        onPrepare<SystemNotification::willSleep>, &notify_);
    sd_bus_match_signal(bus, nullptr, logind, "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "PrepareForShutdown",
                        onPrepare<SystemNotification::willTerminate>, &notify_);
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
        char* path = nullptr;
        if (sd_bus_path_encode("/org/freedesktop/login1/session", id, &path) >= 0) {
            sd_bus_match_signal(bus, nullptr, logind, path, "org.freedesktop.login1.Session",
                                "Lock", onLock, &notify_);
            std::free(path);
        }
    }
    // Asked without waiting for the answer, which the thread takes.
    sd_bus_call_method_async(bus, nullptr, logind, "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager", "Inhibit", onInhibited, &inhibitor_,
                             "ssss", "shutdown", "Tandemvue",
                             "prevenir l'appareil et retirer ses ecrans", "delay");
    thread_ = std::thread([this] {
        while (!stopping_) {
            int r = sd_bus_process(bus_, nullptr);
            if (r < 0) {
                break;
            }
            if (r == 0) {
                sd_bus_wait(bus_, 200'000); // wakes to see whether it must stop
            }
        }
    });
}

SessionWatcher::~SessionWatcher() {
    stopping_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (inhibitor_ >= 0) {
        close(inhibitor_);
    }
    if (bus_) {
        sd_bus_flush_close_unref(bus_);
    }
}

} // namespace tandemvue::platform::x11
