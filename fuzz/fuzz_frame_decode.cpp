/*
 * Checks that frames split at arbitrary points decode without a crash, and that each encodes back
 * to header plus payload size.
 */
#include "protocol/FrameCodec.hpp"

#include <cstdlib>

using namespace tandemvue;

// Feeds the input in chunks whose sizes the input chooses, as a link delivers them.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // Gives 1 to 64, never 0, so the loop always advances: a first byte of 65 makes chunks of 2
    // bytes.
    const size_t chunk = 1 + data[0] % 64;
    Bytes buffer;
    for (size_t at = 1; at < size; at += chunk) {
        const size_t end = std::min(size, at + chunk);
        buffer.insert(buffer.end(), data + at, data + end);
        try {
            while (auto message = FrameCodec::decode(buffer)) {
                if (FrameCodec::encode(*message).size() !=
                    FrameCodec::headerSize + message->payload.size()) {
                    std::abort();
                }
            }
        } catch (const FrameError&) {
            return 0;
        }
    }
    return 0;
}
