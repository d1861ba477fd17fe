/*
 * Provides plain geometry values with comparison and printing. A Rect may have a negative width or
 * height, meaning that it extends left or up from its origin. Its accessors allow for that, while
 * the raw fields, equality and printing show it as stored.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <ostream>

// Points, sizes and rectangles in display space, where y grows downward.
namespace tandemvue {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    // Nothing is normalised here, so negative sizes are kept.
    Rect(double x, double y, double width, double height) : origin{x, y}, size{width, height} {}
    Rect(Point o, Size s) : origin(o), size(s) {}

    // Same rectangle with non-negative width and height.
    Rect standardized() const {
        return {std::min(origin.x, origin.x + size.width),
                std::min(origin.y, origin.y + size.height), std::abs(size.width),
                std::abs(size.height)};
    }
    // With origin.x = 10 and a stored width of -4, minX is 6, maxX is 10 and width() is 4.
    double minX() const { return std::min(origin.x, origin.x + size.width); }
    double minY() const { return std::min(origin.y, origin.y + size.height); }
    double maxX() const { return std::max(origin.x, origin.x + size.width); }
    double maxY() const { return std::max(origin.y, origin.y + size.height); }
    // Needs no sign handling: 10 + -4 / 2 is 8, midway between 6 and 10.
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return std::abs(size.width); }
    double height() const { return std::abs(size.height); }
    bool isEmpty() const { return size.width == 0 || size.height == 0; }
    // The minimum edges are inside and the maximum edges outside, so a point on the border of two
    // adjoining rectangles belongs to one of them. An empty rectangle contains no point.
    bool contains(Point p) const {
        return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
    }

    // Compares stored fields, so a rectangle with a negative size differs from its standardized
    // form.
    bool operator==(const Rect&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Point& p) {
    return os << "(" << p.x << ", " << p.y << ")";
}
inline std::ostream& operator<<(std::ostream& os, const Size& s) {
    return os << s.width << "x" << s.height;
}
inline std::ostream& operator<<(std::ostream& os, const Rect& r) {
    return os << "{" << r.origin << ", " << r.size << "}";
}

} // namespace tandemvue
