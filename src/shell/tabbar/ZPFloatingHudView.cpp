/*
 * Draws a two-line card whose words depend on an atomic mode, and turns a tap, Enter or Space into
 * a delegate call. The count and text setters go through onMain, and renderCount then reads the
 * mode and the run's total to fill the labels and the progress bar. Set the mode and total before
 * the count, because setting them draws nothing by itself. layoutInContainer places the bar,
 * layoutSubviews places the card inside it, and presses and keyboard focus change the values
 * layoutSubviews works from.
 */
#include "shell/tabbar/ZPFloatingHudView.h"

#include "shell/tabbar/ZPTabBarController.h"
#include "kit/theme/ZPPaletteManager.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"

#include <cstdio>

namespace tessaline {

namespace {
std::string formatCount(const std::string& format, std::uint64_t count)
{
    char buffer[256];
    // The format must hold exactly one %lu, which the cast matches. Text beyond 255 characters is
    // cut.
    std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<unsigned long>(count));
    return buffer;
}

// Main thread now, else queued so that calls from one thread keep their order.
void onMain(std::weak_ptr<ui::View> weak, std::function<void(ZPFloatingHudView&)> work)
{
    // Holding the view weakly lets queued work outlive it: the lock then fails and nothing runs.
    // The cast is valid because the callers pass their own weak_from_this().
    auto run = [weak = std::move(weak), work = std::move(work)] {
        if (auto view = std::static_pointer_cast<ZPFloatingHudView>(weak.lock()))
            work(*view);
    };
    if (Dispatch::isMainThread())
        run();
    else
        Dispatch::main().async(std::move(run));
}
} // namespace

ZPFloatingHudView::ZPFloatingHudView()
{
    buildSubviews();
    setAcceptsFocus(true);
}

std::shared_ptr<ZPFloatingHudView> ZPFloatingHudView::withDelegate(const std::shared_ptr<HudPresenting>& delegate)
{
    auto view = std::make_shared<ZPFloatingHudView>();
    view->setDelegate(delegate);
    return view;
}

void ZPFloatingHudView::buildSubviews()
{
    if (m_built)
        return;
    m_built = true;
    setCornerRadius(8);
    // The card is what shows: pressed, it is drawn smaller about the bar's centre.
    m_card = std::make_shared<ui::View>();
    m_card->setCornerRadius(8);
    // Touches must land on the bar itself, whose handlers do the scaling and the tap.
    m_card->setUserInteractionEnabled(false);
    addSubview(m_card);
    m_stack = std::make_shared<ui::StackView>(ui::LayoutAxis::Vertical);
    m_stack->spacing = 1;
    m_stack->setUserInteractionEnabled(false);
    m_primaryLabel = std::make_shared<ui::Label>();
    m_primaryLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_secondaryLabel = std::make_shared<ui::Label>();
    m_secondaryLabel->setFont(ui::Font::systemFontOfSize(14));
    m_stack->addArrangedSubview(m_primaryLabel);
    m_stack->addArrangedSubview(m_secondaryLabel);
    m_card->addSubview(m_stack);
    m_progressView = std::make_shared<ui::ProgressView>();
    m_progressView->setHidden(true);
    m_card->addSubview(m_progressView);
    updatePalette();
}

void ZPFloatingHudView::layoutSubviews()
{
    ui::Rect full = bounds();
    if (m_keyboardFocus)
        full = { kFocusInset, kFocusInset, std::max(0.0, full.width - 2 * kFocusInset), std::max(0.0, full.height - 2 * kFocusInset) };
    const double scale = transformScale();
    // The leftover space is split evenly on both sides. A 350 by 65 bar pressed to 0.975 gets a
    // card of 341.25 by 63.375 at (4.375, 0.8125).
    m_card->setFrame({ full.x + full.width * (1 - scale) / 2, full.y + full.height * (1 - scale) / 2, full.width * scale, full.height * scale });
    const ui::Rect b = m_card->bounds();
    // The text keeps its place in the bar when the card steps in for the focus ring.
    const double shift = m_keyboardFocus ? kFocusInset : 0;
    // With the ring, the card starts at 4 and the text at 16 inside it, still 20 from the bar's
    // edge. The text height stays 39 too: 65 - 12 - 14, or 57 - 8 - 10.
    m_stack->setFrame({ kSideInset - shift, 12 - shift, std::max(0.0, b.width - 2 * (kSideInset - shift)), std::max(0.0, b.height - (12 - shift) - (14 - shift)) });
    m_stack->layoutIfNeeded();
    m_progressView->setFrame({ kSideInset, b.height - 6 - 2, std::max(0.0, b.width - 2 * kSideInset), 2 });
}

void ZPFloatingHudView::anchorToView(const std::shared_ptr<ui::View>& container, std::function<double()> bottomAnchor)
{
    m_container = container;
    m_bottomAnchor = std::move(bottomAnchor);
    // shared_from_this needs the bar to be owned by a shared_ptr already, so this cannot move into
    // the constructor.
    container->addSubview(shared_from_this());
    layoutInContainer();
}

void ZPFloatingHudView::layoutInContainer()
{
    auto container = m_container.lock();
    if (!container)
        return;
    const ui::Rect b = container->bounds();
    const double bottom = m_bottomAnchor ? m_bottomAnchor() : b.height;
    // With the anchor at y 760 the top is 760 - 10 - 65 = 685.
    setFrame({ kSideInset, bottom - kBottomGap - kHeight, std::max(0.0, b.width - 2 * kSideInset), kHeight });
    layoutIfNeeded();
}

void ZPFloatingHudView::updatePalette()
{
    auto palette = ZPPaletteManager::getActivePalette();
    if (!palette)
        return;
    m_card->setBackgroundColor(palette->queueBackgroundColor());
    m_primaryLabel->setTextColor(palette->tintColor());
    m_secondaryLabel->setTextColor(palette->secondaryTextColor());
    m_progressView->progressTintColor = palette->tintColor();
    m_progressView->setNeedsLayout();
}

void ZPFloatingHudView::setItemCount(std::uint64_t count)
{
    // The mode is read when the work runs, not here, so a queued count is drawn in whatever mode
    // is set by then.
    onMain(weak_from_this(), [count](ZPFloatingHudView& view) { view.renderCount(count); });
}

void ZPFloatingHudView::setPrimaryText(const std::string& text)
{
    onMain(weak_from_this(), [text](ZPFloatingHudView& view) { view.m_primaryLabel->setText(text); });
}

void ZPFloatingHudView::setSecondaryText(const std::string& text)
{
    onMain(weak_from_this(), [text](ZPFloatingHudView& view) { view.m_secondaryLabel->setText(text); });
}

void ZPFloatingHudView::renderCount(std::uint64_t count)
{
    switch (presentationType()) {
    case kQueueMode:
        setHidden(count == 0);
        m_primaryLabel->setText("Queue");
        if (count == 0)
            m_secondaryLabel->setText("");
        else if (count == 1)
            m_secondaryLabel->setText(ZPLocalizedString("1 Package"));
        else
            m_secondaryLabel->setText(formatCount(ZPLocalizedString("%lu Packages"), count));
        m_progressView->setHidden(true);
        break;
    case kTasksMode: {
        m_primaryLabel->setText(ZPLocalizedString("Tasks In Progress"));
        setHidden(false);
        m_progressView->setHidden(count == 0);
        // Raising the total first keeps the fraction from going below zero. A first count of 5
        // makes the total 5 and the progress 0; a later count of 2 gives 0.6.
        if (count > progressTotal())
            setProgressTotal(count);
        const auto total = progressTotal();
        m_progressView->setProgress(total == 0 ? 0.0f : 1.0f - static_cast<float>(count) / static_cast<float>(total));
        if (count == 1)
            m_secondaryLabel->setText(ZPLocalizedString("1 Running Task"));
        else if (count > 1)
            m_secondaryLabel->setText(formatCount(ZPLocalizedString("%lu Running Tasks"), count));
        else
            m_primaryLabel->setText(ZPLocalizedString("Refresh Complete"));
        // At zero the secondary text is left alone, so the owner can put its summary there.
        break;
    }
    default:
        break;
    }
}

void ZPFloatingHudView::openPresentation()
{
    auto delegate = m_delegate.lock();
    if (!delegate)
        return;
    const auto type = presentationType();
    if (type == kQueueMode)
        delegate->presentQueue();
    else if (type == kTasksMode)
        delegate->presentTasks();
}

void ZPFloatingHudView::animateScale(double scale)
{
    // The phone springs to the new scale; here the scale is applied at once.
    setTransformScale(scale);
    // Called directly, so the card takes the new scale without waiting for a layout pass.
    layoutSubviews();
}

void ZPFloatingHudView::touchesBegan(ui::Point location)
{
    View::touchesBegan(location);
    animateScale(kPressedScale);
}

void ZPFloatingHudView::touchesEnded(ui::Point location, bool inside)
{
    View::touchesEnded(location, inside);
    animateScale(1.0);
    // One touch lifted inside is the tap. (A recogniser cannot be attached while the view is
    // being constructed: it would hold no reference to its view.)
    if (inside)
        openPresentation();
}

void ZPFloatingHudView::focusChanged(bool focused, bool byTab)
{
    ui::View::focusChanged(focused, byTab);
    // A click that gives the bar the keyboard shows no ring (the pointer is there): the card
    // steps in only for Tab and Shift+Tab.
    m_keyboardFocus = focused && byTab;
    setNeedsLayout();
    layoutIfNeeded();
}

bool ZPFloatingHudView::keyPressed(const ui::KeyPress& key)
{
    // Combinations with Control or Alt are left unhandled for others.
    if ((key.key != ui::KeyPress::Key::Enter && key.key != ui::KeyPress::Key::Space) || key.control || key.alt)
        return false;
    if (!isHidden())
        openPresentation();
    // The key counts as handled even when the bar is hidden and nothing opened.
    return true;
}

void ZPFloatingHudView::touchesCancelled()
{
    View::touchesCancelled();
    // Restores the size without opening anything, since a cancelled touch is no tap.
    animateScale(1.0);
}

} // namespace tessaline
