/*
 * Plain value types for layout and hit testing, compared field by field with exact doubles, so
 * results of rounding arithmetic may differ when they look equal.
 */
#pragma once
// Points, sizes and rectangles in points (one point is one device-independent pixel).

namespace tessaline::ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
    Point origin() const { return { x, y }; }
    Size size() const { return { width, height }; }
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    // The right and bottom edges are outside, so rectangles side by side never both claim a point:
    // with x 0 and width 10, 0 is in and 10 is out.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
};

struct EdgeInsets {
    double top = 0, left = 0, bottom = 0, right = 0;
    bool operator==(const EdgeInsets&) const = default;
};

} // namespace tessaline::ui
