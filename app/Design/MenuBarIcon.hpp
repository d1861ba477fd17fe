#pragma once

#include <QColor>
#include <QIcon>
#include <QRectF>

namespace tandemvue {

// The 18-point mark of the tray: a half-transparent back rectangle under an opaque front one.
namespace MenuBarIcon {

inline constexpr qreal side = 18;
// The two rectangles in icon points: the union of the mark fills the width and is centred
// vertically.
inline const QRectF backRect{0, 2.0625, 12.75, 9.375};
inline const QRectF frontRect{5.25, 6.5625, 12.75, 9.375};
inline constexpr qreal cornerRadius = 2.25;

// A new template image: black, with only its alpha meaningful (the icon is marked as a mask), and
// drawn again at whatever size is asked.
QIcon makeImage();

// The same mark in one ink, for a panel that does not tint templates itself but names the
// colour its icons are drawn in.
QIcon tinted(const QColor& ink);

// The mark for a panel whose colour is unknown: a light back rectangle edged in dark under a
// dark front one edged in light, legible on a dark panel as on a light one.
QIcon twoTone();
inline const QColor twoToneLight{0xff, 0xff, 0xff};
inline const QColor twoToneDark{0x0e, 0x12, 0x20};

} // namespace MenuBarIcon
} // namespace tandemvue
