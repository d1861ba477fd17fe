#include "app/Design/StatusChip.hpp"

#include <QPainter>
#include <QPainterPath>

namespace tandemvue {

StatusChip::StatusChip(const QString& text, ChipTone tone, QWidget* parent)
    : QLabel(text, parent), tone_(tone) {
    setFont(TandemvueTheme::chipFont());
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, TandemvueTheme::ink(tone));
    setPalette(colours);
    setContentsMargins(10, 5, 10, 5);
    setAlignment(Qt::AlignCenter);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChip::paintEvent(QPaintEvent* event) {
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF capsule = QRectF(rect());
        const qreal radius = capsule.height() / 2;
        QPainterPath path;
        path.addRoundedRect(capsule, radius, radius);
        painter.fillPath(path, TandemvueTheme::chipFill(tone_));
    }
    QLabel::paintEvent(event);
}

} // namespace tandemvue
