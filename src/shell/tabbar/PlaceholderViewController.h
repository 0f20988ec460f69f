#pragma once
// A themed screen that shows a title and a line of text: what a tab shows until its own
// screen exists.

#include "kit/theme/ZPPalettedViewController.h"

namespace tessaline {

class PlaceholderViewController : public ZPPalettedViewController {
public:
    PlaceholderViewController(std::string title, std::string text);
    void loadView() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;
    std::shared_ptr<ui::Label> textLabel() const { return m_textLabel; }
    std::shared_ptr<ui::View> card() const { return m_card; }

private:
    void layout();
    std::string m_text;
    std::shared_ptr<ui::Label> m_textLabel;
    std::shared_ptr<ui::View> m_card;
};

} // namespace tessaline
