#pragma once
// The packages on the user's wishlist, read again on every appearance; an empty wishlist says so
// and goes back to the root of the navigation stack.

#include "kit/containers/ZPTableSections.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

namespace tessaline {

class PackagesWishlistViewController : public ZPPalettedViewController {
public:
    static constexpr double kRowHeight = 70;

    PackagesWishlistViewController();
    ~PackagesWishlistViewController() override;

    std::shared_ptr<ui::TableView> wishlistTableView() const { return m_table; }
    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_progress; }
    const Results<ZPRPackage>& packages() const { return m_packages; }
    // The details screen opened last.
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, long row);
    void openRow(ui::TableView& table, long row);

    Results<ZPRPackage> m_packages;
    // The identifiers of the last reading, in the database's order.
    std::vector<std::string> m_rows;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ZPTableSections> m_list;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
