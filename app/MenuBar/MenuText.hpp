#pragma once

#include "app/AppController.hpp"
#include "app/Transport/Link.hpp"
#include "app/Trust/TrustStore.hpp"
#include "app/VirtualDisplay/ScreenSide.hpp"
#include "protocol/Handshake.hpp"

#include <array>
#include <string>
#include <string_view>

namespace tandemvue {

// The French texts of the interface that are built from values. UTF-8.
namespace MenuText {

// The sides of the picker, in their order on screen.
inline constexpr std::array<ScreenSide, 4> pickerSides = {ScreenSide::left, ScreenSide::right,
                                                          ScreenSide::top, ScreenSide::bottom};

// « name » (iPad) branché en USB
std::string approvalTitle(const DeviceIdentity& identity);
std::string approvalDetail(const DeviceIdentity& identity);
std::string mutedLabel(const MutedDevice& device);
// name (iPad) · 0123…9ABC
std::string trustedLabel(const TrustedDevice& device);
std::string removeAccessibility(const TrustedDevice& device);
std::string positionLabel(DeviceKind kind);
// "← Gauche"
std::string sideOption(ScreenSide side);
std::string sideAccessibility(DeviceKind kind, ScreenSide side);
// The characters joined by single spaces: 1234 reads 1 2 3 4.
std::string spaced(std::string_view text);

} // namespace MenuText
} // namespace tandemvue
