#pragma once

#include "platform/ScreenCapture.hpp"
#include "protocol/Bytes.hpp"
#include "protocol/Geometry.hpp"

#include <qcoro/qcorotask.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// The seams through which the controller builds and drives one capture/encode pipeline.
namespace tandemvue {

using PixelBufferRef = std::shared_ptr<const platform::PixelBuffer>;

struct CaptureRegion {
    int width = 0; // output pixels
    int height = 0;
    std::optional<Rect> sourceRect = {}; // display points; absent: the whole display
    std::optional<uint32_t> fallbackDisplayID = {};
    bool forceFallback = false;

    bool operator==(const CaptureRegion&) const = default;
};

class StreamEncoder {
public:
    virtual ~StreamEncoder() = default;
    virtual void encode(PixelBufferRef buffer, platform::MediaTime pts) = 0;
    virtual void requestKeyFrame() = 0;
    virtual void setBitrate(int bitsPerSecond) = 0;
    virtual void invalidate() = 0;
};

class CapturePipeline {
public:
    virtual ~CapturePipeline() = default;
    virtual QCoro::Task<> start() = 0;
    // Never throws.
    virtual QCoro::Task<> stop() = 0;
};

// One access unit and whether it is a key frame.
using FrameHandler = std::function<void(Bytes, bool)>;
using BufferHandler = std::function<void(PixelBufferRef, platform::MediaTime)>;
using AliveHandler = std::function<void()>;
using CaptureErrorHandler = std::function<void(std::exception_ptr)>;

class EncoderFactory {
public:
    virtual ~EncoderFactory() = default;
    virtual std::shared_ptr<StreamEncoder> makeEncoder(int width, int height, int fps, int bitrate,
                                                       FrameHandler onFrame) const = 0;
};

class CaptureFactory {
public:
    virtual ~CaptureFactory() = default;
    virtual std::shared_ptr<CapturePipeline> makeCapture(uint32_t displayID, int fps,
                                                         CaptureRegion region, AliveHandler onAlive,
                                                         BufferHandler onBuffer,
                                                         CaptureErrorHandler onError) const = 0;
};

// HEVCEncoder; its creation error passes through.
struct LiveEncoderFactory final : EncoderFactory {
    std::shared_ptr<StreamEncoder> makeEncoder(int width, int height, int fps, int bitrate,
                                               FrameHandler onFrame) const override;
};

// ScreenCapture on the process-wide platform, the region always present.
struct LiveCaptureFactory final : CaptureFactory {
    std::shared_ptr<CapturePipeline> makeCapture(uint32_t displayID, int fps, CaptureRegion region,
                                                 AliveHandler onAlive, BufferHandler onBuffer,
                                                 CaptureErrorHandler onError) const override;
};

// Whether a capture error means the user refused screen recording.
namespace ScreenRecordingError {

bool isDenied(const std::string& domain, int code, const std::string& message);
// A platform error gives its domain and code; any other error only its description.
bool isDenied(const std::exception& error);
bool isDenied(std::exception_ptr error);

} // namespace ScreenRecordingError
} // namespace tandemvue
