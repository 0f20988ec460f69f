/*
 * Builds a scrolling screen of two cards, one with a short list of installed packages and one with
 * the sources, and carries out the actions started from them. Two live queries feed it: a delivery
 * without an error makes reloadContent copy the results into plain vectors, and the table
 * callbacks read just those vectors. Installed counts per source are worked out on a background
 * queue and reach the rows through a second reload. The tables do not scroll, so layoutCards has
 * to size each card from the vectors whenever they change. Callbacks that outlive a call hold the
 * screen weakly and do their work on the main queue.
 */
#include "manage/ManageViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/extensions/ZPTextLinks.h"
#include "kit/containers/SegmentedViewController.h"
#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPStringExtensions.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/sources/ZPRSources.h"
#include "kit/cells/PackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "manage/SourceViewController.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/OwnerAuthentication.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Image.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

namespace {

// Red serves two purposes: the text of a source with errors and the background of the Remove swipe
// button.
constexpr ui::Color kSystemRed = ui::Color::rgb(1.0, 0.231, 0.188);
constexpr ui::Color kSystemGreen = ui::Color::rgb(0.204, 0.78, 0.349);
constexpr ui::Color kSystemBlue = ui::Color::rgb(0.0, 0.478, 1.0);
// The gap at the screen's sides, above the first card, between the cards and below the last one.
constexpr double kMargin = 16;
// Height of the title strip in both cards, and so also the y at which each table starts inside its
// card.
constexpr double kTitleHeight = 44;
// Stands in for the rows' height when the installed list is empty; the label itself takes 12 less,
// which leaves space under it.
constexpr double kNoInstalledHeight = 60;

// The separator goes in front of a part only once some text has been collected, so none leads or
// trails: "a" and "b" with ", " give "a, b". Empty parts at the start therefore add no separator,
// and an empty list gives an empty string.
std::string joined(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (const auto& part : parts)
        out += (out.empty() ? "" : separator) + part;
    return out;
}

// Callers leave the label blank for an empty date themselves, so "never" shows just when timeSince
// has no value for a date that is there.
std::string timeSinceText(const std::string& regenDate)
{
    return ZPStringExtensions::timeSince(regenDate).value_or(ZPLocalizedString("never"));
}

} // namespace

// --- SourcesCell ------------------------------------------------------------------------

SourcesCell::SourcesCell(const std::string& identifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, identifier)
{
    // The subviews go into the content view, and layoutSubviews measures against that same view's
    // bounds.
    auto content = contentView();
    m_iconView = std::make_shared<ui::ImageView>();
    m_nameLbl = std::make_shared<ui::Label>();
    m_nameLbl->setFont(ui::Font::boldSystemFontOfSize(17));
    m_descriptionLbl = std::make_shared<ui::Label>();
    m_descriptionLbl->setFont(ui::Font::systemFontOfSize(13));
    m_installedLbl = std::make_shared<ui::Label>();
    m_totalLbl = std::make_shared<ui::Label>();
    m_regenLbl = std::make_shared<ui::Label>();
    for (const auto& label : { m_installedLbl, m_totalLbl, m_regenLbl })
        label->setFont(ui::Font::systemFontOfSize(12));
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::lightGrayColor().withAlpha(0.4));
    // The element type is spelled out because the list mixes image view, labels and plain view,
    // from which no common pointer type could be deduced.
    for (const auto& view : std::vector<std::shared_ptr<ui::View>> { m_iconView, m_nameLbl, m_descriptionLbl, m_installedLbl, m_totalLbl, m_regenLbl, m_separator })
        content->addSubview(view);
}

// Places everything by fixed offsets that suit the 99-point row. With a 60-point icon the icon's
// top is (99 - 60) / 2 = 19.5 and the text starts at x = 16 + 60 + 12 = 88. A change of
// kSourceRowHeight or kIconSize needs a look at the fixed y values 12, 36 and 62 as well.
void SourcesCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    const auto bounds = contentView()->bounds();
    const double icon = kIconSize;
    m_iconView->setFrame({ 16, (bounds.height - icon) / 2, icon, icon });
    m_iconView->setCornerRadius(icon * 0.25);
    const double x = 16 + icon + 12;
    // The text stops short of the chevron, so that a long name or description ends in its
    // ellipsis instead of running under it.
    const ui::Rect accessory = accessoryRect();
    // accessoryRect is used just when there is an accessory. Without one, a row 375 wide gives
    // right = 367, width = 279 and three columns of 93.
    const double right = accessoryType() == ui::TableViewCellAccessory::None ? bounds.width - 8 : accessory.x - 8;
    // On a row narrower than the icon and its gaps the difference would be negative, so it is held
    // at zero.
    const double width = std::max(0.0, right - x);
    m_nameLbl->setFrame({ x, 12, width, 22 });
    m_descriptionLbl->setFrame({ x, 36, width, 18 });
    const double column = width / 3;
    m_installedLbl->setFrame({ x, 62, column, 18 });
    m_totalLbl->setFrame({ x + column, 62, column, 18 });
    m_regenLbl->setFrame({ x + 2 * column, 62, column, 18 });
    // The line starts under the text, not under the icon, and unlike the text it runs on beneath
    // the chevron.
    m_separator->setFrame({ x, bounds.height - 0.5, std::max(0.0, bounds.width - x - 8), 0.5 });
}

// --- ManageViewController ---------------------------------------------------------------

ManageViewController::ManageViewController() = default;
ManageViewController::~ManageViewController()
{
    *m_alive = false;
}

// Creates the view tree without texts, data or colours; viewDidLoad and paletteDidChange supply
// those. The base call comes first because the lines after it add to view().
void ManageViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);

    m_installedCard = std::make_shared<ui::View>();
    m_installedTitle = std::make_shared<ui::Label>();
    m_installedTitle->setFont(ui::Font::boldSystemFontOfSize(22));
    m_seeAllBtn = std::make_shared<ui::Button>();
    m_installedTable = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_installedCard->addSubview(m_installedTitle);
    m_installedCard->addSubview(m_seeAllBtn);
    m_installedCard->addSubview(m_installedTable);
    m_noInstalledLbl = std::make_shared<ui::Label>();
    m_noInstalledLbl->setFont(ui::Font::systemFontOfSize(17));
    m_noInstalledLbl->setTextAlignment(ui::TextAlignment::Center);
    m_noInstalledLbl->setNumberOfLines(0);
    // Hidden until layoutCards has looked at the list, so the message does not show before the
    // packages have been read.
    m_noInstalledLbl->setHidden(true);
    m_installedCard->addSubview(m_noInstalledLbl);

    m_sourcesCard = std::make_shared<ui::View>();
    m_sourcesTitle = std::make_shared<ui::Label>();
    m_sourcesTitle->setFont(ui::Font::boldSystemFontOfSize(22));
    m_sourcesTable = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_sourcesCard->addSubview(m_sourcesTitle);
    m_sourcesCard->addSubview(m_sourcesTable);

    m_installedShadow = std::make_shared<ZPCardShadowView>();
    m_sourcesShadow = std::make_shared<ZPCardShadowView>();
    // Later subviews are drawn over earlier ones, so each shadow is added just before its card and
    // ends up behind it.
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_installedShadow, m_installedCard, m_sourcesShadow, m_sourcesCard })
        m_scrollView->addSubview(view);
    // The indicator and the progress bar are added to the outer view, not to the scroll view, so
    // they stay in place while the cards scroll.
    m_loading = std::make_shared<ui::ActivityIndicatorView>();
    view()->addSubview(m_loading);
    m_progress = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progress);
    // Set last, since layoutCards uses the cards, tables and labels without checking that they
    // exist.
    view()->layoutHandler = [this] { layoutCards(); };
}

// Stacks the cards from the list lengths. At a width of 375 with three packages and four sources,
// the cards are 343 wide, the installed card is 44 + 210 = 254 high, the sources card starts at 16
// + 44 + 210 + 16 = 286 and is 44 + 396 = 440 high, and the content height is 286 + 440 + 16 =
// 742. It has to run again after any change to m_installed or m_sources.
void ManageViewController::layoutCards()
{
    const auto bounds = view()->bounds();
    const double width = std::max(0.0, bounds.width - 2 * kMargin);
    // The count is capped as in numberOfRowsInSection; the two must agree, or the table would show
    // a gap or cut rows off.
    const double rowsHeight = double(std::min<long>(long(m_installed.size()), kInstalledRowsShown)) * kInstalledRowHeight;
    // With nothing installed the card keeps a line that says so instead of an empty table.
    const bool noneInstalled = m_installed.empty();
    // With nothing installed the card is 44 + 60 = 104 high, which puts the sources card at y =
    // 136.
    const double installedHeight = noneInstalled ? kNoInstalledHeight : rowsHeight;
    const double sourcesHeight = double(m_sources.size()) * kSourceRowHeight;
    m_installedCard->setFrame({ kMargin, kMargin, width, kTitleHeight + installedHeight });
    m_installedTitle->setFrame({ 16, 0, width - 120, kTitleHeight });
    m_seeAllBtn->setFrame({ width - 104, 0, 96, kTitleHeight });
    // This is rowsHeight and not installedHeight: in an empty list the table shrinks to nothing
    // and leaves the space to the label.
    m_installedTable->setFrame({ 0, kTitleHeight, width, rowsHeight });
    m_noInstalledLbl->setHidden(!noneInstalled);
    m_noInstalledLbl->setFrame({ 16, kTitleHeight, std::max(0.0, width - 32), noneInstalled ? kNoInstalledHeight - 12 : 0 });
    const double sourcesY = kMargin + kTitleHeight + installedHeight + kMargin;
    m_sourcesCard->setFrame({ kMargin, sourcesY, width, kTitleHeight + sourcesHeight });
    m_sourcesTitle->setFrame({ 16, 0, width - 32, kTitleHeight });
    m_sourcesTable->setFrame({ 0, kTitleHeight, width, sourcesHeight });
    // Neither table scrolls by itself, so this size is what lets the user reach the rows below the
    // screen's edge.
    m_scrollView->setContentSize({ bounds.width, sourcesY + kTitleHeight + sourcesHeight + kMargin });
    // Centred on the visible area rather than on the content, as the indicator is not part of the
    // scroll view.
    m_loading->setFrame({ bounds.width / 2 - 10, bounds.height / 2 - 10, 20, 20 });
    // Comes after the frames are set, so that styleCard is handed the cards in their new places.
    updateShadows();
}

// Called from layoutCards and from paletteDidChange, because the shadows are styled from both the
// card and the palette.
void ManageViewController::updateShadows()
{
    const auto palette = this->palette();
    m_installedShadow->styleCard(*m_installedCard, palette);
    m_sourcesShadow->styleCard(*m_sourcesCard, palette);
}

// Runs in a set order: the tables get their data source and cell factories first, then the queries
// are opened, and the first reload comes last, when there is something to read and a table to show
// it.
void ManageViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    setTitle(ZPLocalizedString("Manage"));
    m_installedTitle->setText(ZPLocalizedString("Installed Packages"));
    m_sourcesTitle->setText(ZPLocalizedString("Sources"));
    m_seeAllBtn->setTitle(ZPLocalizedString("See All"));
    m_noInstalledLbl->setText(ZPLocalizedString("No packages are installed."));
    auto self = std::static_pointer_cast<ManageViewController>(shared_from_this());
    // The callbacks below can be run long after this method, so they capture the weak pointer; a
    // strong one would keep the screen alive for as long as they are registered.
    std::weak_ptr<ManageViewController> weak = self;
    for (const auto& table : { m_installedTable, m_sourcesTable }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->separatorColor = ui::Color::clearColor();
        // The tables are as tall as all their rows together and the surrounding scroll view does
        // the moving; a table scrolling on its own would compete with it.
        table->setScrollEnabled(false);
    }
    m_installedTable->rowHeight = kInstalledRowHeight;
    m_sourcesTable->rowHeight = kSourceRowHeight;
    m_installedTable->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });
    m_sourcesTable->registerCell("sourcesCell", [](const std::string& identifier) { return std::make_shared<SourcesCell>(identifier); });
    m_seeAllBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &ManageViewController::seeAllInstalledPackages));

    // Icons arrive from their downloads after the rows were drawn.
    auto reloadOnMain = [weak](const Notification&) {
        // Tables may be touched on the main queue only, so the reload is passed there whichever
        // thread posts the notification. The screen is looked up again inside the block, as it can
        // go away before the block runs.
        Dispatch::main().async([weak] {
            if (auto screen = weak.lock())
                if (screen->isViewLoaded()) {
                    screen->m_installedTable->reloadData();
                    screen->m_sourcesTable->reloadData();
                }
        });
    };
    m_iconObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPIconProvider::kPackageIconChangedNotification, this, reloadOnMain));
    m_sourceIconObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPIconProvider::kSourceIconChangedNotification, this, reloadOnMain));

    m_allSources = ZPRSource::allObjects().sorted("name", true);
    // A delivery with an error is dropped and the rows stay as they were.
    m_sourceNotification = m_allSources.addNotificationBlock([weak](const Results<ZPRSource>&, const ResultsChange& change) {
        if (change.error)
            return;
        if (auto screen = weak.lock()) {
            screen->reloadContent();
            // The first delivery needs no count, since the end of viewDidLoad starts one; later
            // ones may bring sources that have no count yet.
            if (!change.initial)
                screen->rebuildSourcesCache();
        }
    });
    // Sorted by descending install date, so the few rows that reloadContent takes from the front
    // are the latest installs.
    m_allPackages = ZPRPackages::sharedPackages().installedPackages().sorted("installDate", false);
    // Installing or removing a package alters the count of its source too, so here the counts are
    // rebuilt on each successful delivery.
    m_packageNotification = m_allPackages.addNotificationBlock([weak](const Results<ZPRPackage>&, const ResultsChange& change) {
        if (change.error)
            return;
        if (auto screen = weak.lock()) {
            screen->reloadContent();
            screen->rebuildSourcesCache();
        }
    });
    // The refresh-time labels follow the clock from the next whole minute's first second on.
    const double now = double(Date::now().secondsSince1970);
    const double delay = std::max(0.0, double(long(std::floor(now / 60) * 60 + 1 - now)));
    Dispatch::main().asyncAfter(delay, weakCall(weak, &ManageViewController::updateTimeLabels));
    // Fills the lists directly instead of waiting for the first delivery. It has to come before
    // rebuildSourcesCache, which takes its locations from m_sources.
    reloadContent();
    rebuildSourcesCache();
    setBarButtons();
}

// Rewrites just the time text in existing cells, which spares the icons and the other labels a
// reload, and then schedules itself again. Leaving early for a view that is not loaded also ends
// that chain, because the next call is scheduled in the last line.
void ManageViewController::updateTimeLabels()
{
    if (!isViewLoaded())
        return;
    for (long row = 0; row < long(m_sources.size()); ++row) {
        // A row can have no cell at the moment; it is skipped and gets its text from
        // cellForRowAtIndexPath when it is next built.
        auto cell = std::dynamic_pointer_cast<SourcesCell>(m_sourcesTable->cellForRowAtIndexPath({ 0, row }));
        if (cell && !cell->regenDate.empty())
            cell->lastRepoRegenLbl()->setText(timeSinceText(cell->regenDate));
    }
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    // The next run is tied to the weak pointer, so the one-second cycle stops by itself once the
    // screen is gone.
    Dispatch::main().asyncAfter(1.0, weakCall(weak, &ManageViewController::updateTimeLabels));
}

// Copies the live results so that row numbers and contents stay consistent between reloads even if
// the store changes meanwhile. The vectors are refilled in full, so row numbers and references
// into them from before the call are no longer valid. m_installedCounts is left alone: rows show
// the earlier counts until rebuildSourcesCache has finished.
void ManageViewController::reloadContent()
{
    m_sources.clear();
    for (std::size_t index = 0; index < m_allSources.count(); ++index)
        if (auto source = m_allSources.at(index))
            m_sources.push_back(*source);
    m_installed.clear();
    // The limit applies to the position in the results, not to the rows collected: if one of the
    // first five positions yields no object, four rows are shown.
    for (std::size_t index = 0; index < m_allPackages.count() && long(index) < kInstalledRowsShown; ++index)
        if (auto package = m_allPackages.at(index))
            m_installed.push_back(*package);
    // The vectors are filled even without a view; just the drawing is skipped.
    if (!isViewLoaded())
        return;
    m_installedTable->reloadData();
    m_sourcesTable->reloadData();
    // The card heights follow from the lengths just read, so layout comes after the vectors are
    // filled.
    ui::animate(0.3, [this] { layoutCards(); });
    m_loading->stopAnimating();
}

// Counts installed packages per source away from the main queue. The locations are copied before
// the switch, because m_sources belongs to the main queue and may be refilled while the count
// runs.
void ManageViewController::rebuildSourcesCache()
{
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    std::vector<std::string> locations;
    for (const auto& source : m_sources)
        locations.push_back(source.location);
    Dispatch::global(DispatchPriority::Background).async([weak, locations] {
        std::map<std::string, std::string> counts;
        // A source with nothing installed gets "0", which keeps it apart from one that has no
        // entry yet and whose label stays blank.
        for (const auto& location : locations)
            counts[location] = std::to_string(ZPRPackages::sharedPackages().countOfInstalledPackagesForSource(location));
        Dispatch::main().async(weakly(weak, [counts = std::move(counts)](ManageViewController& screen) {
            // The whole map is replaced, so entries of removed sources disappear with it.
            screen.m_installedCounts = counts;
            if (screen.isViewLoaded())
                screen.m_sourcesTable->reloadData();
        }));
    });
}

void ManageViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    setBarButtons();
}

// Assigns complete sets of items rather than adding to them, so calling it from viewDidLoad and
// again on each appearance leaves no duplicates.
void ManageViewController::setBarButtons()
{
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    auto add = ui::BarButtonItem::withSystemItem(ui::SystemItem::Add, weakCall(weak, &ManageViewController::addSource));
    add->name = ZPLocalizedString("Add Source");
    auto refresh = ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, weakCall(weak, &ManageViewController::handleRefresh));
    refresh->name = ZPLocalizedString("Refresh");
    navigationItem().rightBarButtonItems = { add, refresh };
    // Sharing goes through the shared navigator and needs nothing from this screen, so nothing is
    // captured; without a navigator the button does nothing.
    auto share = ui::BarButtonItem::withSystemItem(ui::SystemItem::Action, [] {
        if (auto navigator = ZPNavigator::shared())
            navigator->shareAllSources();
    });
    share->name = ZPLocalizedString("Share");
    navigationItem().setLeftBarButtonItem(share);
}

// Recolours what exists already and reloads the tables, since the colours of the rows are set in
// cellForRowAtIndexPath and would otherwise stay those of the old palette.
void ManageViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    for (const auto& card : { m_installedCard, m_sourcesCard })
        card->setBackgroundColor(palette->backgroundColor());
    // Clear tables let the card's own background show wherever no cell covers it.
    for (const auto& table : { m_installedTable, m_sourcesTable })
        table->setBackgroundColor(ui::Color::clearColor());
    m_installedTitle->setTextColor(palette->primaryTextColor());
    m_sourcesTitle->setTextColor(palette->primaryTextColor());
    m_noInstalledLbl->setTextColor(palette->secondaryTextColor());
    m_seeAllBtn->setTitleColor(palette->tintColor());
    m_loading->color = palette->primaryTextColor();
    updateShadows();
    if (m_installedTable)
        m_installedTable->reloadData();
    if (m_sourcesTable)
        m_sourcesTable->reloadData();
}

// Drops addresses that are stored already and repeats within the text. If A is a stored source, a
// text with A, B, C and B gives B and C. Repeats are compared as exact strings, so two spellings
// of one address both remain.
std::vector<std::string> ManageViewController::newSourceURLsFromText(const std::string& text)
{
    std::vector<std::string> found;
    for (const auto& url : URLsFromString(text)) {
        if (ZPRSource::objectForPrimaryKey(Value(url)))
            continue;
        if (std::find(found.begin(), found.end(), url) == found.end())
            found.push_back(url);
    }
    return found;
}

// An empty location opens the form blank for a new source; any other opens it on that source. The
// form is wrapped in a navigation controller of its own because it is presented as a sheet instead
// of being pushed.
void ManageViewController::presentSourceScreen(const std::string& location)
{
    auto form = std::make_shared<SourceViewController>();
    if (!location.empty())
        form->setSourceLocation(location);
    form->setIsPresented(true);
    auto navigation = ui::NavigationController::withRoot(form);
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    // Holds the form itself, not the controller around it. The pointer is a strong one, so the
    // screen opened last stays alive until another takes its place.
    m_lastOpened = form;
    // Presents from the surrounding navigation controller where there is one, and otherwise from
    // this screen.
    if (auto own = navigationController())
        own->presentViewController(navigation, true);
    else
        presentViewController(navigation, true);
}

void ManageViewController::addSource()
{
    const auto urls = newSourceURLsFromText(ui::Pasteboard::general().string());
    // With nothing new on the clipboard there is nothing to ask, so the form opens at once.
    if (urls.empty()) {
        presentSourceScreen("");
        return;
    }
    auto alert = ui::AlertController::make(ZPLocalizedString("Repositories Detected"),
        stringWithFormatArguments(ZPLocalizedString("Would you like to add: \r\n%@"), { joined(urls, "\r") }));
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    // The form is presented in a later pass of the main queue, so this handler has returned before
    // the next screen comes up.
    alert->addAction({ ZPLocalizedString("No"), ui::AlertActionStyle::Cancel, [weak](const ui::AlertAction&) {
                          Dispatch::main().async(weakly(weak, [](ManageViewController& screen) {
                              screen.presentSourceScreen("");
                          }));
                      } });
    // Plain-http addresses from the clipboard go through the warning like typed ones: nothing
    // on the clipboard was chosen by the user as carefully as a typed address.
    alert->addAction({ ZPLocalizedString("Yes"), ui::AlertActionStyle::Default, [weak, urls](const ui::AlertAction&) {
                          if (auto screen = weak.lock())
                              for (const auto& url : urls)
                                  screen->addSourceWithString(url, false);
                      } });
    m_lastOpened = alert;
    presentViewController(alert, true);
}

void ManageViewController::addSourceWithString(const std::string& location, bool httpApproval)
{
    ZPRSources::sharedSources().addSourceWithLocation(location, httpApproval);
}

// A tap during a running refresh is ignored; it is not queued for later.
void ManageViewController::handleRefresh()
{
    auto& sources = ZPRSources::sharedSources();
    if (sources.isRefreshInProgress())
        return;
    sources.refreshAllSources();
}

// Needs a navigation controller to show the list; without one the list is just recorded in
// m_lastOpened.
void ManageViewController::seeAllInstalledPackages()
{
    auto list = std::make_shared<PackagesTableViewController>();
    list->setTitle(PackagesTableViewController::titleForCategory(kCategorySpecial_InstalledPackages));
    list->setCategory(kCategorySpecial_InstalledPackages);
    m_lastOpened = list;
    if (auto navigation = navigationController())
        navigation->pushViewController(list, true);
}

// Looks the message up in the localized strings itself, so a caller passes the plain key, as the
// failed attempt below does.
void ManageViewController::showAuthenticationAlert(const std::string& message)
{
    auto alert = ui::AlertController::make(ZPLocalizedString("Tessaline Authentication"), ZPLocalizedString(message));
    alert->addAction({ ZPLocalizedString("Close"), ui::AlertActionStyle::Cancel, nullptr });
    m_lastOpened = alert;
    auto navigator = ZPNavigator::shared();
    // The navigator gets the first try; this screen presents the alert if there is no navigator or
    // it reports that it could not.
    if (!navigator || !navigator->presentAlert(alert))
        presentViewController(alert, true);
}

// First of two gates before a removal. It asks about installed packages when there are some, and
// both ways lead to removeSourceAfterAuthentication, so the preference is honoured whether or not
// a question was shown.
void ManageViewController::removeSource(const std::string& location)
{
    // Packages installed from the source stay installed, but nothing updates them any more:
    // the user says so before the source goes.
    const auto installed = ZPRPackage::objectsWhere("sourceLocation = %@ AND isInstalled = 1", { Value(location) }).count();
    if (installed == 0) {
        removeSourceAfterAuthentication(location);
        return;
    }
    const auto source = ZPRSource::objectForPrimaryKey(Value(location));
    // A source may have no name or an empty one; the question then shows its location.
    const std::string name = source && source->name && !source->name->empty() ? *source->name : location;
    // One and several packages have separate sentences because translations cannot be built by
    // adding an ending. With three packages the number becomes the first argument and the name the
    // second.
    const std::string message = installed == 1
        ? stringWithFormatArguments(ZPLocalizedString("One installed package comes from %@. It stays installed, but it will no longer get updates from this source."), { name })
        : stringWithFormatArguments(ZPLocalizedString("%@ installed packages come from %@. They stay installed, but they will no longer get updates from this source."),
              { std::to_string(installed), name });
    auto alert = ui::AlertController::make(ZPLocalizedString("Remove Source?"), message);
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    // The location is copied into the handler, because the row it came from may have moved or gone
    // by the time the user answers.
    alert->addAction({ ZPLocalizedString("Remove"), ui::AlertActionStyle::Destructive, [weak, location](const ui::AlertAction&) {
                          if (auto screen = weak.lock())
                              screen->removeSourceAfterAuthentication(location);
                      } });
    m_lastOpened = alert;
    auto navigator = ZPNavigator::shared();
    if (!navigator || !navigator->presentAlert(alert))
        presentViewController(alert, true);
}

// Second gate. With the preference off the source is removed immediately; with it on, the removal
// waits for the result of the authentication, so this method returns before anything has been
// removed.
void ManageViewController::removeSourceAfterAuthentication(const std::string& location)
{
    if (!TessalinePersistentPreferences::sharedInstance().boolForKey("AuthenticationForPackagesManagementTasks")) {
        ZPRSources::sharedSources().removeSourceWithLocation(location);
        return;
    }
    const auto source = ZPRSource::objectForPrimaryKey(Value(location));
    const std::string name = source && source->name && !source->name->empty() ? *source->name : ZPRSources::displayedLocation(location);
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    OwnerAuthentication::evaluatePolicy(stringWithFormatArguments(ZPLocalizedString("Please authenticate yourself to remove %@"), { name }),
        [weak, location](OwnerAuthenticationResult result) {
            // The result is carried to the main queue, where the sources are changed and alerts
            // are shown.
            Dispatch::main().async([weak, location, result] {
                auto screen = weak.lock();
                // Success is handled before the screen is checked: the user has confirmed, and the
                // removal works through the shared sources even if this screen has closed. The
                // screen is needed just for the alerts, so the null check stands ahead of the two
                // branches that use it.
                if (result == OwnerAuthenticationResult::Succeeded) {
                    ZPRSources::sharedSources().removeSourceWithLocation(location);
                } else if (!screen) {
                    return;
                } else if (result == OwnerAuthenticationResult::CannotEvaluate) {
                    // When authentication could not be attempted, the alert gives the reason;
                    // every other result short of success gets the request to try again.
                    screen->showAuthenticationAlert(OwnerAuthentication::refusalMessage());
                } else {
                    screen->showAuthenticationAlert("Failed to authenticate yourself. Try again.");
                }
            });
        });
}

// One object serves both tables and tells them apart by address; anything that is not the
// installed table is treated as the sources table.
long ManageViewController::numberOfRowsInSection(ui::TableView& table, long)
{
    if (&table == m_installedTable.get())
        return std::min<long>(long(m_installed.size()), kInstalledRowsShown);
    return long(m_sources.size());
}

// Has to return the heights that layoutCards multiplies by the row counts. As the tables do not
// scroll, taller rows would be cut off at the bottom of the card.
double ManageViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath)
{
    return &table == m_installedTable.get() ? kInstalledRowHeight : kSourceRowHeight;
}

// Cells are reused, so each call sets texts, accessory and separator anew, including the blank and
// visible cases; a value set in one branch alone would linger from the row shown before.
std::shared_ptr<ui::TableViewCell> ManageViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    const auto palette = this->palette();
    if (&table == m_installedTable.get()) {
        auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
        // A row outside the vector gets the cell as it was dequeued, which guards the index access
        // below against a table that asks with an outdated row number.
        if (!cell || indexPath.row < 0 || indexPath.row >= long(m_installed.size()))
            return cell;
        const ZPRPackage& package = m_installed[size_t(indexPath.row)];
        cell->updateWithPackage(package);
        cell->updateQueuingIconWithPackage(package);
        cell->updateConpatibilityIndicatorWithPackageIdentifier(package.identifier, package.version.value_or(""));
        cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
        // Scrolled away from the top, an icon not cached yet is not fetched.
        RowIcons::showListRowIcon(cell->iconView(), package, table.contentOffset().y != 0, { PackageCell::kIconSize, PackageCell::kIconSize });
        if (palette) {
            cell->setBackgroundColor(palette->backgroundColor());
            cell->nameLbl()->setTextColor(package.isFree() ? palette->primaryTextColor() : palette->paidTextColor());
        }
        // The last row has no line under it, as the card's edge follows. The call also shows the
        // line again on a cell that was last before.
        cell->separator()->setHidden(indexPath.row == numberOfRowsInSection(table, 0) - 1);
        return cell;
    }
    auto cell = std::static_pointer_cast<SourcesCell>(table.dequeueReusableCellWithIdentifier("sourcesCell"));
    if (!cell || indexPath.row < 0 || indexPath.row >= long(m_sources.size()))
        return cell;
    const ZPRSource& source = m_sources[size_t(indexPath.row)];
    // Kept on the cell because updateTimeLabels works from the cell alone when it renews the text.
    cell->regenDate = source.regenDate.value_or("");
    cell->sourceLocation = source.location;
    if (palette) {
        cell->setBackgroundColor(palette->backgroundColor());
        // Also takes back the red that a reused cell may carry from an invalid source; the name
        // branches below rely on this coming first.
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
    }
    const bool hasErrors = source.hasErrors.value_or(false);
    // A name wins over an error: a named source that failed keeps its name in the usual colour and
    // shows the error through its red description. "Invalid Source" is for a failed source without
    // a name, "New Source" for one with neither name nor error.
    if (source.name && !source.name->empty()) {
        cell->nameLbl()->setText(*source.name);
    } else if (hasErrors) {
        cell->nameLbl()->setText(ZPLocalizedString("Invalid Source"));
        cell->nameLbl()->setTextColor(kSystemRed);
    } else {
        cell->nameLbl()->setText(ZPLocalizedString("New Source"));
    }
    RowIcons::showSourceIcon(cell->iconView(), source.location, { SourcesCell::kIconSize, SourcesCell::kIconSize });
    const std::string description = source.Description.value_or("");
    cell->descriptionLbl()->setText(description);
    if (palette)
        cell->descriptionLbl()->setTextColor(hasErrors ? kSystemRed : palette->secondaryTextColor());
    auto count = m_installedCounts.find(source.location);
    // No entry means the background count has not reached this source yet, so the label stays
    // blank instead of claiming zero.
    cell->installedPackagesLbl()->setText(count == m_installedCounts.end() ? "" : ZPLocalizedString("Installed") + ": " + count->second);
    cell->totalPackagesLbl()->setText(ZPLocalizedString("Packages") + ": " + source.totalPackages.value_or("0"));
    cell->lastRepoRegenLbl()->setText(cell->regenDate.empty() ? "" : timeSinceText(cell->regenDate));
    if (palette)
        for (const auto& label : { cell->installedPackagesLbl(), cell->totalPackagesLbl(), cell->lastRepoRegenLbl() })
            label->setTextColor(palette->secondaryTextColor());
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    cell->separator()->setHidden(indexPath.row == long(m_sources.size()) - 1);
    return cell;
}

// Pushes a different screen depending on the table and on the state of the source. The row is
// deselected first, so no early return leaves it highlighted.
void ManageViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, false);
    if (&table == m_installedTable.get()) {
        if (indexPath.row < 0 || indexPath.row >= long(m_installed.size()))
            return;
        // There may be no screen for the package; the tap then has no further effect and
        // m_lastOpened keeps its value.
        auto screen = screenForPackage(m_installed[size_t(indexPath.row)].identifier, true);
        if (!screen)
            return;
        m_lastOpened = screen;
        if (auto navigation = navigationController())
            navigation->pushViewController(screen, true);
        return;
    }
    if (indexPath.row < 0 || indexPath.row >= long(m_sources.size()))
        return;
    // Refers into m_sources, which reloadContent clears, so it must not be kept for use after this
    // call.
    const auto& source = m_sources[size_t(indexPath.row)];
    // A source whose refresh failed, or that lists no package, opens on its details alone: the
    // details say what went wrong, where an empty list of categories would say nothing.
    if (source.hasErrors.value_or(false) || ZPRPackages::sharedPackages().packagesInSource(source.location, true).empty()) {
        auto form = std::make_shared<SourceViewController>();
        form->setSourceLocation(source.location);
        m_lastOpened = form;
        if (auto navigation = navigationController())
            navigation->pushViewController(form, true);
        return;
    }
    // A source opens on its categories, with its details one segment away.
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto categories = navigator->sourceCategoriesScreen(source.location);
    auto form = std::make_shared<SourceViewController>();
    form->setSourceLocation(source.location);
    // Screens and titles are matched by position, and the final 0 selects the categories as the
    // segment shown first.
    auto container = std::make_shared<SegmentedViewController>(std::vector<std::shared_ptr<ui::ViewController>> { categories, form },
        std::vector<std::string> { ZPLocalizedString("Categories"), ZPLocalizedString("Source Info") }, 0);
    container->setTitle(source.name.value_or(ZPRSources::displayedLocation(source.location)));
    m_lastOpened = container;
    if (auto navigation = navigationController())
        navigation->pushViewController(container, true);
}

// Offers actions on source rows alone; rows of the installed table and row numbers out of range
// get an empty list.
std::vector<ui::ContextualAction> ManageViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (&table != m_sourcesTable.get() || indexPath.row < 0 || indexPath.row >= long(m_sources.size()))
        return {};
    // Copied now because a button may be tapped after m_sources has been refilled, when the same
    // row number could mean another source.
    const std::string location = m_sources[size_t(indexPath.row)].location;
    std::weak_ptr<ManageViewController> weak = std::static_pointer_cast<ManageViewController>(shared_from_this());
    // Works through the shared sources, so unlike the other two actions it does not need the
    // screen to be alive.
    ui::ContextualAction refresh { ui::ContextualActionStyle::Normal, ZPLocalizedString("Refresh"), kSystemGreen, [location](std::function<void(bool)> done) {
                                      ZPRSources::sharedSources().refreshSource(location);
                                      if (done)
                                          done(true);
                                  } };
    ui::ContextualAction info { ui::ContextualActionStyle::Normal, ZPLocalizedString("Info"), kSystemBlue, [weak, location](std::function<void(bool)> done) {
                                   if (auto screen = weak.lock())
                                       screen->presentSourceScreen(location);
                                   if (done)
                                       done(true);
                               } };
    // This one source is offered without a Remove button; the test is an exact comparison of the
    // location.
    if (location == kMakerRepositoryLocation)
        return { refresh, info };
    ui::ContextualAction remove { ui::ContextualActionStyle::Normal, ZPLocalizedString("Remove"), kSystemRed, [weak, location](std::function<void(bool)> done) {
                                     if (auto screen = weak.lock())
                                         screen->removeSource(location);
                                     // Tells the table that the swipe is over, not that the source
                                     // is gone: the question or the authentication may still be
                                     // open at this point.
                                     if (done)
                                         done(true);
                                 } };
    return { remove, refresh, info };
}

// Copies the source's location, not its displayed name, so the text can be picked up again by
// addSource. Installed rows and outdated row numbers leave the clipboard unchanged.
void ManageViewController::performCopyForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (&table == m_sourcesTable.get() && indexPath.row >= 0 && indexPath.row < long(m_sources.size()))
        ui::Pasteboard::general().setString(m_sources[size_t(indexPath.row)].location);
}

} // namespace tessaline
