#include "protocol/Message.hpp"

#include <cstdio>

int main() {
    std::printf("Tandemvue (protocol %d)\n"
                "Built so far: the wire protocol and the device's half of it, the computer's "
                "session, the Wi-Fi and USB transports, screen capture and the HEVC encoder, input "
                "injection, the trusted-device store and the desktop services.\n"
                "Not yet built: the application that composes them (controller, virtual displays, "
                "menu-bar interface), so there is nothing to run yet.\n",
                tandemvue::protocolVersion);
    return 0;
}
