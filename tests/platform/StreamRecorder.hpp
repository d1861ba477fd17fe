/*
 * Turns a stream's asynchronous calls into blocking ones and keeps the samples it delivers for a
 * test to examine. The handler appends under a mutex and the readers take the same mutex, so a
 * test may look while the stream runs.
 */
#pragma once

// Watching a capture stream from a test: its samples as they come, and its calls awaited.
#include "platform/ScreenCapture.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandemvue::platform::testing {

inline std::optional<PlatformError>
await(const std::function<void(CaptureStream::Completion)>& call) {
    // The completion refers to this local, and the wait has no timeout: it must be called exactly
    // once, as a second set_value would throw.
    std::promise<std::optional<PlatformError>> done;
    call([&](std::optional<PlatformError> e) { done.set_value(std::move(e)); });
    return done.get_future().get();
}

// Records every sample a stream hands out.
struct Recorder {
    std::mutex mutex;
    std::vector<SampleBuffer> samples;
    std::promise<PlatformError> stopped;

    CaptureStream::SampleHandler handler() {
        // The handler captures this, so the recorder must outlive the deliveries.
        return [this](const SampleBuffer& s, StreamOutputType) {
            std::lock_guard lock(mutex);
            samples.push_back(s);
        };
    }
    size_t count() {
        std::lock_guard lock(mutex);
        return samples.size();
    }
    std::shared_ptr<const PixelBuffer> lastComplete() {
        std::lock_guard lock(mutex);
        // Searched from the newest back, so idle samples that came after the last complete frame
        // are passed over.
        for (auto it = samples.rbegin(); it != samples.rend(); ++it) {
            if (it->attachments && it->attachments->at(0).status == FrameStatus::complete) {
                return it->imageBuffer;
            }
        }
        return nullptr;
    }
    bool lastIsIdle() {
        std::lock_guard lock(mutex);
        return !samples.empty() && samples.back().attachments->at(0).status == FrameStatus::idle &&
               !samples.back().imageBuffer;
    }
    // Counts the samples that carry an image; recorded samples are kept until the recorder goes.
    long heldBuffers() {
        std::lock_guard lock(mutex);
        return std::count_if(samples.begin(), samples.end(),
                             [](const SampleBuffer& s) { return s.imageBuffer != nullptr; });
    }
};

} // namespace tandemvue::platform::testing
