#pragma once
// The native details screen of one package: the record copied into the package dictionary,
// a header (banner, icon, name, developer, get and share buttons), the screenshots, the
// description, the information rows the package has, the repository card and the developer's
// other packages. Everything it shows is read from the dictionary, never from the store while
// drawing.
// The screen's sections live in files of their own beside this one: the header and the bar
// (PackageDetailsHeader), the screenshots, the depiction, the information rows and repository
// card, the ratings and reviews, and the developer with the "More by" table. This file keeps the
// dictionary, the view's life and the wiring between them.

#include "kit/ZPNavigator.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "webservices/maker/ZPPackageRatings.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class Timer;
class ZPPalette;
struct DepictionText;
struct NativeDepiction;
struct PackageDetailsPage;

// One caption and its value in the information section.
struct PackageInformationRow {
    std::string key; // stable name for code and tests ("size", "compatibility", ...)
    std::shared_ptr<ui::Label> caption;
    std::shared_ptr<ui::Label> value;
    std::shared_ptr<ui::View> separator;
};

// The table delegate is also the scroll delegate of the page's scroll view.
class PackageDetailsViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate,
                                     public LeaveReviewDelegate {
public:
    // The banner's resting height; scrolling folds it away, pulling past the top stretches it.
    static constexpr double kBannerHeight = 200;
    // The header collapses into the navigation bar from this scroll offset on.
    static constexpr double kHeaderCollapseOffset = 100;
    static constexpr double kScreenshotPagingInterval = 4.0;
    static constexpr double kMoreByRowHeight = 70;
    static constexpr double kIconSize = 80;
    static constexpr double kIconCornerRadius = 20;
    static constexpr double kScreenshotHeight = 422;
    static constexpr double kScreenshotCornerRadius = 15;
    // A screenshot or banner larger than this is refused unread.
    static constexpr std::size_t kMaximumImageBytes = 16 * 1024 * 1024;
    static constexpr std::size_t kMaximumScreenshots = 20;
    // A longer price from the payment provider is not shown.
    static constexpr std::size_t kMaximumPriceLength = 24;

    // A row of the "More by" table. The package rows of the package lists can stand in here.
    using MoreByCellFactory = std::function<std::shared_ptr<ui::TableViewCell>(
        ui::TableView& tableView, const std::string& identifier, const std::shared_ptr<ZPPalette>& palette, bool lastRow)>;
    static void setMoreByCellFactory(MoreByCellFactory factory);

    PackageDetailsViewController();
    ~PackageDetailsViewController() override;

    void setPackageIdentifier(const std::string& identifier) { m_packageIdentifier = identifier; }
    const std::string& packageIdentifier() const { return m_packageIdentifier; }
    void setIsComingFromURLScheme(bool value) { m_isComingFromURLScheme = value; }
    bool isComingFromURLScheme() const { return m_isComingFromURLScheme; }

    // The record as a dictionary: every persisted property that has a value, plus "isFree".
    const Dictionary& packageDictionary() const { return m_packageDictionary; }
    void setPackageDictionaryFromPackageObject();
    void getPackageInformation();
    void setContent();

    // Colours: the banner's mean colour and the readable bar tint over it.
    static ui::Color getDominantColor(const ui::Image& image);
    static ui::Color readableForegroundColorForBackgroundColor(const ui::Color& color);
    void setBannerImage(const ui::Image& image);
    std::optional<ui::Color> colorForNavBarTintColor() const { return m_colorForNavBarTintColor; }

    // Actions.
    void getPackage(const std::shared_ptr<ui::Button>& sender);
    // Has dpkg finish every package it left half done ("dpkg --configure -a"), with the console
    // as an install shows it.
    void repairPackage();
    void sharePackage();
    void contactDeveloper();
    void seeInstalledFiles();
    void developerWebsite();
    void donate();
    void changeWishlistState();
    void dismissVC();
    // A link tapped in the description or the release notes.
    void openLink(const std::string& url);
    // The full-size viewer, presented at the screenshot at `index` (from 0).
    void presentScreenshots(std::size_t index);
    // The developer's page, through the application's own way of showing a developer.
    void showDeveloper();
    // Every package of the maintainer, in the package list.
    void seeAllDevPackages();

    // The mail link to the developer: the address in "contact" (alone or inside "<...>"),
    // percent-encoded, with the subject; none when "contact" holds no usable address.
    static std::optional<std::string> mailtoLinkForContact(const std::optional<std::string>& contact, const std::string& packageName);
    // The cache file name of a screenshot: nothing of the identifier can leave the folder.
    static std::string screenshotFileName(const std::string& identifier, int position);
    static std::string screenshotsCacheFolder();
    // Whether the depiction of the package may be asked for at all.
    bool depictionContentAllowed() const;
    // The package's native depiction, asked for once per screen; what it holds is applied in
    // one go once the whole document has been read.
    void getSileoDepiction();
    // The document as read, with its release notes already made ready for their label.
    void applyNativeDepiction(const NativeDepiction& depiction, const DepictionText& changelog);
    // Description, release notes and screenshots from a depiction ("description", "whatsNew",
    // "screenshots"); on the main thread. The description is Markdown unless `descriptionIsText`;
    // it is made ready on a background queue and shows once it is, the rest of the page at once.
    void setCydiaPackageInfoFromDict(const Dictionary& info, bool descriptionIsText = false);
    // A depiction's description is being made ready and does not show yet.
    bool isDepictionDescriptionPending() const { return m_depictionDescription && !m_depictionDescriptionShown; }
    // The depiction page of a package of the five fixed repositories, asked for once per screen;
    // does nothing for any other source.
    void getHtmlPageForCydiaPackage();
    int htmlDepictionRequests() const { return m_htmlDepictionRequests; }

    // What a person sees.
    std::string developerName() const;
    std::shared_ptr<ui::ScrollView> scrollView() const { return m_scrollView; }
    std::shared_ptr<ui::ImageView> bannerImageView() const { return m_bannerImageView; }
    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::ImageView> verifiedIconView() const { return m_verifiedIconView; }
    std::shared_ptr<ui::Label> authorLbl() const { return m_authorLbl; }
    std::shared_ptr<ui::ImageView> authorAvatarView() const { return m_authorAvatarView; }
    std::shared_ptr<ui::Label> developerNameLbl() const { return m_developerNameLbl; }
    std::shared_ptr<ui::Button> getBtn() const { return m_getBtn; }
    // Shown only while dpkg holds the installed package half done: "Needs repair" and the button
    // that has dpkg finish it.
    std::shared_ptr<ui::Label> repairLbl() const { return m_repairLbl; }
    std::shared_ptr<ui::Button> repairBtn() const { return m_repairBtn; }
    // What the payment provider reported for a paid package (nothing before it answers).
    bool packageInfoWasFetched() const { return m_packageInfoWasFetched; }
    const std::optional<std::string>& packagePrice() const { return m_packagePrice; }
    std::shared_ptr<ui::Button> shareBtn() const { return m_shareBtn; }
    std::shared_ptr<ui::Label> packageVersionLbl() const { return m_packageVersionLbl; }
    std::shared_ptr<ui::Label> packageCategoryLbl() const { return m_packageCategoryLbl; }
    std::shared_ptr<ui::Label> descriptionLbl() const { return m_descriptionLbl; }
    std::shared_ptr<ui::Label> changelogTitle() const { return m_changelogTitle; }
    std::shared_ptr<ui::Label> changelogVersionLbl() const { return m_changelogVersionLbl; }
    std::shared_ptr<ui::Label> changelogContentLbl() const { return m_changelogContentLbl; }
    int depictionRequests() const { return m_depictionRequests; }
    std::shared_ptr<ui::Label> screenshotsLbl() const { return m_screenshotsLbl; }
    const std::vector<std::shared_ptr<ui::ImageView>>& screenshotViews() const { return m_screenshotViews; }
    std::shared_ptr<ui::Button> installedFilesBtn() const { return m_installedFilesBtn; }
    std::shared_ptr<ui::Button> developerWebsiteBtn() const { return m_developerWebsiteBtn; }
    std::shared_ptr<ui::Button> donateBtn() const { return m_donateBtn; }
    std::shared_ptr<ui::Button> contactDeveloperBtn() const { return m_contactDeveloperBtn; }
    std::shared_ptr<ui::Label> packageRatingLbl() const { return m_packageRatingLbl; }
    // The user's own rating: five stars, lit up to the rating, and its text.
    const std::vector<std::shared_ptr<ui::Button>>& ratingButtons() const { return m_ratingButtons; }
    std::shared_ptr<ui::Label> ratingLbl() const { return m_ratingLbl; }
    std::shared_ptr<ui::Button> leaveReviewBtn() const { return m_leaveReviewBtn; }
    std::shared_ptr<ui::Button> seeAllReviewsBtn() const { return m_seeAllReviewsBtn; }
    const std::vector<ZPReviews>& packageReviews() const { return m_packageReviews; }
    // A star of the row (0 to 4) tapped.
    void ratingPressed(std::size_t position);
    void setRating(std::int64_t rating);
    void showLeaveReviewWarning();
    // Whether the package is installed now, as its record says; the page's copy follows.
    bool isInstalledNow();
    void leaveReview();
    void seeAllReviews();
    void updateRatingInfo() override;
    void showReviewWarningWithTitle(const std::string& title, const std::string& text, std::optional<std::int64_t> rate) override;
    std::shared_ptr<ui::Label> reviewsLbl() const { return m_reviewsLbl; }
    std::shared_ptr<ui::View> reviewCard() const { return m_reviewCard; }
    std::shared_ptr<ui::Label> reviewTitleLbl() const { return m_reviewTitleLbl; }
    std::shared_ptr<ui::Label> reviewNameLbl() const { return m_reviewNameLbl; }
    std::shared_ptr<ui::Label> reviewStarsLbl() const { return m_reviewStarsLbl; }
    std::shared_ptr<ui::Label> reviewVoteLbl() const { return m_reviewVoteLbl; }
    std::shared_ptr<ui::Label> reviewCommentLbl() const { return m_reviewCommentLbl; }
    // The information rows on display, top to bottom.
    std::vector<PackageInformationRow> visibleInformationRows() const;
    std::optional<PackageInformationRow> informationRow(const std::string& key) const;
    std::shared_ptr<ui::ImageView> repositoryIconImageView() const { return m_repositoryIconImageView; }
    std::shared_ptr<ui::Label> repositoryNameLbl() const { return m_repositoryNameLbl; }
    std::shared_ptr<ui::Label> repositoryDescriptionLbl() const { return m_repositoryDescriptionLbl; }
    std::shared_ptr<ui::Label> moreDevPackagesTitle() const { return m_moreDevPackagesTitle; }
    std::shared_ptr<ui::TableView> otherDevPackagesTableView() const { return m_otherDevPackagesTableView; }
    std::shared_ptr<ui::Button> seeAllDevPackagesBtn() const { return m_seeAllDevPackagesBtn; }
    double otherDevPackagesTableViewHeight() const { return m_otherDevPackagesTableViewHeight; }
    std::shared_ptr<ui::Label> copyrightLbl() const { return m_copyrightLbl; }
    const std::vector<std::string>& devPackages() const { return m_devPackages; }
    std::shared_ptr<ui::BarButtonItem> wishlistBtn() const { return m_wishlistBtn; }
    std::string wishlistImageName() const { return m_wishlistImageName; }
    // Screenshots shown, in the order of the package's list.
    std::size_t screenshotCount() const { return m_screenshots.size(); }
    // The screen opened last by an action (browser, card, installed files, details).
    std::shared_ptr<ui::ViewController> lastOpenedScreen() const { return m_lastOpened; }

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    // "More by" table.
    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return kMoreByRowHeight; }
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;

    // The collapsing header over a banner.
    void scrollViewDidScroll(ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(ui::ScrollView& scrollView, bool willDecelerate) override;
    // Dragging or wheeling the screenshot strip stops its paging.
    void scrollViewWillBeginDragging(ui::ScrollView& scrollView) override;
    void scrollViewDidEndWheelScrolling(ui::ScrollView& scrollView) override;
    // `force` lays the bar out again even when the header is already in that state.
    void transitionTopContent(bool collapsed, bool force = false);
    bool isHeaderCollapsed() const { return m_headerCollapsed; }
    double bannerHeight() const { return m_bannerHeightConstant; }
    double iconTop() const { return m_iconTopConstant; }
    std::shared_ptr<ui::BarButtonItem> getBarBtnItem() const { return m_getBarBtnItem; }
    // The screenshot strip pages on by itself every few seconds, back to the first after the
    // last; with fewer than two screenshots it stays.
    void autoScrollScreenshotsCollectionView();
    std::size_t screenshotsPage() const { return m_screenshotsCollectionViewPage; }
    bool isAutoScrollingScreenshots() const;
    // The strip of screenshots: it scrolls sideways when they do not all fit.
    std::shared_ptr<ui::ScrollView> screenshotsStrip() const { return m_screenshotsStrip; }
    // Whether the navigation bar lies over the banner picture, where the banner's readable
    // tint belongs; elsewhere the bar is the palette's and takes the palette's tint.
    bool isBarOverBanner() const;

private:
    // The parts of the page, made once when the view loads, section by section.
    void makeHeader();
    void makeScreenshotsSection();
    void makeDepictionSection();
    void makeReviewsSection();
    void makeDeveloperSection();
    void makeInformationSection();
    void makeRepositorySection();
    void makeMoreBySection();
    void addPartsToPage();
    void connectActions();

    // The page laid out from top to bottom, each section under the one before.
    void layout();
    void layoutHeader(PackageDetailsPage& page);
    void layoutScreenshots(PackageDetailsPage& page);
    void layoutDepiction(PackageDetailsPage& page);
    void layoutReviews(PackageDetailsPage& page);
    void layoutDeveloper(PackageDetailsPage& page);
    void layoutInformation(PackageDetailsPage& page);
    void layoutRepository(PackageDetailsPage& page);
    void layoutMoreBy(PackageDetailsPage& page);

    // The information rows and the repository card filled from the dictionary.
    void fillInformationRows(const std::string& developer);
    void fillRepositoryCard();
    void showInformationRows();
    void iconChanged(const std::string& identifier);
    void loadInformationFromBackground();
    void loadScreenshots();
    void showScreenshots(std::vector<ui::Image> images);
    void loadDeveloperAvatar();
    void loadRatingsAndReviews();
    void showReview();
    void openFirstReview();
    void lightStars(std::optional<std::int64_t> rating);
    void postReview(const std::string& title, const std::string& text, std::int64_t rate);
    void reloadDevPackages();
    void updateGetButtonTitle();
    // Shows or hides "Needs repair" and its button from the stored record.
    void updateRepairState();
    void updateWishlistButton();
    void postStatistic();
    void getPurchaseInformation();
    void push(const std::shared_ptr<ui::ViewController>& screen);
    // The in-app browser at `url`, pushed with `title`.
    void pushBrowser(const std::string& title, const std::string& url);
    void showCard(const std::string& title, const std::string& message);
    bool hasValue(const std::string& key) const;
    bool hasBannerHeader() const;
    // The bar's tint: the banner's readable colour while the bar is over the banner, else the
    // palette's.
    void applyBarTint();
    // The strip's user took it over (a click, a drag or a turn of the wheel): it pages no more.
    void stopScreenshotPaging();
    void showDepictionDescription();
    std::string stringFor(const std::string& key) const;
    bool boolFor(const std::string& key) const;
    std::weak_ptr<PackageDetailsViewController> weakSelf();

    std::string m_packageIdentifier;
    bool m_isComingFromURLScheme = false;
    std::optional<std::string> m_packagePrice;
    bool m_packageOwned = false;
    bool m_packageAvailable = false;
    bool m_packageInfoWasFetched = false;
    double m_buttonAlpha = 1.0;
    Dictionary m_packageDictionary;
    std::optional<ui::Color> m_colorForNavBarTintColor;
    std::vector<ui::Image> m_screenshots;
    bool m_screenshotRetrievingFail = false;
    bool m_hideBannerPlaceholder = false;
    bool m_cydiaPackageHaveChangelog = false;
    int m_depictionRequests = 0;
    int m_htmlDepictionRequests = 0;
    double m_bannerHeightConstant = kBannerHeight;
    double m_iconTopConstant = 20;
    bool m_headerCollapsed = false;
    bool m_setNavBarAlpha = false;
    bool m_inScrollReaction = false;
    std::shared_ptr<ui::BarButtonItem> m_getBarBtnItem;
    std::shared_ptr<Timer> m_timer;
    std::size_t m_screenshotsCollectionViewPage = 0;
    // Set once a depiction gave a description, so the control-file text no longer replaces it.
    std::optional<std::string> m_depictionDescription;
    bool m_depictionDescriptionIsText = false;
    // The description made ready for its label (none while that is under way), whether the
    // label shows it, and the number of the latest preparation: a result of an earlier one
    // (for a description since replaced) is dropped.
    std::shared_ptr<const DepictionText> m_preparedDescription;
    bool m_depictionDescriptionShown = false;
    bool m_descriptionPreparing = false;
    std::uint64_t m_descriptionPreparation = 0;
    std::vector<std::string> m_devPackages;
    ObserverToken m_iconObserver;
    double m_otherDevPackagesTableViewHeight = 0;
    std::string m_wishlistImageName;
    ui::Image m_authorAvatar;
    std::optional<ZPReviews> m_firstReview;
    // The full review this screen pushed last (a second click while it slides in opens nothing).
    std::weak_ptr<ui::ViewController> m_firstReviewScreen;
    std::vector<ZPReviews> m_packageReviews;
    // Each developer look-up carries its own number; a completion of an older one is dropped.
    std::shared_ptr<std::atomic<std::uint64_t>> m_developerLookup = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<ui::ViewController> m_lastOpened;
    ObserverToken m_queueStateObserver;

    std::shared_ptr<ui::ScrollView> m_scrollView;
    std::shared_ptr<ui::View> m_contentView;
    std::shared_ptr<ui::ImageView> m_bannerImageView;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::ImageView> m_verifiedIconView;
    std::shared_ptr<ui::Label> m_authorLbl;
    std::shared_ptr<ui::Button> m_getBtn;
    std::shared_ptr<ui::Label> m_repairLbl;
    std::shared_ptr<ui::Button> m_repairBtn;
    std::shared_ptr<ui::Button> m_shareBtn;
    std::shared_ptr<ui::Label> m_versionLbl;
    std::shared_ptr<ui::Label> m_packageVersionLbl;
    std::shared_ptr<ui::Label> m_categoryLbl;
    std::shared_ptr<ui::Label> m_packageCategoryLbl;
    std::shared_ptr<ui::Label> m_screenshotsTitle;
    std::shared_ptr<ui::Label> m_screenshotsLbl;
    std::shared_ptr<ui::ScrollView> m_screenshotsStrip;
    std::vector<std::shared_ptr<ui::ImageView>> m_screenshotViews;
    std::shared_ptr<ui::Label> m_descriptionTitle;
    std::shared_ptr<ui::Label> m_descriptionLbl;
    std::shared_ptr<ui::Label> m_changelogTitle;
    std::shared_ptr<ui::Label> m_changelogVersionLbl;
    std::shared_ptr<ui::Label> m_changelogContentLbl;
    std::shared_ptr<ui::Label> m_reviewsTitle;
    std::shared_ptr<ui::Label> m_packageRatingLbl;
    std::vector<std::shared_ptr<ui::Button>> m_ratingButtons;
    std::shared_ptr<ui::Label> m_ratingLbl;
    std::shared_ptr<ui::Button> m_leaveReviewBtn;
    std::shared_ptr<ui::Button> m_seeAllReviewsBtn;
    std::shared_ptr<ui::Label> m_reviewsLbl;
    std::shared_ptr<ui::View> m_reviewCard;
    std::shared_ptr<ui::Label> m_reviewTitleLbl;
    std::shared_ptr<ui::Label> m_reviewNameLbl;
    std::shared_ptr<ui::Label> m_reviewStarsLbl;
    std::shared_ptr<ui::Label> m_reviewVoteLbl;
    std::shared_ptr<ui::Label> m_reviewCommentLbl;
    std::shared_ptr<ui::ImageView> m_authorAvatarView;
    std::shared_ptr<ui::Label> m_developerNameLbl;
    std::shared_ptr<ui::Button> m_contactDeveloperBtn;
    std::shared_ptr<ui::Label> m_informationsTitle;
    std::shared_ptr<ui::Button> m_installedFilesBtn;
    std::vector<PackageInformationRow> m_informationRows;
    std::vector<bool> m_informationRowShown;
    std::shared_ptr<ui::Button> m_developerWebsiteBtn;
    std::shared_ptr<ui::Button> m_donateBtn;
    std::shared_ptr<ui::Label> m_repositoryTitle;
    std::shared_ptr<ui::ImageView> m_repositoryIconImageView;
    std::shared_ptr<ui::Label> m_repositoryNameLbl;
    std::shared_ptr<ui::Label> m_repositoryDescriptionLbl;
    std::shared_ptr<ui::Label> m_moreDevPackagesTitle;
    std::shared_ptr<ui::Label> m_otherDevPackagesLbl;
    std::shared_ptr<ui::TableView> m_otherDevPackagesTableView;
    std::shared_ptr<ui::Button> m_seeAllDevPackagesBtn;
    std::shared_ptr<ui::Label> m_copyrightLbl;
    std::shared_ptr<ui::BarButtonItem> m_wishlistBtn;
};

} // namespace tessaline
