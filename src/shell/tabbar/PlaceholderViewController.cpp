/*
 * Builds one card with centred text and sizes it by hand on each layout pass, while colours come
 * separately through paletteDidChange.
 */
#include "shell/tabbar/PlaceholderViewController.h"

namespace tessaline {

using namespace ui;

PlaceholderViewController::PlaceholderViewController(std::string title, std::string text)
    : m_text(std::move(text))
{
    setTitle(title);
}

void PlaceholderViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_card = std::make_shared<View>();
    m_card->setCornerRadius(12);
    view()->addSubview(m_card);
    m_textLabel = std::make_shared<Label>();
    m_textLabel->setNumberOfLines(0);
    m_textLabel->setTextAlignment(TextAlignment::Center);
    m_textLabel->setText(m_text);
    m_card->addSubview(m_textLabel);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // The view keeps this handler, so it holds the controller weakly; a strong pointer would make
    // a cycle.
    view()->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
    layout();
}

void PlaceholderViewController::layout()
{
    const Rect bounds = view()->bounds();
    m_card->setFrame({ 16, 24, bounds.width - 32, 120 });
    // The width loses 32 for the card's margins and 24 for the label's: 390 gives 334.
    m_textLabel->setFrame({ 12, 12, bounds.width - 56, 96 });
}

void PlaceholderViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    // A palette can arrive before loadView has made the card.
    if (!isViewLoaded() || !m_card)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    // A cell colour equal to the background would make the card invisible.
    m_card->setBackgroundColor(palette->cellBackgroundColor() == palette->backgroundColor() ? palette->foregroundColor() : palette->cellBackgroundColor());
    m_textLabel->setTextColor(palette->primaryTextColor());
}

} // namespace tessaline
