#pragma once

#include <string_view>

// The fixed ASCII labels that both peers mix into key derivation and the pairing proof. The device
// application compiles in exactly these bytes; changing any of them breaks every peer.
namespace tandemvue::labels {

inline constexpr std::string_view usbSession = "tandemvue-usb-v2";
inline constexpr std::string_view codeSession = "tandemvue-code-v2";
inline constexpr std::string_view pairingProof = "tandemvue-proof-v2";
inline constexpr std::string_view macToPhone = "tandemvue-mac-to-phone-v2";
inline constexpr std::string_view phoneToMac = "tandemvue-phone-to-mac-v2";

static_assert(usbSession.size() == 16);
static_assert(codeSession.size() == 17);
static_assert(pairingProof.size() == 18);
static_assert(macToPhone.size() == 25);
static_assert(phoneToMac.size() == 25);
static_assert(macToPhone != phoneToMac);

} // namespace tandemvue::labels
