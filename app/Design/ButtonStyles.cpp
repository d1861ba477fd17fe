/*
 * Draws a capsule-shaped button whose title wraps, and works out the height that the wrapped title
 * needs. The layout asks for a height at a given width, and painting then wraps the text with the
 * same padding and flags, so the two have to stay in step. The small style structs convert to the
 * one ButtonStyle that the button stores. One capsule path serves both the fill and the hit test.
 */
#include "app/Design/ButtonStyles.hpp"

#include "app/Design/FocusRing.hpp"
#include "app/Design/TandemvueTheme.hpp"

#include <QFontMetrics>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tandemvue {

namespace {

constexpr int padV = 10;
constexpr int padH = 14;

QPainterPath capsule(const QRectF& bounds) {
    QPainterPath path;
    // Half the shorter side makes the short ends full semicircles.
    const qreal radius = std::min(bounds.width(), bounds.height()) / 2;
    path.addRoundedRect(bounds, radius, radius);
    return path;
}

} // namespace

RailButtonStyle::operator ButtonStyle() const {
    return ButtonStyle{TandemvueTheme::railFont(), TandemvueTheme::text(), TandemvueTheme::rail(),
                       false};
}

AccentPillButtonStyle::operator ButtonStyle() const {
    return ButtonStyle{TandemvueTheme::buttonFont(), TandemvueTheme::onAccent(),
                       TandemvueTheme::accent(), true};
}

StyledButton::StyledButton(const QString& title, ButtonStyle style, QWidget* parent)
    : QAbstractButton(parent), style_(std::move(style)) {
    setText(title);
    setFont(style_.font);
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // Without this flag layouts would not call heightForWidth and a wrapped title would get the
    // height of one line.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    setCursor(Qt::PointingHandCursor);
}

qreal StyledButton::pressedScale() const {
    return isDown() ? 0.97 : 1.0;
}

int StyledButton::textFlags() const {
    return Qt::TextWordWrap | (style_.centresLines ? Qt::AlignHCenter : Qt::AlignLeft);
}

QSize StyledButton::sizeHint() const {
    const QFontMetrics metrics(font());
    // The width hint assumes an unwrapped title, while the minimum below leaves room for about one
    // character.
    return {metrics.horizontalAdvance(text()) + 2 * padH, metrics.height() + 2 * padV};
}

QSize StyledButton::minimumSizeHint() const {
    const QFontMetrics metrics(font());
    return {2 * padH + metrics.averageCharWidth(), metrics.height() + 2 * padV};
}

int StyledButton::heightForWidth(int width) const {
    const QFontMetrics metrics(font());
    // Keeps the wrapping width positive: a width of 20 less 28 of padding would give -8, so 1 is
    // used.
    const int inner = std::max(width - 2 * padH, 1);
    const QRect block = metrics.boundingRect(QRect(0, 0, inner, 100000), textFlags(), text());
    // One line is as high as the font; each further line adds a line's spacing.
    const int lines = std::max(1, int(std::lround(double(block.height()) / metrics.lineSpacing())));
    // With a font height of 17 and a line spacing of 18, a block 35 high rounds to 2 lines and
    // gives 17 + 18 + 20 = 55.
    return metrics.height() + (lines - 1) * metrics.lineSpacing() + 2 * padV;
}

void StyledButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = QRectF(rect());
    const qreal scale = pressedScale();
    // Moving the origin to the centre and back makes the button shrink towards its middle, the
    // focus ring and title with it.
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    painter.fillPath(capsule(bounds), style_.fill);
    if (FocusRing::shows(*this)) {
        FocusRing::paint(painter, bounds, std::min(bounds.width(), bounds.height()) / 2,
                         style_.fill, style_.textColor);
    }

    painter.setPen(style_.textColor);
    painter.setFont(font());
    const QRect inner = rect().adjusted(padH, padV, -padH, -padV);
    const QRect block = painter.fontMetrics().boundingRect(inner, textFlags(), text());
    QRect placed = block;
    // Centring the measured block, not each line, keeps left-aligned lines flush with each other
    // while the title as a whole sits in the middle.
    placed.moveCenter(inner.center());
    painter.drawText(placed, textFlags(), text());
}

bool StyledButton::hitButton(const QPoint& pos) const {
    return capsule(QRectF(rect())).contains(QPointF(pos));
}

} // namespace tandemvue
