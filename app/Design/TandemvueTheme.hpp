#pragma once

#include "app/Design/ThemeColor.hpp"

#include <QColor>
#include <QFont>

#include <cstdint>
#include <string>
#include <string_view>

namespace tandemvue {

class AppStatus;

// The tone of the status chip.
enum class ChipTone : uint8_t { good, accent, bad };

// The one light look of the interface: every colour and font, the status tones.
namespace TandemvueTheme {

inline constexpr ThemeColor backgroundHex = ThemeColor::hex(0xFFFFFF);
inline constexpr ThemeColor surfaceHex = ThemeColor::hex(0xF3F5FA);
inline constexpr ThemeColor surface2Hex = ThemeColor::hex(0xE7EBF4);
inline constexpr ThemeColor textHex = ThemeColor::hex(0x0E1220);
inline constexpr ThemeColor mutedHex = ThemeColor::ink(0.66);
inline constexpr ThemeColor faintHex = ThemeColor::ink(0.48);
inline constexpr ThemeColor accentHex = ThemeColor::hex(0x3A4BD6);
inline constexpr ThemeColor onAccentHex = ThemeColor::hex(0xFFFFFF);
inline constexpr ThemeColor goodHex = ThemeColor::hex(0x11803F);
inline constexpr ThemeColor badHex = ThemeColor::hex(0xB03A4A);
inline constexpr ThemeColor railHex = ThemeColor::ink(0.07);
inline constexpr ThemeColor cardRimHex = ThemeColor::ink(0.08);
inline constexpr ThemeColor logoFrontHex = ThemeColor::hex(0x3A4BD6);
inline constexpr ThemeColor logoBackHex = ThemeColor::hex(0x9AA5F2);

QColor background();
QColor surface();
QColor surface2();
QColor text();
QColor muted();
QColor faint();
QColor accent();
QColor onAccent();
QColor bad();
QColor rail();
QColor cardRim();

// The platform's sans-serif (the code: its monospace) at a fixed size in points, which are the
// interface's logical pixels.
QFont titleFont();   // 17 bold
QFont chipFont();    // 12 semibold
QFont bodyFont();    // 13 regular
QFont captionFont(); // 12 regular
QFont buttonFont();  // 14 bold
QFont railFont();    // 14 semibold
QFont codeFont();    // 34 semibold, monospaced

// streaming is good, error bad, the rest (connecting, waiting, awaiting approval) accent.
ChipTone chipTone(const AppStatus& status);
ThemeColor inkHex(ChipTone tone);
QColor ink(ChipTone tone);
QColor chipFill(ChipTone tone);

// The user-perceived characters of the code joined by ", ", so each digit is read out alone.
std::string codeAccessibilityLabel(std::string_view code);

} // namespace TandemvueTheme
} // namespace tandemvue
