/*
 * Any input that decodes as a config must survive encoding and decoding again unchanged; a
 * HandshakeError ends the run quietly.
 */
#include "protocol/Config.hpp"

#include <cstdlib>

using namespace tandemvue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto config = Config::decode(ByteView(data, size));
        if (Config::decode(config.encoded()) != config) {
            std::abort();
        }
    } catch (const HandshakeError&) {
    }
    return 0;
}
