#pragma once
// Restores a backed-up setup: two checklists (sources, packages) the user ticks before
// "Restore now" adds the chosen sources through the sources manager, waits for their refresh and
// queues the chosen packages.

#include "kit/ZPNavigator.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessaline {

class TessalineSetupRestorationViewController : public ZPPalettedViewController,
                                                public ui::TableViewDataSource,
                                                public ui::TableViewDelegate {
public:
    TessalineSetupRestorationViewController() = default;
    ~TessalineSetupRestorationViewController() override;

    void setSourcesToRestoreDict(ZPRestoreSelection sources) { m_sources = std::move(sources); }
    void setPackagesToRestoreDict(ZPRestoreSelection packages) { m_packages = std::move(packages); }
    const ZPRestoreSelection& sourcesToRestoreDict() const { return m_sources; }
    const ZPRestoreSelection& packagesToRestoreDict() const { return m_packages; }

    std::vector<std::string> selectedSources() const;
    std::vector<std::string> selectedPackages() const;
    std::size_t countOfSelectedSources() const;
    std::size_t countOfSelectedPackages() const;

    // The "Restore now" bar button.
    void restoreTessalineSetup();
    void launchSetupRestoration();
    void launchSetupRestorationSourcesPart();
    void launchSetupRestorationPackagesPart();
    void setContent();
    void setCell(ui::TableViewCell& cell, bool selected);

    // A backup location in the form the sources manager takes ("http(s)://…/", scheme in lower
    // case), or nothing when it is not a usable http(s) address.
    static std::optional<std::string> restorableLocation(const std::string& location);

    std::shared_ptr<ui::TableView> sourcesTableView() const { return m_sourcesTable; }
    std::shared_ptr<ui::TableView> packagesTableView() const { return m_packagesTable; }
    std::shared_ptr<ui::Label> sourcesTitle() const { return m_sourcesTitle; }
    std::shared_ptr<ui::Label> packagesTitle() const { return m_packagesTitle; }
    std::shared_ptr<ui::Label> selectedSourcesLabel() const { return m_selectedSourcesLabel; }
    std::shared_ptr<ui::Label> selectedPackagesLabel() const { return m_selectedPackagesLabel; }
    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_progress; }
    double sourcesTableViewHeight() const { return m_sourcesHeight; }
    double packagesTableViewHeight() const { return m_packagesHeight; }
    // The restoration was confirmed and has not ended yet.
    bool isRestoring() const { return m_restoring; }
    // The backup locations the last restoration left out as unusable, in their given form.
    const std::vector<std::string>& skippedSources() const { return m_skipped; }

    void loadView() override;
    void viewDidLoad() override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    ZPRestoreSelection* selectionOf(const ui::TableView& table);
    void layoutContent();
    void showAlert(const std::string& title, const std::string& message);
    // Adds the locations through the sources manager, refreshes them, and goes on to the
    // packages once no refresh runs any more.
    void addSources(const std::vector<std::string>& toAdd);
    void sourcesRefreshed();

    ZPRestoreSelection m_sources;
    ZPRestoreSelection m_packages;
    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::Label> m_sourcesTitle;
    std::shared_ptr<ui::Label> m_selectedSourcesLabel;
    std::shared_ptr<ui::TableView> m_sourcesTable;
    std::shared_ptr<ui::Label> m_packagesTitle;
    std::shared_ptr<ui::Label> m_selectedPackagesLabel;
    std::shared_ptr<ui::TableView> m_packagesTable;
    std::shared_ptr<ui::ProgressView> m_progress;
    double m_sourcesHeight = 0;
    double m_packagesHeight = 0;
    bool m_restoring = false;
    bool m_waitingForRefreshes = false;
    std::vector<std::string> m_skipped;
    ObserverToken m_refreshDoneObserver;
};

} // namespace tessaline
