#include "app/Design/MenuBarIcon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <optional>

namespace tandemvue::MenuBarIcon {

namespace {

// Draws on demand, so every size and backing scale gets sharp pixels.
class MarkEngine : public QIconEngine {
public:
    // One ink, or none for the two-tone mark.
    explicit MarkEngine(std::optional<QColor> ink) : ink_(ink) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        const qreal k = qreal(std::min(rect.width(), rect.height())) / side;
        painter->scale(k, k);
        if (ink_) {
            QColor back = *ink_;
            back.setAlphaF(ink_->alphaF() * 0.5f);
            fill(*painter, backRect, back);
            fill(*painter, frontRect, *ink_);
        } else {
            // A light card behind a dark one, each edged in the other's colour: on any ground
            // one of the two fills stands out and the other's rim draws its outline. The rim is
            // one device pixel at least.
            const qreal rim = std::max<qreal>(1.0 / k, 0.75);
            fill(*painter, backRect, twoToneDark);
            fill(*painter, backRect.adjusted(rim, rim, -rim, -rim), twoToneLight, rim);
            fill(*painter, frontRect, twoToneLight);
            fill(*painter, frontRect.adjusted(rim, rim, -rim, -rim), twoToneDark, rim);
        }
        painter->restore();
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return pixmap;
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override {
        const int edge = std::min(size.width(), size.height());
        return {edge, edge};
    }

    QIconEngine* clone() const override { return new MarkEngine(ink_); }
    QString key() const override { return QStringLiteral("tandemvue.mark"); }

private:
    // A rectangle inset by `inset` keeps the corners concentric with the outer one.
    static void fill(QPainter& painter, const QRectF& rect, const QColor& color, qreal inset = 0) {
        QPainterPath path;
        const qreal radius = std::max<qreal>(cornerRadius - inset, 0);
        path.addRoundedRect(rect, radius, radius);
        painter.fillPath(path, color);
    }

    std::optional<QColor> ink_;
};

} // namespace

QIcon makeImage() {
    QIcon icon(new MarkEngine(Qt::black));
    icon.setIsMask(true);
    return icon;
}

QIcon tinted(const QColor& ink) {
    return QIcon(new MarkEngine(ink));
}

QIcon twoTone() {
    return QIcon(new MarkEngine(std::nullopt));
}

} // namespace tandemvue::MenuBarIcon
