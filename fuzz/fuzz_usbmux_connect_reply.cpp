#include "app/Transport/USBMuxPacket.hpp"

#include <cstdlib>

using namespace tandemvue;

// The reply to a Connect, then the device's first bytes, in chunks the input chooses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t chunk = 1 + data[0] % 200;
    USBMuxPacket::ConnectReplyReader reader;
    size_t fed = 0;
    for (size_t at = 1; at < size; at += chunk) {
        const ByteView piece(data + at, std::min(size, at + chunk) - at);
        fed += piece.size();
        try {
            const auto outcome = reader.feed(piece);
            if (outcome.connected) {
                // The leftover is a tail of what was fed, after at least a header.
                if (outcome.leftover.size() + USBMuxPacket::headerSize > fed) {
                    std::abort();
                }
                return 0;
            }
        } catch (const USBMuxError& error) {
            if (error.value() == USBMuxError::refused && error.code() == 0) {
                std::abort();
            }
            return 0;
        }
    }
    return 0;
}
