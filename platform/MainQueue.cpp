#include "platform/MainQueue.hpp"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <QTimer>

#include <chrono>
#include <climits>
#include <cmath>
#include <deque>
#include <mutex>

namespace tandemvue {

void WorkItem::perform() {
    if (cancelled_.load() || performed_) {
        return;
    }
    performed_ = true;
    // Moved out first: the body may cancel this very item, which clears body_.
    auto body = std::move(body_);
    body_ = nullptr;
    if (body) {
        body();
    }
}

void WorkItem::cancel() {
    cancelled_.store(true);
    if (!performed_) {
        body_ = nullptr;
    }
}

namespace MainQueue {
namespace {

std::chrono::milliseconds delayOf(double seconds) {
    if (!(seconds > 0)) {
        return std::chrono::milliseconds(0);
    }
    // Rounded up so that an action never runs before its deadline.
    const double ms = std::ceil(seconds * 1000.0);
    return std::chrono::milliseconds(ms >= double(INT_MAX) ? INT_MAX : static_cast<int>(ms));
}

// Posted work waits here, under a lock of our own, and Qt only carries the wake-up: so every
// thread that posts hands its work over through the lock, which ThreadSanitizer can follow.
struct Pending {
    std::mutex lock;
    std::deque<std::function<void()>> work;
};

// Never destroyed: threads still post while the process exits.
Pending& pending() {
    static auto* instance = new Pending;
    return *instance;
}

// Each wake-up runs the oldest work, so works still run one per turn of the loop, in order.
void runOldest() {
    auto& queue = pending();
    std::function<void()> next;
    {
        std::lock_guard guard(queue.lock);
        if (queue.work.empty()) {
            return;
        }
        next = std::move(queue.work.front());
        queue.work.pop_front();
    }
    next();
}

} // namespace

void post(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !work) {
        return;
    }
    auto& queue = pending();
    std::lock_guard guard(queue.lock);
    queue.work.push_back(std::move(work));
    // Under the lock, so that wake-ups are queued in the order of the works.
    QMetaObject::invokeMethod(
        app, [] { runOldest(); }, Qt::QueuedConnection);
}

void post(std::shared_ptr<WorkItem> item) {
    post([item = std::move(item)] { item->perform(); });
}

void after(double seconds, std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr || !work) {
        return;
    }
    const auto delay = delayOf(seconds);
    if (!isMainThread()) {
        // Timers belong to the thread that starts them: start this one on the main loop.
        post([delay, work = std::move(work)]() mutable {
            QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(),
                               std::move(work));
        });
        return;
    }
    QTimer::singleShot(delay, Qt::PreciseTimer, app, std::move(work));
}

void after(double seconds, std::shared_ptr<WorkItem> item) {
    after(seconds, [item = std::move(item)] { item->perform(); });
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

} // namespace MainQueue
} // namespace tandemvue
