/*
 * Paints a tone-coloured capsule and lets the wrapped-text base class draw the title over it.
 */
#include "app/Design/StatusChip.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tandemvue {

StatusChip::StatusChip(const QString& text, ChipTone tone, QWidget* parent)
    : WrappedText(text, TandemvueTheme::chipFont(), TandemvueTheme::ink(tone), 0, parent),
      tone_(tone) {
    setContentsMargins(10, 5, 10, 5);
    setAlignment(Qt::AlignCenter);
    QSizePolicy policy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    // Lets the layout ask for more height when the text wraps.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void StatusChip::paintEvent(QPaintEvent* event) {
    {
        // The enclosing block ends this painter before the base class paints, since a widget
        // allows one active painter at a time.
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect());
        const qreal radius = std::min(capsule.width(), capsule.height()) / 2;
        QPainterPath path;
        path.addRoundedRect(capsule, radius, radius);
        painter.fillPath(path, TandemvueTheme::chipFill(tone_));
    }
    WrappedText::paintEvent(event);
}

} // namespace tandemvue
