#pragma once

#include "app/Pipeline.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tandemvue {

// HEVC on x265, for low delay: each output frame reaches onFrame, on the encoder's own thread,
// in the order the frames came, as one Annex B access unit with the parameter sets in front of
// key frames. When the screen goes still the last picture is coded again, each time finer,
// within the link's rate, until it is as fine as a still picture gets at that rate; x265 codes
// a few frames at once, and the last picture coded again also pushes them out. After a frame
// that is lost (unreadable, dropped, refused), no frame is handed out until the next key frame.
// A key frame asked for, or one after a loss, is the next picture, or the last one again when
// no new one comes within a frame interval.
// Sizes may be odd: the stream then has one more column or row, a copy of the last, as 4:2:0
// pictures have even sides. encode() only hands the buffer over, so a slow frame never holds
// up the capture; a frame that arrives while the previous one still waits replaces it, unless
// that one is being prepared: every preparation reaches x265.
class HEVCEncoder final : public StreamEncoder {
public:
    // What the stream's format tells of its NAL units: the size of their length fields (absent
    // when it cannot be read) and the parameter sets, in order (VPS, SPS, PPS).
    struct Format {
        std::optional<int> nalLengthSize = 4;
        std::vector<Bytes> parameterSets = {};
    };

    // Throws platform::PlatformError of domain "HEVCEncoder" when x265 refuses the settings.
    HEVCEncoder(int width, int height, int fps, int bitrate, FrameHandler onFrame);
    ~HEVCEncoder() override;
    HEVCEncoder(const HEVCEncoder&) = delete;
    HEVCEncoder& operator=(const HEVCEncoder&) = delete;

    void encode(PixelBufferRef buffer, platform::MediaTime pts) override;
    void requestKeyFrame() override;
    void setBitrate(int bitsPerSecond) override;
    // Ends the session at once: no frame reaches onFrame once it returns (one being handed
    // out may finish), and the encoder's thread closes x265 on its own. Later calls do nothing.
    void invalidate() override;

    // Whether a frame handed in still waits to be coded, prepared or not: the next one would
    // replace it, unless it is being prepared.
    bool holdsFrame();
    // Whether every frame handed in has come out (or was lost).
    bool settled();
    // Whether, besides, nothing more is to be coded: the last picture is refined as far as it
    // goes and no key frame is due.
    bool idle();
    // For tests: x265 refuses the next `times` pictures coded from the capture stamped `pts`
    // (the captured one, then the same again), of any encoder.
    static void refusePicture(platform::MediaTime pts, int times = 1);
    // For tests: `hook` runs on the thread that prepares the frames handed in, with each
    // frame's presentation time, once it is prepared and before it goes on to be coded.
    void afterPreparing(std::function<void(platform::MediaTime)> hook);

    // Until the threads of every ended encoder have finished.
    static void waitForEndedSessions();
    // Frames x265 codes at once for a picture of this size, and the threads of its pool,
    // after the machine.
    static int frameThreads(int width, int height);
    static int poolThreads();

    // One frame's length-prefixed NAL units as an Annex B access unit; nothing when the frame
    // cannot be read (a key frame also needs the parameter sets).
    static std::optional<Bytes> annexB(ByteView block, const std::optional<Format>& format,
                                       bool isKey);

    // A presentation time in microseconds, for any time a capture may stamp (saturated far
    // beyond); a time without a timescale is passed as it is.
    static int64_t microseconds(platform::MediaTime pts);

private:
    class Session;

    std::shared_ptr<Session> currentSession();

    std::mutex lock_; // guards session_
    std::shared_ptr<Session> session_;
};

} // namespace tandemvue
