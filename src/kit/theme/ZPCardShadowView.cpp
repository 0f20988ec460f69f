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
    placeAround(card.frame());
    setNeedsLayout();
}

void ZPCardShadowView::paint(ui::Painter& painter)
{
    // Rounded rectangles growing outwards, fainter as they go.
    const ui::Rect card { kRadius, kRadius, bounds().width - 2 * kRadius, bounds().height - 2 * kRadius };
    if (card.width <= 0 || card.height <= 0)
        return;
    const int steps = 6;
    for (int step = steps; step >= 1; --step) {
        const double grow = kRadius * step / steps;
        const double weight = double(steps - step + 1) / (steps * (steps + 1) / 2.0);
        ui::Color layer = color;
        layer.alpha = color.alpha * kOpacity * weight;
        painter.fillRect({ card.x - grow, card.y - grow, card.width + 2 * grow, card.height + 2 * grow }, layer, cardCornerRadius + grow);
    }
}

} // namespace tessaline
