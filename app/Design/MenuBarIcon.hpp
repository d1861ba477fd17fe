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

// The same mark in one ink, for a panel that does not tint templates itself.
QIcon tinted(const QColor& ink);

// Black on a light panel, white on a dark one.
QColor inkFor(const QColor& panel);

} // namespace MenuBarIcon
} // namespace tandemvue
