#pragma once
// Reviewing the install queue: the queued packages, the other packages apt's dry run would
// touch, the queued ones that cannot be installed; rows can be taken out of the queue; Confirm
// starts the archive downloads (the APT operation follows once they ended).

#include "kit/ZPNavigator.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/tasks/ZPInstallTransaction.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/TableView.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class PackagesConfirmationViewController : public ZPPalettedViewController,
                                           public ui::TableViewDataSource,
                                           public ui::TableViewDelegate {
public:
    enum Section : long { QueuedSection = 0, RequiredSection = 1, IncompatibleSection = 2 };
    static constexpr double kRowHeight = 70;

    PackagesConfirmationViewController();
    ~PackagesConfirmationViewController() override;

    void setDelegate(const std::shared_ptr<PackagesConfirmationViewControllerDelegate>& delegate) { m_delegate = delegate; }

    // Rebuilds the lists and starts a dry run for the queued packages.
    void refreshQueue();
    void confirmQueue();
    void cancelQueue();
    void continueQueuing();
    void launchQueueActions();
    void setButtonTitle(const std::string& title);
    // Takes the row's package out of the queue (sections 0 and 2).
    void removeRow(ui::IndexPath indexPath);

    const std::vector<ZPRPackage>& packagesInSection(long section) const;
    std::optional<APTDependsTree> dependsTree() const { return m_dependsTree; }
    bool isWaitingOnDependencies() const { return m_waitingOnDependencies; }
    bool isWaitingOnTasks() const { return m_waitingOnTasks; }
    std::shared_ptr<ui::TableView> tableView() const { return m_table; }
    std::shared_ptr<ui::Button> confirmBtn() const { return m_confirmButton; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 3; }
    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeaderInSection(ui::TableView&, long section) override;
    std::optional<std::string> titleForFooterInSection(ui::TableView&, long section) override;
    // kRowHeight; a row of the last section is as tall as its reason needs to show every line.
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::View> viewForHeaderInSection(ui::TableView& table, long section) override;
    double heightForFooterInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::View> viewForFooterInSection(ui::TableView& table, long section) override;
    // The version a row shows: the one the queue will install (the chosen one, else the newest
    // offered), after the installed one when it replaces it; the installed one for a removal.
    static std::string versionTextForPackage(const ZPRPackage& package);
    // Why a package of the last section cannot be processed, as apt (or the name check) said.
    std::optional<std::string> reasonForPackage(const std::string& identifier) const;
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    void scrollViewWillBeginDragging(ui::ScrollView&) override;
    void scrollViewDidEndDecelerating(ui::ScrollView&) override;

private:
    void layout();
    void applyDependsTree(const APTDependsTree& tree);
    void sourceRefreshCountChanged(unsigned count);
    std::vector<ZPRPackage>& mutablePackages(long section);

    std::weak_ptr<PackagesConfirmationViewControllerDelegate> m_delegate;
    std::vector<ZPRPackage> m_queued;
    std::vector<ZPRPackage> m_required;
    std::vector<ZPRPackage> m_incompatible;
    std::optional<APTDependsTree> m_dependsTree;
    // The queue on screen as the engine carries it out: its dry run, and once confirmed, its
    // downloads and apt's run.
    std::shared_ptr<ZPInstallTransaction> m_transaction;
    std::map<std::string, std::string> m_reasons;
    // Confirm was pressed: the lists stay as they were while the screen goes away.
    bool m_confirmed = false;
    bool m_isScrolling = false;
    double m_laidOutWidth = -1;
    bool m_needCacheRebuild = true;
    bool m_waitingOnDependencies = false;
    bool m_waitingOnTasks = false;
    // The dry run refused the queue (a package it cannot install, or an error of apt's): apt is
    // not started on it, and Confirm stays off until the queue changes.
    bool m_refusedByDryRun = false;
    // Each dry run has its number; an answer for an older run than the latest is dropped.
    std::uint64_t m_dryRunGeneration = 0;
    int m_refreshObserver = 0;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ui::Button> m_confirmButton;
    std::vector<ObserverToken> m_observers;
};

} // namespace tessaline
