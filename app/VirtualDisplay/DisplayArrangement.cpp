/*
 * Finds where a display goes next to the main one: first flush against the chosen edge, then moved
 * further out while other displays are in the way. The side fixes one axis and the alignment the
 * other, and the pushes change only the first. Coordinates have y growing downwards, so the top
 * side lies at smaller y.
 */
#include "app/VirtualDisplay/DisplayArrangement.hpp"

#include "platform/Geometry.hpp"

#include <algorithm>
#include <cmath>

namespace tandemvue::DisplayArrangement {

namespace {

// A segment of `length` along an edge that starts at `start` and is `mainLength` long, keeping
// at least one point of contact.
double along(double start, double mainLength, double length, double alignment) {
    // Alignment 0 lines up the starts of both edges and 1 their ends. For a main edge of 1080 from
    // 0 and a length of 1200, 0.5 gives -60, within the limits -1199 and 1079.
    double low = start - length + 1;
    // Keeps the upper limit from falling below the lower one when both lengths are tiny.
    double high = std::max(start + mainLength - 1, low);
    double wanted = start + alignment * (mainLength - length);
    return std::min(std::max(wanted, low), high);
}

} // namespace

Point origin(const Rect& main, const std::vector<Rect>& others, ScreenSide side, Size size,
             double alignment) {
    // A NaN would pass through the min and max in along() unchanged and end up in the origin.
    if (!std::isfinite(alignment)) {
        alignment = 0.5;
    }
    const double w = size.width;
    const double h = size.height;
    double x = 0;
    double y = 0;
    switch (side) {
    case ScreenSide::left:
        x = main.minX() - w;
        y = along(main.minY(), main.height(), h, alignment);
        break;
    case ScreenSide::right:
        x = main.maxX();
        y = along(main.minY(), main.height(), h, alignment);
        break;
    case ScreenSide::top:
        x = along(main.minX(), main.width(), w, alignment);
        y = main.minY() - h;
        break;
    case ScreenSide::bottom:
        x = along(main.minX(), main.width(), w, alignment);
        y = main.maxY();
        break;
    }

    // Each push moves the candidate past everything it overlapped, always outwards, so one pass
    // per other display plus a final check is enough. The bound also guarantees that the loop
    // ends.
    for (size_t push = 0; push < others.size() + 1; ++push) {
        Rect candidate(x, y, w, h);
        std::vector<Rect> inTheWay;
        for (const auto& other : others) {
            if (intersects(other, candidate)) {
                inTheWay.push_back(other);
            }
        }
        if (inTheWay.empty()) {
            break;
        }
        auto byMinX = [](const Rect& a, const Rect& b) { return a.minX() < b.minX(); };
        auto byMaxX = [](const Rect& a, const Rect& b) { return a.maxX() < b.maxX(); };
        auto byMinY = [](const Rect& a, const Rect& b) { return a.minY() < b.minY(); };
        auto byMaxY = [](const Rect& a, const Rect& b) { return a.maxY() < b.maxY(); };
        // Jumps to the outermost edge of all the blocking displays at once. On the right, a
        // blocker spanning 1920 to 3840 moves x to 3840.
        switch (side) {
        case ScreenSide::left:
            x = std::min_element(inTheWay.begin(), inTheWay.end(), byMinX)->minX() - w;
            break;
        case ScreenSide::right:
            x = std::max_element(inTheWay.begin(), inTheWay.end(), byMaxX)->maxX();
            break;
        case ScreenSide::top:
            y = std::min_element(inTheWay.begin(), inTheWay.end(), byMinY)->minY() - h;
            break;
        case ScreenSide::bottom:
            y = std::max_element(inTheWay.begin(), inTheWay.end(), byMaxY)->maxY();
            break;
        }
    }
    // Centring can give half points: -49.5 becomes -50, as std::round goes away from zero.
    return {std::round(x), std::round(y)};
}

} // namespace tandemvue::DisplayArrangement
