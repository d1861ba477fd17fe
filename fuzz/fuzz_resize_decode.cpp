/*
 * Decodes arbitrary bytes as a ResizeRequest and aborts unless encoding the result and decoding it
 * again gives an equal request.
 */
#include "protocol/ResizeRequest.hpp"

#include <cstdlib>

using namespace tandemvue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto request = ResizeRequest::decode(ByteView(data, size));
        if (ResizeRequest::decode(request.encoded()) != request) {
            std::abort();
        }
    } catch (const HandshakeError&) {
    }
    return 0;
}
