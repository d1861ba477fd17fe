#include "protocol/Hello.hpp"

#include <cstdlib>

using namespace tandemvue;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        const auto hello = Hello::decode(ByteView(data, size), HelloAuthKind::code);
        // A hello that decodes must survive its own round trip unchanged.
        if (Hello::decode(hello.encoded()) != hello) {
            std::abort();
        }
        (void)hello.transcript();
        (void)hello.displayName();
    } catch (const HandshakeError&) {
    }
    return 0;
}
