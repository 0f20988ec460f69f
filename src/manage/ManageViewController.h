#pragma once
// The manage tab: the newest installed packages and every source with its icon, counts and the
// time since its last refresh. Sources are added from addresses found on the clipboard or through
// the source form; a row's swipe actions remove, refresh or inspect its source.

#include "kit/theme/ZPCardShadowView.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "platform/NotificationCenter.h"
#include "platform/store/Results.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class PackageCell;

// The row of the sources card; the screen fills it.
class SourcesCell : public ui::TableViewCell {
public:
    static constexpr double kIconSize = 60;
    explicit SourcesCell(const std::string& identifier);
    std::string regenDate;
    std::string sourceLocation;
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::Label> installedPackagesLbl() const { return m_installedLbl; }
    std::shared_ptr<ui::Label> totalPackagesLbl() const { return m_totalLbl; }
    std::shared_ptr<ui::Label> lastRepoRegenLbl() const { return m_regenLbl; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl, m_descriptionLbl, m_installedLbl, m_totalLbl, m_regenLbl;
    std::shared_ptr<ui::View> m_separator;
};

class ManageViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    static constexpr long kInstalledRowsShown = 5;
    static constexpr double kInstalledRowHeight = 70;
    static constexpr double kSourceRowHeight = 99;

    ManageViewController();
    ~ManageViewController() override;

    // The add bar button and the quick action: addresses on the clipboard that are not yet
    // sources are offered; otherwise (or on "No") the empty source form opens.
    void addSource();
    void addSourceWithString(const std::string& location, bool httpApproval);
    void handleRefresh();
    void seeAllInstalledPackages();
    void rebuildSourcesCache();
    // Removes the source, after the owner's authentication when the preference asks for it,
    // and after the user's answer when packages installed from it would lose their updates.
    void removeSource(const std::string& location);
    // The clipboard addresses that are not stored sources, in the order found.
    static std::vector<std::string> newSourceURLsFromText(const std::string& text);

    std::shared_ptr<ui::TableView> installedPackagesTableView() const { return m_installedTable; }
    std::shared_ptr<ui::TableView> sourcesTableView() const { return m_sourcesTable; }
    std::shared_ptr<ui::Label> installedPackagesTitle() const { return m_installedTitle; }
    std::shared_ptr<ui::Label> sourcesTitle() const { return m_sourcesTitle; }
    std::shared_ptr<ui::View> sourcesCard() const { return m_sourcesCard; }
    std::shared_ptr<ui::View> installedPackagesCard() const { return m_installedCard; }
    std::shared_ptr<ui::Button> seeAllInstalledPackagesBtn() const { return m_seeAllBtn; }
    // The words the installed card shows in place of rows when nothing is installed.
    std::shared_ptr<ui::Label> noInstalledPackagesLbl() const { return m_noInstalledLbl; }
    std::shared_ptr<ui::ActivityIndicatorView> loadingIndicator() const { return m_loading; }
    const std::map<std::string, std::string>& dictOfInstalledPackagesCount() const { return m_installedCounts; }
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }
    // Reads the two lists again (what the live queries' deliveries do).
    void reloadContent();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView& table, long) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    bool shouldShowMenuForRowAtIndexPath(ui::TableView& table, ui::IndexPath) override { return &table == m_sourcesTable.get(); }
    bool canPerformCopyForRowAtIndexPath(ui::TableView& table, ui::IndexPath) override { return &table == m_sourcesTable.get(); }
    void performCopyForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void presentSourceScreen(const std::string& location);
    void layoutCards();
    void updateShadows();
    void setBarButtons();
    void updateTimeLabels();
    void showAuthenticationAlert(const std::string& message);
    void removeSourceAfterAuthentication(const std::string& location);

    Results<ZPRSource> m_allSources;
    Results<ZPRPackage> m_allPackages;
    NotificationToken m_sourceNotification;
    NotificationToken m_packageNotification;
    std::vector<ZPRSource> m_sources;
    std::vector<ZPRPackage> m_installed;
    std::map<std::string, std::string> m_installedCounts;
    ObserverToken m_iconObserver;
    ObserverToken m_sourceIconObserver;

    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::View> m_installedCard, m_sourcesCard;
    std::shared_ptr<ZPCardShadowView> m_installedShadow, m_sourcesShadow;
    std::shared_ptr<ui::Label> m_installedTitle, m_sourcesTitle;
    std::shared_ptr<ui::Label> m_noInstalledLbl;
    std::shared_ptr<ui::Button> m_seeAllBtn;
    std::shared_ptr<ui::TableView> m_installedTable, m_sourcesTable;
    std::shared_ptr<ui::ActivityIndicatorView> m_loading;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::ViewController> m_lastOpened;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace tessaline
