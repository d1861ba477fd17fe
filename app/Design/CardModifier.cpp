/*
 * Wraps a content widget in a layout without margins and paints a rounded surface with a thin rim,
 * over which Qt then draws the content.
 */
#include "app/Design/CardModifier.hpp"

#include "app/Design/TandemvueTheme.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QVBoxLayout>

namespace tandemvue {

CardModifier::CardModifier(QWidget* content, qreal radius, QWidget* parent)
    : QWidget(parent), content_(content), radius_(radius) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The layout makes the card the content's parent, so the card deletes it and content_ is a
    // plain observing pointer.
    layout->addWidget(content);
}

void CardModifier::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    QPainterPath fill;
    fill.addRoundedRect(bounds, radius_, radius_);
    painter.fillPath(fill, TandemvueTheme::surface());

    // The stroke is inset by half its width so the rim does not grow the card.
    QPen rim(TandemvueTheme::cardRim(), 1, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    rim.setMiterLimit(10);
    painter.setPen(rim);
    painter.setBrush(Qt::NoBrush);
    const qreal inset = 0.5;
    // Taking the inset off keeps the rim concentric with the fill, 16 becoming 15.5, and a square
    // card stays at 0.
    const qreal inner = std::max<qreal>(radius_ - inset, 0);
    painter.drawRoundedRect(bounds.adjusted(inset, inset, -inset, -inset), inner, inner);
}

CardModifier* tandemvueCard(QWidget* content, qreal radius) {
    return new CardModifier(content, radius);
}

} // namespace tandemvue
