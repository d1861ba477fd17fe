/*
 * Creates the live encoder and capture objects behind the factory interfaces, and decides whether
 * a capture error is a refusal of screen recording. The isDenied overloads form a chain: an
 * exception pointer is unpacked to an exception, the exception to a domain, code and message, and
 * the last form judges those.
 */
#include "app/Pipeline.hpp"

#include "app/Capture/ScreenCapture.hpp"
#include "app/Encoder/HEVCEncoder.hpp"
#include "platform/PlatformError.hpp"

#include <algorithm>
#include <cctype>

namespace tandemvue {

std::shared_ptr<StreamEncoder> LiveEncoderFactory::makeEncoder(int width, int height, int fps,
                                                               int bitrate,
                                                               FrameHandler onFrame) const {
    return std::make_shared<HEVCEncoder>(width, height, fps, bitrate, std::move(onFrame));
}

std::shared_ptr<CapturePipeline>
LiveCaptureFactory::makeCapture(uint32_t displayID, int fps, CaptureRegion region,
                                AliveHandler onAlive, BufferHandler onBuffer,
                                CaptureErrorHandler onError) const {
    // The error handler goes ahead of the other two here, unlike in makeCapture's own parameter
    // list.
    return std::make_shared<ScreenCapture>(displayID, fps, std::move(region), std::move(onError),
                                           std::move(onAlive), std::move(onBuffer));
}

namespace ScreenRecordingError {

namespace {

std::string lowered(std::string text) {
    // Going through unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes outside ASCII.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

bool isDenied(const std::string& domain, int code, const std::string& message) {
    if (domain == platform::captureErrorDomain && code == platform::captureUserDeclined) {
        return true;
    }
    // The text match, blind to case, still recognises a refusal whose domain or code does not.
    return lowered(message).find("declined tcc") != std::string::npos;
}

bool isDenied(const std::exception& error) {
    if (const auto* platformError = dynamic_cast<const platform::PlatformError*>(&error)) {
        return isDenied(platformError->domain(), platformError->code(), platformError->what());
    }
    return isDenied("", 0, error.what());
}

bool isDenied(std::exception_ptr error) {
    try {
        // A null pointer skips the rethrow and counts as not denied, as does a thrown object that
        // is not a std::exception.
        if (error) {
            std::rethrow_exception(error);
        }
    } catch (const std::exception& e) {
        return isDenied(e);
    } catch (...) {
    }
    return false;
}

} // namespace ScreenRecordingError
} // namespace tandemvue
