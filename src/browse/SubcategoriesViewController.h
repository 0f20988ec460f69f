#pragma once
// The packages of one category, or of one source. A first section lists the category's
// sub-categories (or the source's categories, after "All Packages"), folded into groups as on
// the categories tab; the packages follow in sections by the initial of their names. Rebuilds
// asked for while the user scrolls wait for the scroll to end.

#include "kit/theme/ZPPalettedViewController.h"
#include "kit/cells/CategoriesCell.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPPackageScreens.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/TableView.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaline {

class SubcategoriesViewController : public ZPPalettedViewController,
                                    public ui::TableViewDataSource,
                                    public PackageListTableDelegate,
                                    public PackagesConfirmationViewControllerDelegate {
public:
    static constexpr double kSubcategoryRowHeight = CategoriesCell::kRowHeight;
    static constexpr double kPackageRowHeight = 70;

    SubcategoriesViewController();
    ~SubcategoriesViewController() override;

    // The category, or kCategorySpecial_SourcePackages with the source's location.
    void setCategory(const std::string& category) { m_category = category; }
    void setSourceLocation(const std::string& location) { m_sourceLocation = location; }
    bool isSourceMode() const;

    void rebuildCache();
    void rebuildSectionsCacheForSortCriteria(const std::string& sortKey);
    void manipulateAddonsArray(bool addons, bool themes, bool tweaks, bool widgets);
    void updateUI() override;
    void sourceRefreshed();
    void iconChanged(const std::string& identifier);
    void sourceInfo();
    void seeSileoPurchasedPackages();

    const std::vector<std::string>& subcategoriesArray() const { return m_subcategoriesArray; }
    const std::vector<std::string>& sections() const { return m_sections; }
    const std::vector<std::string>& identifiersInSection(const std::string& key) const;
    const CategoryGroups& groups() const { return m_groups; }
    bool needCacheRebuild() const { return m_needCacheRebuild; }
    // How many rebuilds ran (one held back while scrolling does not count).
    int rebuildCount() const { return m_rebuildCount; }
    std::shared_ptr<ui::TableView> subcategoriesAndPackagesTableView() const { return m_table; }
    std::shared_ptr<ui::ViewController> lastPushed() const { return m_lastPushed; }
    // The title of a section as its header shows it.
    std::string headerTextForSection(long section) const;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override;
    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeaderInSection(ui::TableView&, long section) override { return headerTextForSection(section); }
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::shared_ptr<ui::View> viewForHeaderInSection(ui::TableView& table, long section) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;

private:
    bool hasSubcategorySection() const { return !m_subcategoriesArray.empty(); }
    // The package rows of a table section; null for the sub-category section.
    const std::vector<std::string>* rowsOfSection(long section) const;
    std::shared_ptr<ui::TableViewCell> subcategoryCell(ui::TableView& table, ui::IndexPath indexPath);
    std::shared_ptr<ui::TableViewCell> packageCell(ui::TableView& table, ui::IndexPath indexPath);
    bool isSignedInToPaymentProvider() const;
    void setBarButtons();
    void scrollingEnded() override;
    void removeFromQueue(const std::string& identifier);
    void queue(const std::string& identifier);
    void push(const std::shared_ptr<ui::ViewController>& screen);

    std::string m_category;
    std::optional<std::string> m_sourceLocation;
    std::optional<ZPRSource> m_source;
    std::vector<std::string> m_subcategoriesArray;
    CategoryGroups m_groups;
    std::vector<std::vector<Value>> m_packageRows;
    std::vector<std::string> m_sections;
    std::unordered_map<std::string, std::vector<std::string>> m_sectionsDictionary;
    bool m_needCacheRebuild = true;
    int m_rebuildCount = 0;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ui::ViewController> m_lastPushed;
    std::vector<ObserverToken> m_observers;
};

} // namespace tessaline
