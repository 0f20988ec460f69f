#pragma once
// The paths an installed package put on the device, one a row, indented by depth so that the
// list reads as a tree. The package is read once, when the view loads. A package whose list was
// not read (dpkg kept none, or the one in the device root was refused) shows that the list is
// not available instead of an empty table.

#include "kit/containers/ZPTableSections.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class InstalledFilesViewController : public ZPPalettedViewController {
public:
    InstalledFilesViewController();
    ~InstalledFilesViewController() override;

    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    std::shared_ptr<ui::TableView> installedFilesTableView() const { return m_table; }
    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_progress; }
    std::shared_ptr<ui::Label> unavailableLabel() const { return m_unavailable; }
    // A row's text: one tab per level below the first, then "/" and the last component.
    static std::string rowTextForPath(const std::string& path);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, long row);
    double heightForRow(ui::TableView& table, long row);

    std::string m_packageIdentifier;
    std::optional<ZPRPackage> m_package;
    std::vector<std::string> m_files;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ZPTableSections> m_rows;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::Label> m_measure;
    std::shared_ptr<ui::Label> m_unavailable;
};

} // namespace tessaline
