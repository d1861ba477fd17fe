#pragma once

#include <QColor>
#include <QRectF>

class QPainter;
class QWidget;

namespace tandemvue {

// The mark of the control that has the keyboard focus: a ring along the control's rounded
// shape, laid inside its edge so that no size changes. It shows once the keyboard has moved the
// focus in the window; a click before that gives the focus without the ring.
struct FocusRing {
    static constexpr qreal width = 2;
    // On a shape filled with the accent the ring is the text colour, one more ring's width in.
    static constexpr qreal insetOnAccent = 2;

    static bool shows(const QWidget& control);
    // `fill` is the shape's own colour (transparent for a text-only control), `onFill` the
    // colour of what is written on it.
    static void paint(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& fill,
                      const QColor& onFill);
    // The ring's colour on a shape of that fill.
    static QColor color(const QColor& fill, const QColor& onFill);
};

} // namespace tandemvue
