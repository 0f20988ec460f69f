#pragma once
// The categories tab: a card of the five fixed lists (all, installed, updated and new packages,
// the repository directory) and a card of every package category, with the categories of the
// four big groups folded into rows that open in place, one at a time.

#include "kit/theme/ZPPalettedViewController.h"
#include "kit/cells/CategoriesCell.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class CategoriesTableViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = CategoriesCell::kRowHeight;

    CategoriesTableViewController();
    ~CategoriesTableViewController() override;

    void setCategoriesArrays();
    void manipulateAddonsArray(bool addons, bool themes, bool tweaks, bool widgets);
    void updateShadows();

    const std::vector<std::string>& defaultPackagesCategories() const { return m_defaultPackagesCategories; }
    const std::vector<std::string>& otherPackagesCategories() const { return m_otherPackagesCategories; }
    const CategoryGroups& groups() const { return m_groups; }
    std::shared_ptr<ui::TableView> defaultCategoriesTableView() const { return m_defaultTable; }
    std::shared_ptr<ui::TableView> otherCategoriesTableView() const { return m_otherTable; }
    std::shared_ptr<ui::Label> defaultCategoriesTitle() const { return m_defaultTitle; }
    std::shared_ptr<ui::Label> otherCategoriesTitle() const { return m_otherTitle; }
    std::shared_ptr<ui::View> defaultCategoriesCard() const { return m_defaultCard; }
    std::shared_ptr<ui::View> otherCategoriesCard() const { return m_otherCard; }
    std::shared_ptr<ui::ScrollView> scrollView() const { return m_scrollView; }
    // Shown while there is no category list yet (the first start, before the first rebuild).
    std::shared_ptr<ui::ActivityIndicatorView> loadingIndicator() const { return m_loadingIndicator; }
    bool isLoading() const { return m_loadingIndicator && m_loadingIndicator->isAnimating(); }
    double otherCategoriesTableViewHeightConstraint() const { return m_otherTableHeight; }
    // The text a row shows for an entry of the lists.
    static std::string displayTextForEntry(const std::string& entry);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    const std::vector<std::string>& entriesOf(const ui::TableView& table) const;
    void layoutCards();
    void setHeightConstraint();
    void push(const std::shared_ptr<ui::ViewController>& screen);
    void showNoUpdates();
    // Fills both cards' rows and remembers what they were filled with.
    void reloadRows();
    // Whether the rows show the current lists in the current palette.
    bool rowsAreCurrent() const;

    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::ActivityIndicatorView> m_loadingIndicator;
    std::shared_ptr<ui::View> m_defaultCard;
    std::shared_ptr<ui::Label> m_defaultTitle;
    std::shared_ptr<ui::TableView> m_defaultTable;
    std::shared_ptr<ui::View> m_otherCard;
    std::shared_ptr<ui::Label> m_otherTitle;
    std::shared_ptr<ui::TableView> m_otherTable;
    double m_otherTableHeight = 0;

    std::vector<std::string> m_defaultPackagesCategories;
    std::vector<std::string> m_otherPackagesCategories;
    CategoryGroups m_groups;
    // What the rows were last filled with: each appearance fills them again only when the
    // lists or the palette changed since.
    std::vector<std::string> m_filledDefault;
    std::vector<std::string> m_filledOther;
    std::shared_ptr<ZPPalette> m_filledPalette;
    std::shared_ptr<ui::ViewController> m_lastPushed;
    ObserverToken m_rebuildObserver;
};

} // namespace tessaline
