#pragma once

// Reading rendered pictures of the interface: colours at points, the colours a region holds,
// and the picture kept on disk for a person to look at.
#include <QColor>
#include <QDir>
#include <QImage>
#include <QLayout>
#include <QRect>
#include <QString>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

namespace tandemvue::test {

// The widget as it is on screen, laid out, at scale 1.
inline QImage render(QWidget& widget) {
    widget.ensurePolished();
    if (widget.layout() != nullptr) {
        widget.layout()->activate();
    }
    return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32);
}

inline QString snapshotDir() {
    return QStringLiteral(TANDEMVUE_SNAPSHOT_DIR);
}

// Keeps the picture as <name>.png under the build folder.
inline void keep(const QImage& image, const QString& name) {
    QDir().mkpath(snapshotDir());
    const QString path = snapshotDir() + "/" + name + ".png";
    ASSERT_TRUE(image.save(path)) << path.toStdString();
}

// A colour painted at alpha over white, as it shows on the panel.
inline QColor overWhite(const QColor& color) {
    const double a = color.alphaF();
    auto blend = [a](double c) { return int(std::lround((c * a + (1 - a)) * 255)); };
    return QColor(blend(color.redF()), blend(color.greenF()), blend(color.blueF()));
}

inline QColor overColor(const QColor& top, const QColor& below) {
    const double a = top.alphaF();
    auto blend = [a](double t, double b) { return int(std::lround((t * a + b * (1 - a)) * 255)); };
    return QColor(blend(top.redF(), below.redF()), blend(top.greenF(), below.greenF()),
                  blend(top.blueF(), below.blueF()));
}

inline int distance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 6) {
    return distance(a, b) <= tolerance;
}

inline QColor pixel(const QImage& image, QPoint point) {
    return image.pixelColor(point);
}

// Whether some pixel of the region is within tolerance of the colour (text glyphs: their
// darkest pixels reach the ink).
inline bool holds(const QImage& image, const QRect& region, const QColor& color,
                  int tolerance = 12) {
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            if (near(image.pixelColor(x, y), color, tolerance)) {
                return true;
            }
        }
    }
    return false;
}

// The contrast ratio of two opaque colours (1 to 21), from their relative luminances.
inline double contrast(const QColor& a, const QColor& b) {
    auto luminance = [](const QColor& c) {
        auto linear = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The share of a picture's pixels that stand out from the ground by at least 3:1.
inline double standingOut(const QImage& picture, const QColor& ground) {
    int count = 0;
    for (int y = 0; y < picture.height(); ++y) {
        for (int x = 0; x < picture.width(); ++x) {
            count += contrast(picture.pixelColor(x, y), ground) >= 3 ? 1 : 0;
        }
    }
    return picture.isNull() ? 0 : double(count) / (picture.width() * picture.height());
}

// The colour most pixels of the region have.
inline QColor dominant(const QImage& image, const QRect& region) {
    std::map<QRgb, int> counts;
    const QRect inside = region.intersected(image.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            ++counts[image.pixel(x, y) | 0xff000000u];
        }
    }
    QRgb best = 0;
    int most = -1;
    for (auto [rgb, count] : counts) {
        if (count > most) {
            best = rgb;
            most = count;
        }
    }
    return QColor::fromRgb(best);
}

} // namespace tandemvue::test

inline std::ostream& operator<<(std::ostream& os, const QColor& color) {
    return os << color.name(QColor::HexArgb).toStdString();
}

// Texts in failure messages as they read.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
