#pragma once
// The maker's online directory of repositories: one row per repository with its icon, name and
// two lines of description; a row opens the repository's page, from which it is added as a
// source.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Image.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPDirectories.h"

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace tessaline {


class OnlineRepositoriesViewController : public ZPPalettedViewController,
                                         public ui::TableViewDataSource,
                                         public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = 56;
    static constexpr std::int64_t kMaximumIconBytes = 2 * 1024 * 1024;

    OnlineRepositoriesViewController();
    ~OnlineRepositoriesViewController() override;

    const std::vector<ZPSearchedRepo>& repositoriesArray() const { return m_repositoriesArray; }
    // The icons fetched so far, by repository name (the fallback for those that failed).
    const std::map<std::string, ui::Image>& repositoriesIconsDictionary() const { return m_icons; }
    std::shared_ptr<ui::TableView> repositoriesTableView() const { return m_repositoriesTableView; }
    std::shared_ptr<ui::ViewController> searchedRepoViewController() const { return m_searchedRepoViewController; }
    // Whether the directory request has been answered (either way).
    bool isLoaded() const { return m_loaded; }
    // Icon requests made so far (one per name at most).
    std::size_t iconFetchCount() const { return m_iconFetchCount; }

    void showSearchVC();
    void refreshTableView(ui::TableView& table, ui::IndexPath indexPath);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView&, long section) override { return section == 0 ? long(m_repositoriesArray.size()) : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void iconForEntry(const ZPSearchedRepo& entry);
    void iconArrived(const std::string& name, const ui::Image& image);

    std::vector<ZPSearchedRepo> m_repositoriesArray;
    std::map<std::string, ui::Image> m_icons;
    // Names whose icon is on its way: each is asked for once.
    std::set<std::string> m_iconsLoading;
    std::size_t m_iconFetchCount = 0;
    bool m_loaded = false;
    std::shared_ptr<ui::TableView> m_repositoriesTableView;
    std::shared_ptr<ui::ViewController> m_searchedRepoViewController;
};

} // namespace tessaline
