#pragma once
// The one screen that lists packages in sections: every package, the installed ones, those with
// updates, the new packages and new versions of the last refreshes, a category and subcategory,
// a source's packages, a search and purchased packages. Rows hold identifiers; each visible
// row's package is read by primary key when it is shown.

#include "kit/extensions/ZPEmptyState.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPPackageScreens.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/TableView.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaline {

class PackagesTableViewController : public ZPPalettedViewController,
                                    public ui::TableViewDataSource,
                                    public PackageListTableDelegate,
                                    public PackagesConfirmationViewControllerDelegate {
public:
    static constexpr double kRowHeight = 70;

    PackagesTableViewController();
    ~PackagesTableViewController() override;

    void setCategory(const std::string& category) { m_category = category; }
    void setSubcategory(const std::string& subcategory) { m_subcategory = subcategory; }
    void setSourceLocation(const std::string& location) { m_sourceLocation = location; }
    void setSearch(const std::string& search) { m_search = search; }
    // Every package of one maintainer (the "See All" of a package's other packages).
    void setMaintainer(const std::string& maintainer) { m_maintainer = maintainer; }
    const std::optional<std::string>& category() const { return m_category; }
    // The words a list's key stands for: its localised text, or for the fixed lists' keys
    // (no words themselves) their English name; any other text as it is.
    static std::string titleForCategory(const std::string& category);

    // Builds the list again. The new packages' lists (from the day lists kept in memory) are
    // built at once; every other list is read and put into sections on a background thread and
    // replaces the shown rows when it is ready (see isPreparingRows).
    void rebuildCache();
    std::string sortPropertyForPrefs() const;
    void sortPackages();
    void updateUI() override;
    void sourceRefreshed();
    void iconChanged(const std::string& identifier);
    void sourceInfo();
    void seeSileoPurchasedPackages();

    const std::vector<std::string>& sections() const { return m_sections; }
    const std::vector<std::string>& identifiersInSection(const std::string& key) const;
    const std::optional<std::vector<std::string>>& indexTitles() const { return m_indexTitles; }
    bool needCacheRebuild() const { return m_needCacheRebuild; }
    // Whether rows asked for by the last rebuild are still being prepared; the rows shown until
    // then are the previous ones (none on the first opening).
    bool isPreparingRows() const { return m_preparingRows; }
    // How many times the list was rebuilt (a rebuild held back while scrolling does not count).
    int rebuildCount() const { return m_rebuildCount; }
    std::shared_ptr<ui::TableView> tableView() const { return m_table; }
    // The message shown while the list has no package.
    const ZPEmptyState* emptyState() const { return m_emptyState.get(); }
    // The package of a row, read now; nothing when it left the database.
    std::optional<ZPRPackage> packageAtIndexPath(ui::IndexPath indexPath) const;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return long(m_sections.size()); }
    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeaderInSection(ui::TableView&, long section) override;
    std::vector<std::string> sectionIndexTitlesForTableView(ui::TableView&) override;
    long sectionForSectionIndexTitle(ui::TableView&, const std::string& title, long index) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    std::shared_ptr<ui::View> viewForHeaderInSection(ui::TableView& table, long section) override;
    void didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;

    // A list's rows put into sections: what the table shows, made without touching the screen.
    struct Rows {
        std::vector<std::string> sections;
        std::unordered_map<std::string, std::vector<std::string>> sectionsDictionary;
        std::optional<std::vector<std::string>> indexTitles;
    };
    // The packages of `packages` in sections by `sortKey` ("name": by initial, with an index
    // strip; "installDate": by install time, newest first; any other field by its value, with
    // the packages without it last under `unknownTitle`). Runs on any thread.
    static Rows sectionedRows(const Results<ZPRPackage>& packages, const std::string& sortKey, const std::string& unknownTitle);
    // Runs on the background thread before each list's rows are read (a test holds the reading
    // there); none by default.
    static void setRowsPreparationProbe(std::function<void()> probe);

private:
    bool isNewPackagesList() const;
    bool isInstalledList() const;
    void setUpSortButton();
    void scrollingEnded() override;
    void removeFromQueue(const std::string& identifier);
    void queue(const std::string& identifier);
    std::string headerTextForSection(long section) const;
    const std::vector<std::string>* rowsOfSection(long section) const;
    // Shows `rows` in the table (and the empty list's message when there are none).
    void showRows(Rows rows);

    std::optional<std::string> m_category;
    std::optional<std::string> m_subcategory;
    std::optional<std::string> m_sourceLocation;
    std::optional<std::string> m_search;
    std::optional<std::string> m_maintainer;
    std::vector<std::string> m_sections;
    std::unordered_map<std::string, std::vector<std::string>> m_sectionsDictionary;
    std::optional<std::vector<std::string>> m_indexTitles;
    bool m_needCacheRebuild = true;
    bool m_preparingRows = false;
    int m_rebuildCount = 0;
    // Counts the rebuilds asked for: rows prepared for an earlier one are dropped.
    std::uint64_t m_rowsGeneration = 0;
    // A digest of the rows shown (their sections, identifiers and index titles), worked out off
    // the main thread with them: rows read again unchanged only refill the rows in view.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> m_shownRowsDigest;
    // The palette the rows were laid out with: a screen is told its palette each time it
    // appears, and the same colours only refill the rows in view.
    std::shared_ptr<ZPPalette> m_rowsPalette;
    std::shared_ptr<ui::TableView> m_table;
    std::unique_ptr<ZPEmptyState> m_emptyState;
    std::vector<ObserverToken> m_observers;
};

} // namespace tessaline
