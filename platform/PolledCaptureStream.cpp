#include "platform/PolledCaptureStream.hpp"

#include <algorithm>

namespace tandemvue::platform {

PolledCaptureStream::PolledCaptureStream(StreamConfiguration configuration,
                                         std::unique_ptr<FrameProducer> producer,
                                         ScreenCapture::StopHandler onStop,
                                         const std::string& label)
    : core_(std::make_shared<Core>()), queue_(std::make_unique<SerialQueue>(label)) {
    core_->configuration = configuration;
    core_->producer = std::move(producer);
    core_->onStop = std::move(onStop);
}

PolledCaptureStream::~PolledCaptureStream() {
    {
        std::lock_guard guard(core_->handlers);
        core_->destroyed = true;
    }
    {
        std::lock_guard lock(core_->mutex);
        core_->state = State::stopped;
    }
    queue_.reset();
    core_->producer->close();
}

void PolledCaptureStream::addOutput(StreamOutputType type, SampleHandler handler,
                                    std::shared_ptr<SerialQueue> queue) {
    std::lock_guard lock(core_->mutex);
    if (type != StreamOutputType::screen || !queue || core_->output) {
        throw PlatformError(platformErrorDomain, 4, "sortie de capture refusee");
    }
    core_->handler = std::move(handler);
    core_->output = std::move(queue);
}

void PolledCaptureStream::startCapture(Completion completion) {
    queue_->post([core = core_, completion = std::move(completion), queue = queue_.get()] {
        std::optional<PlatformError> error;
        {
            std::lock_guard lock(core->mutex);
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
        if (completion) {
            completion(error);
        }
        if (!error) {
            tick(core, queue);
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
        core_->state = State::stopped;
    }
    // Behind every tick already queued, then behind every sample already handed out.
    queue_->post([core = core_, completion = std::move(completion), error] {
        std::shared_ptr<SerialQueue> output;
        {
            std::lock_guard lock(core->mutex);
            output = core->output;
        }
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

void PolledCaptureStream::tick(const std::shared_ptr<Core>& core, SerialQueue* queue) {
    const auto& c = core->configuration;
    const auto step = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(std::max(1.0 / 60, c.minimumFrameInterval.seconds())));
    const auto poll = step / 4;
    const auto now = Clock::now();
    {
        std::lock_guard lock(core->mutex);
        if (core->state != State::running) {
            return;
        }
    }
    const FrameProducer::Check check = core->producer->check();
    if (!check.alive) {
        return;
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
        return;
    }
    queue->postAfter(std::chrono::duration<double>(poll).count(),
                     [core, queue] { tick(core, queue); });

    const bool due = !core->allowedAt || now >= *core->allowedAt;
    const bool idleDue = !core->lastSample || now - *core->lastSample >= step;
    std::shared_ptr<const PixelBuffer> frame;
    bool unchanged = !check.mayHaveChanged;
    if (check.mayHaveChanged && due && !core->frameInHand) {
        const int depth = std::max(c.queueDepth, 1);
        if (core->buffers->inFlight() - core->producer->buffersKept() < depth) {
            frame = core->producer->produce(*core->buffers);
            unchanged = !frame;
        }
    }
    if (!frame && !(unchanged && idleDue)) {
        return; // nothing new, not yet due, the client is busy or holds every buffer
    }
    if (frame) {
        // A quarter interval of slack at most, so the average rate stays within the limit.
        core->allowedAt = std::max(core->allowedAt.value_or(now), now - poll) + step;
    }
    core->lastSample = now;
    SampleBuffer sample;
    const auto elapsed = Clock::now() - core->started;
    sample.presentationTime = {
        std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 1000000000};
    sample.attachments =
        std::vector<SampleAttachments>{{frame ? FrameStatus::complete : FrameStatus::idle}};
    sample.imageBuffer = std::move(frame);
    hand(core, std::move(sample));
}

void PolledCaptureStream::hand(const std::shared_ptr<Core>& core, SampleBuffer sample) {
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
        core->frameInHand = true;
    }
    output->post([core, frame, sample = std::move(sample)]() mutable {
        {
            std::lock_guard guard(core->handlers);
            if (!core->destroyed && core->handler) {
                core->handler(sample, StreamOutputType::screen);
            }
        }
        sample.imageBuffer.reset();
        if (frame) {
            core->frameInHand = false;
        }
    });
}

} // namespace tandemvue::platform
