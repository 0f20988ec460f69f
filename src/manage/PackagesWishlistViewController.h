#pragma once
// The packages on the user's wishlist, read again on every appearance; an empty wishlist says so
// and goes back to the root of the navigation stack.

#include "kit/theme/ZPPalettedViewController.h"
#include "database/model/ZPRPackage.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

namespace tessaline {

class PackagesWishlistViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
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

    long numberOfRowsInSection(ui::TableView&, long) override { return long(m_rows.size()); }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;

private:
    Results<ZPRPackage> m_packages;
    // The identifiers of the last reading, in the database's order.
    std::vector<std::string> m_rows;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ui::ProgressView> m_progress;
    std::shared_ptr<ui::ViewController> m_lastOpened;
};

} // namespace tessaline
