// The X11 desktop's pixels: capture streams through XShm and screenshots.
#include "platform/x11/X11Desktop.hpp"

#include "platform/PixelBufferPool.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Grabber.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace tandemvue::platform {

namespace {

PlatformError displayMissing() {
    return PlatformError(platformErrorDomain, 1, "ecran introuvable pour la capture");
}

struct PixelRect {
    int x, y, width, height;
};

PixelRect clampRect(const Rect& r, int width, int height) {
    int x = std::clamp(int(std::lround(r.minX())), 0, width - 1);
    int y = std::clamp(int(std::lround(r.minY())), 0, height - 1);
    int w = std::clamp(int(std::lround(r.width())), 1, width - x);
    int h = std::clamp(int(std::lround(r.height())), 1, height - y);
    return {x, y, w, h};
}

// Where the part of the grab that the configuration asks for goes in an output picture.
struct Placement {
    PixelRect from;
    PixelRect to;
    int outWidth;
    int outHeight;

    // The output is that part of the grab as it is: nothing to scale, nothing around it.
    bool isCrop() const {
        return from.width == to.width && from.height == to.height && to.x == 0 && to.y == 0 &&
               to.width == outWidth && to.height == outHeight;
    }
};

Placement placement(int width, int height, Size points, const StreamConfiguration& c) {
    int outWidth = c.width > 0 ? c.width : width;
    int outHeight = c.height > 0 ? c.height : height;
    double sx = points.width > 0 ? width / points.width : 1;
    double sy = points.height > 0 ? height / points.height : 1;
    Rect source = c.sourceRect ? Rect{c.sourceRect->minX() * sx, c.sourceRect->minY() * sy,
                                      c.sourceRect->width() * sx, c.sourceRect->height() * sy}
                               : Rect{0, 0, double(width), double(height)};
    Rect destination = c.destinationRect.value_or(Rect{0, 0, double(outWidth), double(outHeight)});
    return {clampRect(source, width, height), clampRect(destination, outWidth, outHeight), outWidth,
            outHeight};
}

// Scales the placement's part of the grab into `out` (resized to the output); what lies
// outside the destination rectangle is black.
void scaleInto(const uint8_t* pixels, int stride, const Placement& p, Image& out) {
    out.width = p.outWidth;
    out.height = p.outHeight;
    out.bytesPerRow = p.outWidth * 4;
    out.data.resize(size_t(p.outWidth) * size_t(p.outHeight) * 4);
    if (!p.isCrop()) {
        std::fill(out.data.begin(), out.data.end(), uint8_t(0));
    }
    libyuv::ARGBScale(pixels + size_t(p.from.y) * size_t(stride) + size_t(p.from.x) * 4, stride,
                      p.from.width, p.from.height,
                      out.data.data() + size_t(p.to.y) * size_t(out.bytesPerRow) +
                          size_t(p.to.x) * 4,
                      out.bytesPerRow, p.to.width, p.to.height, libyuv::kFilterBilinear);
}

// A screenshot of the grab as the configuration asks for it.
Image scaled(const uint8_t* pixels, int stride, int width, int height, Size points,
             const StreamConfiguration& c) {
    Image out;
    scaleInto(pixels, stride, placement(width, height, points, c), out);
    // The server's pixels carry no alpha.
    auto* px = out.data.data();
    for (size_t i = 3; i < out.data.size(); i += 4) {
        px[i] = 0xff;
    }
    return out;
}

std::shared_ptr<const PixelBuffer> toBiPlanar(x11::BandPool& bands, PixelBufferPool& buffers,
                                              const uint8_t* pixels, int stride, int width,
                                              int height) {
    auto buffer = buffers.take(width, height);
    auto& planes = buffer->planes;
    bands.toNV12(pixels, stride, planes[0].data.data(), planes[0].bytesPerRow,
                 planes[1].data.data(), planes[1].bytesPerRow, width, height);
    return buffer;
}

// Bands of a frame converted at once: a few, never more than the machine has cores.
int captureBands() {
    return int(std::clamp(std::thread::hardware_concurrency(), 1U, 4U));
}

} // namespace

std::optional<PlatformError> X11Desktop::captureRefusal(DisplayID id) const {
    if (!rootRectOf(id)) {
        return displayMissing();
    }
    return std::nullopt;
}

ShareableContent X11Desktop::shareableContent(bool /*excludeDesktopWindows*/,
                                              bool /*onScreenWindowsOnly*/) {
    std::lock_guard lock(mutex_);
    ShareableContent content;
    for (const auto* d : listLocked(true)) {
        Rect b = d->bounds();
        content.displays.push_back({d->id, int(b.width()), int(b.height())});
    }
    return content;
}

Image X11Desktop::captureImage(const ContentFilter& filter,
                               const StreamConfiguration& configuration) {
    std::lock_guard lock(mutex_);
    auto rect = rootRectOf(filter.display);
    if (!rect) {
        throw displayMissing();
    }
    x11::Grabber grabber(connection_, root_, false);
    const uint8_t* pixels = grabber.grab(rect->x, rect->y, rect->width, rect->height);
    if (!pixels) {
        throw PlatformError(platformErrorDomain, 6, "capture d'ecran refusee par le serveur X");
    }
    return scaled(pixels, rect->width * 4, rect->width, rect->height,
                  {double(rect->width), double(rect->height)}, configuration);
}

class X11CaptureStream final : public CaptureStream {
public:
    X11CaptureStream(std::weak_ptr<X11Desktop> desktop, ContentFilter filter,
                     StreamConfiguration configuration, ScreenCapture::StopHandler onStop)
        : core_(std::make_shared<Core>()) {
        core_->desktop = std::move(desktop);
        core_->filter = filter;
        core_->configuration = configuration;
        core_->onStop = std::move(onStop);
        if (auto d = core_->desktop.lock()) {
            core_->displayName = d->displayName();
        }
    }

    ~X11CaptureStream() override {
        {
            std::lock_guard guard(core_->handlers);
            core_->destroyed = true;
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->state = State::stopped;
        }
        producer_.reset();
        std::lock_guard lock(core_->mutex);
        core_->grabber.reset();
        core_->bands.reset();
    }

    void addOutput(StreamOutputType type, SampleHandler handler,
                   std::shared_ptr<SerialQueue> queue) override {
        std::lock_guard lock(core_->mutex);
        if (type != StreamOutputType::screen || !queue || core_->output) {
            throw PlatformError(platformErrorDomain, 4, "sortie de capture refusee");
        }
        core_->handler = std::move(handler);
        core_->output = std::move(queue);
    }

    void startCapture(Completion completion) override {
        producer_->post(
            [core = core_, completion = std::move(completion), producer = producer_.get()] {
                std::optional<PlatformError> error;
                auto desktop = core->desktop.lock();
                {
                    std::lock_guard lock(core->mutex);
                    if (core->state != State::idle) {
                        error = PlatformError(platformErrorDomain, 2, "flux deja demarre");
                    } else if (core->configuration.pixelFormat != pixelFormat420v) {
                        error = PlatformError(platformErrorDomain, 5, "format de pixels refuse");
                    } else if (!desktop) {
                        error = displayMissing();
                    } else {
                        std::lock_guard desk(desktop->mutex_);
                        error = desktop->captureRefusal(core->filter.display);
                    }
                    if (!error) {
                        core->grabber = std::make_unique<x11::Grabber>(core->displayName);
                        if (!core->bands) {
                            core->bands = std::make_unique<x11::BandPool>(captureBands());
                        }
                        if (!core->grabber->ok()) {
                            error = PlatformError(platformErrorDomain, 6,
                                                  "capture impossible sur ce serveur X");
                            core->grabber.reset();
                        }
                    }
                    if (!error) {
                        core->state = State::running;
                    }
                }
                desktop.reset();
                if (completion) {
                    completion(error);
                }
                if (!error) {
                    tick(core, producer);
                }
            });
    }

    void stopCapture(Completion completion) override {
        std::optional<PlatformError> error;
        {
            std::lock_guard lock(core_->mutex);
            if (core_->state != State::running) {
                error = PlatformError(platformErrorDomain, 3, "flux non demarre");
            }
            core_->state = State::stopped;
        }
        producer_->post([core = core_, completion = std::move(completion), error] {
            std::shared_ptr<SerialQueue> output;
            {
                std::lock_guard lock(core->mutex);
                output = core->output;
                core->grabber.reset();
                core->bands.reset();
            }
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

private:
    enum class State { idle, running, stopped };

    struct Core {
        std::weak_ptr<X11Desktop> desktop;
        std::string displayName;
        ContentFilter filter;
        StreamConfiguration configuration;
        ScreenCapture::StopHandler onStop;
        std::mutex mutex; // guards state, handler, output, grabber, bands, scratch
        State state = State::idle;
        SampleHandler handler;
        std::shared_ptr<SerialQueue> output;
        std::unique_ptr<x11::Grabber> grabber;
        std::unique_ptr<x11::BandPool> bands;
        Image scratch; // the scaled picture, when the output is not the grab itself
        // The desktop's generation when the grab kept aside (the last frame handed out) was
        // made: idle frames are told by comparing with that grab.
        std::optional<uint64_t> lastGeneration;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::shared_ptr<PixelBufferPool> buffers = std::make_shared<PixelBufferPool>();
        std::recursive_mutex handlers;
        bool destroyed = false;
    };

    static void tick(const std::shared_ptr<Core>& core, SerialQueue* producer) {
        const auto& c = core->configuration;
        double interval = std::max(1.0 / 60, c.minimumFrameInterval.seconds());
        auto desktop = core->desktop.lock();
        if (!desktop) {
            return;
        }
        std::optional<PlatformError> refusal;
        std::optional<X11Desktop::RootRect> rect;
        uint64_t generation = 0;
        {
            std::lock_guard lock(core->mutex);
            if (core->state != State::running) {
                return;
            }
            std::lock_guard desk(desktop->mutex_);
            refusal = desktop->captureRefusal(core->filter.display);
            rect = desktop->rootRectOf(core->filter.display);
            generation = desktop->generation_;
            if (refusal) {
                core->state = State::stopped;
            }
        }
        if (refusal) {
            desktop->queueStop([core, error = *refusal] {
                std::lock_guard guard(core->handlers);
                if (!core->destroyed && core->onStop) {
                    core->onStop(error);
                }
            });
            return;
        }
        desktop.reset();
        producer->postAfter(interval, [core, producer] { tick(core, producer); });

        SampleBuffer sample;
        {
            std::lock_guard lock(core->mutex);
            if (core->state != State::running || !core->grabber) {
                return;
            }
            const uint8_t* pixels =
                core->grabber->grab(rect->x, rect->y, rect->width, rect->height);
            if (!pixels) {
                return; // the desktop is being reshaped under the grab: the next one will do
            }
            auto& grabber = *core->grabber;
            const size_t rowBytes = size_t(rect->width) * 4;
            const size_t size = rowBytes * size_t(rect->height);
            bool fresh =
                core->lastGeneration != generation || !grabber.kept() ||
                grabber.keptSize() != size ||
                !core->bands->same(grabber.kept(), pixels, rowBytes, rowBytes, rect->height);
            if (fresh && core->buffers->inFlight() >= std::max(c.queueDepth, 1)) {
                return; // every buffer is still held by the client: this frame is dropped
            }
            if (fresh) {
                grabber.keep();
                core->lastGeneration = generation;
                sample.attachments = std::vector<SampleAttachments>{{FrameStatus::complete}};
                const Placement p = placement(rect->width, rect->height,
                                              {double(rect->width), double(rect->height)}, c);
                if (p.isCrop()) {
                    // Converted straight from shared memory.
                    sample.imageBuffer =
                        toBiPlanar(*core->bands, *core->buffers,
                                   pixels + size_t(p.from.y) * rowBytes + size_t(p.from.x) * 4,
                                   int(rowBytes), p.outWidth, p.outHeight);
                } else {
                    scaleInto(pixels, int(rowBytes), p, core->scratch);
                    sample.imageBuffer =
                        toBiPlanar(*core->bands, *core->buffers, core->scratch.data.data(),
                                   core->scratch.bytesPerRow, p.outWidth, p.outHeight);
                }
            } else {
                sample.attachments = std::vector<SampleAttachments>{{FrameStatus::idle}};
            }
        }
        auto elapsed = std::chrono::steady_clock::now() - core->started;
        sample.presentationTime = {
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 1000000000};
        std::shared_ptr<SerialQueue> output;
        {
            std::lock_guard lock(core->mutex);
            output = core->output;
        }
        if (output) {
            output->post([core, sample = std::move(sample)]() mutable {
                std::lock_guard guard(core->handlers);
                if (!core->destroyed && core->handler) {
                    core->handler(sample, StreamOutputType::screen);
                }
                sample.imageBuffer.reset();
            });
        }
    }

    std::shared_ptr<Core> core_;
    std::unique_ptr<SerialQueue> producer_ = std::make_unique<SerialQueue>("tandemvue.x11.stream");
};

std::unique_ptr<CaptureStream> X11Desktop::createStream(const ContentFilter& filter,
                                                        const StreamConfiguration& configuration,
                                                        StopHandler onStop) {
    return std::make_unique<X11CaptureStream>(weak_from_this(), filter, configuration,
                                              std::move(onStop));
}

} // namespace tandemvue::platform
