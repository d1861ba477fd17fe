// The X11 desktop's pixels: capture streams through XShm and screenshots.
#include "platform/x11/X11Desktop.hpp"

#include "platform/CapturePlacement.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/PolledCaptureStream.hpp"
#include "platform/x11/BandPool.hpp"
#include "platform/x11/X11Damage.hpp"
#include "platform/x11/X11Grabber.hpp"

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace tandemvue::platform {

namespace {

// A screenshot of the grab as the configuration asks for it.
Image scaled(const uint8_t* pixels, int stride, int width, int height, Size points,
             const StreamConfiguration& c) {
    Image out;
    scaleInto(pixels, stride, capturePlacement(width, height, points, c), out);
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
        return missingLocked(id);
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
    return scaled(pixels, rect->width * 4, rect->width, rect->height, rootMap_.toGlobal(*rect).size,
                  configuration);
}

// Reads the frames of one stream from the root window. The server's damage reports say which
// part of the screen was drawn on: a display that nothing drew on costs neither a grab nor a
// comparison, and only the drawn-on part is read and, where the output is the display's own
// pixels, converted again. A change of the layout reads the whole display.
class X11FrameProducer final : public FrameProducer {
public:
    X11FrameProducer(std::weak_ptr<X11Desktop> desktop, ContentFilter filter,
                     StreamConfiguration configuration, std::string displayName)
        : desktop_(std::move(desktop)), filter_(filter), configuration_(configuration),
          displayName_(std::move(displayName)) {}
    ~X11FrameProducer() override { close(); }

    std::optional<PlatformError> open() override {
        if (auto desktop = desktop_.lock()) {
            std::lock_guard lock(desktop->mutex_);
            if (auto refusal = desktop->captureRefusal(filter_.display)) {
                return refusal;
            }
        } else {
            return displayMissing();
        }
        grabber_ = std::make_unique<x11::Grabber>(displayName_);
        if (!grabber_->ok()) {
            grabber_.reset();
            return PlatformError(platformErrorDomain, 6, "capture impossible sur ce serveur X");
        }
        bands_ = std::make_unique<x11::BandPool>(captureBands());
        damage_ = std::make_unique<x11::DamageWatch>(grabber_->connection(), grabber_->root());
        return std::nullopt;
    }

    Check check() override {
        auto desktop = desktop_.lock();
        if (!desktop) {
            return {.alive = false};
        }
        Check check;
        {
            std::lock_guard lock(desktop->mutex_);
            check.refusal = desktop->captureRefusal(filter_.display);
            if (auto rect = desktop->rootRectOf(filter_.display)) {
                rect_ = *rect;
                points_ = desktop->rootMap_.toGlobal(*rect).size;
            }
            generation_ = desktop->generation_;
        }
        // The reports are read in any case: they are what woke the stream.
        const bool damaged = !damage_ || damage_->pending();
        check.mayHaveChanged =
            damaged || !frameRect_ || *frameRect_ != rect_ || lastGeneration_ != generation_;
        return check;
    }

    int changeDescriptor() const override {
        return damage_ && damage_->available() ? xcb_get_file_descriptor(grabber_->connection())
                                               : -1;
    }

    std::shared_ptr<const PixelBuffer> produce(PixelBufferPool& buffers) override {
        failed_ = true;
        auto desktop = desktop_.lock();
        if (!desktop || !grabber_ || rect_.width <= 0 || rect_.height <= 0) {
            return nullptr;
        }
        const x11::PixelBox r = rect_;
        const bool whole = !frameRect_ || *frameRect_ != r || lastGeneration_ != generation_ ||
                           !damage_->available();
        // What is drawn from now on is reported again: the reports are taken before the grab.
        const auto parts = damage_->take();
        std::optional<x11::PixelBox> box = whole ? std::optional(r) : x11::boundsInside(parts, r);
        if (!box) {
            failed_ = false;
            return nullptr; // drawn on elsewhere
        }
        ++desktop->captureGrabs_;
        desktop->capturePixelsGrabbed_ += uint64_t(box->width) * uint64_t(box->height);
        desktop.reset();
        const uint8_t* pixels = grabber_->grab(box->x, box->y, box->width, box->height);
        if (!pixels) {
            frameRect_.reset(); // the desktop is being reshaped under the grab: read it all again
            return nullptr;
        }
        failed_ = false;
        if (!mergeIntoFrame(r, *box, pixels, whole)) {
            lastGeneration_ = generation_;
            return nullptr;
        }
        auto buffer = convert(buffers, r, whole ? std::nullopt : box);
        frameRect_ = r;
        lastGeneration_ = generation_;
        last_ = buffer;
        return buffer;
    }

    bool lookFailed() const override { return failed_; }

    int buffersKept() const override { return last_ && last_.use_count() == 1 ? 1 : 0; }

    void close() override {
        last_.reset();
        damage_.reset();
        grabber_.reset();
        bands_.reset();
    }

    void deliverStop(std::function<void()> delivery) override {
        if (auto desktop = desktop_.lock()) {
            desktop->events_.queueStop(std::move(delivery));
        }
    }

private:
    // Puts the grab of `box` into the picture of the display; false when it shows what the
    // picture already did.
    bool mergeIntoFrame(const x11::PixelBox& r, const x11::PixelBox& box, const uint8_t* pixels,
                        bool whole) {
        const size_t frameRow = size_t(r.width) * 4;
        const size_t boxRow = size_t(box.width) * 4;
        const size_t size = frameRow * size_t(r.height);
        const bool comparable = frame_.size() == size && frameRect_ && *frameRect_ == r;
        if (whole) {
            if (comparable && bands_->same(frame_.data(), pixels, frameRow, frameRow, r.height)) {
                return false;
            }
            frame_.assign(pixels, pixels + size);
            return true;
        }
        bool changed = false;
        for (int row = 0; row < box.height; ++row) {
            uint8_t* to =
                frame_.data() + size_t(box.y - r.y + row) * frameRow + size_t(box.x - r.x) * 4;
            const uint8_t* from = pixels + size_t(row) * boxRow;
            if (std::memcmp(to, from, boxRow) != 0) {
                std::memcpy(to, from, boxRow);
                changed = true;
            }
        }
        return changed;
    }

    // The picture of the display as the configuration asks for it. Where the output is the
    // display's own pixels and only `changed` was drawn on, the rest comes from the last frame.
    std::shared_ptr<const PixelBuffer> convert(PixelBufferPool& buffers, const x11::PixelBox& r,
                                               std::optional<x11::PixelBox> changed) {
        const auto& c = configuration_;
        const size_t frameRow = size_t(r.width) * 4;
        const auto p = capturePlacement(r.width, r.height, points_, c);
        if (!p.isCrop()) {
            scaleInto(frame_.data(), int(frameRow), p, scratch_);
            return toBiPlanar(*bands_, buffers, scratch_.data.data(), scratch_.bytesPerRow,
                              p.outWidth, p.outHeight);
        }
        const uint8_t* origin = frame_.data() + size_t(p.from.y) * frameRow + size_t(p.from.x) * 4;
        const bool reusable =
            changed && last_ && last_->width == p.outWidth && last_->height == p.outHeight;
        if (!reusable) {
            return toBiPlanar(*bands_, buffers, origin, int(frameRow), p.outWidth, p.outHeight);
        }
        auto buffer = buffers.take(p.outWidth, p.outHeight);
        for (size_t i = 0; i < buffer->planes.size(); ++i) {
            std::memcpy(buffer->planes[i].data.data(), last_->planes[i].data.data(),
                        buffer->planes[i].data.size());
        }
        auto& luma = buffer->planes[0];
        auto& chroma = buffer->planes[1];
        bands_->toNV12Part(origin, int(frameRow), luma.data.data(), luma.bytesPerRow,
                           chroma.data.data(), chroma.bytesPerRow, p.outWidth, p.outHeight,
                           {changed->x - r.x - int(p.from.x), changed->y - r.y - int(p.from.y),
                            changed->width, changed->height});
        return buffer;
    }

    std::weak_ptr<X11Desktop> desktop_;
    ContentFilter filter_;
    StreamConfiguration configuration_;
    std::string displayName_;
    std::unique_ptr<x11::Grabber> grabber_;
    std::unique_ptr<x11::BandPool> bands_;
    std::unique_ptr<x11::DamageWatch> damage_;
    // Read by check(), used by the produce() after it: the display's pixels and its points.
    x11::PixelBox rect_;
    Size points_;
    uint64_t generation_ = 0;
    // The display's picture as the last frame showed it, where it was, and the desktop's
    // generation then.
    std::vector<uint8_t> frame_;
    std::optional<x11::PixelBox> frameRect_;
    std::optional<uint64_t> lastGeneration_;
    std::shared_ptr<const PixelBuffer> last_; // the last frame handed out
    bool failed_ = false;                     // the last produce() read nothing
    Image scratch_;                           // the scaled picture, when the output is not a crop
};

std::unique_ptr<CaptureStream> X11Desktop::createStream(const ContentFilter& filter,
                                                        const StreamConfiguration& configuration,
                                                        StopHandler onStop) {
    return std::make_unique<PolledCaptureStream>(
        configuration,
        std::make_unique<X11FrameProducer>(weak_from_this(), filter, configuration, displayName()),
        std::move(onStop), "tandemvue.x11.stream");
}

} // namespace tandemvue::platform
