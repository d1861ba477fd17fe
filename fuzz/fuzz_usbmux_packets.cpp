/*
 * Runs a chunked byte stream through USBMuxPacket::Parser, draining finished packets after each
 * chunk and aborting when an attached serial outgrows the input or the unparsed remainder outgrows
 * its bound.
 */
#include "app/Transport/USBMuxPacket.hpp"

#include <cstdlib>

using namespace tandemvue;

// The listening side: a daemon's byte stream in chunks whose sizes the input chooses.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte only sets the chunk size, from 1 to 200: a value of 250 gives 51.
    const size_t chunk = 1 + data[0] % 200;
    USBMuxPacket::Parser parser;
    for (size_t at = 1; at < size; at += chunk) {
        const ByteView piece(data + at, std::min(size, at + chunk) - at);
        try {
            auto packet = parser.next(piece);
            while (packet) {
                if (packet->event.value() == USBMuxPacket::Event::Case::attached &&
                    packet->event.serial().size() > size) {
                    std::abort();
                }
                packet = parser.next();
            }
        } catch (const USBMuxError&) {
            return 0;
        }
        if (parser.remainder().size() > USBMuxPacket::maxLength + chunk) {
            std::abort();
        }
    }
    return 0;
}
