#pragma once
// The Search tab: a search field with the Exact/Fuzzy option above two pages. The first page
// holds the past searches; the second the packages whose name (or, when no name matches, whose
// maintainer) begins with or contains the text. Typing runs the local query 0.4 s after the last
// keystroke; the search key records the text in the history.

#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSearchHistory.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/store/Results.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPDirectories.h"

#include <map>
#include <set>
#include <vector>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class SearchViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr double kHistoryRowHeight = 44;
    static constexpr double kPackageRowHeight = 70;
    static constexpr std::size_t kHistoryRows = 3;
    static constexpr std::size_t kPackageRows = 5;
    // The developer and source cards list every row they hold: an answer naming more keeps its
    // first ones, so that a card stays a card (each row also fetches its picture).
    static constexpr std::size_t kOnlineRows = 50;
    static constexpr double kTypingDelay = 0.4;
    static constexpr double kCardCornerRadius = 20;

    SearchViewController();
    ~SearchViewController() override;

    void updatePackagesSearch();
    // A whole search for a text given by code: at once, without the typing delay.
    void setSearch(const std::string& text);
    void segmentClicked();
    void searchBarTextDidChange(const std::string& text);
    void searchBarSearchButtonClicked();
    void searchBarCancelButtonClicked();
    // A past search chosen from the history card.
    void chooseSearch(const std::string& text);

    std::uint64_t searchQuery() const { return m_searchQuery; }
    const std::optional<std::string>& searchText() const { return m_searchText; }
    std::size_t packagesCount() const { return m_packages ? m_packages->count() : 0; }
    // How many local queries ran since the screen loaded.
    std::uint64_t queryCount() const { return m_queryCount; }
    std::shared_ptr<ui::TextField> searchBar() const { return m_searchBar; }
    std::shared_ptr<ui::SegmentedControl> searchQueryControl() const { return m_searchQueryControl; }
    std::shared_ptr<ui::View> statsScrollView() const { return m_statsPage; }
    std::shared_ptr<ui::View> searchScrollView() const { return m_searchPage; }
    std::shared_ptr<ui::TableView> historyTableView() const { return m_historyTable; }
    std::shared_ptr<ui::TableView> packagesTableView() const { return m_packagesTable; }
    std::shared_ptr<ui::Label> historyTitle() const { return m_historyTitle; }
    std::shared_ptr<ui::TableView> trendingTableView() const { return m_trendingTable; }
    const std::vector<std::string>& searchesTrending() const { return m_searchesTrending; }
    // Asks the service for the trending searches; a failed answer keeps the rows shown.
    void requestTrending();
    std::shared_ptr<ui::Label> packagesTitle() const { return m_packagesTitle; }
    std::shared_ptr<ui::Button> seeAllPackagesBtn() const { return m_seeAllBtn; }
    std::shared_ptr<ui::ViewController> pushedScreen() const { return m_pushed.lock(); }
    const std::vector<ZPDeveloperProfile>& developersArray() const { return m_developers; }
    const std::vector<ZPSearchedRepo>& repositoriesArray() const { return m_repositories; }
    std::shared_ptr<ui::TableView> developersTableView() const { return m_developersTable; }
    std::shared_ptr<ui::TableView> repositoriesTableView() const { return m_repositoriesTable; }
    std::shared_ptr<ui::Label> developersTitle() const { return m_developersTitle; }
    std::shared_ptr<ui::Label> repositoriesTitle() const { return m_repositoriesTitle; }
    // Reloads the developer rows once a follow change is written.
    void followStateChanged();
    // A package's icon arrived: the first visible row of that package shows it.
    void iconChanged(const std::string& identifier);
    void seeAllPackages();
    // The package card's press: began shrinks it; ended or cancelled restores it and, with
    // results, opens them all.
    void handlePackagesLongPressGesture(ui::GestureState state);
    bool isPressed() const { return m_isPressed; }
    std::shared_ptr<ui::View> packagesCard() const { return m_packagesCard; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillLayoutSubviews() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    // Package rows only: "Queue", or "Remove" for a queued package.
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void clearResults();
    void changeQueueState(const std::string& identifier, bool queue);
    // Starts both online searches; a completion for an older request than the newest of its
    // kind is dropped, so a slow answer never replaces a newer one.
    void searchOnline(const std::string& text);
    void refreshOnlineCards();
    // The cached image of the key, else the placeholder while a fetch runs in the background.
    ui::Image imageForKey(std::map<std::string, ui::Image>& cache, const std::string& key, const std::string& url, const std::shared_ptr<ui::TableView>& table);
    // The image stored under the key for a screen opened from a row: none while it is fetched.
    std::optional<ui::Image> storedImage(const std::map<std::string, ui::Image>& cache, const std::string& key) const;
    void refreshPackagesCard();
    void refreshHistory();
    void storeHistory(const std::string& text);
    void showResultsPage(bool results);
    void layoutPages();
    void push(const std::shared_ptr<ui::ViewController>& screen);

    std::uint64_t m_searchQuery = 0;
    std::optional<std::string> m_searchText;
    std::optional<Results<ZPRPackage>> m_packages;
    std::optional<Results<ZPRSearchHistory>> m_searchHistory;
    std::shared_ptr<Timer> m_typingTimer;
    std::uint64_t m_queryCount = 0;
    bool m_isPressed = false;
    ObserverToken m_iconObserver;
    std::weak_ptr<ui::ViewController> m_pushed;
    std::vector<std::string> m_searchesTrending;
    std::vector<ZPDeveloperProfile> m_developers;
    std::vector<ZPSearchedRepo> m_repositories;
    std::uint64_t m_developerRequest = 0;
    std::uint64_t m_repositoryRequest = 0;
    std::map<std::string, ui::Image> m_developersAvatars;
    std::map<std::string, ui::Image> m_repositoriesIcons;
    // Keys of the images being fetched, "d:" for avatars and "r:" for repository icons.
    std::set<std::string> m_fetchingImages;

    std::shared_ptr<ui::TextField> m_searchBar;
    std::shared_ptr<ui::SegmentedControl> m_searchQueryControl;
    std::shared_ptr<ui::Button> m_cancelBtn;
    std::shared_ptr<ui::View> m_statsPage;
    std::shared_ptr<ui::View> m_historyCard;
    std::shared_ptr<ui::Label> m_historyTitle;
    std::shared_ptr<ui::TableView> m_historyTable;
    std::shared_ptr<ui::View> m_trendingCard;
    std::shared_ptr<ui::Label> m_trendingTitle;
    std::shared_ptr<ui::TableView> m_trendingTable;
    std::shared_ptr<ui::View> m_searchPage;
    std::shared_ptr<ui::View> m_packagesCard;
    std::shared_ptr<ui::Label> m_packagesTitle;
    std::shared_ptr<ui::Button> m_seeAllBtn;
    std::shared_ptr<ui::TableView> m_packagesTable;
    std::shared_ptr<ui::View> m_developersCard;
    std::shared_ptr<ui::Label> m_developersTitle;
    std::shared_ptr<ui::TableView> m_developersTable;
    std::shared_ptr<ui::View> m_repositoriesCard;
    std::shared_ptr<ui::Label> m_repositoriesTitle;
    std::shared_ptr<ui::TableView> m_repositoriesTable;
};

} // namespace tessaline
