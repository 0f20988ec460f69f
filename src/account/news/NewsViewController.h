#pragma once
// The messages the maker publishes on its web service, newest list each time the screen shows;
// a row opens the whole message.

#include "kit/ErrorViewController.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPStatistics.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace tessaline {

class NewsViewController : public ZPPalettedViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate,
                           public ZPErrorDelegate {
public:
    static constexpr double kRowHeight = 134;

    NewsViewController();
    ~NewsViewController() override;

    const std::vector<ZPNews>& newsArray() const { return m_newsArray; }
    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_tasksProgressBar; }
    std::shared_ptr<ui::TableView> newsTableView() const { return m_newsTableView; }
    // The words shown in place of the list when the answer held no news.
    std::shared_ptr<ui::Label> noNewsLbl() const { return m_noNewsLbl; }
    // The error card last shown.
    std::shared_ptr<ErrorViewController> errorCard() const { return m_errorCard; }
    // Whether the latest fetch has been answered (either way).
    bool isLoaded() const { return m_loaded; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView&, long section) override { return section == 0 ? long(m_newsArray.size()) : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void fetchNews();
    void fetchAnswered(std::uint64_t fetch, const std::string& result);

    std::vector<ZPNews> m_newsArray;
    // Each showing starts a fetch; only the latest one's answer fills the list.
    std::uint64_t m_fetch = 0;
    bool m_loaded = false;
    std::shared_ptr<ErrorViewController> m_errorCard;
    std::shared_ptr<ui::ProgressView> m_tasksProgressBar;
    std::shared_ptr<ui::TableView> m_newsTableView;
    std::shared_ptr<ui::Label> m_noNewsLbl;
};

} // namespace tessaline
