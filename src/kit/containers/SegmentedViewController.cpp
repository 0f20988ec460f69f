#include "kit/containers/SegmentedViewController.h"

#include "kit/theme/ZPPaletteManager.h"

#include <algorithm>

namespace tessaline {

namespace {
constexpr double kTransitionDuration = 0.25;
} // namespace

SegmentedViewController::SegmentedViewController(std::vector<std::shared_ptr<ui::ViewController>> controllers, std::vector<std::string> titles, std::int64_t firstIndex)
    : m_viewControllers(std::move(controllers))
    , m_viewTitles(std::move(titles))
    , m_activeIndex(firstIndex)
{
}

void SegmentedViewController::setActiveIndex(std::int64_t index)
{
    m_activeIndex = index;
    if (isViewLoaded())
        switchTo(index);
}

void SegmentedViewController::viewSelectorIndexDidChange(ui::SegmentedControl& control)
{
    setActiveIndex(control.selectedSegmentIndex());
}

void SegmentedViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    m_viewSelector = std::make_shared<ui::SegmentedControl>(m_viewTitles);
    m_viewSelector->setSelectedSegmentIndex(long(m_activeIndex));
    if (auto colours = palette())
        paletteDidChange(colours);
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    m_viewSelector->addTarget(ui::ControlEvent::ValueChanged, [weak] {
        auto self = std::static_pointer_cast<SegmentedViewController>(weak.lock());
        if (self && self->m_viewSelector)
            self->viewSelectorIndexDidChange(*self->m_viewSelector);
    });
    // The bar sizes the control to its titles, within the room the window leaves it.
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withCustomView(m_viewSelector));
    if (m_activeIndex >= 0 && m_activeIndex < std::int64_t(m_viewControllers.size()))
        attach(m_viewControllers[size_t(m_activeIndex)]);
}

void SegmentedViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    if (!m_viewSelector || !palette)
        return;
    // The chosen segment's pill: white under the tint in the light styles, a dark grey in the
    // dark ones, where the lighter tint would not read on white.
    m_viewSelector->selectedSegmentTintColor = ZPPaletteManager::isDarkMode() ? ui::Color::white(0.24) : ui::Color::whiteColor();
    // Set after the pill's colour: the new tint redraws the control.
    m_viewSelector->setTintColor(palette->tintColor());
}

void SegmentedViewController::attach(const std::shared_ptr<ui::ViewController>& child)
{
    addChildViewController(child);
    auto childView = child->view();
    childView->setFrame(view()->bounds());
    childView->setFillsSuperview(true);
    view()->addSubview(childView);
    m_activeViewController = child;
}

void SegmentedViewController::switchTo(std::int64_t index)
{
    // An index outside the children (or the child already shown) changes nothing.
    if (index < 0 || index >= std::int64_t(m_viewControllers.size()))
        return;
    auto next = m_viewControllers[size_t(index)];
    auto previous = m_activeViewController;
    if (next == previous)
        return;
    if (!previous) {
        attach(next);
        return;
    }
    addChildViewController(next);
    const bool onScreen = isOnScreen();
    if (onScreen) {
        previous->beginAppearanceTransition(false, true);
        next->beginAppearanceTransition(true, true);
    }
    auto nextView = next->view();
    // The new child counts as shown from now on, so that a switch during the transition starts
    // from it.
    m_activeViewController = next;
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    ui::animate(kTransitionDuration, [&] {
        if (previous->isViewLoaded())
            previous->view()->removeFromSuperview();
        nextView->setFrame(view()->bounds());
        nextView->setFillsSuperview(true);
        view()->addSubview(nextView);
    }, [weak, previous, next, onScreen](bool) {
        auto self = std::static_pointer_cast<SegmentedViewController>(weak.lock());
        if (onScreen) {
            previous->endAppearanceTransition();
            next->endAppearanceTransition();
        }
        // The child left goes, unless a later switch came back to it.
        if (!self || self->m_activeViewController == previous)
            return;
        previous->removeFromParentViewController();
    });
}

} // namespace tessaline
