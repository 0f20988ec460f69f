#pragma once
// The paths an installed package put on the device, one a row, indented by depth so that the
// list reads as a tree. The package is read once, when the view loads.

#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class InstalledFilesViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    InstalledFilesViewController();
    ~InstalledFilesViewController() override;

    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    std::shared_ptr<ui::TableView> installedFilesTableView() const { return m_table; }
    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_progress; }
    // A row's text: one tab per level below the first, then "/" and the last component.
    static std::string rowTextForPath(const std::string& path);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView&, long) override { return long(m_files.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;

private:
    std::string m_packageIdentifier;
    std::optional<ZPRPackage> m_package;
    std::vector<std::string> m_files;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::Label> m_measure;
};

} // namespace tessaline
