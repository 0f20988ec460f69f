/*
 * Shows one repository entry from an online directory as a page with its icon, texts and address,
 * and one row that adds it as a source. The views are built first, then filled from the entry and
 * wired to table, swipe and layout callbacks; the entry must therefore be set before the view
 * loads. Frames are worked out afresh at each layout pass, and colours arrive with the palette.
 * Both the look of the row and the action behind it rest on the same two checks: whether the
 * address can be brought into an acceptable form, and whether such a source exists already. An
 * accepted address goes to the shared source manager, which does the adding.
 */
#include "browse/SearchedRepoViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "kit/cells/SearchCell.h"
#include "database/model/ZPRSource.h"
#include "engine/sources/ZPRSources.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Bars.h"

#include <algorithm>

namespace tessaline {

namespace {

const ui::Color kAccentColor = ui::Color::rgb(0, 0.67, 0.88);
const char* kGenericCell = "genericCell";
constexpr double kMargin = 20;
// The name's left edge and the top of the description are both computed from this side length, so
// changing it moves the texts along with the icon.
constexpr double kIconSize = 100;

std::shared_ptr<ui::Label> makeLabel(ui::Font font, int lines = 1)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(font);
    label->setNumberOfLines(lines);
    return label;
}

} // namespace

SearchedRepoViewController::SearchedRepoViewController() = default;
SearchedRepoViewController::~SearchedRepoViewController() = default;

// Turns the entry's address into the form the manager is given: trimmed, then ended with a slash,
// then checked. For example " host/repo " becomes "host/repo/" before the check. A missing, blank
// or unacceptable address gives nullopt, which callers read as "cannot be added".
std::optional<std::string> SearchedRepoViewController::sourceLocation() const
{
    std::string location = trimmedText(m_searchedRepo.url.value_or(""));
    // This test has to precede the look at the last character, since back() on an empty string is
    // undefined.
    if (location.empty())
        return std::nullopt;
    // The slash is added before the check, so what is checked is exactly what is returned.
    if (location.back() != '/')
        location += '/';
    if (!ZPRSources::isAcceptableLocation(location))
        return std::nullopt;
    return location;
}

bool SearchedRepoViewController::isAlreadyAdded() const
{
    // Stored locations end with "/" and count as one source under http and https: the entry's
    // address is compared in that form, so that a directory entry written without the final slash,
    // or with the other scheme, is refused here with a card rather than silently by the manager.
    if (const auto& url = m_searchedRepo.url; url && !url->empty() && ZPRSource::objectForPrimaryKey(Value(*url)))
        return true;
    // The lookup above takes the address as the directory wrote it, while this one takes the
    // normalised form. An address that sourceLocation() rejects can thus still count as added
    // through the first lookup.
    const auto location = sourceLocation();
    return location && ZPRSources::sourceExists(*location);
}

void SearchedRepoViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_tasksProgressBar = std::make_shared<ui::ProgressView>();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    m_icon = std::make_shared<ui::ImageView>();
    m_nameLbl = makeLabel(ui::Font::boldSystemFontOfSize(24), 2);
    m_descriptionLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_informationTitle = makeLabel(ui::Font::boldSystemFontOfSize(20));
    m_informationTitle->setText(ZPLocalizedString("Information"));
    m_maintainerLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_maintainerLbl->setText(ZPLocalizedString("Maintainer"));
    m_urlLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_urlLbl->setText(ZPLocalizedString("URL"));
    m_sourceMaintainerLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_sourceMaintainerLbl->setTextAlignment(ui::TextAlignment::Right);
    m_sourceURLLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_sourceURLLbl->setTextAlignment(ui::TextAlignment::Right);
    m_maintainerSeparator = std::make_shared<ui::View>();
    m_maintainerSeparator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    m_addSourceTableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    // The table is laid out exactly one row high, and the page around it does the scrolling.
    m_addSourceTableView->setScrollEnabled(false);
    m_addSourceTableView->rowHeight = kRowHeight;
    for (const auto& child : std::initializer_list<std::shared_ptr<ui::View>> { m_icon, m_nameLbl, m_descriptionLbl, m_informationTitle,
             m_maintainerLbl, m_sourceMaintainerLbl, m_maintainerSeparator, m_urlLbl, m_sourceURLLbl, m_addSourceTableView })
        m_scrollView->contentView()->addSubview(child);
    view()->addSubview(m_scrollView);
    // Added after the scroll view so that it lies on top; both start at the upper edge and would
    // otherwise overlap the other way round.
    view()->addSubview(m_tasksProgressBar);
}

void SearchedRepoViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_tasksProgressBar->setHidden(true);
    setTitle(ZPLocalizedString("Source Page"));
    // shared_from_this() needs a shared_ptr that already owns the screen, so this wiring cannot
    // move into the constructor.
    auto self = std::static_pointer_cast<SearchedRepoViewController>(shared_from_this());
    m_addSourceTableView->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_addSourceTableView->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_addSourceTableView->registerCell(kGenericCell, [](const std::string& identifier) {
        return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
    });
    m_addSourceTableView->setBackgroundColor(ui::Color::clearColor());
    m_addSourceTableView->separatorColor = ui::Color::clearColor();
    // The page's scroll view takes every drag that starts over the page, so it carries the
    // rightward swipe back too; the screen's own view keeps it for what lies outside the page.
    addBackSwipe(*view(), self);
    addBackSwipe(*m_scrollView, self);
    std::weak_ptr<SearchedRepoViewController> weak = self;
    // The screen's own view stores this handler, so it holds a weak pointer; a strong one would
    // make the screen keep itself alive.
    view()->layoutHandler = weakCall(weak, &SearchedRepoViewController::layout);

    m_icon->setCornerRadius(kIconCornerRadius);
    m_icon->setContentMode(ui::ContentMode::ScaleAspectFit);
    loadIcon();
    // Texts from the directory are shown as text, whatever markup they hold.
    m_nameLbl->setText(m_searchedRepo.name.value_or(""));
    m_descriptionLbl->setText(m_searchedRepo.desc.value_or(""));
    m_sourceMaintainerLbl->setText(m_searchedRepo.maintainer.value_or(""));
    m_sourceURLLbl->setText(m_searchedRepo.url.value_or(""));
}

void SearchedRepoViewController::loadIcon()
{
    // An icon handed over by the opening screen is used as it is and spares the fetch.
    if (m_repoIcon && !m_repoIcon->isNull()) {
        m_icon->setImage(*m_repoIcon);
        return;
    }
    // The page shows at once with the placeholder; the icon replaces it when it arrives, so a
    // slow or hanging server never holds the page back.
    m_icon->setImage(SearchCell::placeholderImage());
    std::weak_ptr<SearchedRepoViewController> weak = std::static_pointer_cast<SearchedRepoViewController>(shared_from_this());
    // The completion may come after the screen is gone, hence the weak pointer. The loading flag
    // is cleared for either outcome, and an empty image leaves the placeholder in place.
    m_loadingIcon = fetchRemoteImage(trimmedText(m_searchedRepo.icon.value_or("")), kMaximumIconBytes, weakly(weak, [](SearchedRepoViewController& screen, const ui::Image& image) {
        screen.m_loadingIcon = false;
        if (!image.isEmpty())
            screen.m_icon->setImage(image);
    }));
}

void SearchedRepoViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // The view may have its size before the page can lay it out.
    view()->setNeedsLayout();
}

void SearchedRepoViewController::layout()
{
    // Without the page's views there is nothing to place, and the lines below use them unchecked.
    if (!m_scrollView)
        return;
    const double width = std::max(0.0, view()->bounds().width);
    const double height = std::max(0.0, view()->bounds().height);
    m_tasksProgressBar->setFrame({ 0, 0, width, 2 });
    m_scrollView->setFrame({ 0, 0, width, height });
    // A readable column on a wide window.
    const double column = std::min(width - 2 * kMargin, 720.0);
    // A width of 1000 gives a column of 720 starting at 140; a width of 400 gives 360 starting at
    // 20. On a window narrower than both margins the column turns negative, so the next line
    // raises it to 0.
    const double left = std::max(kMargin, (width - column) / 2);
    const double inner = std::max(0.0, column);

    m_icon->setFrame({ left, kMargin, kIconSize, kIconSize });
    const double textX = left + kIconSize + 16;
    const double textWidth = std::max(0.0, left + inner - textX);
    // The name's height is kept between 30 and 60: a measured 18 becomes 30, a measured 75 becomes
    // 60.
    const double nameHeight = std::min(60.0, m_nameLbl->sizeThatFits({ textWidth, 60 }).height);
    m_nameLbl->setFrame({ textX, kMargin + 8, textWidth, std::max(30.0, nameHeight) });
    // From here down, top is the running y position, and each block adds its height and gap.
    // Without a description the title sits at 144, the maintainer row at 184, the separator at
    // 216, the URL row at 226 and the table at 270.
    double top = kMargin + kIconSize + 20;
    const double descriptionHeight = m_descriptionLbl->text().empty() ? 0 : m_descriptionLbl->sizeThatFits({ inner, 2000 }).height;
    m_descriptionLbl->setFrame({ left, top, inner, descriptionHeight });
    top += descriptionHeight + (descriptionHeight > 0 ? 24 : 4);

    m_informationTitle->setFrame({ left, top, inner, 28 });
    top += 40;
    const double captionWidth = 110;
    const double valueWidth = std::max(0.0, inner - captionWidth - 8);
    m_maintainerLbl->setFrame({ left, top, captionWidth, 22 });
    m_sourceMaintainerLbl->setFrame({ left + captionWidth + 8, top, valueWidth, 22 });
    top += 32;
    m_maintainerSeparator->setFrame({ left, top, inner, 0.5 });
    top += 10;
    m_urlLbl->setFrame({ left, top, captionWidth, 22 });
    m_sourceURLLbl->setFrame({ left + captionWidth + 8, top, valueWidth, 22 });
    top += 44;
    m_addSourceTableView->setFrame({ left, top, inner, kRowHeight });
    m_addSourceTableView->setCornerRadius(10);
    top += kRowHeight + kMargin;

    const auto& content = m_scrollView->contentView();
    // Only the size is set; the origin is kept as found, so a layout pass does not shift the
    // content.
    content->setFrame({ content->frame().x, content->frame().y, width, top });
    m_scrollView->setContentSize({ width, top });
}

void SearchedRepoViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    // The palette can be absent, and the labels exist only once loadView() has run; in both cases
    // there is nothing to colour.
    if (!palette || !m_nameLbl)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    for (const auto& label : { m_nameLbl, m_informationTitle, m_sourceMaintainerLbl, m_sourceURLLbl })
        label->setTextColor(palette->primaryTextColor());
    // The captions and the description are the page's quieter texts.
    for (const auto& label : { m_descriptionLbl, m_maintainerLbl, m_urlLbl })
        label->setTextColor(palette->secondaryTextColor());
    // The row takes its background from the palette while it is being built, so it must be built
    // again to show the new colours.
    m_addSourceTableView->reloadData();
}

std::shared_ptr<ui::TableViewCell> SearchedRepoViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath)
{
    auto cell = table.dequeueReusableCellWithIdentifier(kGenericCell);
    if (!cell)
        cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kGenericCell);
    if (auto palette = this->palette())
        cell->setBackgroundColor(palette->cellBackgroundColor());
    cell->textLabel()->setText(ZPLocalizedString("Add this source"));
    cell->textLabel()->setTextColor(kAccentColor);
    cell->textLabel()->setFont(ui::Font::systemFontOfSize(17));
    // An entry without a usable address cannot become a source: the row says so by looking off.
    const bool usable = sourceLocation().has_value() || isAlreadyAdded();
    // Both properties are set for either outcome because a reused cell keeps its earlier values.
    // An entry already added stays tappable, so that the tap can explain why nothing is added.
    cell->setAlpha(usable ? 1.0 : 0.4);
    cell->setUserInteractionEnabled(usable);
    return cell;
}

void SearchedRepoViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    addSource();
}

// Repeats the checks at the moment of the tap, as the row's look dates from when its cell was
// built and sources may have changed since. The duplicate test comes first, so an existing source
// gets the card even if its address has no acceptable form.
void SearchedRepoViewController::addSource()
{
    if (isAlreadyAdded()) {
        m_errorCard = ErrorViewController::make();
        m_errorCard->showWithTitle(ZPLocalizedString("Source Error"), ZPLocalizedString("This source is already added to Tessaline."), 1,
            ZPLocalizedString("Close"), "", ZPErrorSelector());
        m_errorCard->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
        presentViewController(m_errorCard, true);
        return;
    }
    // An entry without a usable address cannot become a source; the manager would refuse it too.
    const auto location = sourceLocation();
    if (!location)
        return;
    // Plain http is confirmed by the user through the manager's own warning first.
    ZPRSources::sharedSources().addSourceWithLocation(*location, false);
}

void SearchedRepoViewController::backSwipe()
{
    // Does nothing when the screen is not inside a navigation controller.
    if (auto navigation = navigationController())
        navigation->popViewControllerAnimated(true);
}

} // namespace tessaline
