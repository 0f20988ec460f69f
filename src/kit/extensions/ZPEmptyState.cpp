#include "kit/extensions/ZPEmptyState.h"

#include "kit/theme/ZPPalette.h"

namespace tessaline {

namespace {
constexpr double kTop = 60;
constexpr double kHeight = 100;
} // namespace

ZPEmptyState::ZPEmptyState(const std::shared_ptr<ui::View>& container)
    : m_label(std::make_shared<ui::Label>())
{
    m_label->setNumberOfLines(0);
    m_label->setTextAlignment(ui::TextAlignment::Center);
    m_label->setFont(ui::Font::systemFontOfSize(17));
    // Clicks reach the list or page beneath (pull to refresh, the bar's items).
    m_label->setUserInteractionEnabled(false);
    m_label->setHidden(true);
    // Near the top of the area, clear of the floating indicator near its bottom.
    if (container) {
        container->addSubview(m_label);
        m_label->setFrame({ 0, kTop, container->bounds().width, kHeight });
        m_label->setTracksSuperviewWidth(true);
    }
}

void ZPEmptyState::show(const std::string& message)
{
    m_label->setText(message);
    m_label->setHidden(false);
    if (auto container = m_label->superview())
        container->bringSubviewToFront(m_label);
}

void ZPEmptyState::hide()
{
    m_label->setHidden(true);
}

bool ZPEmptyState::isShown() const
{
    return !m_label->isHidden();
}

void ZPEmptyState::updatePalette(const std::shared_ptr<ZPPalette>& palette)
{
    if (palette)
        m_label->setTextColor(palette->secondaryTextColor());
}

} // namespace tessaline
