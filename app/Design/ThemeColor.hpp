#pragma once

#include <QColor>

#include <cstdint>

namespace tandemvue {

// One colour of the interface, in sRGB, each component in 0...1.
class ThemeColor {
public:
    // From 0xRRGGBB.
    static constexpr ThemeColor hex(uint32_t value, double opacity = 1) {
        return ThemeColor(double((value >> 16) & 0xff) / 255, double((value >> 8) & 0xff) / 255,
                          double(value & 0xff) / 255, opacity);
    }
    // The text colour at the given opacity: the secondary inks are the text, fainter.
    static constexpr ThemeColor ink(double opacity) { return hex(inkValue, opacity); }

    constexpr ThemeColor opacity(double value) const { return ThemeColor(red, green, blue, value); }
    QColor color() const {
        return QColor::fromRgbF(float(red), float(green), float(blue), float(alpha));
    }

    constexpr bool operator==(const ThemeColor&) const = default;

    double red;
    double green;
    double blue;
    double alpha;

private:
    static constexpr uint32_t inkValue = 0x0E1220;
    constexpr ThemeColor(double r, double g, double b, double a)
        : red(r), green(g), blue(b), alpha(a) {}
};

} // namespace tandemvue
