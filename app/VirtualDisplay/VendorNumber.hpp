#pragma once

#include <cstdint>

namespace tandemvue {

// Every virtual display this program makes carries this vendor number; it is how the program
// recognises its own displays among the system's.
inline constexpr uint32_t tandemvueVendorNumber = 0x5456;

} // namespace tandemvue
