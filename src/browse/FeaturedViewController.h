#pragma once
// The Featured tab: a header naming the product and its version, the carousel of the maker's top
// featured packages, four cards of featured packages that the store holds, and a line with the
// device's specifications. The lists come from the maker's service; every card row and banner
// is checked against the store before it shows.

#include "kit/theme/ZPPalettedViewController.h"
#include "browse/BigFeaturedCell.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/CollectionView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPFeaturedPackagesMethods.h"

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class FeaturedViewController : public ZPPalettedViewController,
                               public ui::TableViewDataSource,
                               public ui::TableViewDelegate,
                               public ui::CollectionViewDataSource,
                               public ui::CollectionViewDelegate {
public:
    static constexpr double kRowHeight = 70;
    static constexpr double kAutoAdvanceInterval = 4.0;
    // A banner picture larger than this is no banner.
    static constexpr std::size_t kMaximumBannerBytes = 8 * 1024 * 1024;
    static constexpr double kBannerTimeout = 30;
    enum Card { MostDownloaded = 0, MustHaveTweaks, MustHaveThemes, ExtendApps, CardCount };

    FeaturedViewController();
    ~FeaturedViewController() override;

    // The cache file of a banner picture: a digest of its address, so no address can name a
    // path, collide with another or exceed a file name's length.
    static std::string bannerCacheFileName(const std::string& url);
    // The host folder of the banner cache ("HomeCache" under the application's support folder).
    static std::string bannerCacheFolder();
    // The item the automatic advance shows next; nothing below two banners.
    static std::optional<std::uint64_t> nextCarouselPage(std::uint64_t page, std::size_t count);
    // The identifiers of the list whose packages the store holds, in the list's order.
    static std::vector<std::string> identifiersInStore(const std::vector<std::string>& list);

    // The release notes show once for each newer version: not when the stored version is the
    // running one or newer (a downgrade), nor when none is stored.
    static bool shouldShowReleaseNotes(const std::string& storedVersion, const std::string& currentVersion);
    std::shared_ptr<ui::ViewController> releaseNotesScreen() const { return m_releaseNotes; }

    void loadInformationsFromBackground();
    void retrieveFeaturedPackages();
    void autoScrollFeaturedCollectionView();
    void openPackageDepictionForIdentifier(const std::optional<std::string>& identifier);
    void updateShadows();
    void sourceRefreshed();

    const std::vector<std::string>& cardIdentifiers(Card card) const { return m_cards[size_t(card)]; }
    std::shared_ptr<ui::TableView> cardTable(Card card) const { return m_tables[size_t(card)]; }
    std::shared_ptr<ui::View> cardView(Card card) const { return m_cardViews[size_t(card)]; }
    std::shared_ptr<ui::Label> cardTitle(Card card) const { return m_titles[size_t(card)]; }
    double cardTableHeight(Card card) const { return double(m_cards[size_t(card)].size()) * kRowHeight; }
    std::shared_ptr<ui::CollectionView> topFeaturedCollectionView() const { return m_carousel; }
    std::shared_ptr<ui::Label> navBarPrompt() const { return m_navBarPrompt; }
    std::shared_ptr<ui::Label> navBarFeatured() const { return m_navBarFeatured; }
    std::shared_ptr<ui::Label> deviceSpecs() const { return m_deviceSpecs; }
    // A press on the device line: a sheet that copies the model, the identifier or both.
    void copyDeviceSpecs();
    // The red ring around the avatar while followed developers have new packages.
    std::shared_ptr<ui::View> avatarRing() const { return m_avatarRing; }
    // A package's icon arrived: the banners and rows showing it take it.
    void iconChanged(const std::string& identifier);
    // The account's avatar, or the information image without one.
    std::shared_ptr<ui::ImageView> infoBtn() const { return m_infoBtn; }
    // The avatar's tap: the account screen, handed the avatar shown, pushed on this stack.
    void openAccount();
    // The header's way to the maker's news.
    std::shared_ptr<ui::Button> newsBtn() const { return m_newsBtn; }
    void goToNews();
    bool showsAvatar() const { return !m_avatarImage.isNull(); }
    static constexpr std::size_t kMaximumAvatarBytes = 2 * 1024 * 1024;
    std::shared_ptr<ui::ScrollView> scrollView() const { return m_scrollView; }
    std::uint64_t featuredCollectionViewPage() const { return m_page; }
    const std::map<int, ui::Image>& dictionaryOfBackgroundImages() const { return m_backgroundImages; }
    bool timerRunning() const { return m_timer && m_timer->isValid(); }
    bool isScrolling() const { return m_isScrolling; }
    void setScrolling(bool scrolling);
    // The line shown in place of the banners and cards when the service gave none.
    std::shared_ptr<ui::Label> emptyMessage() const { return m_emptyMessage; }
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView& table, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

    long numberOfItemsInSection(ui::CollectionView&, long section) override;
    std::shared_ptr<ui::CollectionViewCell> cellForItemAtIndexPath(ui::CollectionView&, ui::IndexPath indexPath) override;
    ui::Size sizeForItemAtIndexPath(ui::CollectionView&, ui::IndexPath) override;
    void didSelectItemAtIndexPath(ui::CollectionView&, ui::IndexPath indexPath) override;

    // The page, a card or the carousel: a drag holds rebuilds back (and stops the carousel's
    // advance); the end of deceleration runs a pending rebuild (and snaps the carousel).
    void scrollViewWillBeginDragging(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDecelerating(ui::ScrollView& scrollView) override;
    // A turn of the wheel over the carousel settles on the nearest banner, as a fling does.
    void scrollViewDidEndWheelScrolling(ui::ScrollView& scrollView) override;

private:
    size_t cardOf(const ui::TableView& table) const;
    void layoutPage();
    void updateAvatar();
    static ui::Image applicationIconImage();
    void loadBannerImages();
    void bannerArrived(int index, const std::string& url, const ui::Image& image);
    void finishFilling();
    void startTimer();
    void snapCarouselToNearestBanner();
    void push(const std::shared_ptr<ui::ViewController>& screen);
    static std::array<std::vector<std::string>, CardCount> serviceLists();

    std::shared_ptr<ui::ContentScrollView> m_scrollView;
    std::shared_ptr<ui::Label> m_navBarPrompt;
    std::shared_ptr<ui::Label> m_navBarFeatured;
    std::shared_ptr<ui::Label> m_deviceSpecs;
    std::shared_ptr<ui::ImageView> m_infoBtn;
    std::shared_ptr<ui::View> m_avatarRing;
    std::shared_ptr<ui::Button> m_newsBtn;
    ui::Image m_avatarImage;
    std::string m_avatarURL;         // the address m_avatarImage came from
    std::string m_fetchingAvatarURL; // the address being fetched, empty when none
    std::shared_ptr<ui::CollectionView> m_carousel;
    std::array<std::shared_ptr<ui::View>, CardCount> m_cardViews;
    std::array<std::shared_ptr<ui::Label>, CardCount> m_titles;
    std::array<std::shared_ptr<ui::TableView>, CardCount> m_tables;
    // Read and replaced on the main thread only; rebuilt copies arrive from the background.
    std::array<std::vector<std::string>, CardCount> m_cards;
    std::vector<ZPFeaturedPackagesTop> m_banners;
    std::shared_ptr<ui::Label> m_emptyMessage;
    std::map<int, ui::Image> m_backgroundImages;
    std::uint64_t m_page = 0;
    std::shared_ptr<Timer> m_timer;
    bool m_firstAppearance = true;
    bool m_isScrolling = false;
    bool m_needCacheRebuild = false;
    // Bumped by each filling: pictures of an older filling are dropped.
    std::uint64_t m_generation = 0;
    std::shared_ptr<ui::ViewController> m_lastOpened;
    std::shared_ptr<ui::ViewController> m_releaseNotes;
    ObserverToken m_refreshObserver;
    ObserverToken m_iconObserver;
    ObserverToken m_applicationIconObserver;
};

} // namespace tessaline
