/*
 * Decides whether a control shows a keyboard focus ring and draws it inside the control's shape,
 * with colour and inset both depending on whether the fill is the accent.
 */
#include "app/Design/FocusRing.hpp"

#include "app/Design/TandemvueTheme.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QWidget>

#include <algorithm>

namespace tandemvue {

namespace {

bool isAccent(const QColor& fill) {
    return fill.alpha() == 255 && fill.rgb() == TandemvueTheme::accent().rgb();
}

} // namespace

bool FocusRing::shows(const QWidget& control) {
    return control.hasFocus() && control.window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

QColor FocusRing::color(const QColor& fill, const QColor& onFill) {
    return isAccent(fill) ? onFill : TandemvueTheme::accent();
}

void FocusRing::paint(QPainter& painter, const QRectF& bounds, qreal radius, const QColor& fill,
                      const QColor& onFill) {
    // The pen straddles its path, hence the half width: the ring covers 2 to 4 units from the edge
    // on the accent, 0 to 2 elsewhere.
    const qreal inset = (isAccent(fill) ? insetOnAccent : 0) + width / 2;
    const QRectF line = bounds.adjusted(inset, inset, -inset, -inset);
    if (line.isEmpty()) {
        return;
    }
    // The empty check above keeps the upper bound positive, as clamp needs.
    const qreal r = std::clamp(radius - inset, 0.0, std::min(line.width(), line.height()) / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color(fill, onFill), width));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(line, r, r);
    painter.restore();
}

} // namespace tandemvue
