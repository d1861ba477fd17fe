#pragma once

#include <QPainterPath>
#include <QRectF>
#include <QWidget>

namespace tandemvue {

// The mark in a design square of 120 units, origin top-left, y downward: a pale rectangle behind
// and up to the left, a strong one in front and down to the right.
namespace LogoGeometry {

inline constexpr qreal designSide = 120;
inline const QRectF backRect{10, 22, 68, 50};
inline const QRectF frontRect{38, 46, 68, 50};
inline const QRectF unionRect{10, 22, 96, 74};

// Every coordinate and size multiplied by side / 120.
QRectF scaled(const QRectF& rect, qreal side);
// One tenth of the side.
qreal radius(qreal size);

} // namespace LogoGeometry

// One rectangle of the mark, laid into any offered rectangle by its shorter side and anchored at
// that rectangle's top-left corner.
struct LogoRectShape {
    QRectF rect; // design units

    QPainterPath path(const QRectF& offered) const;
};

// The mark as a size x size widget, in the theme's two logo blues. The title beside it carries
// the meaning, so it is left out of the accessibility tree.
class TandemvueLogo : public QWidget {
    Q_OBJECT

public:
    explicit TandemvueLogo(qreal size, QWidget* parent = nullptr);

    qreal logoSize() const { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal size_;
};

} // namespace tandemvue
