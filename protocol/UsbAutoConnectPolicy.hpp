#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace tandemvue::UsbAutoConnectPolicy {

enum class Decision : uint8_t { accept, reject };

// The device interface's phases in which a session counts as active.
const std::set<std::string>& sessionActivePhases();

Decision decide(bool isForeground, bool usbEnabled, bool sessionActive, bool suppressed);

} // namespace tandemvue::UsbAutoConnectPolicy
