/*
 * Puts a header with artwork and a title above the base class's list of "Changelog" data, and
 * offers "Done" when the screen is the root of a presented stack. The header is built when the
 * view loads and places its parts in a layout handler. The button is decided anew at each
 * appearance, since it depends on where the screen then stands. The title label is kept so that a
 * palette change can recolour it.
 */
#include "details/changelog/ChangelogViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/extensions/ZPRoundedImage.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

ChangelogViewController::ChangelogViewController()
    : RootViewController(dataWithPlist("Changelog"))
{
}

bool ChangelogViewController::isPresentedRoot() const
{
    auto navigation = navigationController();
    if (!navigation || navigation->viewControllers().empty() || navigation->viewControllers().front().get() != this)
        return false;
    return navigation->presentingViewController() != nullptr;
}

void ChangelogViewController::done()
{
    // Pushed on another screen's stack there is nothing of this screen's own to close.
    if (isPresentedRoot())
        dismissViewControllerAnimated(true);
}

std::shared_ptr<ui::View> ChangelogViewController::headerView()
{
    auto header = std::make_shared<ui::View>(ui::Rect { 0, 0, view()->bounds().width, kHeaderHeight });
    m_headerImageView = std::make_shared<ui::ImageView>(roundedResourceImage("iTunesArtwork.png", 90, 23));
    m_headerImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_headerImageView->setCornerRadius(23);
    header->addSubview(m_headerImageView);
    m_headerLabel = std::make_shared<ui::Label>();
    m_headerLabel->setText(ZPLocalizedString("Changelog"));
    m_headerLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_headerLabel->setTextAlignment(ui::TextAlignment::Center);
    if (auto colours = palette())
        m_headerLabel->setTextColor(colours->primaryTextColor());
    header->addSubview(m_headerLabel);
    // Top to bottom, spread evenly over the height: a gap of 20, the artwork, the title, a gap of 20.
    ui::View* raw = header.get();
    auto image = m_headerImageView;
    auto label = m_headerLabel;
    // The header is captured as a raw pointer: a shared one, stored in the header's own handler,
    // would keep the header alive for good.
    header->layoutHandler = [raw, image, label] {
        const ui::Rect bounds = raw->bounds();
        const double labelHeight = std::ceil(label->sizeThatFits({ bounds.width, 0 }).height);
        // At the height of 178 with a title 20 high, 28 is left and each space is 9.33: the
        // artwork starts at 29.33, the title at 128.67. A title too tall for the rest gives 0
        // rather than a negative space that would pull the parts over each other.
        const double spacing = std::max(0.0, (bounds.height - 20 - 90 - labelHeight - 20) / 3);
        image->setFrame({ (bounds.width - 90) / 2, 20 + spacing, 90, 90 });
        label->setFrame({ 0, 20 + spacing + 90 + spacing, bounds.width, labelHeight });
    };
    header->setNeedsLayout();
    return header;
}

void ChangelogViewController::viewDidLoad()
{
    RootViewController::viewDidLoad();
    setTableHeaderView(headerView());
}

void ChangelogViewController::viewWillAppear(bool animated)
{
    RootViewController::viewWillAppear(animated);
    // "Done" only where it closes something: on the first screen of a presented stack.
    auto& items = navigationItem().rightBarButtonItems;
    // The screen can appear more than once; without this each appearance would add another button.
    items.clear();
    if (isPresentedRoot()) {
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        auto doneItem = ui::BarButtonItem::withSystemItem(ui::SystemItem::Done, weakCall(this, &ChangelogViewController::done));
        doneItem->closesScreen = true;
        items.push_back(doneItem);
    }
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

void ChangelogViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    // Any style but 0 drops the overrides, so the fixed light colours do not linger after a
    // switch.
    if (style == 0) {
        setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96, 1.0), "backgroundColor");
        setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        resetOverridesColors();
    }
}

void ChangelogViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    RootViewController::paletteDidChange(palette);
    // The label is missing until headerView() has run; a palette that changes earlier is picked up
    // there.
    if (m_headerLabel && palette)
        m_headerLabel->setTextColor(palette->primaryTextColor());
    if (auto table = tableView())
        table->reloadData();
}

} // namespace tessaline
