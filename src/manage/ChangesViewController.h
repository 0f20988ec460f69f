#pragma once
// The Changes tab: two cards in one scrolling view. On top the installed packages with an update
// that is not held, with Update All; below them the packages the newest source refresh added or
// changed, then those of the refresh before it, and a way to the full list. Both cards follow
// their queries live.
//
// The new-packages card is worked out off the main thread (two stamps, two counts and the
// first rows of each group; with tens of thousands of packages a sorted query alone would
// freeze the window), and each row's icon is looked up once the row scrolls into view.

#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/NotificationCenter.h"
#include "platform/store/ObjectStore.h"
#include "platform/store/Results.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class PackagesTableViewController;

class ChangesViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr double kPackageRowHeight = 70;
    static constexpr double kExtraRowHeight = 50;
    // Rows of the newest group and of the group before it (the latter beside its header and button).
    static constexpr std::size_t kNewestRows = 50;
    static constexpr std::size_t kOlderRows = 49;
    static constexpr double kCardCornerRadius = 20;
    static constexpr double kCardMargin = 20;
    static constexpr double kCardHeaderHeight = 60;
    // The tag of the version label each package row carries beside the name.
    static constexpr int kVersionLabelTag = 0x5645;
    // The version a package row shows: the installed one and the offered one for an update,
    // else the offered one.
    static std::string versionTextForPackage(const ZPRPackage& package);

    // Which cards `animateContentForTable` renews.
    static constexpr int kNewCard = 1;
    static constexpr int kUpdatesCard = 2;

    ChangesViewController();
    ~ChangesViewController() override;

    // Queues every unheld update and opens the queue for the user to confirm.
    void updateAllPackages();
    // The list of every new package, by refresh.
    void showPackagesTableView();
    // The package of a row; nothing for the header and button rows.
    std::optional<ZPRPackage> packageAtIndexPath(const ui::TableView& table, ui::IndexPath indexPath) const;
    bool hasPackageCellAtIndexPath(const ui::TableView& table, ui::IndexPath indexPath) const;
    void iconChanged(const std::string& identifier);
    void animateContentForTable(int mask);

    std::uint64_t newCount() const { return m_groups.newCount; }
    std::uint64_t oldCount() const { return m_groups.oldCount; }
    std::size_t updatesCount() const { return m_groups.updates.size(); }
    // Whether the cards' rows are being worked out (they show the previous result meanwhile).
    bool isLoadingNewPackages() const { return m_groupsLoading; }
    // Runs on the background thread before the cards' rows are read (a test holds the reading
    // there); none by default.
    static void setCardsPreparationProbe(std::function<void()> probe);

    std::shared_ptr<ui::ScrollView> scrollView() const { return m_scrollView; }
    std::shared_ptr<ui::View> newPackagesCard() const { return m_newCard; }
    std::shared_ptr<ui::Label> newPackagesTitle() const { return m_newTitle; }
    std::shared_ptr<ui::Button> seeAllNewPackagesBtn() const { return m_seeAllBtn; }
    std::shared_ptr<ui::TableView> newPackagesTableView() const { return m_newTable; }
    double newPackagesTableViewHeight() const { return m_newTableHeight; }
    double newPackagesCardTop() const { return m_newCardTop; }
    std::shared_ptr<ui::View> updatedPackagesCard() const { return m_updatesCard; }
    std::shared_ptr<ui::Label> updatedPackagesTitle() const { return m_updatesTitle; }
    std::shared_ptr<ui::Button> updateAllBtn() const { return m_updateAllBtn; }
    std::shared_ptr<ui::TableView> updatedPackagesTableView() const { return m_updatesTable; }
    double updatedPackagesTableViewHeight() const { return m_updatesTableHeight; }
    std::shared_ptr<ui::ViewController> pushedScreen() const { return m_pushed.lock(); }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillLayoutSubviews() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView& table) override;
    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    void scrollViewDidScroll(ui::ScrollView& scrollView) override;

private:
    // The two newest groups of new packages: their sizes and the identifiers of the rows shown;
    // and the identifiers of the available updates, by name.
    struct NewPackageGroups {
        std::uint64_t newCount = 0;
        std::uint64_t oldCount = 0;
        std::vector<std::string> newest;
        std::vector<std::string> older;
        std::vector<std::string> updates;
        // The packages of those rows, read with the groups so that a row is filled without a
        // query of its own, and what their rows show: equal words need no new rows.
        std::map<std::string, ZPRPackage> packages;
        std::string shownWords;
    };
    static NewPackageGroups loadNewPackageGroups(bool showIncompatible);
    // Works the groups and the updates out on a background queue (a query over every package is
    // far longer than a frame); asked again while it runs, it runs once more.
    void reloadNewPackageGroups();
    // Gives the package rows inside the visible part of the scroll view their icons.
    void showVisibleIcons();
    enum class RowKind { Package, Header, Button, None };
    RowKind kindOfRow(const ui::TableView& table, ui::IndexPath indexPath) const;
    // The identifier shown by a package row of the new table.
    const std::string* newestIdentifierOfRow(ui::IndexPath indexPath) const;
    void registerForRealmUpdates();
    // The window's screens load before start-up opens the database: the queries wait for it.
    void registerForRealmUpdatesIfNeeded();
    void updateConstraints();
    void updateShadows();
    void layoutCards();
    double newTableHeight() const;
    void push(const std::shared_ptr<ui::ViewController>& screen);

    // Unsorted and never read here: it only says when the packages changed.
    Results<ZPRPackage> m_newestPackages;
    NotificationToken m_newestPackageNotification;
    NewPackageGroups m_groups;
    bool m_groupsLoading = false;
    bool m_groupsAgain = false;
    // The cards' rows were filled from m_groups: opening the tab again leaves them to the
    // background reading, which fills them anew only when what they show changed.
    bool m_rowsFilled = false;
    // The palette the rows were filled with: a screen is told its palette each time it appears,
    // and the rows are filled again only when their colours changed.
    std::shared_ptr<ZPPalette> m_rowsPalette;
    // The identifier whose icon each package cell shows (a cell without one shows none yet).
    std::map<const ui::TableViewCell*, std::string> m_iconShown;
    bool m_iconPassQueued = false;
    bool m_showIncompatiblePackages = false;
    std::weak_ptr<ui::ViewController> m_pushed;
    std::weak_ptr<ObjectStore> m_queriesStore;
    std::vector<ObserverToken> m_observers;

    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::View> m_contentView;
    std::shared_ptr<ui::View> m_newShadow;
    std::shared_ptr<ui::View> m_newCard;
    std::shared_ptr<ui::Label> m_newTitle;
    std::shared_ptr<ui::Button> m_seeAllBtn;
    std::shared_ptr<ui::TableView> m_newTable;
    std::shared_ptr<ui::View> m_updatesShadow;
    std::shared_ptr<ui::View> m_updatesCard;
    std::shared_ptr<ui::Label> m_updatesTitle;
    std::shared_ptr<ui::Button> m_updateAllBtn;
    std::shared_ptr<ui::TableView> m_updatesTable;
    double m_newTableHeight = 0;
    double m_updatesTableHeight = 0;
    double m_newCardTop = kCardMargin;
};

} // namespace tessaline
