#pragma once
// An RGBA colour with components in 0.0-1.0, and the platform's named colours.

#include <string>

namespace tessaline::ui {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 0;

    static constexpr Color rgb(double r, double g, double b, double a = 1.0) { return { r, g, b, a }; }
    static constexpr Color white(double w, double a = 1.0) { return { w, w, w, a }; }

    static constexpr Color whiteColor() { return white(1.0); }
    static constexpr Color blackColor() { return white(0.0); }
    static constexpr Color clearColor() { return white(0.0, 0.0); }
    static constexpr Color lightGrayColor() { return white(2.0 / 3.0); }
    static constexpr Color grayColor() { return white(0.5); }
    static constexpr Color darkGrayColor() { return white(1.0 / 3.0); }
    static constexpr Color darkTextColor() { return white(0.0); }
    static constexpr Color redColor() { return rgb(1, 0, 0); }

    Color withAlpha(double a) const { return { red, green, blue, a }; }
    bool operator==(const Color&) const = default;
    // "rgba(r, g, b, a)" with three decimals, for messages of failed tests and logs.
    std::string description() const;
};

} // namespace tessaline::ui
