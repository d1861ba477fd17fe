/*
 * Scales the two rectangles of the mark from design units to the requested size and paints them
 * with rounded corners. The constructor also installs the accessibility factory, which recognises
 * this widget by its type.
 */
#include "app/Design/TandemvueLogo.hpp"

#include "app/Design/Accessibility.hpp"
#include "app/Design/TandemvueTheme.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tandemvue {

QRectF LogoGeometry::scaled(const QRectF& rect, qreal side) {
    // For a side of 60 the factor is 0.5, so the back rectangle becomes 5, 11, 34, 25.
    const qreal k = side / designSide;
    return {rect.x() * k, rect.y() * k, rect.width() * k, rect.height() * k};
}

qreal LogoGeometry::radius(qreal size) {
    return size * 12 / designSide;
}

QPainterPath LogoRectShape::path(const QRectF& offered) const {
    const qreal side = std::min(offered.width(), offered.height());
    const QRectF placed = LogoGeometry::scaled(rect, side).translated(offered.topLeft());
    const qreal r = LogoGeometry::radius(side);
    QPainterPath path;
    path.addRoundedRect(placed, r, r);
    return path;
}

TandemvueLogo::TandemvueLogo(qreal size, QWidget* parent) : QWidget(parent), size_(size) {
    // Hidden from assistive technologies wherever it is shown: the title beside it says it.
    installInterfaceAccessibility();
    // A fractional size of 22.5 gives a 23-pixel widget, and painting then offsets the mark by
    // 0.25 on each side.
    const int side = int(std::ceil(size));
    setFixedSize(side, side);
}

void TandemvueLogo::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Centred in the widget, which is rounded up to whole pixels.
    const QRectF frame((width() - size_) / 2, (height() - size_) / 2, size_, size_);
    // The back rectangle goes first because the front one overlaps it; both use the same frame,
    // which keeps their offset.
    painter.fillPath(LogoRectShape{LogoGeometry::backRect}.path(frame),
                     TandemvueTheme::logoBackHex.color());
    painter.fillPath(LogoRectShape{LogoGeometry::frontRect}.path(frame),
                     TandemvueTheme::logoFrontHex.color());
}

} // namespace tandemvue
