#include "app/Overlay/VeilPanel.hpp"

#include <QLabel>
#include <QPalette>
#include <QPixmap>

namespace tandemvue {

namespace {

// Our images are B, G, R, A bytes, as Qt's 32-bit formats on a little-endian machine; a
// screen picture is opaque, whatever its fourth byte says.
QImage toQImage(const platform::Image& image) {
    if (image.width <= 0 || image.height <= 0 || image.bytesPerRow < image.width * 4 ||
        image.data.size() < size_t(image.bytesPerRow) * size_t(image.height)) {
        return {};
    }
    return QImage(image.data.data(), image.width, image.height, image.bytesPerRow,
                  QImage::Format_RGB32)
        .copy();
}

} // namespace

VeilPanel::VeilPanel(const platform::Image& image, QSize size)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::X11BypassWindowManagerHint | Qt::WindowDoesNotAcceptFocus |
                           Qt::WindowTransparentForInput | Qt::NoDropShadowWindowHint),
      picture_(toQImage(image)), view_(new QLabel(this)) {
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_DeleteOnClose, false);
    setFocusPolicy(Qt::NoFocus);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);
    resize(size);

    view_->setGeometry(0, 0, size.width(), size.height());
    view_->setScaledContents(true);
    view_->setFocusPolicy(Qt::NoFocus);
    view_->setAttribute(Qt::WA_TransparentForMouseEvents);
    view_->setPixmap(QPixmap::fromImage(picture_));
}

void VeilPanel::resizeEvent(QResizeEvent* event) {
    // The picture follows the panel's size.
    view_->setGeometry(rect());
    QWidget::resizeEvent(event);
}

} // namespace tandemvue
