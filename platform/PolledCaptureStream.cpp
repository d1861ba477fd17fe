#include "platform/PolledCaptureStream.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tandemvue::platform {

PolledCaptureStream::PolledCaptureStream(StreamConfiguration configuration,
                                         std::unique_ptr<FrameProducer> producer,
                                         ScreenCapture::StopHandler onStop,
                                         const std::string& label)
    : core_(std::make_shared<Core>()), queue_(std::make_unique<SerialQueue>(label)),
      stopWatcher_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    core_->configuration = configuration;
    core_->producer = std::move(producer);
    core_->onStop = std::move(onStop);
}

PolledCaptureStream::~PolledCaptureStream() {
    {
        // Waits for a client callback running on another thread; later ones find the flag set and
        // do nothing.
        std::lock_guard guard(core_->handlers);
        core_->destroyed = true;
    }
    {
        std::lock_guard lock(core_->mutex);
        core_->state = State::stopped;
    }
    stopWatching(); // and a start still running starts none
    // The watcher posts through a bare pointer to this queue, so it is joined first. The producer
    // is closed after the queue because the looks there call it.
    queue_.reset();
    core_->producer->close();
    if (stopWatcher_ >= 0) {
        ::close(stopWatcher_);
    }
}

void PolledCaptureStream::addOutput(StreamOutputType type, SampleHandler handler,
                                    std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(core_->mutex);
    // One screen output per stream: a second is refused and the first stays.
    if (type != StreamOutputType::screen || !queue || core_->output) {
        throw PlatformError(platformErrorDomain, 4, "sortie de capture refusee");
    }
    core_->handler = std::move(handler);
    core_->output = std::move(queue);
}

void PolledCaptureStream::startCapture(Completion completion) {
    queue_->post([this, core = core_, completion = std::move(completion), queue = queue_.get()] {
        std::optional<PlatformError> error;
        {
            std::lock_guard lock(core->mutex);
            // Nothing here sets the state back to idle, so a stopped stream cannot be started
            // again.
            if (core->state != State::idle) {
                error = PlatformError(platformErrorDomain, 2, "flux deja demarre");
            } else if (core->configuration.pixelFormat != pixelFormat420v) {
                error = PlatformError(platformErrorDomain, 5, "format de pixels refuse");
            } else {
                error = core->producer->open();
            }
            if (!error) {
                core->state = State::running;
            }
        }
        // Called before the first look, so the client hears of the start before any sample is
        // posted, and outside the lock.
        if (completion) {
            completion(error);
        }
        if (!error && tick(core, queue, true)) {
            watch(core->producer->changeDescriptor());
        }
    });
}

void PolledCaptureStream::stopCapture(Completion completion) {
    std::optional<PlatformError> error;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->state != State::running) {
            error = PlatformError(platformErrorDomain, 3, "flux non demarre");
        }
        // Set even when the stream was not running, so a start still waiting in the queue then
        // fails instead of opening the producer.
        core_->state = State::stopped;
    }
    // Behind every tick already queued, then behind every sample already handed out.
    queue_->post([this, core = core_, completion = std::move(completion), error] {
        std::shared_ptr<SerialQueue> output;
        {
            std::lock_guard lock(core->mutex);
            output = core->output;
        }
        // The watcher polls the producer's descriptor, so it has to end before the producer is
        // closed.
        stopWatching();
        core->producer->close();
        if (!completion) {
            return;
        }
        if (output) {
            output->post([completion, error] { completion(error); });
        } else {
            completion(error);
        }
    });
}

void PolledCaptureStream::watch(int descriptor) {
    std::lock_guard lock(watchMutex_);
    // With no descriptor, or no eventfd to end the thread by, the timed looks do the work alone.
    if (descriptor < 0 || stopWatcher_ < 0 || watcherEnding_) {
        return;
    }
    watcher_ = std::thread([this, descriptor] {
        SerialQueue* queue = queue_.get();
        for (;;) {
            pollfd fds[2] = {{descriptor, POLLIN, 0}, {stopWatcher_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return; // the stream's own looks still find the changes
            }
            // An error or hang-up would make every later poll return at once, so the thread ends
            // rather than spin.
            if (fds[1].revents != 0 || (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL))) {
                return;
            }
            std::unique_lock guard(watchMutex_);
            if (watcherEnding_) {
                return;
            }
            // One look at a time: the descriptor stays readable until the look has read it.
            lookQueued_ = true;
            queue->post([this, core = core_, queue] {
                const bool running = tick(core, queue, false);
                std::lock_guard done(watchMutex_);
                lookQueued_ = false;
                watcherEnding_ = watcherEnding_ || !running;
                looked_.notify_all();
            });
            // The wait releases watchMutex_, which the look needs to report that it is done.
            looked_.wait(guard, [&] { return !lookQueued_ || watcherEnding_; });
            if (watcherEnding_) {
                return;
            }
        }
    });
}

void PolledCaptureStream::stopWatching() {
    {
        std::lock_guard lock(watchMutex_);
        watcherEnding_ = true;
        // Frees a watcher waiting for its look. When this runs on the stream's queue, that look is
        // stuck behind it, and the join below would never return.
        looked_.notify_all();
    }
    if (stopWatcher_ >= 0) {
        const uint64_t one = 1;
        // The eventfd is not read back, so it stays readable and the thread sees it even if it
        // reaches poll later. A second call is harmless.
        [[maybe_unused]] const ssize_t written = ::write(stopWatcher_, &one, sizeof one);
    }
    if (watcher_.joinable()) {
        watcher_.join();
    }
}

bool PolledCaptureStream::tick(const std::shared_ptr<Core>& core, SerialQueue* queue,
                               bool chained) {
    const auto& c = core->configuration;
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(1.0 / 60, c.minimumFrameInterval.seconds())));
    const auto poll = step / 4;
    const auto now = Clock::now();
    {
        std::lock_guard lock(core->mutex);
        if (core->state != State::running) {
            return false;
        }
    }
    const FrameProducer::Check check = core->producer->check();
    if (!check.alive) {
        return false;
    }
    if (check.refusal) {
        {
            std::lock_guard lock(core->mutex);
            core->state = State::stopped;
        }
        core->producer->deliverStop([core, error = *check.refusal] {
            std::lock_guard guard(core->handlers);
            if (!core->destroyed && core->onStop) {
                core->onStop(error);
            }
        });
        return false;
    }
    if (chained) {
        queue->postAfter(std::chrono::duration<double>(poll).count(),
                         [core, queue] { tick(core, queue, true); });
    }

    const bool due = !core->allowedAt || now >= *core->allowedAt;
    const bool idleDue = !core->lastSample || now - *core->lastSample >= step;
    std::shared_ptr<const PixelBuffer> frame;
    bool unchanged = !check.mayHaveChanged;
    if (check.mayHaveChanged && due) {
        // Said before the client is looked at: a client done with its frame after this look
        // finds it and looks again.
        core->changeWaiting = true;
        if (!core->frameInHand) {
            core->changeWaiting = false;
            const int depth = std::max(c.queueDepth, 1);
            if (core->buffers->inFlight() - core->producer->buffersKept() < depth) {
                frame = core->producer->produce(*core->buffers);
                unchanged = !frame && !core->producer->lookFailed();
            }
        }
    }
    if (!frame && !(unchanged && idleDue)) {
        return true; // nothing new, not yet due, the client is busy or holds every buffer
    }
    if (frame) {
        // One interval of slack at most, so the average rate stays within the limit.
        core->allowedAt = std::max(core->allowedAt.value_or(now - step), now - step) + step;
        // What was drawn while this frame was made goes out as soon as the limit allows.
        queue->postAfter(std::chrono::duration<double>(*core->allowedAt - Clock::now()).count(),
                         [core, queue] { tick(core, queue, false); });
    }
    core->lastSample = now;
    SampleBuffer sample;
    const auto elapsed = Clock::now() - core->started;
    sample.presentationTime = {
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 1000000000};
    sample.attachments =
        std::vector<SampleAttachments>{{frame ? FrameStatus::complete : FrameStatus::idle}};
    sample.imageBuffer = std::move(frame);
    hand(core, queue, std::move(sample));
    return true;
}

void PolledCaptureStream::hand(const std::shared_ptr<Core>& core, SerialQueue* queue,
                               SampleBuffer sample) {
    std::shared_ptr<SerialQueue> output;
    {
        std::lock_guard lock(core->mutex);
        output = core->output;
    }
    if (!output) {
        return;
    }
    const bool frame = sample.imageBuffer != nullptr;
    if (frame) {
        // Set before the post: the client's job clears it and may run at once, and setting it
        // afterwards would leave the client marked busy for good.
        core->frameInHand = true;
    }
    output->post([core, queue, frame, sample = std::move(sample)]() mutable {
        std::lock_guard guard(core->handlers);
        if (!core->destroyed && core->handler) {
            core->handler(sample, StreamOutputType::screen);
        }
        // Released before the client is marked free, so the look that follows does not count this
        // buffer unless the client kept it.
        sample.imageBuffer.reset();
        if (frame) {
            // Cleared before changeWaiting is read, while a look sets changeWaiting before it
            // reads this flag. Whichever comes first, one side sees the other and the change is
            // not lost.
            core->frameInHand = false;
            // The stream is still there while this lock is held: a change that found the
            // client busy goes out now.
            if (!core->destroyed && core->changeWaiting.exchange(false)) {
                queue->post([core, queue] { tick(core, queue, false); });
            }
        }
    });
}

} // namespace tandemvue::platform
