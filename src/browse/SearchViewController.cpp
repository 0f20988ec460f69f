/*
 * Runs a search screen with two pages under one text field: past and trending searches while
 * nothing is sought, and cards of packages, developers and sources once a search runs. A search
 * starts from typing, from choosing a past or trending term, or from a name left in the
 * preferences. The local package query and two online searches then fill separate result members,
 * and each filling reloads its table and calls layoutPages, which sizes the cards from the row
 * counts. Online answers carry a request number, so late ones are dropped. loadView must have
 * built the views before the other methods use them.
 */
#include "browse/SearchViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/extensions/ZPRemoteImage.h"
#include "kit/theme/ZPPaletteManager.h"
#include "kit/cells/SearchCell.h"
#include "browse/SearchedRepoViewController.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"
#include "platform/NotificationCenter.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/PackageCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/LocalizedBundle.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "webservices/maker/ZPStatistics.h"

#include <algorithm>
#include <cstdio>

namespace tessaline {

namespace {

const char* kHistoryCell = "genericCell";

// The search field: Escape cancels the search, as the cancel button does, while there is a
// search to cancel; otherwise the key goes on to the window.
class SearchField final : public ui::TextField {
public:
    // Returns true when it cancelled a search and so used up the key, false when the key should go
    // on. It may be left unset.
    std::function<bool()> onEscape;
    bool keyPressed(const ui::KeyPress& key) override
    {
        // The handler stands last in the condition because calling it cancels the search: it must
        // run only for a plain Escape, not for one pressed with Control or Alt.
        if (key.key == ui::KeyPress::Key::Escape && !key.control && !key.alt && onEscape && onEscape())
            return true;
        return ui::TextField::keyPressed(key);
    }
};
constexpr double kMargin = 20;
constexpr double kBarHeight = 36;
// The room above a card's table. The title starts at 16 and is 30 high, so it ends at 46 and
// leaves 10 before the first row at 56.
constexpr double kCardHeaderHeight = 56;

// The length as the search field counts it: UTF-16 units, so an emoji counts two.
std::size_t utf16Length(const std::string& text)
{
    // Counts from the lead bytes of the UTF-8 text alone, without decoding it. An empty text gives
    // 0.
    std::size_t length = 0;
    for (unsigned char byte : text) {
        // Continuation bytes have the form 10xxxxxx and belong to a character that its lead byte
        // has already counted.
        if ((byte & 0xC0) == 0x80)
            continue;
        // A lead byte from 0xF0 up starts a four-byte character, which UTF-16 writes as a
        // surrogate pair. So "é" (C3 A9) counts 1, and an emoji (F0 9F 98 80) counts 2.
        length += byte >= 0xF0 ? 2 : 1;
    }
    return length;
}

// A table inside a card does not scroll by itself: layoutPages makes it as tall as all its rows,
// and the page around it scrolls. The row height given here has to agree with
// heightForRowAtIndexPath and with the heights layoutPages works out.
std::shared_ptr<ui::TableView> makeCardTable(double rowHeight)
{
    auto table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    table->setScrollEnabled(false);
    table->rowHeight = rowHeight;
    return table;
}

std::shared_ptr<ui::Label> makeTitle(const std::string& text)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(ui::Font::boldSystemFontOfSize(22));
    label->setText(text);
    return label;
}

const ui::Color kAccentColor = ui::Color::rgb(0, 0.67, 0.88);
// A followed developer's name: the bright cyan on the dark styles, a deeper one (5.6:1 on
// white) on the light style, where the bright one reads at 1.9:1.
const ui::Color kFollowedColor = ui::Color::rgb(0, 0.82, 0.88);
const ui::Color kFollowedColorOnLight = ui::Color::rgb(0, 0.45, 0.50);
const char* kSearchCell = "searchCell";
// An avatar or a repository icon is a small picture; anything larger is not one.
constexpr std::size_t kMaximumImageBytes = 2 * 1024 * 1024;

const ui::Image& placeholderImage()
{
    return SearchCell::placeholderImage();
}

// The cast is unchecked, so the page must be one of the ContentScrollView objects made in
// loadView. Cards go into its content view, whose size layoutPages sets.
ui::View& contentOf(const std::shared_ptr<ui::View>& page)
{
    return *static_cast<ui::ContentScrollView&>(*page).contentView();
}

} // namespace

SearchViewController::SearchViewController() = default;

SearchViewController::~SearchViewController()
{
    // A typing timer may still be waiting when the screen goes; stopping it leaves nothing
    // scheduled on the screen's behalf.
    if (m_typingTimer)
        m_typingTimer->invalidate();
}

// Only builds the views and nests them. Callbacks, data sources and cell types are attached in
// viewDidLoad, frames come from layoutPages and colours from paletteDidChange.
void SearchViewController::loadView()
{
    ZPPalettedViewController::loadView();
    // It has to be a SearchField, since viewDidLoad casts it back to one to set the Escape
    // handler.
    m_searchBar = std::make_shared<SearchField>();
    m_searchBar->setPlaceholder(ZPLocalizedString("Packages, Developers and Sources"));
    m_searchQueryControl = std::make_shared<ui::SegmentedControl>(std::vector<std::string> { ZPLocalizedString("Exact"), ZPLocalizedString("Fuzzy") });
    m_cancelBtn = std::make_shared<ui::Button>();
    m_cancelBtn->setTitle(ZPLocalizedString("Cancel"));

    m_statsPage = std::make_shared<ui::ContentScrollView>();
    m_historyCard = std::make_shared<ui::View>();
    m_historyTitle = makeTitle(ZPLocalizedString("Recent Searches"));
    m_historyTable = makeCardTable(kHistoryRowHeight);
    m_historyCard->addSubview(m_historyTitle);
    m_historyCard->addSubview(m_historyTable);
    contentOf(m_statsPage).addSubview(m_historyCard);
    m_trendingCard = std::make_shared<ui::View>();
    m_trendingTitle = makeTitle(ZPLocalizedString("Trending"));
    m_trendingTable = makeCardTable(kHistoryRowHeight);
    m_trendingCard->addSubview(m_trendingTitle);
    m_trendingCard->addSubview(m_trendingTable);
    contentOf(m_statsPage).addSubview(m_trendingCard);

    m_searchPage = std::make_shared<ui::ContentScrollView>();
    m_packagesCard = std::make_shared<ui::View>();
    m_packagesTitle = makeTitle(ZPLocalizedString("Packages"));
    m_seeAllBtn = std::make_shared<ui::Button>();
    m_seeAllBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    m_seeAllBtn->setTitle(ZPLocalizedString("See All"));
    m_packagesTable = makeCardTable(kPackageRowHeight);
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_packagesTitle, m_seeAllBtn, m_packagesTable })
        m_packagesCard->addSubview(view);
    contentOf(m_searchPage).addSubview(m_packagesCard);
    m_developersCard = std::make_shared<ui::View>();
    m_developersTitle = makeTitle(ZPLocalizedString("Developers"));
    m_developersTable = makeCardTable(SearchCell::kRowHeight);
    m_developersCard->addSubview(m_developersTitle);
    m_developersCard->addSubview(m_developersTable);
    m_repositoriesCard = std::make_shared<ui::View>();
    m_repositoriesTitle = makeTitle(ZPLocalizedString("Sources"));
    m_repositoriesTable = makeCardTable(SearchCell::kRowHeight);
    m_repositoriesCard->addSubview(m_repositoriesTitle);
    m_repositoriesCard->addSubview(m_repositoriesTable);
    contentOf(m_searchPage).addSubview(m_developersCard);
    contentOf(m_searchPage).addSubview(m_repositoriesCard);

    for (const auto& child : std::initializer_list<std::shared_ptr<ui::View>> { m_searchBar, m_searchQueryControl, m_cancelBtn, m_statsPage, m_searchPage })
        view()->addSubview(child);
}

void SearchViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Search"));
    auto self = std::static_pointer_cast<SearchViewController>(shared_from_this());
    // The callbacks below hold the screen weakly. The screen owns the controls and the controls
    // own their callbacks, so a strong pointer there would form a cycle and the screen would never
    // be freed.
    std::weak_ptr<SearchViewController> weak = self;
    // Any stored value other than 1 counts as 0, so the choice is always one of the two segments:
    // 0 for Exact, 1 for Fuzzy.
    m_searchQuery = TessalinePersistentPreferences::sharedInstance().integerForKey("SearchQueryOption") == 1 ? 1 : 0;
    m_searchQueryControl->setSelectedSegmentIndex(long(m_searchQuery));
    m_searchQueryControl->addTarget(ui::ControlEvent::ValueChanged, weakCall(weak, &SearchViewController::segmentClicked));
    m_searchBar->onTextChanged = weakCall(weak, &SearchViewController::searchBarTextDidChange);
    m_searchBar->onReturn = weakCall(weak, &SearchViewController::searchBarSearchButtonClicked);
    static_cast<SearchField&>(*m_searchBar).onEscape = [weak] {
        auto screen = weak.lock();
        // There is nothing to cancel only when the field is empty and the past searches are
        // already showing. One typed letter, or an open results page, is enough for Escape to act.
        if (!screen || (screen->m_searchBar->text().empty() && !screen->m_statsPage->isHidden()))
            return false;
        screen->searchBarCancelButtonClicked();
        return true;
    };
    m_cancelBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &SearchViewController::searchBarCancelButtonClicked));
    m_seeAllBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &SearchViewController::seeAllPackages));
    for (const auto& table : { m_historyTable, m_trendingTable, m_packagesTable, m_developersTable, m_repositoriesTable }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    }
    for (const auto& table : { m_historyTable, m_trendingTable })
        table->registerCell(kHistoryCell, [](const std::string& identifier) {
            return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
        });
    m_packagesTable->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });
    for (const auto& table : { m_developersTable, m_repositoriesTable })
        table->registerCell(kSearchCell, [](const std::string& identifier) { return std::make_shared<SearchCell>(identifier); });
    // The token is kept in a member so that the observation lasts as long as the screen.
    m_iconObserver = ZPIconProvider::observePackageIconChanges(weak, &SearchViewController::iconChanged);
    // Pressing the package card shrinks it a little; letting go opens all the results.
    auto press = std::make_shared<ui::LongPressGestureRecognizer>(weakly(weak, [](SearchViewController& screen, ui::GestureRecognizer& recognizer) {
        screen.handlePackagesLongPressGesture(recognizer.state());
    }));
    press->setMinimumPressDuration(0.1);
    press->name = "packagesPress";
    m_packagesCard->addGestureRecognizer(press);
    m_seeAllBtn->setHidden(true);
    // Set once here so that exactly one of the two pages is visible before any text has been
    // entered.
    showResultsPage(false);
}

// Updates the one visible row of that package in place, without reloading the table. Rows not on
// screen need nothing, as cellForRowAtIndexPath asks for the icon again when it builds them. The
// loop can stop at the first match because a package has one row in the results.
void SearchViewController::iconChanged(const std::string& identifier)
{
    for (const auto& cell : m_packagesTable->visibleCells()) {
        auto row = std::dynamic_pointer_cast<PackageCell>(cell);
        if (row && row->packageIdentifier() == identifier) {
            row->updatePackageIcon();
            return;
        }
    }
}

void SearchViewController::handlePackagesLongPressGesture(ui::GestureState state)
{
    if (state == ui::GestureState::Began) {
        // The flag stays set until the growing-back animation below has finished, so a new press
        // within that half second does not start a second shrink.
        if (m_isPressed)
            return;
        m_isPressed = true;
        // The card is captured by its own shared pointer, so the animation block does not depend
        // on the screen.
        ui::animate(0.5, [card = m_packagesCard] { card->setTransformScale(0.95); });
        return;
    }
    // Any state other than the start and these two endings changes nothing: the card stays shrunk
    // while the press goes on.
    if (state != ui::GestureState::Ended && state != ui::GestureState::Cancelled)
        return;
    if (m_isPressed) {
        std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
        ui::animate(0.5, [card = m_packagesCard] { card->setTransformScale(1.0); }, weakly(weak, [](SearchViewController& screen, bool) {
            screen.m_isPressed = false;
        }));
    }
    // Without results there is no list to open, so the press only plays its animation.
    if (packagesCount() > 0)
        seeAllPackages();
}

void SearchViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // What the person types on arriving is the search: the field has the keyboard at once.
    m_searchBar->becomeFirstResponder();
    for (const auto& table : { m_historyTable, m_trendingTable, m_packagesTable, m_developersTable, m_repositoriesTable })
        table->setBackgroundColor(ui::Color::clearColor());
    for (const auto& table : { m_packagesTable, m_developersTable, m_repositoriesTable })
        table->separatorColor = ui::Color::clearColor();
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // The name is handed over once. The key is emptied before the search starts, as otherwise each
    // later return to this screen would run the same search again over what the person had typed.
    const std::string developer = preferences.stringForKey("SearchDeveloper");
    if (!developer.empty()) {
        // Another screen handed a developer's name over: search it as if it had been chosen.
        preferences.setValue("SearchDeveloper", Value(std::string()));
        // The same steps as chooseSearch. Trending searches are not requested on this path, since
        // the page that shows them is hidden; the history is still refreshed through storeHistory.
        showResultsPage(true);
        setSearch(developer);
        ZPStatistics::instance().postSearchStatistic(developer, [](std::optional<std::string>) {});
        storeHistory(developer);
        return;
    }
    requestTrending();
    refreshHistory();
    m_packagesTable->reloadData();
}

void SearchViewController::requestTrending()
{
    std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
    ZPStatistics::instance().retrieveSearchesTrendingWithCompletionHandler([weak](std::optional<std::string> status) {
        // A missing status also differs from "Success", so any failure leaves the trending terms
        // already shown in place.
        if (status != "Success")
            return;
        // The terms are copied before the hop to the main thread, so the block there works on its
        // own list and replaces the member only on that thread.
        auto terms = ZPStatistics::instance().searchesTrending();
        performOnMainThread(weakly(weak, [terms = std::move(terms)](SearchViewController& screen) {
            screen.m_searchesTrending = terms;
            screen.m_trendingTable->reloadData();
            // The number of terms decides the height of the trending card, so the reload alone
            // would leave the new rows outside its old frame.
            screen.layoutPages();
        }));
    });
}

void SearchViewController::viewWillLayoutSubviews()
{
    layoutPages();
}

// Computes every frame from the view's width and the current row counts, so it can be called at
// any time and in any number. It must run after each change of a row count, because the tables do
// not scroll and would cut off rows beyond their old height.
void SearchViewController::layoutPages()
{
    // Without the search field loadView has not run yet, and none of the views used below exist.
    if (!m_searchBar)
        return;
    const double width = std::max(0.0, view()->bounds().width);
    const double height = std::max(0.0, view()->bounds().height);
    const double cancelWidth = 80;
    // At a width of 400 the field is 400 - 40 - 80 - 8 = 272 wide, from 20 to 292; the button
    // follows after a gap of 8, from 300 to 380. The lower bound of 0 keeps a very narrow view
    // from giving a negative width.
    m_searchBar->setFrame({ kMargin, 12, std::max(0.0, width - 2 * kMargin - cancelWidth - 8), kBarHeight });
    m_cancelBtn->setFrame({ width - kMargin - cancelWidth, 12, cancelWidth, kBarHeight });
    // The control grows no wider than 360 and is centred. At a width of 1000 it starts at (1000 -
    // 360) / 2 = 320.
    const double segmentWidth = std::min(360.0, width - 2 * kMargin);
    m_searchQueryControl->setFrame({ (width - segmentWidth) / 2, 12 + kBarHeight + 10, std::max(0.0, segmentWidth), 30 });
    // Adds up to 96: the field's top margin and height, the gap, the control's height and the gap
    // below it. Both pages share this area, as only one is shown at a time.
    const double pageTop = 12 + kBarHeight + 10 + 30 + 8;
    const ui::Rect page { 0, pageTop, width, std::max(0.0, height - pageTop) };
    m_statsPage->setFrame(page);
    m_searchPage->setFrame(page);
    const double cardWidth = std::max(0.0, width - 2 * kMargin);

    // The same cap as in numberOfRowsInSection. The two must stay equal, or the card would show
    // empty space or lose rows.
    const std::size_t history = m_searchHistory ? std::min(m_searchHistory->count(), kHistoryRows) : 0;
    const double historyHeight = double(history) * kHistoryRowHeight;
    m_historyCard->setFrame({ kMargin, kMargin, cardWidth, kCardHeaderHeight + historyHeight + 10 });
    m_historyTitle->setFrame({ 16, 16, std::max(0.0, cardWidth - 32), 30 });
    m_historyTable->setFrame({ 0, kCardHeaderHeight, cardWidth, historyHeight });
    // Depends on the history card's new frame, so that card has to be placed first.
    const double trendingTop = kMargin + m_historyCard->frame().height + kMargin;
    const double trendingHeight = double(m_searchesTrending.size()) * kHistoryRowHeight;
    m_trendingCard->setFrame({ kMargin, trendingTop, cardWidth, kCardHeaderHeight + trendingHeight + 10 });
    m_trendingTitle->setFrame({ 16, 16, std::max(0.0, cardWidth - 32), 30 });
    m_trendingTable->setFrame({ 0, kCardHeaderHeight, cardWidth, trendingHeight });

    // The card shows only the first kPackageRows results, while its title gives the full count and
    // seeAllPackages opens the rest.
    const std::size_t packages = std::min(packagesCount(), kPackageRows);
    const double packagesHeight = double(packages) * kPackageRowHeight;
    m_packagesCard->setFrame({ kMargin, kMargin, cardWidth, kCardHeaderHeight + packagesHeight + 10 });
    const double buttonWidth = 90;
    m_packagesTitle->setFrame({ 16, 16, std::max(0.0, cardWidth - 40 - buttonWidth), 30 });
    m_seeAllBtn->setFrame({ cardWidth - 16 - buttonWidth, 16, buttonWidth, 30 });
    m_packagesTable->setFrame({ 0, kCardHeaderHeight, cardWidth, packagesHeight });
    double top = kMargin + m_packagesCard->frame().height + kMargin;
    // Places one card at the running top and moves the top below it, so the order of the calls is
    // the order on the page. With three rows of height h the card is 56 + 3h + 10 high and the
    // next one starts 86 + 3h lower.
    auto layoutCard = [&](ui::View& card, ui::Label& title, ui::TableView& table, std::size_t rows) {
        const double tableHeight = double(rows) * SearchCell::kRowHeight;
        card.setFrame({ kMargin, top, cardWidth, kCardHeaderHeight + tableHeight + 10 });
        title.setFrame({ 16, 16, std::max(0.0, cardWidth - 32), 30 });
        table.setFrame({ 0, kCardHeaderHeight, cardWidth, tableHeight });
        top += card.frame().height + kMargin;
    };
    layoutCard(*m_developersCard, *m_developersTitle, *m_developersTable, m_developers.size());
    layoutCard(*m_repositoriesCard, *m_repositoriesTitle, *m_repositoriesTable, m_repositories.size());
    // A card without rows says nothing: it stays out of the way.
    m_developersCard->setHidden(m_developers.empty());
    m_repositoriesCard->setHidden(m_repositories.empty());
    for (const auto& card : { m_historyCard, m_trendingCard, m_packagesCard, m_developersCard, m_repositoriesCard })
        card->setCornerRadius(kCardCornerRadius);
    // Gives a page's content view and its scrollable area the same size, so that all the cards can
    // be reached by scrolling.
    auto fit = [width](const std::shared_ptr<ui::View>& page, double contentHeight) {
        auto& scroll = static_cast<ui::ContentScrollView&>(*page);
        const auto& content = scroll.contentView();
        // The origin is carried over and only the size is new, so laying out again does not shift
        // the content.
        content->setFrame({ content->frame().x, content->frame().y, width, contentHeight });
        scroll.setContentSize({ width, contentHeight });
    };
    fit(m_statsPage, m_trendingCard->frame().y + m_trendingCard->frame().height + kMargin + 60);
    // The content ends below the lowest card that is visible. With no repositories but some
    // developers that is the developers card; with neither, it is the packages card.
    const auto& lastCard = m_repositoriesCard->isHidden() ? (m_developersCard->isHidden() ? m_packagesCard : m_developersCard) : m_repositoriesCard;
    fit(m_searchPage, lastCard->frame().y + lastCard->frame().height + kMargin + 60);
}

void SearchViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    // The palette can be missing, and the call can come before loadView has made the views.
    if (!palette || !m_searchBar)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_searchBar->setTextColor(palette->primaryTextColor());
    // The field stands out from the page in light and dark styles alike.
    m_searchBar->setBackgroundColor(ui::Color::white(0.5, 0.18));
    m_searchBar->setCornerRadius(10);
    m_searchBar->keyboardAppearance = ui::KeyboardAppearance(palette->keyboardAppearance());
    // The control and its chosen segment's pill: light greys and white under the tint in the
    // light styles, dark greys in the dark ones, where the lighter tint would not read on white.
    const bool dark = isDarkMode();
    m_searchQueryControl->setBackgroundColor(dark ? ui::Color::white(0.12) : ui::Color::white(0.93));
    m_searchQueryControl->selectedSegmentTintColor = dark ? ui::Color::white(0.24) : ui::Color::whiteColor();
    // Set after the pill's colour: the new tint redraws the control.
    m_searchQueryControl->setTintColor(palette->tintColor());
    m_cancelBtn->setTitleColor(palette->tintColor());
    m_seeAllBtn->setTitleColor(palette->tintColor());
    for (const auto& card : { m_historyCard, m_trendingCard, m_packagesCard, m_developersCard, m_repositoriesCard })
        card->setBackgroundColor(palette->backgroundColor());
    for (const auto& title : { m_historyTitle, m_trendingTitle, m_packagesTitle, m_developersTitle, m_repositoriesTitle })
        title->setTextColor(palette->primaryTextColor());
    // Rows take their colours while they are built, so the tables are reloaded to bring the new
    // palette into rows already on screen.
    m_historyTable->reloadData();
    m_packagesTable->reloadData();
    // Reloads the developer and repository rows and lays the pages out again.
    refreshOnlineCards();
}

// --- Searching ----------------------------------------------------------------------------

void SearchViewController::updatePackagesSearch()
{
    // Without a search text or an open store the earlier results stay as they are. clearResults
    // resets the text, which makes any later call end here.
    if (!m_searchText || !ObjectStore::defaultStore())
        return;
    ++m_queryCount;
    const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
    // Exact matches the start and Fuzzy matches anywhere: "bar" finds a text beginning with "bar"
    // under Exact, and also one like "foobar" under Fuzzy.
    const auto match = m_searchQuery == 1 ? ZPRPackages::SearchMatch::Anywhere : ZPRPackages::SearchMatch::Prefix;
    m_packages = ZPRPackages::sharedPackages().searchPackages(*m_searchText, match, showIncompatible).sorted("name", true);
    refreshPackagesCard();
}

void SearchViewController::refreshPackagesCard()
{
    // A search that found nothing and no search at all are different states: the first shows a
    // count of 0, the second the plain title. The button is hidden in both.
    if (m_packages) {
        char title[64];
        std::snprintf(title, sizeof title, "%zu", m_packages->count());
        std::string format = ZPLocalizedString("%lu Packages");
        // The number is put in by replacing the placeholder, and the translated text is never used
        // as a format string. With 12 results "%lu Packages" becomes "12 Packages"; a translation
        // without the placeholder is shown unchanged.
        const auto at = format.find("%lu");
        if (at != std::string::npos)
            format.replace(at, 3, title);
        m_packagesTitle->setText(format);
        m_seeAllBtn->setHidden(m_packages->empty());
    } else {
        m_packagesTitle->setText(ZPLocalizedString("Packages"));
        m_seeAllBtn->setHidden(true);
    }
    m_packagesTable->reloadData();
    layoutPages();
}

// Drops the results and everything that could bring them back: the waiting timer, the search text
// and the online answers still under way. It does not choose the page; callers that want the past
// searches back call showResultsPage themselves.
void SearchViewController::clearResults()
{
    if (m_typingTimer)
        m_typingTimer->invalidate();
    m_typingTimer.reset();
    m_packages.reset();
    m_searchText.reset();
    refreshPackagesCard();
    // Answers still in flight belong to a search that is gone.
    ++m_developerRequest;
    ++m_repositoryRequest;
    m_developers.clear();
    m_repositories.clear();
    refreshOnlineCards();
}

// Starts the developer and the repository search side by side. Each has its own counter and its
// own result list, so one can fail or arrive late without affecting the other.
void SearchViewController::searchOnline(const std::string& text)
{
    std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
    // The number of this request travels with its answer. If "abc" was request 1 and "abcd" is
    // request 2, the answer to 1 finds the counter at 2 and is dropped, even when it arrives last.
    const std::uint64_t developerRequest = ++m_developerRequest;
    ZPSearchDeveloper::instance().searchDevelopers(text, [weak, developerRequest](std::optional<std::vector<ZPDeveloperProfile>> found) {
        performOnMainThread([weak, developerRequest, found = std::move(found)]() mutable {
            auto screen = weak.lock();
            // A failed search keeps the rows shown; an older answer never replaces a newer one.
            if (!screen || !found || developerRequest != screen->m_developerRequest)
                return;
            // A profile without a name can be neither shown nor followed.
            std::erase_if(*found, [](const ZPDeveloperProfile& profile) { return profile.fullName.empty(); });
            // The cap comes after nameless profiles are removed, so they do not take up places
            // that usable ones could fill.
            if (found->size() > kOnlineRows)
                found->resize(kOnlineRows);
            screen->m_developers = std::move(*found);
            screen->refreshOnlineCards();
        });
    });
    const std::uint64_t repositoryRequest = ++m_repositoryRequest;
    ZPSearchRepositories::instance().searchRepositories(text, [weak, repositoryRequest](std::optional<std::vector<ZPSearchedRepo>> found) {
        performOnMainThread(weakly(weak, [repositoryRequest, found = std::move(found)](SearchViewController& screen) mutable {
            // A missing answer keeps the repositories shown, while an empty list replaces them and
            // so hides the card.
            if (!found || repositoryRequest != screen.m_repositoryRequest)
                return;
            if (found->size() > kOnlineRows)
                found->resize(kOnlineRows);
            screen.m_repositories = std::move(*found);
            screen.refreshOnlineCards();
        }));
    });
}

void SearchViewController::refreshOnlineCards()
{
    m_developersTable->reloadData();
    m_repositoriesTable->reloadData();
    layoutPages();
}

// Each developer row asks whether the developer is followed while it is built, so a reload is
// enough to renew the name's colour and the follow button.
void SearchViewController::followStateChanged()
{
    m_developersTable->reloadData();
}

// Returns at once with what the cache holds, or with the placeholder while the picture is fetched;
// when the picture arrives, the table is reloaded and its rows find it in the cache. The cache
// must be one of the two member maps.
ui::Image SearchViewController::imageForKey(std::map<std::string, ui::Image>& cache, const std::string& key, const std::string& url,
    const std::shared_ptr<ui::TableView>& table)
{
    if (auto found = cache.find(key); found != cache.end())
        return found->second;
    // Placed now so that the row draws at once and the fetch runs only once per key; a fetch
    // that fails leaves it there for good.
    cache[key] = placeholderImage();
    std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
    std::weak_ptr<ui::TableView> weakTable = table;
    // The plain pointer to a member map stays valid in the callback, because the callback runs
    // only while the screen that owns the map is alive.
    auto* cachePointer = &cache;
    // One set holds the fetches of both maps. The prefix keeps a developer and a repository with
    // the same name apart, and storedImage builds the key in the same way.
    const std::string fetching = (&cache == &m_developersAvatars ? "d:" : "r:") + key;
    const bool asked = fetchRemoteImage(url, kMaximumImageBytes, weakly(weak, [weakTable, cachePointer, key, fetching](SearchViewController& screen, const ui::Image& image) {
        // Erased before the check for an empty picture, so that a failed fetch does not stay
        // marked as running.
        screen.m_fetchingImages.erase(fetching);
        if (image.isEmpty())
            return;
        (*cachePointer)[key] = image;
        if (auto table = weakTable.lock())
            table->reloadData();
    }));
    // Only a fetch that really started is marked; otherwise no callback would come to remove the
    // mark.
    if (asked)
        m_fetchingImages.insert(fetching);
    return placeholderImage();
}

std::optional<ui::Image> SearchViewController::storedImage(const std::map<std::string, ui::Image>& cache, const std::string& key) const
{
    const auto found = cache.find(key);
    // While the fetch runs the entry is only the row's placeholder: the opened screen gets nothing
    // and fetches or shows its own.
    if (found == cache.end() || m_fetchingImages.count((&cache == &m_developersAvatars ? "d:" : "r:") + key))
        return std::nullopt;
    return found->second;
}

// Runs a complete search at once, without the typing delay and without the minimum length that
// typed text needs.
void SearchViewController::setSearch(const std::string& text)
{
    m_searchBar->setText(text);
    m_searchText = text;
    // A query still waiting from earlier typing would only repeat the one run below.
    if (m_typingTimer)
        m_typingTimer->invalidate();
    updatePackagesSearch();
    searchOnline(text);
}

void SearchViewController::segmentClicked()
{
    const long index = m_searchQueryControl->selectedSegmentIndex() == 1 ? 1 : 0;
    TessalinePersistentPreferences::sharedInstance().setValue("SearchQueryOption", Value(std::int64_t(index)));
    m_searchQuery = std::uint64_t(index);
    // The setting affects only the local query, so the online searches are not repeated. Without a
    // search text this call does nothing and the choice counts for the next search.
    updatePackagesSearch();
}

void SearchViewController::searchBarTextDidChange(const std::string& text)
{
    if (text.empty()) {
        // An emptied field is no search: the past and trending searches come back, as when
        // the field's editing ends empty.
        clearResults();
        showResultsPage(false);
        refreshHistory();
        requestTrending();
        return;
    }
    // One or two units are too short to search, so old results are cleared. The visible page
    // stays: going from "abc" to "ab" leaves the results page open without results, while a first
    // "a" leaves the past searches showing.
    if (utf16Length(text) <= 2) {
        clearResults();
        return;
    }
    showResultsPage(true);
    // Stored before the delay, so that the timer's query, or a change of the segment in the
    // meantime, uses the newest text.
    m_searchText = text;
    // The local query runs once typing pauses; every keystroke moves it on.
    if (m_typingTimer)
        m_typingTimer->invalidate();
    std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
    m_typingTimer = Timer::scheduledTimer(kTypingDelay, false, weakCall(weak, &SearchViewController::updatePackagesSearch));
    // The online searches start with every change of the text and do not wait for the timer; the
    // request numbers keep their answers in order.
    searchOnline(text);
}

// The search itself already follows the typing, so Return only reports the text and puts it into
// the history. This keeps half-typed words out of both.
void SearchViewController::searchBarSearchButtonClicked()
{
    const std::string text = m_searchBar->text();
    if (utf16Length(text) <= 2)
        return;
    ZPStatistics::instance().postSearchStatistic(text, [](std::optional<std::string>) {});
    storeHistory(text);
}

// Does for the cancel button and for Escape what emptying the field does, and also gives up the
// keyboard.
void SearchViewController::searchBarCancelButtonClicked()
{
    m_searchBar->setText("");
    clearResults();
    m_searchBar->resignFirstResponder();
    showResultsPage(false);
    refreshHistory();
    requestTrending();
}

// The page is switched first, so the results fill a page that is already visible. Storing the term
// again also refreshes the history list.
void SearchViewController::chooseSearch(const std::string& text)
{
    showResultsPage(true);
    setSearch(text);
    ZPStatistics::instance().postSearchStatistic(text, [](std::optional<std::string>) {});
    storeHistory(text);
}

void SearchViewController::storeHistory(const std::string& text)
{
    if (!ObjectStore::defaultStore())
        return;
    // An error means the search was not saved, so there is nothing new to show. The search itself
    // goes on.
    if (auto error = ZPRSearchHistories().addSearch(text))
        return;
    refreshHistory();
}

void SearchViewController::refreshHistory()
{
    if (!ObjectStore::defaultStore())
        return;
    // Newest first, so the cap on the rows keeps the most recent searches.
    m_searchHistory = ZPRSearchHistory::allObjects().sorted("date", false);
    m_historyTable->reloadData();
    layoutPages();
}

// The two pages cover the same area, so one is always hidden when the other shows.
void SearchViewController::showResultsPage(bool results)
{
    m_statsPage->setHidden(results);
    m_searchPage->setHidden(!results);
}

void SearchViewController::seeAllPackages()
{
    if (auto navigator = ZPNavigator::shared()) {
        ZPPackageList list = ZPPackageList::ofCategory(ZPLocalizedString("Search"), kCategorySpecial_Search);
        // The list screen gets the text of the field and runs over all matches, not over the few
        // rows shown on the card.
        list.search = m_searchBar->text();
        push(navigator->packageListScreen(list));
    }
}

void SearchViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    if (!screen)
        return;
    // Remembered even when there is no navigation controller to show it.
    m_pushed = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

// --- Rows ---------------------------------------------------------------------------------

long SearchViewController::numberOfRowsInSection(ui::TableView& table, long section)
{
    if (section != 0)
        return 0;
    if (&table == m_historyTable.get())
        return long(m_searchHistory ? std::min(m_searchHistory->count(), kHistoryRows) : 0);
    if (&table == m_trendingTable.get())
        return long(m_searchesTrending.size());
    if (&table == m_developersTable.get())
        return long(m_developers.size());
    if (&table == m_repositoriesTable.get())
        return long(m_repositories.size());
    // Any other table is taken to be the packages table. The counts here have to match the ones
    // layoutPages uses for the heights.
    return long(std::min(packagesCount(), kPackageRows));
}

double SearchViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath)
{
    if (&table == m_developersTable.get() || &table == m_repositoriesTable.get())
        return SearchCell::kRowHeight;
    return &table == m_historyTable.get() || &table == m_trendingTable.get() ? kHistoryRowHeight : kPackageRowHeight;
}

// Builds a row for whichever of the five tables asks. Reused cells keep their old contents, so
// each branch sets again what it shows.
std::shared_ptr<ui::TableViewCell> SearchViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto palette = this->palette();
    if (&table == m_historyTable.get()) {
        auto cell = table.dequeueReusableCellWithIdentifier(kHistoryCell);
        // The record can be missing if the history no longer has that row; the cell is then left
        // blank.
        const auto record = m_searchHistory ? m_searchHistory->at(std::size_t(indexPath.row)) : std::nullopt;
        cell->textLabel()->setText(record ? record->search : std::string());
        cell->textLabel()->setTextColor(kAccentColor);
        cell->setBackgroundColor(ui::Color::clearColor());
        return cell;
    }
    if (&table == m_trendingTable.get()) {
        auto cell = table.dequeueReusableCellWithIdentifier(kHistoryCell);
        const std::size_t row = std::size_t(indexPath.row);
        cell->textLabel()->setText(row < m_searchesTrending.size() ? m_searchesTrending[row] : std::string());
        cell->textLabel()->setTextColor(kAccentColor);
        cell->setBackgroundColor(ui::Color::clearColor());
        return cell;
    }
    if (&table == m_developersTable.get() || &table == m_repositoriesTable.get()) {
        auto cell = std::static_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kSearchCell));
        const std::size_t row = std::size_t(indexPath.row);
        const ui::Color primary = palette ? palette->primaryTextColor() : ui::Color::blackColor();
        cell->setBackgroundColor(ui::Color::clearColor());
        cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
        // The last row needs no line below it, since the card ends there. With three rows this
        // hides the separator of row 2.
        cell->separator()->setHidden(indexPath.row == numberOfRowsInSection(table, 0) - 1);
        if (&table == m_developersTable.get() && row < m_developers.size()) {
            const auto& profile = m_developers[row];
            std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
            cell->followStateChanged = weakCall(weak, &SearchViewController::followStateChanged);
            // The front screen is looked up when an alert is about to show, not when the row is
            // built, as another screen may be in front by then. Without a navigator the result is
            // null.
            cell->alertPresenter = [] {
                auto navigator = ZPNavigator::shared();
                return navigator ? navigator->frontScreen() : nullptr;
            };
            cell->developerName = profile.fullName;
            // Avatars are cached under the full name, the same key didSelectRowAtIndexPath uses to
            // hand the picture on.
            cell->iconView()->setImage(imageForKey(m_developersAvatars, profile.fullName, profile.avatarURL, m_developersTable));
            cell->nameLbl()->setText(profile.fullName);
            const bool followed = ZPRDevelopers().isDeveloperFollowed(profile.fullName);
            cell->nameLbl()->setTextColor(followed ? (ZPPaletteManager::isDarkMode() ? kFollowedColor : kFollowedColorOnLight) : primary);
            cell->setFollowImageName(followed ? "unfollow" : "follow");
            cell->followBtn()->setTitleColor(palette ? palette->tintColor() : kAccentColor);
            cell->subinfoLbl()->setText(profile.twitter.empty() ? std::string() : "@" + profile.twitter);
            cell->followBtn()->setHidden(false);
        } else if (row < m_repositories.size()) {
            const auto& repository = m_repositories[row];
            // A repository cannot be followed, so the name and the callback are cleared and the
            // button is hidden.
            cell->developerName.clear();
            cell->followStateChanged = nullptr;
            // Name, icon and description are optional in the answer; a missing one is treated as
            // an empty text.
            const std::string name = repository.name.value_or("");
            cell->iconView()->setImage(imageForKey(m_repositoriesIcons, name, repository.icon.value_or(""), m_repositoriesTable));
            cell->nameLbl()->setText(name);
            cell->nameLbl()->setTextColor(primary);
            cell->subinfoLbl()->setText(repository.desc.value_or(""));
            cell->followBtn()->setHidden(true);
        }
        cell->setNeedsLayout();
        return cell;
    }
    auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
    const auto package = m_packages ? m_packages->at(std::size_t(indexPath.row)) : std::nullopt;
    // A table must always be given a cell, so a row without a package gets the unfilled one.
    if (!cell || !package)
        return cell ? cell : std::make_shared<ui::TableViewCell>();
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->updateWithPackage(*package);
    if (palette)
        cell->nameLbl()->setTextColor(package->isFree() ? palette->primaryTextColor() : palette->paidTextColor());
    cell->setIconStyle(0.2237, false);
    cell->updatePackageIcon();
    cell->separator()->setHidden(indexPath.row == numberOfRowsInSection(table, 0) - 1);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    return cell;
}

std::vector<ui::ContextualAction> SearchViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (&table != m_packagesTable.get())
        return {};
    const auto package = m_packages ? m_packages->at(std::size_t(indexPath.row)) : std::nullopt;
    if (!package)
        return {};
    std::weak_ptr<SearchViewController> weak = std::static_pointer_cast<SearchViewController>(shared_from_this());
    // The action keeps the identifier and the state it was built with, and changeQueueState looks
    // the package up again when the action is chosen.
    const std::string identifier = package->identifier;
    ui::ContextualAction action;
    action.style = ui::ContextualActionStyle::Normal;
    const bool queued = package->isInTheQueue.value_or(false);
    action.title = ZPLocalizedString(queued ? "Remove" : "Queue");
    action.backgroundColor = queued ? ui::Color::rgb(1.0, 0.231, 0.188) : kAccentColor;
    action.handler = [weak, identifier, queued](std::function<void(bool)> completion) {
        if (auto screen = weak.lock())
            screen->changeQueueState(identifier, !queued);
        // Called even when the screen is gone, so that the swipe is always brought to an end.
        if (completion)
            completion(true);
    };
    return { action };
}

// Queueing goes through the navigator, while removal is written directly to the stored package. In
// both cases the visible row is then refreshed from the store.
void SearchViewController::changeQueueState(const std::string& identifier, bool queue)
{
    if (queue) {
        if (auto navigator = ZPNavigator::shared())
            navigator->queuePackage(identifier, std::nullopt);
    } else if (auto package = ZPRPackage::objectForPrimaryKey(Value(identifier))) {
        ZPRPackages::sharedPackages().setPackageObject(*package, false, std::nullopt, 0);
        // Every other control of this package (get buttons, other rows) follows the new state.
        Dispatch::main().async([identifier] { NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(identifier)); });
    }
    // The row shows its new mark at once: installed, queued, or none.
    for (const auto& cell : m_packagesTable->visibleCells()) {
        auto row = std::dynamic_pointer_cast<PackageCell>(cell);
        if (!row || row->packageIdentifier() != identifier)
            continue;
        // Read again after the change, because the object fetched above was loaded before it.
        if (auto fresh = ZPRPackage::objectForPrimaryKey(Value(identifier))) {
            row->updateQueuingIconWithPackage(*fresh);
            // Taken out of the queue and not installed: the description keeps its plain margin.
            if (!queue && !fresh->isInstalled.value_or(false))
                row->setDescriptionLblTrailingConstraint(PackageCell::kDescriptionTrailingPlain);
        }
    }
}

void SearchViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // The selection mark is removed at once, so the row is not still highlighted when the person
    // comes back.
    table.deselectRowAtIndexPath(indexPath, false);
    if (&table == m_historyTable.get()) {
        const auto record = m_searchHistory ? m_searchHistory->at(std::size_t(indexPath.row)) : std::nullopt;
        if (record)
            chooseSearch(record->search);
        return;
    }
    if (&table == m_trendingTable.get()) {
        if (std::size_t(indexPath.row) < m_searchesTrending.size())
            chooseSearch(m_searchesTrending[std::size_t(indexPath.row)]);
        return;
    }
    if (&table == m_developersTable.get()) {
        const std::size_t row = std::size_t(indexPath.row);
        if (row >= m_developers.size())
            return;
        const auto& profile = m_developers[row];
        // The avatar is passed along only if it is no longer being fetched; otherwise the
        // developer screen gets none.
        if (auto navigator = ZPNavigator::shared())
            push(navigator->developerScreen(profile, storedImage(m_developersAvatars, profile.fullName)));
        return;
    }
    if (&table == m_repositoriesTable.get()) {
        const std::size_t row = std::size_t(indexPath.row);
        if (row >= m_repositories.size())
            return;
        const auto& repository = m_repositories[row];
        auto page = std::make_shared<SearchedRepoViewController>();
        // The repository and its icon are set before the push, so the page has its data when it
        // first appears.
        page->setSearchedRepo(repository);
        page->setRepoIcon(storedImage(m_repositoriesIcons, repository.name.value_or("")));
        push(page);
        return;
    }
    if (&table != m_packagesTable.get())
        return;
    const auto package = m_packages ? m_packages->at(std::size_t(indexPath.row)) : std::nullopt;
    if (package)
        push(screenForPackage(package->identifier, true));
}

} // namespace tessaline
