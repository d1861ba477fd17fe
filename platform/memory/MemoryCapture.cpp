// The memory desktop's pixels: framebuffers, capture streams and screenshots.
#include "platform/memory/MemoryDesktop.hpp"

#include "platform/CapturePlacement.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/PolledCaptureStream.hpp"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace tandemvue::platform {

namespace {

// Turns the desktop's windows, menu bar and pointer into pixels for still images and capture
// streams. With the desktop's mutex held, frameSource copies what a display shows into a Scene, a
// list of coloured rectangles from bottom to top; render then paints that copy with the mutex
// released, so drawing never holds up changes to the desktop. Still images are painted at the
// display's own pixel size and scaled afterwards, while a stream's producer paints at the output
// size where it can and converts the result to 4:2:0. The generation number copied along with a
// scene tells a stream whether a new frame is worth drawing.
constexpr uint32_t menuBarColour = 0xffe9e9ec;
constexpr uint32_t cursorColour = 0xff000000;
// Windows at this layer or higher are painted over the menu bar, those below it underneath.
constexpr int64_t menuBarLayer = 24;

PlatformError declined() {
    return PlatformError(captureErrorDomain, captureUserDeclined,
                         "The user declined TCCs for application, window, display capture");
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
        // The result is always opaque and only the three colour bytes are mixed: 0x00 over 0xff at
        // alpha 0.25 gives 191.25, stored as 191.
        uint32_t out = 0xff000000;
        for (int shift = 0; shift < 24; shift += 8) {
            double a = double((colour >> shift) & 0xff);
            double b = double((row[x] >> shift) & 0xff);
            out |= uint32_t(std::lround(a * alpha + b * (1 - alpha))) << shift;
        }
        row[x] = out;
    }
}

// The part of a region that a rectangle in the display's points shows, kept inside the display.
Rect within(const Rect& region, Size points, const Rect& part) {
    // Region units per display point. They differ from 1 when the region is not the display's own
    // size, as can happen for a mirror: a region 1920 wide shown on 960 points gives 2, so a part
    // from 100 to 300 maps to 200 to 600.
    const double sx = points.width > 0 ? region.width() / points.width : 1;
    const double sy = points.height > 0 ? region.height() / points.height : 1;
    const double x0 = std::clamp(part.minX(), 0.0, points.width);
    const double y0 = std::clamp(part.minY(), 0.0, points.height);
    // Using x0 as the lower bound keeps the width from going negative when the part lies left of
    // the display.
    const double x1 = std::clamp(part.maxX(), x0, points.width);
    const double y1 = std::clamp(part.maxY(), y0, points.height);
    constexpr double least = 1e-3; // an empty part still maps somewhere
    return {region.minX() + x0 * sx, region.minY() + y0 * sy, std::max(x1 - x0, least) * sx,
            std::max(y1 - y0, least) * sy};
}

// The part of the framebuffer that the configuration asks for, at the output's size.
Image scaled(Image fb, Size points, const StreamConfiguration& c) {
    const auto p = capturePlacement(fb.width, fb.height, points, c);
    // A crop that takes the full framebuffer changes nothing, so the pixels are handed back
    // without a scaling pass.
    if (p.isCrop() && p.from.width == fb.width && p.from.height == fb.height) {
        return fb;
    }
    Image out;
    scaleInto(fb.data.data(), fb.bytesPerRow, p, out);
    return out;
}

// The buffer must already hold both planes, and the source must cover buffer.width by
// buffer.height, since those sizes drive the conversion. libyuv's ARGB means B, G, R, A in memory,
// the order render writes.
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
    // The hop limit ends the walk when mirrors point at each other in a circle. A mirror of an
    // unknown display stops at the last one found.
    for (size_t hops = 0; source->mirrorOf != nullDisplay && hops <= displays_.size(); ++hops) {
        const auto* next = find(source->mirrorOf);
        if (!next) {
            break;
        }
        source = next;
    }
    // Indexing needs at least one mode, which frameSource checks before calling here.
    const DisplayMode& mode = d.modes[d.currentMode];
    Scene scene{mode.pixelWidth, mode.pixelHeight, source->bounds(), source->background, {}};
    const Rect& region = scene.region;
    auto addWindows = [&](bool aboveMenuBar) {
        // Walks from the end of the list so that its first windows are added last and land on top.
        for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
            if (it->onScreen && it->alpha > 0 && (it->layer >= menuBarLayer) == aboveMenuBar &&
                intersects(it->bounds, region)) {
                scene.layers.push_back({it->bounds, it->color, it->alpha});
            }
        }
    };
    addWindows(false);
    double bar = source->menuBarHeight.value_or(options_.menuBarHeight);
    // A bar of height 0 may be added too: its top and bottom edges coincide, so no row falls
    // inside it.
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
    // Starting with both image borders makes the bands cover all rows, even with no layers. At
    // height 1000, a bar over 0 to 48 and a window over 200 to 600 give the bands 0-48, 48-200,
    // 200-600 and 600-1000.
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
    // Duplicates must go: a repeated bottom edge would form an empty band whose first row lies
    // past the end of the image.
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
            // Each span's top and bottom are edges themselves, so a layer covers a band entirely
            // or not at all and testing its first row is enough.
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

// Call with the mutex held: the scene and the generation must describe the same moment.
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

// Call with the mutex held. Permission is tested first, so without it even an unknown display
// reports the declined error.
std::optional<PlatformError> MemoryDesktop::captureRefusal(DisplayID id) const {
    if (!options_.screenCaptureAllowed) {
        return declined();
    }
    const auto* d = find(id);
    if (!d || !d->online) {
        return missingLocked(id);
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
        // Fractional point sizes are cut off, not rounded.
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
    // captureRefusal does not look at modes, so an online display without any passes it and ends
    // here.
    if (!source) {
        throw displayMissing();
    }
    Image pixels;
    render(source->scene, pixels);
    return scaled(std::move(pixels), source->points, configuration);
}

// Draws the frames of one stream from the desktop's scenes, into canvases of its own and
// pooled buffers: a running stream allocates nothing.
class MemoryFrameProducer final : public FrameProducer {
public:
    MemoryFrameProducer(std::weak_ptr<MemoryDesktop> desktop, ContentFilter filter,
                        StreamConfiguration configuration)
        : desktop_(std::move(desktop)), filter_(filter), configuration_(configuration) {}

    std::optional<PlatformError> open() override {
        // Taken before the lock so that it is released after it: if this is the last reference,
        // the mutex is unlocked before the desktop is destroyed.
        auto desktop = desktop_.lock();
        if (!desktop) {
            return displayMissing();
        }
        std::lock_guard lock(desktop->mutex_);
        return desktop->captureRefusal(filter_.display);
    }

    Check check() override {
        auto desktop = desktop_.lock();
        if (!desktop) {
            return {.alive = false};
        }
        std::lock_guard lock(desktop->mutex_);
        // Before the first frame lastGeneration_ is empty and compares unequal to any generation,
        // so the first check reports a change.
        return {.refusal = desktop->captureRefusal(filter_.display),
                .mayHaveChanged = lastGeneration_ != desktop->generation_};
    }

    std::shared_ptr<const PixelBuffer> produce(PixelBufferPool& buffers) override {
        std::optional<MemoryDesktop::FrameSource> source;
        if (auto desktop = desktop_.lock()) {
            std::lock_guard lock(desktop->mutex_);
            source = desktop->frameSource(filter_.display, configuration_.showsCursor);
        }
        failed_ = !source;
        if (!source) {
            return nullptr;
        }
        // Set only when a scene was obtained, and to the generation copied with it: a change made
        // while drawing still shows up at the next check.
        lastGeneration_ = source->generation;
        return draw(buffers, std::move(*source));
    }

    bool lookFailed() const override { return failed_; }

    void close() override {}

    // If the desktop is already gone, the delivery is dropped without being called.
    void deliverStop(std::function<void()> delivery) override {
        if (auto desktop = desktop_.lock()) {
            desktop->events_.queueStop(std::move(delivery));
        }
    }

private:
    std::shared_ptr<const PixelBuffer> draw(PixelBufferPool& buffers,
                                            MemoryDesktop::FrameSource source) {
        const auto& c = configuration_;
        auto& scene = source.scene;
        // A size of zero or less means the display's own pixel size on that axis.
        const int width = c.width > 0 ? c.width : scene.pixelWidth;
        const int height = c.height > 0 ? c.height : scene.pixelHeight;
        const Image* picture = &canvas_;
        if (!c.destinationRect) {
            // Rectangles scale without loss: the scene is drawn at the output's size at once.
            if (c.sourceRect) {
                // Narrowing the region lets render crop and scale in one pass: a 720-point-wide
                // part drawn 1440 pixels wide gets 2 pixels per point.
                scene.region = within(scene.region, source.points, *c.sourceRect);
            }
            scene.pixelWidth = width;
            scene.pixelHeight = height;
            MemoryDesktop::render(scene, canvas_);
        } else {
            // With a destination rectangle the picture fills only part of the output, so the
            // display is drawn at its own size first and then placed into a second canvas.
            MemoryDesktop::render(scene, canvas_);
            scaleInto(canvas_.data.data(), canvas_.bytesPerRow,
                      capturePlacement(canvas_.width, canvas_.height, source.points, c), scaled_);
            picture = &scaled_;
        }
        auto buffer = buffers.take(width, height);
        toBiPlanar(picture->data.data(), picture->bytesPerRow, *buffer);
        return buffer;
    }

    // Weak, so a running stream does not keep the desktop alive; each use locks it for that call
    // only.
    std::weak_ptr<MemoryDesktop> desktop_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    // Written outside the desktop's mutex, like the canvases, so check and produce must not run at
    // the same time.
    std::optional<uint64_t> lastGeneration_;
    bool failed_ = false;
    Image canvas_;
    Image scaled_;
};

std::unique_ptr<CaptureStream> MemoryDesktop::createStream(const ContentFilter& filter,
                                                           const StreamConfiguration& configuration,
                                                           StopHandler onStop) {
    // No refusal is reported here; the producer's open does that. weak_from_this needs the desktop
    // to be owned by a shared_ptr, otherwise open finds no desktop and reports the display as
    // missing.
    return std::make_unique<PolledCaptureStream>(
        configuration,
        std::make_unique<MemoryFrameProducer>(weak_from_this(), filter, configuration),
        std::move(onStop), "tandemvue.memory.stream");
}

} // namespace tandemvue::platform
