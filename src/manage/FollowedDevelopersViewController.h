#pragma once
// The developers the user follows, each looked up in the maker's developer directory, with avatar
// and Twitter handle. A row opens the developer's page or, for a developer the directory does not
// know, the search tab with that name.

#include "kit/containers/ZPTableSections.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Image.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPDirectories.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class FollowedDevelopersViewController : public ZPPalettedViewController {
public:
    static constexpr double kRowHeight = 56;
    static constexpr std::size_t kMaximumAvatarBytes = 2 * 1024 * 1024;

    FollowedDevelopersViewController();
    ~FollowedDevelopersViewController() override;

    void setContent();
    void showSearchVC();
    void followStateChanged();

    // The rows, in the order in which their look-ups completed.
    const std::vector<ZPDeveloperProfile>& followedDevelopersArray() const { return m_rows; }
    // The avatar shown for a name: the loaded one, the fallback, or none while it loads.
    ui::Image avatarForName(const std::string& name) const;
    std::shared_ptr<ui::TableView> followedDevelopersTableView() const { return m_table; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    std::shared_ptr<ui::TableViewCell> cellForRow(ui::TableView& table, long row);
    void openRow(ui::TableView& table, long row);
    void addFound(const std::string& name, const std::optional<std::vector<ZPDeveloperProfile>>& found, unsigned generation);
    void addUnknown(const std::string& name);
    void loadAvatar(const ZPDeveloperProfile& profile);
    void openSearchFor(const std::string& name);

    std::vector<ZPDeveloperProfile> m_rows;
    std::map<std::string, ui::Image> m_avatars;
    // Each rebuild starts a generation; answers for an older one are dropped.
    unsigned m_generation = 0;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ZPTableSections> m_list;
};

} // namespace tessaline
