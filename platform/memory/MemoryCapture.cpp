// The memory desktop's pixels: framebuffers, capture streams and screenshots.
#include "platform/memory/MemoryDesktop.hpp"

#include "platform/PixelBufferPool.hpp"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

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

// Sizes an image, keeping its storage when it already has the size.
void reshape(Image& image, int width, int height) {
    image.width = width;
    image.height = height;
    image.bytesPerRow = width * 4;
    image.data.resize(size_t(width) * size_t(height) * 4);
}

void paint(Image& image, uint32_t colour) {
    auto* px = reinterpret_cast<uint32_t*>(image.data.data());
    std::fill(px, px + size_t(image.width) * size_t(image.height), colour);
}

// A rectangle in pixels, rounded as the desktop draws it.
struct Span {
    int left, right, top, bottom;
};

Span span(double x0, double y0, double x1, double y1, int width, int height) {
    return {std::clamp(int(std::lround(x0)), 0, width), std::clamp(int(std::lround(x1)), 0, width),
            std::clamp(int(std::lround(y0)), 0, height),
            std::clamp(int(std::lround(y1)), 0, height)};
}

// Fills part of a row, blending by alpha; pixels are stored as B, G, R, A.
void fillRow(uint32_t* row, int left, int right, uint32_t colour, double alpha) {
    alpha = std::clamp(alpha, 0.0, 1.0);
    if (alpha >= 1) {
        std::fill(row + left, row + right, colour);
        return;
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

// Where the configuration takes its pixels from the framebuffer and puts them in the output.
struct Placement {
    int width, height; // the output's
    PixelRect from, to;
    bool identity; // the framebuffer is the output as it stands
};

Placement placement(const Image& fb, Size points, const StreamConfiguration& c) {
    int width = c.width > 0 ? c.width : fb.width;
    int height = c.height > 0 ? c.height : fb.height;
    double sx = points.width > 0 ? fb.width / points.width : 1;
    double sy = points.height > 0 ? fb.height / points.height : 1;
    Rect source = c.sourceRect ? Rect{c.sourceRect->minX() * sx, c.sourceRect->minY() * sy,
                                      c.sourceRect->width() * sx, c.sourceRect->height() * sy}
                               : Rect{0, 0, double(fb.width), double(fb.height)};
    Rect destination = c.destinationRect.value_or(Rect{0, 0, double(width), double(height)});
    Placement p{width, height, clampRect(source, fb.width, fb.height),
                clampRect(destination, width, height), false};
    p.identity = !c.sourceRect && !c.destinationRect && width == fb.width && height == fb.height;
    return p;
}

// The part of a region that a rectangle in the display's points shows, kept inside the display.
Rect within(const Rect& region, Size points, const Rect& part) {
    const double sx = points.width > 0 ? region.width() / points.width : 1;
    const double sy = points.height > 0 ? region.height() / points.height : 1;
    const double x0 = std::clamp(part.minX(), 0.0, points.width);
    const double y0 = std::clamp(part.minY(), 0.0, points.height);
    const double x1 = std::clamp(part.maxX(), x0, points.width);
    const double y1 = std::clamp(part.maxY(), y0, points.height);
    constexpr double least = 1e-3; // an empty part still maps somewhere
    return {region.minX() + x0 * sx, region.minY() + y0 * sy, std::max(x1 - x0, least) * sx,
            std::max(y1 - y0, least) * sy};
}

// The part of the framebuffer that the configuration asks for, scaled into an image of the
// output size; what lies outside the destination rectangle is black.
void scaleInto(const Image& fb, const Placement& p, Image& out) {
    reshape(out, p.width, p.height);
    paint(out, 0xff000000);
    libyuv::ARGBScale(
        fb.data.data() + size_t(p.from.y) * size_t(fb.bytesPerRow) + size_t(p.from.x) * 4,
        fb.bytesPerRow, p.from.width, p.from.height,
        out.data.data() + size_t(p.to.y) * size_t(out.bytesPerRow) + size_t(p.to.x) * 4,
        out.bytesPerRow, p.to.width, p.to.height, libyuv::kFilterBilinear);
}

Image scaled(Image fb, Size points, const StreamConfiguration& c) {
    const Placement p = placement(fb, points, c);
    if (p.identity) {
        return fb;
    }
    Image out;
    scaleInto(fb, p, out);
    return out;
}

void toBiPlanar(const uint8_t* argb, int bytesPerRow, PixelBuffer& buffer) {
    libyuv::ARGBToNV12(argb, bytesPerRow, buffer.planes[0].data.data(),
                       buffer.planes[0].bytesPerRow, buffer.planes[1].data.data(),
                       buffer.planes[1].bytesPerRow, buffer.width, buffer.height);
}

} // namespace

// --- Framebuffers ------------------------------------------------------------------------------

MemoryDesktop::Scene MemoryDesktop::scene(const DisplayState& d, bool withCursor) const {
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
    Scene scene{mode.pixelWidth, mode.pixelHeight, source->bounds(), source->background, {}};
    const Rect& region = scene.region;
    auto addWindows = [&](bool aboveMenuBar) {
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            if (it->onScreen && it->alpha > 0 && (it->layer >= menuBarLayer) == aboveMenuBar &&
                intersects(it->bounds, region)) {
                scene.layers.push_back({it->bounds, it->color, it->alpha});
            }
        }
    };
    addWindows(false);
    double bar = source->menuBarHeight.value_or(options_.menuBarHeight);
    scene.layers.push_back({{region.minX(), region.minY(), region.width(), bar}, menuBarColour, 1});
    addWindows(true);
    if (withCursor && region.contains(pointer_)) {
        scene.layers.push_back({{pointer_.x, pointer_.y, 6, 6}, cursorColour, 1});
    }
    return scene;
}

void MemoryDesktop::render(const Scene& scene, Image& image) {
    reshape(image, scene.pixelWidth, scene.pixelHeight);
    const Rect& region = scene.region;
    double sx = region.width() > 0 ? scene.pixelWidth / region.width() : 1;
    double sy = region.height() > 0 ? scene.pixelHeight / region.height() : 1;
    std::vector<Span> spans;
    spans.reserve(scene.layers.size());
    std::vector<int> edges{0, image.height};
    for (const auto& layer : scene.layers) {
        const Rect& r = layer.bounds;
        spans.push_back(span((r.minX() - region.minX()) * sx, (r.minY() - region.minY()) * sy,
                             (r.maxX() - region.minX()) * sx, (r.maxY() - region.minY()) * sy,
                             image.width, image.height));
        edges.push_back(spans.back().top);
        edges.push_back(spans.back().bottom);
    }
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    // Between two edges every row is the same: each band draws its first row, layer over
    // layer, and copies it, so a pixel is written about once however much the windows overlap.
    const auto rowBytes = size_t(image.width) * 4;
    for (size_t band = 0; band + 1 < edges.size(); ++band) {
        const int top = edges[band];
        const int bottom = edges[band + 1];
        auto* first = image.data.data() + size_t(top) * size_t(image.bytesPerRow);
        auto* row = reinterpret_cast<uint32_t*>(first);
        std::fill(row, row + image.width, scene.background);
        for (size_t i = 0; i < spans.size(); ++i) {
            if (spans[i].top <= top && top < spans[i].bottom) {
                fillRow(row, spans[i].left, spans[i].right, scene.layers[i].colour,
                        scene.layers[i].alpha);
            }
        }
        for (int y = top + 1; y < bottom; ++y) {
            std::memcpy(image.data.data() + size_t(y) * size_t(image.bytesPerRow), first, rowBytes);
        }
    }
}

std::optional<MemoryDesktop::FrameSource> MemoryDesktop::frameSource(DisplayID id,
                                                                     bool withCursor) const {
    const auto* d = find(id);
    if (!d || !d->online || d->modes.empty()) {
        return std::nullopt;
    }
    return FrameSource{scene(*d, withCursor), d->bounds().size, generation_};
}

std::optional<Image> MemoryDesktop::framebuffer(DisplayID id, bool withCursor) const {
    std::optional<FrameSource> source;
    {
        std::lock_guard lock(mutex_);
        source = frameSource(id, withCursor);
    }
    if (!source) {
        return std::nullopt;
    }
    Image image;
    render(source->scene, image);
    return image;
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
    Image pixels;
    render(source->scene, pixels);
    return scaled(std::move(pixels), source->points, configuration);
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
        std::shared_ptr<PixelBufferPool> pool = std::make_shared<PixelBufferPool>();
        // Drawn into on the producer queue only.
        Image canvas;
        Image scaled;
        // When the next frame may go out, and when the last sample did; read and written on
        // the producer queue only.
        std::optional<std::chrono::steady_clock::time_point> allowedAt;
        std::optional<std::chrono::steady_clock::time_point> lastSample;
        // Held while a handler runs, so that destruction waits for it.
        std::recursive_mutex handlers;
        bool destroyed = false;
    };

    // Draws a frame into the stream's own canvases and a pooled buffer: a running stream
    // allocates nothing.
    static std::shared_ptr<const PixelBuffer> draw(Core& core, MemoryDesktop::FrameSource source) {
        const auto& c = core.configuration;
        auto& scene = source.scene;
        const int width = c.width > 0 ? c.width : scene.pixelWidth;
        const int height = c.height > 0 ? c.height : scene.pixelHeight;
        const Image* picture = &core.canvas;
        if (!c.destinationRect) {
            // Rectangles scale without loss: the scene is drawn at the output's size at once.
            if (c.sourceRect) {
                scene.region = within(scene.region, source.points, *c.sourceRect);
            }
            scene.pixelWidth = width;
            scene.pixelHeight = height;
            MemoryDesktop::render(scene, core.canvas);
        } else {
            MemoryDesktop::render(scene, core.canvas);
            scaleInto(core.canvas, placement(core.canvas, source.points, c), core.scaled);
            picture = &core.scaled;
        }
        auto buffer = core.pool->take(width, height);
        toBiPlanar(picture->data.data(), picture->bytesPerRow, *buffer);
        return buffer;
    }

    // The producer looks at the display several times per frame interval and sends a frame as
    // soon as what it shows has changed, at most one per interval on average: a change that
    // comes a little early for its slot does not wait a whole interval, as it would at a fixed
    // cadence beating against the content's own. Without change, an idle sample goes out once
    // per interval.
    static void tick(const std::shared_ptr<Core>& core, SerialQueue* producer) {
        using Clock = std::chrono::steady_clock;
        const auto& c = core->configuration;
        const auto step = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(std::max(1.0 / 60, c.minimumFrameInterval.seconds())));
        const auto poll = step / 4;
        const auto now = Clock::now();
        const bool due = !core->allowedAt || now >= *core->allowedAt;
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
            if (!refusal && fresh && due && core->pool->inFlight() < std::max(c.queueDepth, 1)) {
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
        producer->postAfter(std::chrono::duration<double>(poll).count(),
                            [core, producer] { tick(core, producer); });
        const bool idle = !fresh && (!core->lastSample || now - *core->lastSample >= step);
        if (!source && !idle) {
            return; // nothing new, not yet due, or every buffer is still held by the client
        }
        if (source) {
            // A quarter interval of slack at most, so the average rate stays within the limit.
            core->allowedAt = std::max(core->allowedAt.value_or(now), now - poll) + step;
        }
        core->lastSample = now;
        SampleBuffer sample;
        auto elapsed = Clock::now() - core->started;
        sample.presentationTime = {
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count(), 1000000000};
        if (source) {
            sample.attachments = std::vector<SampleAttachments>{{FrameStatus::complete}};
            sample.imageBuffer = draw(*core, std::move(*source));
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
