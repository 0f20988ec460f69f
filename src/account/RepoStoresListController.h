/*
 * Joins two sets of data in one table: a database query decides which rows exist, and a map keyed
 * by source location holds what the vendors answered. The class is its table's data source and
 * delegate, and looks entries up by location whenever a row is drawn or opened. Query, map and
 * flags are changed on the main thread. viewDidLoad has to run before the refresh and fetch
 * methods, which use the table and indicator without checking them.
 */
#pragma once
// The stores the user can sign in to: every source whose repository announces a payment
// endpoint, with its vendor's name, tagline and icon, and the Cydia store as the last row.
// A row opens that store's details.

#include "account/StoreVendorInfo.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRSource.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <map>
#include <memory>
#include <string>

namespace tessaline {

class RepoStoresListController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    // Used both for the table's general row height and by heightForRowAtIndexPath.
    static constexpr double kRowHeight = 56;
    // The height asked for; StoreScreenView may give the header less on a low screen.
    static constexpr double kHeaderHeight = 210;

    RepoStoresListController();
    ~RepoStoresListController() override;

    // Pushes a new stores list on `navigation` (the account screen's row does this).
    static std::shared_ptr<RepoStoresListController> openCommercialStores(const std::shared_ptr<ui::NavigationController>& navigation);

    void loadView() override;
    void viewDidLoad() override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    void refreshEndpointList();
    void fetchVendorInfoForAllSources();
    void fetchIconForURL(const std::string& url, const std::string& location);
    // Never null; an unknown location gives an empty object.
    std::shared_ptr<StoreVendorInfo> vendorInfoForSourceLocation(const std::string& location) const;
    std::optional<ui::IndexPath> indexPathForSourceLocation(const std::string& location) const;
    // Nothing for the Cydia row, which has no source record.
    std::optional<ZPRSource> sourceAtIndexPath(ui::IndexPath indexPath) const;

    long numberOfRowsInSection(ui::TableView&, long) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    double heightForFooterInSection(ui::TableView&, long) override { return 44; }
    std::shared_ptr<ui::View> viewForFooterInSection(ui::TableView&, long) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

    std::shared_ptr<ui::TableView> tableView() const { return m_table; }
    std::shared_ptr<ui::Label> headerLabel() const { return m_headerLabel; }
    std::shared_ptr<ui::Label> headerSubLabel() const { return m_headerSubLabel; }
    std::shared_ptr<ui::ImageView> headerImageView() const { return m_headerImageView; }
    std::shared_ptr<ui::ActivityIndicatorView> refreshIndicator() const { return m_refreshIndicator; }
    bool isRefreshing() const { return m_refreshing; }
    // Vendor requests sent since the screen opened.
    int vendorRequests() const { return m_vendorRequests; }
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

private:
    void sourceIconChanged(const std::string& location);
    // Also the row index of the Cydia store, as sources fill rows 0 to count - 1.
    std::size_t sourceCount() const { return m_commercialSources.count(); }

    Results<ZPRSource> m_commercialSources;
    // Belongs to the results held in m_commercialSources, and is replaced whenever they are.
    NotificationToken m_commercialSourcesNotification;
    ObserverToken m_iconObserver;
    // By source location, with the Cydia store under its own. A source is missing here until its
    // vendor has answered or failed.
    std::map<std::string, std::shared_ptr<StoreVendorInfo>> m_vendorInfoCollection;
    // Answers of an older fetch are dropped.
    std::uint64_t m_fetchGeneration = 0;

    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<StoreScreenView> m_screenView;
    std::shared_ptr<StoreHeaderView> m_header;
    std::shared_ptr<ui::ImageView> m_headerImageView;
    std::shared_ptr<ui::Label> m_headerLabel;
    std::shared_ptr<ui::Label> m_headerSubLabel;
    std::shared_ptr<ui::ActivityIndicatorView> m_refreshIndicator;
    // True from the start of refreshEndpointList until its completion has run on the main thread;
    // it blocks a second refresh.
    bool m_refreshing = false;
    // Sources whose entry was carried over with its picture are not counted, as no request is sent
    // for them.
    int m_vendorRequests = 0;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
