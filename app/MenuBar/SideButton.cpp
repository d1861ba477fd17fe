/*
 * Paints one side of the picker as a rounded, filled button whose title adapts to the width the
 * layout grants. The selection is fixed at construction, and painting takes the fill and ink from
 * it. The horizontal size policy is Ignored, so the button may be narrower than its title and
 * paintEvent() has to fit the text itself.
 */
#include "app/MenuBar/SideButton.hpp"

#include "app/Design/Accessibility.hpp"
#include "app/Design/FocusRing.hpp"
#include "app/Design/TandemvueTheme.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace tandemvue {

SideButton::SideButton(const QString& title, bool selected, QWidget* parent)
    : QAbstractButton(parent), selected_(selected) {
    // Before anything that announces a change, which makes the accessible interface.
    makeSelectableButton(this, selected);
    setText(title);
    setFont(TandemvueTheme::captionFont());
    setMinimumHeight(28);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    setCursor(Qt::PointingHandCursor);
}

QSize SideButton::sizeHint() const {
    return {fontMetrics().horizontalAdvance(text()) + 8, std::max(28, fontMetrics().height())};
}

void SideButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 8, 8);
    const QColor fill = selected_ ? TandemvueTheme::accent() : TandemvueTheme::surface2();
    const QColor ink = selected_ ? TandemvueTheme::onAccent() : TandemvueTheme::text();
    painter.fillPath(shape, fill);
    if (FocusRing::shows(*this)) {
        FocusRing::paint(painter, QRectF(rect()), 8, fill, ink);
    }

    QFont shown = font();
    const int room = width() - 4;
    const int full = fontMetrics().horizontalAdvance(text());
    if (full > room && full > 0) {
        // At 64 pixels wide the room is 60. A title of 75 gives a factor of 0.8, so a 13-pixel
        // font becomes 10; a title of 100 would give 0.6, is held at 0.75 and then elided.
        const double factor = std::max(0.75, double(room) / full);
        shown.setPixelSize(std::max(1, int(font().pixelSize() * factor)));
    }
    painter.setFont(shown);
    painter.setPen(ink);
    painter.drawText(rect(), Qt::AlignCenter,
                     QFontMetrics(shown).elidedText(text(), Qt::ElideRight, room));
}

} // namespace tandemvue
