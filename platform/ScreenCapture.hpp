#pragma once

#include "platform/DisplayServices.hpp"
#include "platform/PlatformError.hpp"
#include "platform/SerialQueue.hpp"
#include "protocol/Bytes.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tandemvue::platform {

constexpr uint32_t fourCC(char a, char b, char c, char d) {
    return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
           (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}
// 4:2:0 bi-planar: a luma plane and one plane of interleaved Cb, Cr; video range.
inline constexpr uint32_t pixelFormat420v = fourCC('4', '2', '0', 'v');

// The error domain and code with which capture reports a user who declined screen recording.
inline constexpr const char* captureErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";
inline constexpr int captureUserDeclined = -3801;

struct MediaTime {
    int64_t value = 0;
    int32_t timescale = 0;
    double seconds() const { return timescale > 0 ? double(value) / timescale : 0; }
    bool operator==(const MediaTime&) const = default;
};

struct PixelPlane {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    Bytes data = {};
};

struct PixelBuffer {
    uint32_t format = 0;
    int width = 0;
    int height = 0;
    std::vector<PixelPlane> planes = {};
};

// A still image: 8-bit B, G, R, A per pixel.
struct Image {
    int width = 0;
    int height = 0;
    int bytesPerRow = 0;
    Bytes data = {};
};

struct ShareableDisplay {
    DisplayID displayID = nullDisplay;
    int width = 0; // points
    int height = 0;
};

struct ShareableContent {
    std::vector<ShareableDisplay> displays = {};
};

// One whole display, no window left out.
struct ContentFilter {
    DisplayID display = nullDisplay;
};

struct StreamConfiguration {
    int width = 0; // output pixels
    int height = 0;
    std::optional<Rect> sourceRect = {};      // display points, top-left origin
    std::optional<Rect> destinationRect = {}; // output pixels
    MediaTime minimumFrameInterval = {};
    uint32_t pixelFormat = pixelFormat420v;
    bool showsCursor = true;
    int queueDepth = 3;
};

enum class StreamOutputType { screen, audio };

// Frame status values carried by a sample's first attachment dictionary.
namespace FrameStatus {
inline constexpr int64_t complete = 0;
inline constexpr int64_t idle = 1;
inline constexpr int64_t blank = 2;
inline constexpr int64_t suspended = 3;
inline constexpr int64_t started = 4;
inline constexpr int64_t stopped = 5;
} // namespace FrameStatus

struct SampleAttachments {
    std::optional<int64_t> status = {};
};

struct SampleBuffer {
    std::optional<std::vector<SampleAttachments>> attachments = {};
    std::shared_ptr<const PixelBuffer> imageBuffer = {}; // absent for frames without new pixels
    MediaTime presentationTime = {};
};

// A running capture of one display. Completions and the stop handler run on platform threads.
class CaptureStream {
public:
    using Completion = std::function<void(std::optional<PlatformError>)>;
    using SampleHandler = std::function<void(const SampleBuffer&, StreamOutputType)>;

    // Destroying a stream stops it; no sample handler or stop handler runs after the destructor
    // returns (unless it is called from inside one of them). Completions always run.
    virtual ~CaptureStream() = default;
    // Samples of that type are delivered on the queue. Throws PlatformError.
    virtual void addOutput(StreamOutputType type, SampleHandler handler,
                           std::shared_ptr<SerialQueue> queue) = 0;
    virtual void startCapture(Completion completion) = 0;
    // The completion runs after the last sample was handled on the output queue.
    virtual void stopCapture(Completion completion) = 0;
};

// Screen capture: what can be captured, streams and still images.
class ScreenCapture {
public:
    // Called when the system stops a running stream.
    using StopHandler = std::function<void(const PlatformError&)>;

    virtual ~ScreenCapture() = default;
    // Throws PlatformError (for example without the screen-recording permission).
    virtual ShareableContent shareableContent(bool excludeDesktopWindows,
                                              bool onScreenWindowsOnly) = 0;
    virtual std::unique_ptr<CaptureStream> createStream(const ContentFilter& filter,
                                                        const StreamConfiguration& configuration,
                                                        StopHandler onStop) = 0;
    // One image of the display at the configuration's size. Throws PlatformError.
    virtual Image captureImage(const ContentFilter& filter,
                               const StreamConfiguration& configuration) = 0;
};

} // namespace tandemvue::platform
