#pragma once

#include "platform/ScreenCapture.hpp"

#include <QImage>
#include <QWidget>

class QLabel;

namespace tandemvue {

// A borderless top-level window over one display, showing its frozen picture: above every
// other window, on every workspace, never focused or activated, transparent to the mouse,
// opaque black behind the picture.
class VeilPanel final : public QWidget {
public:
    // The picture fills the panel, scaled on both axes independently.
    VeilPanel(const platform::Image& image, QSize size);

    const QImage& picture() const { return picture_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QImage picture_;
    QLabel* view_;
};

} // namespace tandemvue
