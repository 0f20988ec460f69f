#pragma once
// The one card style of the tabs: a card with rounded corners and a soft shadow around it in
// the palette's shadow colour. The shadow is a view of its own behind the card, larger than it
// by the shadow's radius on every side, so the card itself can keep clipping its rows.

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace tessaline {

class ZPPalette;

class ZPCardShadowView final : public ui::View {
public:
    static constexpr double kCornerRadius = 20;
    static constexpr double kRadius = 12;
    static constexpr double kOpacity = 0.25;

    ui::Color color = ui::Color::blackColor();
    double cardCornerRadius = kCornerRadius;

    // Follows the card's frame (call after every layout of the card).
    void placeAround(const ui::Rect& card);
    // The card's corners and the shadow's colour from the palette.
    void styleCard(ui::View& card, const std::shared_ptr<ZPPalette>& palette);

protected:
    void paint(ui::Painter& painter) override;

private:
    // The shadow drawn once per size, colour and corner: a repaint (a scroll, a card moving)
    // shows the picture instead of filling six rounded rectangles again.
    ui::Image m_picture;
    ui::Size m_pictureSize;
    ui::Color m_pictureColor;
    double m_pictureCorner = -1;
};

} // namespace tessaline
