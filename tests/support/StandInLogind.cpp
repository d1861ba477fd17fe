/*
 * Starts a private D-Bus daemon in a temporary folder and answers on it under logind's bus name,
 * so a test can watch delay locks being taken and dropped and can announce a shutdown. Once the
 * constructor succeeds, one thread does the bus work, while callers change counters under the
 * mutex, write to an eventfd to wake that thread, and wait on the condition variable. Each counted
 * lock is the read end of a pipe whose write end went to the caller, so a hang-up on it means the
 * lock was let go.
 */
#include "StandInLogind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace tandemvue::test {

namespace {

constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";

} // namespace

StandInLogind::StandInLogind() {
    char folder[] = "/tmp/tandemvue-bus-XXXXXX";
    if (!mkdtemp(folder)) {
        return;
    }
    folder_ = folder;
    address_ = "unix:path=" + folder_ + "/bus";
    if (!bus_.start({"dbus-daemon", "--session", "--nofork", "--address=" + address_},
                    folder_ + "/log")) {
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The socket file appears once the daemon listens; connecting earlier would fail.
    while (access((folder_ + "/bus").c_str(), F_OK) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Static because sd-bus keeps pointing at the table after the constructor returns.
    static const sd_bus_vtable methods[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &StandInLogind::onInhibit, 0),
        SD_BUS_VTABLE_END,
    };
    sd_bus* bus = nullptr;
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0 || sd_bus_new(&bus) < 0) {
        return;
    }
    sd_bus_set_address(bus, address_.c_str());
    sd_bus_set_bus_client(bus, 1);
    if (sd_bus_start(bus) < 0 ||
        sd_bus_add_object_vtable(bus, &manager_, managerPath, managerInterface, methods, this) <
            0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        // Cleared after the unref so the destructor does not drop the same slot again.
        sd_bus_slot_unref(manager_);
        manager_ = nullptr;
        sd_bus_flush_close_unref(bus);
        return;
    }
    logind_ = bus;
    thread_ = std::thread([this] { run(); });
}

StandInLogind::~StandInLogind() {
    // The thread uses the bus, the pipes and the eventfd, so it is joined before they are closed.
    if (thread_.joinable()) {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake();
        thread_.join();
    }
    sd_bus_slot_unref(manager_);
    if (logind_) {
        sd_bus_flush_close_unref(logind_);
    }
    for (int fd : held_) {
        close(fd);
    }
    if (wake_ >= 0) {
        close(wake_);
    }
    bus_.stop();
    if (!folder_.empty()) {
        std::filesystem::remove_all(folder_);
    }
}

void StandInLogind::wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_, &one, sizeof one);
}

int StandInLogind::onInhibit(sd_bus_message* call, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<StandInLogind*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) {
        return r;
    }
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        return -errno;
    }
    // The bus takes a copy of the holder's end.
    r = sd_bus_reply_method_return(call, "h", ends[1]);
    // Our copy must go, or the read end would not report a hang-up when the caller closes its own.
    close(ends[1]);
    std::lock_guard lock(self->mutex_);
    // Other requests still get a descriptor but are not counted: "shutdown:sleep" with "delay"
    // leaves both counts as they were.
    if (r < 0 || std::string(what) != "shutdown" || std::string(mode) != "delay") {
        close(ends[0]);
        return r;
    }
    ++self->taken_;
    self->held_.push_back(ends[0]);
    self->changed_.notify_all();
    return r;
}

void StandInLogind::run() {
    for (;;) {
        // Runs without the mutex, because onInhibit is called from here and locks it.
        while (sd_bus_process(logind_, nullptr) > 0) {
        }
        std::vector<pollfd> fds;
        {
            std::lock_guard lock(mutex_);
            if (stop_) {
                return;
            }
            // Two requests made before the thread wakes leave 2 asked and 0 sent, so two signals
            // go out.
            while (shutdownsSent_ < shutdownsAsked_) {
                sd_bus_emit_signal(logind_, managerPath, managerInterface, "PrepareForShutdown",
                                   "b", 1);
                sd_bus_flush(logind_);
                ++shutdownsSent_;
                changed_.notify_all();
            }
            fds.push_back({sd_bus_get_fd(logind_), short(sd_bus_get_events(logind_)), 0});
            fds.push_back({wake_, POLLIN, 0});
            for (int fd : held_) {
                fds.push_back({fd, 0, 0}); // a hang-up is always reported
            }
        }
        if (poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR) {
            return;
        }
        uint64_t count = 0;
        // Resets the eventfd, which would otherwise keep poll returning at once; after a plain
        // timeout the non-blocking read just fails.
        [[maybe_unused]] const auto read = ::read(wake_, &count, sizeof count);
        std::lock_guard lock(mutex_);
        // Entries 0 and 1 are the bus and the eventfd. Erasing from held_ is fine here, as the
        // loop walks the copy in fds.
        for (size_t i = 2; i < fds.size(); ++i) {
            if (fds[i].revents & (POLLHUP | POLLERR)) {
                close(fds[i].fd);
                held_.erase(std::remove(held_.begin(), held_.end(), fds[i].fd), held_.end());
                changed_.notify_all();
            }
        }
    }
}

void StandInLogind::prepareForShutdown() {
    std::unique_lock lock(mutex_);
    // The number is this call's ticket: the third call waits until three signals are sent, or 20
    // seconds pass.
    const int asked = ++shutdownsAsked_;
    wake();
    changed_.wait_for(lock, std::chrono::seconds(20), [&] { return shutdownsSent_ >= asked; });
}

int StandInLogind::delaysTaken() const {
    std::lock_guard lock(mutex_);
    return taken_;
}

int StandInLogind::delaysHeld() const {
    std::lock_guard lock(mutex_);
    return int(held_.size());
}

bool StandInLogind::waitForDelaysHeld(int count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // Matches the exact number, so 0 waits for every lock to be let go.
    return changed_.wait_for(lock, limit, [&] { return int(held_.size()) == count; });
}

} // namespace tandemvue::test
