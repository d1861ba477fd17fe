/*
 * Paints a button that consists only of its title, aligned by the stretched flag, faded while
 * pressed and ringed when it has keyboard focus.
 */
#include "app/Design/PlainButton.hpp"

#include "app/Design/FocusRing.hpp"

#include <QFontMetrics>
#include <QPainter>

namespace tandemvue {

PlainButton::PlainButton(const QString& title, const QFont& font, const QColor& color,
                         bool stretched, QWidget* parent)
    : QAbstractButton(parent), color_(color), stretched_(stretched) {
    setText(title);
    setFont(font);
    setSizePolicy(stretched ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize PlainButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // A little air around the text, so the click target is not only the glyphs.
    return {metrics.horizontalAdvance(text()) + 4, metrics.height() + 4};
}

void PlainButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QColor shown = color_;
    if (isDown()) {
        // Scales the colour's own alpha, so a translucent title fades in proportion: 0.48 becomes
        // 0.288.
        shown.setAlphaF(shown.alphaF() * 0.6f);
    }
    painter.setPen(shown);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignVCenter | (stretched_ ? Qt::AlignHCenter : Qt::AlignLeft),
                     text());
    if (FocusRing::shows(*this)) {
        // The transparent fill makes the ring take the accent colour and sit at the very edge; its
        // radius of 4 becomes 3 at the pen's centre line.
        FocusRing::paint(painter, QRectF(rect()), 4, Qt::transparent, color_);
    }
}

} // namespace tandemvue
