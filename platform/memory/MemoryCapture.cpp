// The memory desktop's pixels: framebuffers, capture streams and screenshots.
#include "platform/memory/MemoryDesktop.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>

namespace tandemvue::platform {

namespace {

constexpr uint32_t menuBarColour = 0xffe9e9ec;
constexpr uint32_t cursorColour = 0xff000000;
constexpr int64_t menuBarLayer = 24;

PlatformError displayMissing() {
    return PlatformError(platformErrorDomain, 1, "ecran introuvable pour la capture");
}

PlatformError declined() {
    return PlatformError(captureErrorDomain, captureUserDeclined,
                         "The user declined TCCs for application, window, display capture");
}

Image blankImage(int width, int height, uint32_t colour) {
    Image image{width, height, width * 4, Bytes(size_t(width) * size_t(height) * 4)};
    auto* px = reinterpret_cast<uint32_t*>(image.data.data());
    std::fill(px, px + size_t(width) * size_t(height), colour);
    return image;
}

// Fills a rectangle given in pixels, blending by alpha; pixels are stored as B, G, R, A.
void fill(Image& image, double x0, double y0, double x1, double y1, uint32_t colour, double alpha) {
    int left = std::clamp(int(std::lround(x0)), 0, image.width);
    int right = std::clamp(int(std::lround(x1)), 0, image.width);
    int top = std::clamp(int(std::lround(y0)), 0, image.height);
    int bottom = std::clamp(int(std::lround(y1)), 0, image.height);
    alpha = std::clamp(alpha, 0.0, 1.0);
    for (int y = top; y < bottom; ++y) {
        auto* row =
            reinterpret_cast<uint32_t*>(image.data.data() + size_t(y) * size_t(image.bytesPerRow));
        if (alpha >= 1) {
            std::fill(row + left, row + right, colour);
            continue;
        }
        for (int x = left; x < right; ++x) {
            uint32_t out = 0xff000000;
            for (int shift = 0; shift < 24; shift += 8) {
                double a = double((colour >> shift) & 0xff);
                double b = double((row[x] >> shift) & 0xff);
                out |= uint32_t(std::lround(a * alpha + b * (1 - alpha))) << shift;
            }
            row[x] = out;
        }
    }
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

// The part of the framebuffer that the configuration asks for, scaled into an image of the
// output size; what lies outside the destination rectangle is black.
Image scaled(Image fb, Size points, const StreamConfiguration& c) {
    int width = c.width > 0 ? c.width : fb.width;
    int height = c.height > 0 ? c.height : fb.height;
    if (!c.sourceRect && !c.destinationRect && width == fb.width && height == fb.height) {
        return fb;
    }
    double sx = points.width > 0 ? fb.width / points.width : 1;
    double sy = points.height > 0 ? fb.height / points.height : 1;
    Rect source = c.sourceRect ? Rect{c.sourceRect->minX() * sx, c.sourceRect->minY() * sy,
                                      c.sourceRect->width() * sx, c.sourceRect->height() * sy}
                               : Rect{0, 0, double(fb.width), double(fb.height)};
    Rect destination = c.destinationRect.value_or(Rect{0, 0, double(width), double(height)});
    PixelRect from = clampRect(source, fb.width, fb.height);
    PixelRect to = clampRect(destination, width, height);
    Image out = blankImage(width, height, 0xff000000);
    libyuv::ARGBScale(fb.data.data() + size_t(from.y) * size_t(fb.bytesPerRow) + size_t(from.x) * 4,
                      fb.bytesPerRow, from.width, from.height,
                      out.data.data() + size_t(to.y) * size_t(out.bytesPerRow) + size_t(to.x) * 4,
                      out.bytesPerRow, to.width, to.height, libyuv::kFilterBilinear);
    return out;
}

std::shared_ptr<const PixelBuffer> toBiPlanar(const Image& image,
                                              std::shared_ptr<std::atomic<int>> inFlight) {
    auto* buffer = new PixelBuffer;
    buffer->format = pixelFormat420v;
    buffer->width = image.width;
    buffer->height = image.height;
    int chromaWidth = (image.width + 1) / 2;
    int chromaHeight = (image.height + 1) / 2;
    buffer->planes.push_back({image.width, image.height, image.width,
                              Bytes(size_t(image.width) * size_t(image.height))});
    buffer->planes.push_back({chromaWidth, chromaHeight, chromaWidth * 2,
                              Bytes(size_t(chromaWidth) * 2 * size_t(chromaHeight))});
    libyuv::ARGBToNV12(image.data.data(), image.bytesPerRow, buffer->planes[0].data.data(),
                       buffer->planes[0].bytesPerRow, buffer->planes[1].data.data(),
                       buffer->planes[1].bytesPerRow, image.width, image.height);
    ++*inFlight;
    return std::shared_ptr<const PixelBuffer>(buffer, [inFlight](const PixelBuffer* b) {
        --*inFlight;
        delete b;
    });
}

} // namespace

// --- Framebuffers ------------------------------------------------------------------------------

Image MemoryDesktop::render(const DisplayState& d, bool withCursor) const {
    // A mirror shows its source's part of the desktop at its own pixel size.
    const DisplayState* source = &d;
    for (size_t hops = 0; source->mirrorOf != nullDisplay && hops <= displays_.size(); ++hops) {
        const auto* next = find(source->mirrorOf);
        if (!next) {
            break;
        }
        source = next;
    }
    const DisplayMode& mode = d.modes[d.currentMode];
    Rect region = source->bounds();
    Image image = blankImage(mode.pixelWidth, mode.pixelHeight, source->background);
    double sx = region.width() > 0 ? mode.pixelWidth / region.width() : 1;
    double sy = region.height() > 0 ? mode.pixelHeight / region.height() : 1;
    auto draw = [&](const Rect& r, uint32_t colour, double alpha) {
        fill(image, (r.minX() - region.minX()) * sx, (r.minY() - region.minY()) * sy,
             (r.maxX() - region.minX()) * sx, (r.maxY() - region.minY()) * sy, colour, alpha);
    };
    auto drawWindows = [&](bool aboveMenuBar) {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            if (it->onScreen && it->alpha > 0 && (it->layer >= menuBarLayer) == aboveMenuBar &&
                intersects(it->bounds, region)) {
                draw(it->bounds, it->color, it->alpha);
            }
        }
    };
    drawWindows(false);
    double bar = source->menuBarHeight.value_or(options_.menuBarHeight);
    draw({region.minX(), region.minY(), region.width(), bar}, menuBarColour, 1);
    drawWindows(true);
    if (withCursor && region.contains(pointer_)) {
        draw({pointer_.x, pointer_.y, 6, 6}, cursorColour, 1);
    }
    return image;
}

std::optional<MemoryDesktop::FrameSource> MemoryDesktop::frameSource(DisplayID id,
                                                                     bool withCursor) const {
    const auto* d = find(id);
    if (!d || !d->online || d->modes.empty()) {
        return std::nullopt;
    }
    return FrameSource{render(*d, withCursor), d->bounds().size, generation_};
}

std::optional<Image> MemoryDesktop::framebuffer(DisplayID id, bool withCursor) const {
    std::lock_guard lock(mutex_);
    auto source = frameSource(id, withCursor);
    return source ? std::optional(std::move(source->pixels)) : std::nullopt;
}

std::optional<PlatformError> MemoryDesktop::captureRefusal(DisplayID id) const {
    if (!options_.screenCaptureAllowed) {
        return declined();
    }
    const auto* d = find(id);
    if (!d || !d->online) {
        return displayMissing();
    }
    return std::nullopt;
}

// --- Capture -----------------------------------------------------------------------------------

ShareableContent MemoryDesktop::shareableContent(bool /*excludeDesktopWindows*/,
                                                 bool /*onScreenWindowsOnly*/) {
    std::lock_guard lock(mutex_);
    if (!options_.screenCaptureAllowed) {
        throw declined();
    }
    ShareableContent content;
    for (const auto* d : listLocked(true)) {
        Rect b = d->bounds();
        content.displays.push_back({d->id, int(b.width()), int(b.height())});
    }
    return content;
}

Image MemoryDesktop::captureImage(const ContentFilter& filter,
                                  const StreamConfiguration& configuration) {
    std::optional<FrameSource> source;
    {
        std::lock_guard lock(mutex_);
        if (auto refusal = captureRefusal(filter.display)) {
            throw *refusal;
        }
        source = frameSource(filter.display, configuration.showsCursor);
    }
    if (!source) {
        throw displayMissing();
    }
    return scaled(std::move(source->pixels), source->points, configuration);
}

class MemoryCaptureStream final : public CaptureStream {
public:
    MemoryCaptureStream(std::weak_ptr<MemoryDesktop> desktop, ContentFilter filter,
                        StreamConfiguration configuration, ScreenCapture::StopHandler onStop)
        : core_(std::make_shared<Core>()) {
        core_->desktop = std::move(desktop);
        core_->filter = filter;
        core_->configuration = configuration;
        core_->onStop = std::move(onStop);
    }

    ~MemoryCaptureStream() override {
        {
            std::lock_guard guard(core_->handlers);
            core_->destroyed = true;
        }
        {
            std::lock_guard lock(core_->mutex);
            core_->state = State::stopped;
        }
        producer_.reset();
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
        // Behind every tick already queued, then behind every sample already handed out.
        producer_->post([core = core_, completion = std::move(completion), error] {
            std::shared_ptr<SerialQueue> output;
            {
                std::lock_guard lock(core->mutex);
                output = core->output;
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
        std::weak_ptr<MemoryDesktop> desktop;
        ContentFilter filter;
        StreamConfiguration configuration;
        ScreenCapture::StopHandler onStop;
        std::mutex mutex; // guards state, handler, output, lastGeneration
        State state = State::idle;
        SampleHandler handler;
        std::shared_ptr<SerialQueue> output;
        std::optional<uint64_t> lastGeneration;
        std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
        std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
        // When the next tick is due; read and written on the producer queue only.
        std::optional<std::chrono::steady_clock::time_point> nextTick;
        // Held while a handler runs, so that destruction waits for it.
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
        std::optional<MemoryDesktop::FrameSource> source;
        bool fresh;
        {
            std::lock_guard lock(core->mutex);
            if (core->state != State::running) {
                return;
            }
            std::lock_guard desk(desktop->mutex_);
            refusal = desktop->captureRefusal(core->filter.display);
            fresh = core->lastGeneration != desktop->generation_;
            if (!refusal && fresh && *core->inFlight < std::max(c.queueDepth, 1)) {
                source = desktop->frameSource(core->filter.display, c.showsCursor);
            }
            if (refusal) {
                core->state = State::stopped;
            } else if (source) {
                core->lastGeneration = source->generation;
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
        // Ticks keep a fixed cadence, so the time a frame takes to render is not added to the
        // interval; a late tick does not make the next ones come in a burst.
        const auto now = std::chrono::steady_clock::now();
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(interval));
        core->nextTick = std::max(core->nextTick.value_or(now) + step, now);
        producer->postAfter(std::chrono::duration<double>(*core->nextTick - now).count(),
                            [core, producer] { tick(core, producer); });
        if (fresh && !source) {
            return; // every buffer is still held by the client: this frame is dropped
        }
        SampleBuffer sample;
        auto elapsed = std::chrono::steady_clock::now() - core->started;
        sample.presentationTime = {
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 1000000000};
        if (source) {
            sample.attachments = std::vector<SampleAttachments>{{FrameStatus::complete}};
            sample.imageBuffer =
                toBiPlanar(scaled(std::move(source->pixels), source->points, c), core->inFlight);
        } else {
            sample.attachments = std::vector<SampleAttachments>{{FrameStatus::idle}};
        }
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
    std::unique_ptr<SerialQueue> producer_ =
        std::make_unique<SerialQueue>("tandemvue.memory.stream");
};

std::unique_ptr<CaptureStream> MemoryDesktop::createStream(const ContentFilter& filter,
                                                           const StreamConfiguration& configuration,
                                                           StopHandler onStop) {
    return std::make_unique<MemoryCaptureStream>(weak_from_this(), filter, configuration,
                                                 std::move(onStop));
}

} // namespace tandemvue::platform
