#pragma once

#include <string>

namespace tandemvue {

namespace StandbyText {

// The interface's countdown line for a display kept on standby: whole seconds left, rounded up,
// never below 0.
std::string line(double remaining);

} // namespace StandbyText
} // namespace tandemvue
