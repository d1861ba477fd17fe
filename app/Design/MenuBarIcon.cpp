#include "app/Design/MenuBarIcon.hpp"

#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace tandemvue::MenuBarIcon {

namespace {

// Draws on demand, so every size and backing scale gets sharp pixels.
class MarkEngine : public QIconEngine {
public:
    explicit MarkEngine(QColor ink) : ink_(ink) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->translate(rect.topLeft());
        const qreal k = qreal(std::min(rect.width(), rect.height())) / side;
        painter->scale(k, k);
        QColor back = ink_;
        back.setAlphaF(ink_.alphaF() * 0.5f);
        fill(*painter, backRect, back);
        fill(*painter, frontRect, ink_);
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
    static void fill(QPainter& painter, const QRectF& rect, const QColor& color) {
        QPainterPath path;
        path.addRoundedRect(rect, cornerRadius, cornerRadius);
        painter.fillPath(path, color);
    }

    QColor ink_;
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

QColor inkFor(const QColor& panel) {
    return panel.lightnessF() < 0.5 ? Qt::white : Qt::black;
}

} // namespace tandemvue::MenuBarIcon
