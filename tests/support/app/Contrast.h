#pragma once
// The contrast ratio of two colours as the accessibility guidelines define it, from 1 (the
// same luminance) to 21 (black on white).

#include "platform/ui/Color.h"

#include <QColor>

#include <algorithm>
#include <cmath>

namespace tessaline::test {

// An sRGB channel (0 to 1) made linear.
inline double linearChannel(double value)
{
    return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
}

inline double relativeLuminance(double red, double green, double blue)
{
    return 0.2126 * linearChannel(red) + 0.7152 * linearChannel(green) + 0.0722 * linearChannel(blue);
}

inline double contrastRatio(const ui::Color& a, const ui::Color& b)
{
    const double la = relativeLuminance(a.red, a.green, a.blue), lb = relativeLuminance(b.red, b.green, b.blue);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

inline double contrastRatio(const QColor& a, const QColor& b)
{
    return contrastRatio(ui::Color::rgb(a.redF(), a.greenF(), a.blueF()), ui::Color::rgb(b.redF(), b.greenF(), b.blueF()));
}

} // namespace tessaline::test
