/*
 * Fills a table of stores in two passes: rows first appear with what the database knows of each
 * source, then vendor answers and icons arrive and reload single rows. viewDidLoad queries the
 * sources, observes them and starts fetchVendorInfoForAllSources, whose answers may lead on to
 * fetchIconForURL. Network and notification callbacks hold the screen weakly and hop to the main
 * thread before they touch its state. Answers are matched to rows by source location, because a
 * row number may have changed by the time an answer is in. The Cydia store is no database source,
 * so it is handled apart as the row after the last source.
 */
#include "account/RepoStoresListController.h"

#include "account/CydiaStore.h"
#include "account/RepoStoreDetailsViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/cells/SearchCell.h"
#include "database/icons/ZPIconProvider.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Bars.h"
#include "webservices/payment/ZPRepoStoreAPI.h"
#include "database/sources/ZPRSourceRecords.h"
#include "engine/sources/ZPSourceLocation.h"
#include "kit/cells/RowIcons.h"

namespace tessaline {

namespace {
constexpr const char* kCell = "cell";
constexpr double kIconTimeout = 30;

ui::Image resourceImage(const std::string& name)
{
    return ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/" + name);
}

// A row's source icon: the vendor's picture when it has one, else the source's icon once made.
void showSourceIcon(const std::shared_ptr<ui::ImageView>& view, const StoreVendorInfo& info, const std::string& location)
{
    if (info.hasImage()) {
        // Cells are reused, so an icon still on its way for this view's earlier row must not land
        // on top of the vendor's picture.
        RowIcons::cancel(view);
        view->setImage(info.image);
        return;
    }
    RowIcons::showSourceIcon(view, location, { 40, 40 });
}

// Built locally, without a request. Its row in the table sets its own texts and picture; this
// object is what the details screen is given.
std::shared_ptr<StoreVendorInfo> cydiaStoreVendorInfo()
{
    auto info = std::make_shared<StoreVendorInfo>();
    info->name = "Cydia Store";
    info->description = "Cydia Store account purchases";
    info->image = resourceImage("ZPCydiaSourceKelbrin.jpg");
    return info;
}

// An absent text stays absent instead of becoming an empty string, so that the fallback to the
// source's own name in cellForRowAtIndexPath still works.
std::optional<std::string> clipped(const std::optional<std::string>& text)
{
    if (!text)
        return std::nullopt;
    return clippedVendorText(*text);
}
} // namespace

RepoStoresListController::RepoStoresListController() = default;

RepoStoresListController::~RepoStoresListController() = default;

// With a null `navigation` the screen is still made and returned, only not pushed. It has to live
// in a shared_ptr, since viewDidLoad and the fetches call shared_from_this.
std::shared_ptr<RepoStoresListController> RepoStoresListController::openCommercialStores(const std::shared_ptr<ui::NavigationController>& navigation)
{
    auto screen = std::make_shared<RepoStoresListController>();
    if (navigation)
        navigation->pushViewController(screen, true);
    return screen;
}

void RepoStoresListController::loadView()
{
    // The base goes first, because the table and header are added to the root view right after.
    ZPPalettedViewController::loadView();
    auto parts = addStoreScreenParts(*view());
    m_table = parts.table;
    m_header = parts.header;
    m_screenView = parts.screenView;
}

void RepoStoresListController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Stores"));
    m_vendorInfoCollection.clear();
    auto self = std::static_pointer_cast<RepoStoresListController>(shared_from_this());
    // The long-lived callbacks below capture this weak pointer; a strong one, kept in the screen's
    // own members, would keep the screen alive for good.
    std::weak_ptr<RepoStoresListController> weak = self;

    setUpStoreTable(*m_table, std::static_pointer_cast<ui::TableViewDataSource>(self), std::static_pointer_cast<ui::TableViewDelegate>(self), kRowHeight);
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, weakCall(weak, &RepoStoresListController::refreshEndpointList)));

    // The header: the application's icon and what this list is.
    m_refreshIndicator = std::make_shared<ui::ActivityIndicatorView>();
    m_refreshIndicator->setHidden(true);
    m_headerImageView = std::make_shared<ui::ImageView>(resourceImage("iTunesArtwork.png"));
    m_headerImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_headerImageView->setCornerRadius(23);
    m_header->addItem(m_headerImageView, 90, 90);
    m_headerLabel = std::make_shared<ui::Label>();
    m_headerLabel->setText(ZPLocalizedString("Quorvan Tessaline"));
    m_headerLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_headerLabel->setTextAlignment(ui::TextAlignment::Center);
    m_header->addItem(m_headerLabel, 0, 20, 1);
    m_headerSubLabel = std::make_shared<ui::Label>();
    m_headerSubLabel->setText(ZPLocalizedString("Commercial Repos"));
    m_headerSubLabel->setFont(ui::Font::systemFontOfSize(16));
    m_headerSubLabel->setTextAlignment(ui::TextAlignment::Center);
    m_header->addItem(m_headerSubLabel, 0, 20, 1);
    // While the endpoints are checked again, an indicator turns in the header's top margin.
    m_header->addSubview(m_refreshIndicator);
    // Added with addSubview and not addItem, so the header's column leaves no room for it. Its 20
    // points fit the 20-point margin above the first item.
    m_refreshIndicator->setFrame({ 0, 0, 20, 20 });
    // Set after the items are in, as it lays out at once. The items need 20 + (90 + 10) + (20 +
    // 10) + (20 + 10) = 180 points, so at the full 210 the picture keeps its size.
    m_screenView->setHeaderHeight(kHeaderHeight);

    m_iconObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPIconProvider::kSourceIconChangedNotification, this,
        [weak](const Notification& notification) {
            const auto* location = notification.objectAs<std::string>();
            if (!location)
                return;
            // The location is copied into the block, since the block may run after the
            // notification and its object are gone.
            performOnMainThread(weakly(weak, [location = *location](RepoStoresListController& screen) {
                screen.sourceIconChanged(location);
            }));
        }));

    // Must be assigned before fetchVendorInfoForAllSources at the end of this method, which walks
    // these results.
    m_commercialSources = ZPRSourceRecords::commercialSources();
    m_commercialSourcesNotification = m_commercialSources.addNotificationBlock([weak](const Results<ZPRSource>&, const ResultsChange& change) {
        // On a database error the rows stay as they are.
        if (change.error)
            return;
        if (auto screen = weak.lock())
            screen->m_table->reloadData();
    });
    // The base coloured the screen before its header existed.
    if (auto palette = this->palette())
        paletteDidChange(palette);
    m_table->reloadData();
    fetchVendorInfoForAllSources();
}

void RepoStoresListController::paletteWillChangeToStyle(std::uint64_t style)
{
    // Runs before the new palette is applied, so paletteDidChange already reads the overridden
    // colours.
    applyStorePaletteOverrides(*this, style);
}

void RepoStoresListController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // The first palette arrives while the indicator and labels are still null; only the background
    // can be coloured then. viewDidLoad calls this method again once they exist.
    if (!m_table || !m_refreshIndicator)
        return;
    m_table->setBackgroundColor(palette->backgroundColor());
    m_headerLabel->setTextColor(palette->primaryTextColor());
    m_headerSubLabel->setTextColor(palette->secondaryTextColor());
    m_refreshIndicator->color = palette->secondaryTextColor();
    // Cells take their colours in cellForRowAtIndexPath, so visible rows change only when they are
    // made again.
    m_table->reloadData();
}

// Asks the sources again for their payment endpoints, then replaces the query, its observer and,
// where the number of sources changed, the vendor details. The indicator and m_refreshing stay on
// from the tap until that has been done on the main thread.
void RepoStoresListController::refreshEndpointList()
{
    // A second tap during a refresh is ignored, so two completions never compete for the
    // indicator.
    if (m_refreshing)
        return;
    // Counted before the request, for comparison afterwards: with 3 sources noted and 4 found, the
    // vendors are fetched again.
    const std::size_t noted = sourceCount();
    m_refreshing = true;
    m_refreshIndicator->setHidden(false);
    m_refreshIndicator->startAnimating();
    std::weak_ptr<RepoStoresListController> weak = std::static_pointer_cast<RepoStoresListController>(shared_from_this());
    // The service completes once, also when there is no source at all or an answer failed, so
    // the indicator always stops.
    ZPRepoStoreAPI::refreshEndpontsForAllSourcesWithCompletion([weak, noted](bool) {
        performOnMainThread([weak, noted] {
            auto screen = weak.lock();
            if (!screen)
                return;
            // Comes before the count is compared, because both sourceCount and the fetch read
            // m_commercialSources. The observer is attached anew, so that it follows these results
            // and not the earlier ones.
            screen->m_commercialSources = ZPRSourceRecords::commercialSources();
            std::weak_ptr<RepoStoresListController> again = screen;
            screen->m_commercialSourcesNotification = screen->m_commercialSources.addNotificationBlock(
                [again](const Results<ZPRSource>&, const ResultsChange& change) {
                    if (change.error)
                        return;
                    if (auto shown = again.lock())
                        shown->m_table->reloadData();
                });
            if (screen->sourceCount() != noted)
                screen->fetchVendorInfoForAllSources();
            screen->m_table->reloadData();
            screen->m_refreshing = false;
            screen->m_refreshIndicator->stopAnimating();
            screen->m_refreshIndicator->setHidden(true);
        });
    });
}

// Rebuilds the collection from the current sources. An entry that already has its picture is
// carried over without a request; a source with no entry, a failed one or one still lacking a
// picture is asked again. Until its answer is in, such a source has no entry and its row shows the
// source's own name.
void RepoStoresListController::fetchVendorInfoForAllSources()
{
    auto previous = std::move(m_vendorInfoCollection);
    // A moved-from map is valid but its content is unspecified, so it is emptied explicitly.
    m_vendorInfoCollection.clear();
    m_vendorInfoCollection[CydiaStore::location()] = cydiaStoreVendorInfo();
    // Each answer carries the number of its fetch. If fetch 1 is still waiting when fetch 2
    // starts, the counter is 2 and an answer marked 1 is dropped, so it cannot overwrite newer
    // details.
    const std::uint64_t generation = ++m_fetchGeneration;
    std::weak_ptr<RepoStoresListController> weak = std::static_pointer_cast<RepoStoresListController>(shared_from_this());
    for (const auto& value : m_commercialSources.values("location")) {
        const std::string location = value.stringValue();
        if (auto kept = previous.find(location); kept != previous.end() && kept->second && kept->second->hasImage()) {
            m_vendorInfoCollection[location] = kept->second;
            continue;
        }
        ++m_vendorRequests;
        ZPRepoStoreAPI::sharedRepoStore().vendorInfoForSourceLocation(location, [weak, location, generation](bool failed, RepoStoreVendorInfoResponse response) {
            // Written on the main queue only: the table reads the collection there.
            performOnMainThread(weakly(weak, [location, generation, failed, response = std::move(response)](RepoStoresListController& screen) {
                if (screen.m_fetchGeneration != generation)
                    return;
                auto info = std::make_shared<StoreVendorInfo>();
                // Either sign of failure counts. Only the error text is filled then; the name
                // stays absent and the row falls back to the source's.
                if (failed || response.error) {
                    info->error = clippedVendorText(response.error ? response.error->localizedDescription : std::string("The vendor did not answer."));
                } else {
                    info->name = clipped(response.name);
                    info->description = clipped(response.tagline);
                    info->icon = response.icon;
                    if (response.authenticationInfo) {
                        info->buttonTitle = clipped(response.authenticationInfo->buttonTitle);
                        info->message = clipped(response.authenticationInfo->message);
                    }
                }
                // Stored before the row reload and the icon request, as both look the entry up by
                // location.
                screen.m_vendorInfoCollection[location] = info;
                // The source may have left the list while the request ran; then there is no row to
                // reload.
                if (auto row = screen.indexPathForSourceLocation(location))
                    screen.m_table->reloadRowsAtIndexPaths({ *row });
                if (info->icon)
                    screen.fetchIconForURL(*info->icon, location);
            }));
        });
    }
    // Shows the rows at once, without waiting for the answers.
    m_table->reloadData();
}

// Loads the vendor's picture into the entry already stored for `location`. It does nothing for an
// empty argument, a missing entry, an entry that has a picture or a string that gives no web
// address, so the entry must be stored first.
void RepoStoresListController::fetchIconForURL(const std::string& url, const std::string& location)
{
    if (url.empty() || location.empty())
        return;
    auto found = m_vendorInfoCollection.find(location);
    if (found == m_vendorInfoCollection.end() || !found->second || found->second->hasImage())
        return;
    auto address = ZPRepoStoreAPI::_webURLFromUnsafeString(url);
    if (!address)
        return;
    URLRequest request(*address);
    request.timeoutInterval = kIconTimeout;
    request.timeoutIntervalForResource = kIconTimeout;
    request.maximumResponseLength = ZPIconProvider::kMaximumIconSize;
    std::weak_ptr<RepoStoresListController> weak = std::static_pointer_cast<RepoStoresListController>(shared_from_this());
    // Held weakly, so a download does not keep alive an entry that a later fetch has replaced;
    // once that entry is gone, the picture is dropped.
    std::weak_ptr<StoreVendorInfo> target = found->second;
    URLSession::sharedSession()
        ->dataTaskWithRequest(std::move(request),
            [weak, target, location](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                // A 304 is accepted as well as a 200, but only with a body, since the picture is
                // made from the data.
                if (error || !response || data.empty() || (response->statusCode != 200 && response->statusCode != 304))
                    return;
                ui::Image image = ui::Image::imageWithData(data);
                // Data that is no picture leaves the entry without one, and the row keeps the
                // source's icon.
                if (image.isEmpty())
                    return;
                performOnMainThread([weak, target, location, image] {
                    auto screen = weak.lock();
                    auto info = target.lock();
                    if (!screen || !info)
                        return;
                    // Written into the shared object itself, so whoever was given this same
                    // pointer sees the picture too.
                    info->image = image;
                    if (auto row = screen->indexPathForSourceLocation(location))
                        screen->m_table->reloadRowsAtIndexPaths({ *row });
                });
            })
        ->resume();
}

// Never returns null: an unknown location gives a fresh, empty object that is not put into the
// collection. Callers can therefore dereference the result and use their own fallbacks.
std::shared_ptr<StoreVendorInfo> RepoStoresListController::vendorInfoForSourceLocation(const std::string& location) const
{
    if (auto found = m_vendorInfoCollection.find(location); found != m_vendorInfoCollection.end() && found->second)
        return found->second;
    return std::make_shared<StoreVendorInfo>();
}

// Searches the locations in the order of the rows, so the position found is the row. The Cydia row
// is not part of the results, so this search does not cover it.
std::optional<ui::IndexPath> RepoStoresListController::indexPathForSourceLocation(const std::string& location) const
{
    const auto locations = m_commercialSources.values("location");
    for (std::size_t row = 0; row < locations.size(); ++row)
        if (locations[row].stringValue() == location)
            return ui::IndexPath { 0, long(row) };
    return std::nullopt;
}

// With 3 sources, rows 0 to 2 give a source, while row 3, the Cydia store, and a negative row give
// nothing.
std::optional<ZPRSource> RepoStoresListController::sourceAtIndexPath(ui::IndexPath indexPath) const
{
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= sourceCount())
        return std::nullopt;
    return m_commercialSources.at(std::size_t(indexPath.row));
}

long RepoStoresListController::numberOfRowsInSection(ui::TableView&, long)
{
    // One more than the sources, for the Cydia store; an empty list of sources still has that row.
    return long(sourceCount()) + 1;
}

std::shared_ptr<ui::TableViewCell> RepoStoresListController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // The cast holds because setUpStoreTable registers this identifier with a factory that makes a
    // SearchCell; the two must change together.
    auto cell = std::static_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kCell));
    if (!cell)
        return cell;
    const long count = long(sourceCount());
    if (indexPath.row < count) {
        auto source = sourceAtIndexPath(indexPath).value_or(ZPRSource());
        auto info = vendorInfoForSourceLocation(source.location);
        // The vendor's name wins, then the source's name, then its displayed location. The
        // vendor's was clipped when stored, so only the other two are clipped here.
        cell->nameLbl()->setText(info->name.value_or(clippedVendorText(source.name.value_or(displayedSourceLocation(source.location)))));
        cell->subinfoLbl()->setText(displayedSourceLocation(source.location));
        showSourceIcon(cell->iconView(), *info, source.location);
    } else {
        cell->nameLbl()->setText(ZPLocalizedString("Cydia Store"));
        cell->subinfoLbl()->setText(CydiaStore::displayAddress());
        // Stops an icon still loading for the source that used this cell before, which would
        // otherwise replace the Cydia picture.
        RowIcons::cancel(cell->iconView());
        cell->iconView()->setImage(resourceImage("ZPCydiaSourceKelbrin.jpg"));
    }
    // Set for both kinds of row, as a reused cell may come from either.
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    cell->followBtn()->setHidden(true);
    cell->iconView()->setCornerRadius(SearchCell::kIconCornerRadius);
    cell->iconView()->setContentMode(ui::ContentMode::ScaleAspectFit);
    cell->subinfoLbl()->setNumberOfLines(2);
    if (auto palette = this->palette()) {
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
        cell->subinfoLbl()->setTextColor(palette->secondaryTextColor());
        cell->setBackgroundColor(palette->cellBackgroundColor());
    }
    // `count` is the index of the Cydia row, the last one, which needs no line beneath it.
    cell->separator()->setHidden(indexPath.row == count);
    return cell;
}

std::shared_ptr<ui::View> RepoStoresListController::viewForFooterInSection(ui::TableView&, long)
{
    // As high as heightForFooterInSection says; the two 44s belong together.
    return std::make_shared<ui::View>(ui::Rect { 0, 0, 0, 44 });
}

void RepoStoresListController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    std::string location;
    // The same split as in cellForRowAtIndexPath: a source, else exactly the row after the last
    // source. Another row number opens nothing.
    if (auto source = sourceAtIndexPath(indexPath))
        location = source->location;
    else if (indexPath.row == long(sourceCount()))
        location = CydiaStore::location();
    else
        return;
    // Hands over the collection's own object if there is one, so a picture that arrives later
    // reaches that same object.
    auto details = std::make_shared<RepoStoreDetailsViewController>(location, vendorInfoForSourceLocation(location));
    m_lastOpened = details;
    if (auto navigation = navigationController())
        navigation->pushViewController(details, true);
}

void RepoStoresListController::sourceIconChanged(const std::string& location)
{
    auto info = vendorInfoForSourceLocation(location);
    // A vendor's picture takes precedence, so a newly made source icon changes nothing here.
    if (info->hasImage())
        return;
    // Rows out of sight need no update; they ask for their icon when their cell is made.
    for (const auto& visible : m_table->visibleCells()) {
        auto cell = std::dynamic_pointer_cast<SearchCell>(visible);
        if (cell && cell->subinfoLbl()->text() == location)
            showSourceIcon(cell->iconView(), *info, location);
    }
}

} // namespace tessaline
