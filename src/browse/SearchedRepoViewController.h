#pragma once
// The page of one repository of the maker's directory: its icon, name, description, maintainer
// and address above a single "Add this source" row, which adds it as a source or says that it
// already is one.

#include "kit/ErrorViewController.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPDirectories.h"

#include <memory>
#include <optional>
#include <string>

namespace tessaline {

class SearchedRepoViewController : public ZPPalettedViewController,
                                   public ui::TableViewDataSource,
                                   public ui::TableViewDelegate,
                                   public ZPErrorDelegate {
public:
    static constexpr double kRowHeight = 44;
    static constexpr double kIconCornerRadius = 20.133;
    // A repository icon is a small picture; anything larger is not one.
    static constexpr std::size_t kMaximumIconBytes = 2 * 1024 * 1024;

    SearchedRepoViewController();
    ~SearchedRepoViewController() override;

    // Both are set before the page is shown.
    void setSearchedRepo(const ZPSearchedRepo& repository) { m_searchedRepo = repository; }
    void setRepoIcon(const std::optional<ui::Image>& icon) { m_repoIcon = icon; }
    const ZPSearchedRepo& searchedRepo() const { return m_searchedRepo; }

    // The location a tap on the add row hands to the source manager: the entry's address as the
    // manager stores it (ending with "/"), or nothing when the entry holds no usable address.
    std::optional<std::string> sourceLocation() const;
    // Whether that location is a source already, under either scheme.
    bool isAlreadyAdded() const;
    void addSource();
    void backSwipe();

    std::shared_ptr<ui::ProgressView> tasksProgressBar() const { return m_tasksProgressBar; }
    std::shared_ptr<ui::ImageView> icon() const { return m_icon; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::Label> informationTitle() const { return m_informationTitle; }
    std::shared_ptr<ui::Label> maintainerLbl() const { return m_maintainerLbl; }
    std::shared_ptr<ui::Label> urlLbl() const { return m_urlLbl; }
    std::shared_ptr<ui::Label> sourceMaintainerLbl() const { return m_sourceMaintainerLbl; }
    std::shared_ptr<ui::Label> sourceURLLbl() const { return m_sourceURLLbl; }
    std::shared_ptr<ui::TableView> addSourceTableView() const { return m_addSourceTableView; }
    // The error card last shown.
    std::shared_ptr<ErrorViewController> errorCard() const { return m_errorCard; }
    // Whether the icon is still being fetched.
    bool isLoadingIcon() const { return m_loadingIcon; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfSectionsInTableView(ui::TableView&) override { return 1; }
    long numberOfRowsInSection(ui::TableView&, long section) override { return section == 0 ? 1 : 0; }
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    double heightForHeaderInSection(ui::TableView&, long) override { return 0; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    void loadIcon();
    void layout();

    ZPSearchedRepo m_searchedRepo;
    std::optional<ui::Image> m_repoIcon;
    bool m_loadingIcon = false;
    std::shared_ptr<ErrorViewController> m_errorCard;

    std::shared_ptr<ui::ProgressView> m_tasksProgressBar;
    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::ImageView> m_icon;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::Label> m_descriptionLbl;
    std::shared_ptr<ui::Label> m_informationTitle;
    std::shared_ptr<ui::Label> m_maintainerLbl;
    std::shared_ptr<ui::Label> m_urlLbl;
    std::shared_ptr<ui::Label> m_sourceMaintainerLbl;
    std::shared_ptr<ui::Label> m_sourceURLLbl;
    std::shared_ptr<ui::View> m_maintainerSeparator;
    std::shared_ptr<ui::TableView> m_addSourceTableView;
};

} // namespace tessaline
