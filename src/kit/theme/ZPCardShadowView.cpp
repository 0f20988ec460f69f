/*
 * Draws a soft shadow from a view that reaches kRadius beyond its card on each side. styleCard()
 * rounds the card and takes over its visibility and frame once, so it has to run again when those
 * change; placeAround() is enough for a new frame alone. paint() keeps the finished picture and
 * redraws it only when size, colour or corner differ.
 */
#include "kit/theme/ZPCardShadowView.h"

#include "kit/theme/ZPPalette.h"

namespace tessaline {

void ZPCardShadowView::placeAround(const ui::Rect& card)
{
    setFrame({ card.x - kRadius, card.y - kRadius, card.width + 2 * kRadius, card.height + 2 * kRadius });
}

void ZPCardShadowView::styleCard(ui::View& card, const std::shared_ptr<ZPPalette>& palette)
{
    card.setCornerRadius(kCornerRadius);
    cardCornerRadius = kCornerRadius;
    if (palette)
        color = palette->shadowColor();
    setHidden(card.isHidden());
    // The card's frame is used unconverted, so both views need the same superview.
    placeAround(card.frame());
    setNeedsLayout();
}

void ZPCardShadowView::paint(ui::Painter& painter)
{
    const ui::Size size { bounds().width, bounds().height };
    if (size.width <= 2 * kRadius || size.height <= 2 * kRadius)
        return;
    if (m_picture.isNull() || !(m_pictureSize == size) || !(m_pictureColor == color) || m_pictureCorner != cardCornerRadius) {
        const ui::Color shade = color;
        const double corner = cardCornerRadius;
        m_picture = ui::Image::drawn(size, [&](ui::Painter& drawing) {
            // Rounded rectangles growing outwards, fainter as they go.
            const ui::Rect card { kRadius, kRadius, size.width - 2 * kRadius, size.height - 2 * kRadius };
            const int steps = 6;
            for (int step = steps; step >= 1; --step) {
                const double grow = kRadius * step / steps;
                // The weights run from 1/21 for the outermost of the six layers to 6/21 for the
                // innermost and add up to 1, so their overlap comes to roughly shade.alpha *
                // kOpacity.
                const double weight = double(steps - step + 1) / (steps * (steps + 1) / 2.0);
                ui::Color layer = shade;
                layer.alpha = shade.alpha * kOpacity * weight;
                drawing.fillRect({ card.x - grow, card.y - grow, card.width + 2 * grow, card.height + 2 * grow }, layer, corner + grow);
            }
        });
        m_pictureSize = size;
        m_pictureColor = color;
        m_pictureCorner = cardCornerRadius;
    }
    painter.drawImage({ 0, 0, size.width, size.height }, m_picture);
}

} // namespace tessaline
