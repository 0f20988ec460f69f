#pragma once
// The people the maker's service credits, each with avatar, name and a line of description; a row
// opens that person's developer page.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Image.h"
#include "platform/ui/TableView.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

struct ZPCredit {
    std::string name;
    std::string username;
    std::string avatarURL;
    std::string description;
};

class CreditsViewController : public ZPPalettedViewController,
                              public ui::TableViewDataSource,
                              public ui::TableViewDelegate {
public:
    static constexpr double kRowHeight = 56;
    static constexpr std::size_t kMaximumAvatarBytes = 2 * 1024 * 1024;
    // More people than any credits page holds is not a credits page.
    static constexpr std::size_t kMaximumCredits = 500;
    // The list is a small document: a larger answer, or one slower than this, is no credits page.
    static constexpr std::int64_t kMaximumCreditsBytes = 1024 * 1024;
    static constexpr double kDefaultRequestTimeout = 30;

    CreditsViewController();
    ~CreditsViewController() override;

    const std::vector<ZPCredit>& creditsArray() const { return m_credits; }
    // The avatar a row shows: the loaded one, else the fallback.
    ui::Image avatarForName(const std::string& name) const;
    std::shared_ptr<ui::TableView> creditsTableView() const { return m_table; }
    // Whether the credits request has been answered (either way).
    bool isLoaded() const { return m_loaded; }
    // The whole request's time limit; set before the screen loads.
    void setRequestTimeout(double seconds) { m_requestTimeout = seconds; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView&, long section) override { return section == 0 ? long(m_credits.size()) : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    bool m_lookingUp = false;
    void fetchCredits();
    void received(std::vector<ZPCredit> credits);
    void loadAvatar(const ZPCredit& credit);

    std::vector<ZPCredit> m_credits;
    std::map<std::string, ui::Image> m_avatars;
    bool m_loaded = false;
    double m_requestTimeout = kDefaultRequestTimeout;
    std::shared_ptr<ui::TableView> m_table;
};

} // namespace tessaline
