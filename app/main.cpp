#include "protocol/Message.hpp"

#include <cstdio>

int main() {
    std::printf("Tandemvue %d: the wire protocol library is built (framing, handshake messages, "
                "session keys, pairing code, sealed channel, touches).\n"
                "The application itself (transports, sessions, displays, interface) is not yet "
                "part of this build.\n",
                tandemvue::protocolVersion);
    return 0;
}
