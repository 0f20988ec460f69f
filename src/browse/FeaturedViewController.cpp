/*
 * Fills the home page with a carousel of banners and four cards of packages, and keeps both in
 * step with the service's lists and the local store. When the service answers, the banners are
 * taken over at once, the card lists are reduced to packages in the store on a background thread,
 * and the banner pictures come from a disk cache or the network. Later source refreshes and
 * appearances only reduce the card lists again. The screen's state is changed on the main thread;
 * a generation number drops answers that belong to an earlier load, and a rebuild asked for during
 * a scroll waits for its end.
 */
#include "browse/FeaturedViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/theme/ZPAlternateIcon.h"
#include "database/model/ZPRPackage.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "debian/VersionCompare.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/icons/ZPIconProvider.h"
#include "platform/image/Image.h"
#include "kit/cells/GetPackageCell.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "webservices/maker/ZPAccount.h"
#include "framework/ZPPlatform.h"
#include "framework/data/Hash.h"
#include "framework/requests/QuorvanRequests.h"
#include "kit/ZPPackageScreens.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/net/URLSession.h"
#include "platform/ui/Alert.h"
#include "platform/Strings.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "kit/cells/RowIcons.h"

#include <QImage>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessaline {

namespace {
constexpr double kMargin = 16;
constexpr double kTitleHeight = 44;
// The header's prompt, title, avatar and news button are placed within this height, and the
// carousel starts right below it.
constexpr double kHeaderHeight = 84;
constexpr ui::Color kSystemRed = ui::Color::rgb(1.0, 0.231, 0.188);
// Indexed by Card, so the order here must match the order of that enumeration. The texts also
// serve as the keys for their translations.
const char* const kCardTitles[] = { "Most Downloaded", "Must-Have Tweaks", "Must-Have Themes", "Extend Your Apps" };

// Compares only the start of the text and is case-sensitive, so an empty address or another scheme
// is refused. The picture downloads depend on it.
bool isWebAddress(const std::string& url)
{
    return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}
} // namespace

FeaturedViewController::FeaturedViewController() = default;

FeaturedViewController::~FeaturedViewController()
{
    // The timer repeats, so it is stopped here instead of going on firing for a screen that is
    // gone.
    if (m_timer)
        m_timer->invalidate();
}

std::string FeaturedViewController::bannerCacheFileName(const std::string& url)
{
    // Hashing turns an address of any length and with any characters into a short name, the same
    // one each time. Files hold the bytes as they were received, so the suffix says nothing about
    // the picture's real format.
    return Hash::MD5Hash(std::string_view(url)) + ".png";
}

std::string FeaturedViewController::bannerCacheFolder()
{
    return DeviceRoot::supportPath("HomeCache");
}

std::optional<std::uint64_t> FeaturedViewController::nextCarouselPage(std::uint64_t page, std::size_t count)
{
    // One banner has nowhere to go, and none at all would mean a division by zero below. With five
    // banners, page 3 leads to 4 and page 4 back to 0.
    if (count < 2)
        return std::nullopt;
    return (page + 1) % count;
}

// Keeps the service's order and any repeated entries. Each identifier costs a store query, which
// is why both callers run it on a background thread.
std::vector<std::string> FeaturedViewController::identifiersInStore(const std::vector<std::string>& list)
{
    std::vector<std::string> found;
    for (const auto& identifier : list) {
        if (identifier.empty())
            continue;
        if (ZPRPackage::objectForPrimaryKey(Value(identifier)))
            found.push_back(identifier);
    }
    return found;
}

// Copies the identifiers out of the service on the main thread, so that the background work has
// lists of its own that cannot change while it walks them.
std::array<std::vector<std::string>, FeaturedViewController::CardCount> FeaturedViewController::serviceLists()
{
    auto& service = ZPFeaturedPackagesMethods::instance();
    std::array<std::vector<std::string>, CardCount> lists;
    for (const auto& entry : service.packagesMiddle())
        lists[MostDownloaded].push_back(entry.bundle_id);
    for (const auto& entry : service.mustHaveTweaks())
        lists[MustHaveTweaks].push_back(entry.bundle_id);
    for (const auto& entry : service.mustHaveThemes())
        lists[MustHaveThemes].push_back(entry.bundle_id);
    for (const auto& entry : service.extendApps())
        lists[ExtendApps].push_back(entry.bundle_id);
    return lists;
}

void FeaturedViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);
    auto content = m_scrollView->contentView();
    m_navBarPrompt = std::make_shared<ui::Label>();
    m_navBarPrompt->setFont(ui::Font::systemFontOfSize(13));
    m_navBarFeatured = std::make_shared<ui::Label>();
    m_navBarFeatured->setFont(ui::Font::boldSystemFontOfSize(35));
    content->addSubview(m_navBarPrompt);
    content->addSubview(m_navBarFeatured);
    // Added before the avatar, so the avatar covers its middle and only the rim can be seen.
    m_avatarRing = std::make_shared<ui::View>();
    m_avatarRing->setBackgroundColor(kSystemRed);
    m_avatarRing->setHidden(true);
    content->addSubview(m_avatarRing);
    m_infoBtn = std::make_shared<ui::ImageView>();
    m_infoBtn->setContentMode(ui::ContentMode::ScaleAspectFill);
    // The avatar is a picture and not a button, so it has to accept touches for its tap recognizer
    // to work.
    m_infoBtn->setUserInteractionEnabled(true);
    m_infoBtn->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(weakCall(this, &FeaturedViewController::openAccount)));
    content->addSubview(m_infoBtn);
    m_newsBtn = std::make_shared<ui::Button>();
    m_newsBtn->setTitle(ZPLocalizedString("News"));
    m_newsBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    m_newsBtn->addTarget(ui::ControlEvent::TouchUpInside, [this] { goToNews(); });
    content->addSubview(m_newsBtn);
    ui::FlowLayout layout;
    layout.scrollDirection = ui::ScrollDirection::Horizontal;
    layout.minimumLineSpacing = 10;
    m_carousel = std::make_shared<ui::CollectionView>(layout);
    content->addSubview(m_carousel);
    // Each card is a plain view holding its title and table, so hiding the view hides both.
    for (size_t card = 0; card < CardCount; ++card) {
        m_cardViews[card] = std::make_shared<ui::View>();
        m_titles[card] = std::make_shared<ui::Label>();
        m_titles[card]->setFont(ui::Font::boldSystemFontOfSize(22));
        m_tables[card] = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
        m_cardViews[card]->addSubview(m_titles[card]);
        m_cardViews[card]->addSubview(m_tables[card]);
        content->addSubview(m_cardViews[card]);
    }
    m_deviceSpecs = std::make_shared<ui::Label>();
    m_deviceSpecs->setFont(ui::Font::systemFontOfSize(11));
    m_deviceSpecs->setNumberOfLines(0);
    auto press = std::make_shared<ui::LongPressGestureRecognizer>([weak = weak_from_this()](ui::GestureRecognizer& recognizer) {
        // One long press reports several states as it goes on and ends. Acting only on the first
        // opens the sheet once.
        if (recognizer.state() != ui::GestureState::Began)
            return;
        if (auto screen = std::static_pointer_cast<FeaturedViewController>(weak.lock()))
            screen->copyDeviceSpecs();
    });
    press->setMinimumPressDuration(0.2);
    m_deviceSpecs->addGestureRecognizer(press);
    m_deviceSpecs->setUserInteractionEnabled(true);
    content->addSubview(m_deviceSpecs);
    m_emptyMessage = std::make_shared<ui::Label>();
    m_emptyMessage->setNumberOfLines(0);
    m_emptyMessage->setTextAlignment(ui::TextAlignment::Center);
    m_emptyMessage->setText(ZPLocalizedString("There are no featured packages to show."));
    m_emptyMessage->setHidden(true);
    content->addSubview(m_emptyMessage);
    view()->layoutHandler = [this] { layoutPage(); };
}

// Places the page from the top down with a running y. It reads m_banners and m_cards, so whoever
// changes either must ask for a new layout.
void FeaturedViewController::layoutPage()
{
    const auto bounds = view()->bounds();
    const double width = std::max(0.0, bounds.width - 2 * kMargin);
    m_navBarPrompt->setFrame({ kMargin + 4, 12, width, 18 });
    m_navBarFeatured->setFrame({ kMargin + 4, 30, width, 44 });
    // The right edge is 20 points from the side, like the texts on the left. At a width of 375 the
    // avatar starts at 319 and the news button runs from 247 to 311, leaving a gap of 8.
    m_infoBtn->setFrame({ bounds.width - kMargin - 4 - 36, 34, 36, 36 });
    // The ring shows as a 2-point band around the avatar.
    m_avatarRing->setFrame({ bounds.width - kMargin - 4 - 36 - 2, 32, 40, 40 });
    m_avatarRing->setCornerRadius(20);
    m_newsBtn->setFrame({ bounds.width - kMargin - 4 - 36 - 8 - 64, 34, 64, 36 });
    // Until the service answers, and when it has nothing (or is down), no blank band and no
    // bare headings: a card without rows takes no room, and a line says why the page is empty.
    const bool noBanners = m_banners.empty();
    const double carouselHeight = noBanners ? 0 : std::max(0.0, std::min(bounds.width - 20, 404.0));
    // Insets that let every banner, the first and the last too, stand in the middle of the
    // carousel, so that each step of the advance and each snap shows a banner centred.
    const double side = std::max(0.0, std::min(bounds.width - 40, 384.0));
    // The side above must follow the same formula as sizeForItemAtIndexPath, or the banners would
    // stand off centre. At a width of 375 the side is 335 and the inset 20; at 800 the side stops
    // at 384 and the inset grows to 208.
    const double inset = std::max(kMargin + 4, (bounds.width - side) / 2);
    const ui::EdgeInsets insets { 0, inset, 0, inset };
    // Compared before the new insets and frame are stored below; afterwards the old and new values
    // would be equal and no resize would be noticed.
    const bool resized = !(m_carousel->layout().sectionInset == insets) || m_carousel->frame().width != bounds.width;
    m_carousel->layout().sectionInset = insets;
    m_carousel->setFrame({ 0, kHeaderHeight, bounds.width, carouselHeight });
    m_carousel->setHidden(noBanners);
    // Banners sized and placed for another width are placed anew, the current one kept in the middle.
    if (resized && !noBanners) {
        // The reload comes first so that the scroll aims at positions for the new width. It is not
        // animated, as it only restores what was in the middle.
        m_carousel->reloadData();
        m_carousel->scrollToItemAtIndexPath({ 0, long(m_page) }, false, ui::CollectionView::ScrollPosition::CenteredHorizontally);
    }
    // At a width of 375 the cards start at 84 + 355 + 16 = 455 with banners, and at 84 + 0 + 16 =
    // 100 without.
    double y = kHeaderHeight + carouselHeight + kMargin;
    bool anyRows = false;
    for (size_t card = 0; card < CardCount; ++card) {
        const double tableHeight = cardTableHeight(Card(card));
        const bool empty = m_cards[card].empty();
        anyRows = anyRows || !empty;
        // Set in both directions, since a card that was empty at the last layout may have rows
        // now. An empty one is left before y moves, so the next card takes its place.
        m_cardViews[card]->setHidden(empty);
        if (empty)
            continue;
        m_cardViews[card]->setFrame({ kMargin, y, width, kTitleHeight + tableHeight });
        m_titles[card]->setFrame({ 16, 0, std::max(0.0, width - 32), kTitleHeight });
        m_tables[card]->setFrame({ 0, kTitleHeight, width, tableHeight });
        y += kTitleHeight + tableHeight + kMargin;
    }
    // The message needs both parts to be empty: banners without cards, or one filled card without
    // banners, are enough to keep it away.
    const bool nothing = noBanners && !anyRows;
    m_emptyMessage->setHidden(!nothing);
    if (nothing) {
        // The huge height lets the text wrap to as many lines as it needs at this width; the extra
        // 40 points give it air.
        const double height = m_emptyMessage->sizeThatFits({ width, 1e6 }).height + 40;
        m_emptyMessage->setFrame({ kMargin, y, width, height });
        y += height + kMargin;
    }
    // The device line closes the page in each case, below the last card or below the message.
    m_deviceSpecs->setFrame({ kMargin + 4, y, width, 40 });
    const double contentHeight = y + 40 + kMargin;
    // The content is placed at minus the scroll offset, so a layout that runs during a scroll
    // leaves the page where the user has it.
    m_scrollView->contentView()->setFrame({ -m_scrollView->contentOffset().x, -m_scrollView->contentOffset().y, bounds.width, contentHeight });
    m_scrollView->setContentSize({ bounds.width, contentHeight });
}

void FeaturedViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // Tells the first viewWillAppear not to reduce the lists, since the request started further
    // down fills the page anyway.
    m_firstAppearance = true;
    setTitle(ZPLocalizedString("Featured"));
    m_navBarFeatured->setText(ZPLocalizedString("Featured"));
    auto self = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    std::weak_ptr<FeaturedViewController> weak = self;
    m_carousel->registerCell(BigFeaturedCell::kReuseIdentifier, [](const std::string& identifier) { return std::make_shared<BigFeaturedCell>(identifier); });
    m_carousel->dataSource = std::static_pointer_cast<ui::CollectionViewDataSource>(self);
    m_carousel->delegate = std::static_pointer_cast<ui::CollectionViewDelegate>(self);
    // One delegate serves the carousel, the page and the four tables. The scroll methods tell the
    // carousel from the rest by comparing addresses.
    const std::shared_ptr<ui::ScrollViewDelegate> scrollDelegate = std::static_pointer_cast<ui::CollectionViewDelegate>(self);
    m_carousel->scrollDelegate = scrollDelegate;
    m_scrollView->scrollDelegate = scrollDelegate;
    for (size_t card = 0; card < CardCount; ++card) {
        m_titles[card]->setText(ZPLocalizedString(kCardTitles[card]));
        auto& table = m_tables[card];
        table->registerCell(GetPackageCell::kReuseIdentifier, makeQueueingPackageCell);
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->rowHeight = kRowHeight;
        // The page does the scrolling, and a table that scrolled by itself would catch drags meant
        // for the page.
        table->setScrollEnabled(false);
        table->scrollDelegate = scrollDelegate;
    }
    // The handler moves to the main thread, since what it calls touches views, and holds the
    // screen weakly so that the observer does not keep it alive.
    m_refreshObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPPipelineSourceRefreshComplete, this, [weak](const Notification&) {
        performOnMainThread(weakCall(weak, &FeaturedViewController::sourceRefreshed));
    }));
    m_iconObserver = ZPIconProvider::observePackageIconChanges(weak, &FeaturedViewController::iconChanged);
    // Signed out, the avatar is the application's icon: it follows a change of that icon.
    m_applicationIconObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPAlternateIcon::kDidChangeNotification, this,
        [weak](const Notification&) {
            performOnMainThread(weakCall(weak, &FeaturedViewController::updateAvatar));
        }));
    m_navBarPrompt->setText("Quorvan Tessaline " + TessalineShortVersionString());
    // The device the packages are for, as its profile describes it (not the computer it is managed from).
    m_deviceSpecs->setText(ZPPlatform::deviceModelID() + "; iOS " + ZPPlatform::firmwareVersion() + " \nUDID: " + ZPPlatform::deviceUDID().value_or(""));
    // An error is not examined: the page is filled from whatever the service holds. Layout is
    // requested at once because the banners have already been replaced and the carousel's height
    // depends on them, while the card lists arrive later and ask for their own layout.
    ZPFeaturedPackagesMethods::instance().fetchFeaturedPackages("Tessaline", [weak](std::optional<std::string>) {
        performOnMainThread(weakly(weak, [](FeaturedViewController& screen) {
            screen.loadInformationsFromBackground();
            if (screen.isViewLoaded())
                screen.view()->setNeedsLayout();
        }));
    });
    m_isScrolling = false;
    // Stays set until the first lists are in, so a scroll that ends before then starts a rebuild
    // by itself.
    m_needCacheRebuild = true;
}

void FeaturedViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // The page draws its own header. openPackageDepictionForIdentifier brings the bar back for
    // package screens, so it has to be hidden again on each return.
    if (auto navigation = navigationController())
        navigation->setNavigationBarHidden(true, animated);
    for (const auto& table : m_tables) {
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
    updateAvatar();
    // On a return to the page the store may have changed, so the lists are reduced again. The
    // first time, that is left to the request from viewDidLoad.
    if (m_firstAppearance)
        m_firstAppearance = false;
    else
        retrieveFeaturedPackages();
    // Cells read the package when they are built, so rows are rebuilt even when the lists are the
    // same: a package installed meanwhile needs another button title.
    m_carousel->reloadData();
    for (const auto& table : m_tables)
        table->reloadData();
    updateShadows();
}

// Three members work together: m_avatarImage and m_avatarURL are the picture held and its address,
// and m_fetchingAvatarURL is the address being downloaded, empty when none is. Safe to repeat, as
// a picture already held or on its way is not requested again.
void FeaturedViewController::updateAvatar()
{
    const std::string url = ZPAccount::instance().returnAvatarURL().value_or("");
    m_infoBtn->setCornerRadius(18);
    m_avatarRing->setHidden(!TessalinePersistentPreferences::sharedInstance().boolForKey("NewPackagesByFollowedDevelopers"));
    // Without a usable address everything is forgotten. Clearing the address being fetched matters
    // too: it makes a late answer for the former account fail its test and be dropped.
    if (url.empty() || !isWebAddress(url)) {
        m_avatarImage = ui::Image();
        m_avatarURL.clear();
        m_fetchingAvatarURL.clear();
        m_infoBtn->setContentMode(ui::ContentMode::ScaleAspectFit);
        m_infoBtn->setImage(applicationIconImage());
        return;
    }
    if (!m_avatarImage.isNull() && m_avatarURL == url) {
        m_infoBtn->setImage(m_avatarImage);
        return;
    }
    // Another address (another account, or a new picture): the old picture goes.
    m_avatarImage = ui::Image();
    m_avatarURL.clear();
    m_infoBtn->setImage(applicationIconImage());
    // The application's icon stands in while the earlier request for this same address is still
    // running.
    if (m_fetchingAvatarURL == url)
        return;
    m_fetchingAvatarURL = url;
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    URLRequest request(url);
    request.timeoutInterval = 30;
    // The request carries the size limit, and the answer's length is tested against the same limit
    // before it is decoded.
    request.maximumResponseLength = std::int64_t(kMaximumAvatarBytes);
    auto task = URLSession::sharedSession()->dataTaskWithRequest(request,
        [weak, url](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            // Any error, a status of 400 or more, an empty body or one over the limit gives an
            // empty image, which is handled like data that cannot be decoded. An answer without
            // response details is judged by its data alone.
            const bool usable = !error && !(response && response->statusCode >= 400) && !data.empty() && data.size() <= kMaximumAvatarBytes;
            const ui::Image image = usable ? ui::Image::imageWithData(data) : ui::Image();
            performOnMainThread(weakly(weak, [image, url](FeaturedViewController& screen) {
                // An answer for an address given up meanwhile is dropped.
                if (screen.m_fetchingAvatarURL != url)
                    return;
                // Cleared before the picture is examined, so that after a failed download the next
                // appearance tries again.
                screen.m_fetchingAvatarURL.clear();
                if (image.isEmpty())
                    return;
                screen.m_avatarImage = image;
                screen.m_avatarURL = url;
                screen.m_infoBtn->setContentMode(ui::ContentMode::ScaleAspectFill);
                screen.m_infoBtn->setImage(image);
            }));
        });
    // Without a task no answer will come to clear the address, and the test above would then block
    // each later attempt.
    if (task)
        task->resume();
    else
        m_fetchingAvatarURL.clear();
}

ui::Image FeaturedViewController::applicationIconImage()
{
    // An alternate icon whose file is absent or unreadable falls through to the standard drawing,
    // rendered at the avatar's 36 points.
    if (const auto name = ZPAlternateIcon::alternateIconName()) {
        const auto image = ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/" + *name + ".png");
        if (!image.isEmpty())
            return image;
    }
    return ui::Image::imageWithSVG(":/icons/tessaline.svg", { 36, 36 });
}

void FeaturedViewController::copyDeviceSpecs()
{
    const std::string model = ZPPlatform::deviceModelID();
    const std::string identifier = ZPPlatform::deviceUDID().value_or("");
    auto sheet = ui::AlertController::make("Copy Device Specifications", "", ui::AlertControllerStyle::ActionSheet);
    // Builds a handler that owns its text, so the choice still works after this method and its
    // local strings are gone.
    auto copy = [](std::string text) {
        return [text = std::move(text)](const ui::AlertAction&) { ui::Pasteboard::general().setString(text); };
    };
    sheet->addAction({ ZPLocalizedString("Device Model"), ui::AlertActionStyle::Default, copy(model) });
    sheet->addAction({ ZPLocalizedString("Device Identifier"), ui::AlertActionStyle::Default, copy(identifier) });
    sheet->addAction({ ZPLocalizedString("Device Model & Identifier"), ui::AlertActionStyle::Default,
        copy(stringWithFormatArguments("Device Model: %@\nDevice Identifier: %@", { model, identifier })) });
    sheet->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    m_lastOpened = sheet;
    // The navigator gets the first chance to present the sheet. The screen does it itself when
    // there is no navigator or it declines.
    auto navigator = ZPNavigator::shared();
    if (!navigator || !navigator->presentAlert(sheet))
        presentViewController(sheet, true);
}

void FeaturedViewController::iconChanged(const std::string& identifier)
{
    // Only cells on the screen need the new icon, since others ask for theirs when they are built.
    // A banner without a package in the store has no identifier and does not match.
    for (const auto& item : m_carousel->visibleCells())
        if (auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(item); cell && cell->packageIdentifier() == identifier) {
            cell->updatePackageIcon();
            break;
        }
    // The break leaves only the current table, so a package listed in several cards is updated in
    // each of them.
    for (const auto& table : m_tables)
        for (const auto& row : table->visibleCells())
            if (auto cell = std::dynamic_pointer_cast<GetPackageCell>(row); cell && cell->packageIdentifier() == identifier) {
                cell->updatePackageIcon();
                break;
            }
}

void FeaturedViewController::openAccount()
{
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    // The picture handed over is empty when signed out or when the avatar has not arrived yet.
    auto account = navigator->accountScreen(m_avatarImage);
    if (auto navigation = navigationController())
        navigation->pushViewController(account, true);
}

bool FeaturedViewController::shouldShowReleaseNotes(const std::string& storedVersion, const std::string& currentVersion)
{
    // The versions are compared as versions and not as text, so 1.9 counts as older than 1.10. An
    // equal or newer stored version shows nothing.
    return !storedVersion.empty() && VersionCompare::lessThan(storedVersion, currentVersion);
}

// Decides whether the release notes are due, going by the version recorded last. With 1.2 recorded
// and 1.3 running they are presented and 1.3 is recorded; at the next appearance the two are equal
// and the method returns early.
void FeaturedViewController::viewDidAppear(bool animated)
{
    ZPPalettedViewController::viewDidAppear(animated);
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    const std::string current = TessalineShortVersionString();
    if (!preferences.boolForKey("setupDone")) {
        // The application presents the setup flow at start; once it is done the running
        // version has nothing new to tell.
        preferences.setValue("welcomeScreenVersion", Value(current));
        return;
    }
    const std::string stored = preferences.stringForKey("welcomeScreenVersion");
    if (stored.empty()) {
        // Nothing recorded: a start with no earlier version to compare; the notes wait for
        // the next newer one.
        preferences.setValue("welcomeScreenVersion", Value(current));
        return;
    }
    if (!shouldShowReleaseNotes(stored, current))
        return;
    // Recorded before the notes are presented, because this method runs again when the page
    // reappears after they are closed.
    preferences.setValue("welcomeScreenVersion", Value(current));
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    m_releaseNotes = navigator->changelogScreen(true);
    presentViewController(closableNavigation(m_releaseNotes), animated);
}

void FeaturedViewController::loadInformationsFromBackground()
{
    // Raising the number makes each answer still under way for an earlier load stale. Pictures are
    // kept by banner index, so they are cleared along with it: the same index may now mean another
    // banner.
    const std::uint64_t generation = ++m_generation;
    m_backgroundImages.clear();
    m_page = 0;
    m_banners = ZPFeaturedPackagesMethods::instance().packagesTop();
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    const auto lists = serviceLists();
    // The store is walked away from the main thread; the screen's lists change only on it.
    performOnDefaultThread([weak, lists, generation] {
        std::array<std::vector<std::string>, CardCount> built;
        for (size_t card = 0; card < CardCount; ++card)
            built[card] = identifiersInStore(lists[card]);
        // The number is tested here, on the main thread, where it is also raised, so no newer load
        // can slip in between the test and the assignments.
        performOnMainThread(weakly(weak, [built = std::move(built), generation](FeaturedViewController& screen) mutable {
            if (screen.m_generation != generation)
                return;
            screen.m_cards = std::move(built);
            screen.m_needCacheRebuild = false;
            // Called only after the cards are in place, since it ends in finishFilling, which
            // reloads the tables from them.
            screen.loadBannerImages();
        }));
    });
}

// Works in three steps: read the cache in the background, fill the page on the main thread with
// what was found, then download the rest. It takes the current generation without raising it, as
// it continues the load that called it.
void FeaturedViewController::loadBannerImages()
{
    const std::uint64_t generation = m_generation;
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    // The addresses are copied because m_banners belongs to the main thread and may be replaced
    // while the files are read.
    std::vector<std::string> urls;
    for (const auto& banner : m_banners)
        urls.push_back(banner.background);
    performOnDefaultThread([weak, urls, generation] {
        const std::string folder = bannerCacheFolder();
        std::map<int, ui::Image> cached;
        std::vector<int> missing;
        for (size_t i = 0; i < urls.size(); ++i) {
            ui::Image image = ui::Image::imageWithContentsOfFile(FileSystem::joinPath(folder, bannerCacheFileName(urls[i])));
            // A file that is absent and one that does not decode look the same here, so a damaged
            // cache entry is downloaded again and overwritten.
            if (image.isEmpty())
                missing.push_back(int(i));
            else
                cached[int(i)] = image;
        }
        performOnMainThread([weak, urls, cached = std::move(cached), missing, generation] {
            auto screen = weak.lock();
            if (!screen || screen->m_generation != generation)
                return;
            // Each banner gets a picture, a plain grey one where the cache had none, so the page
            // can be shown before any download ends.
            for (size_t i = 0; i < urls.size(); ++i) {
                auto found = cached.find(int(i));
                screen->m_backgroundImages[int(i)] = found != cached.end() ? found->second : ui::Image::imageWithColor(ui::Color::lightGrayColor());
            }
            screen->finishFilling();
            for (int index : missing) {
                const std::string url = urls[size_t(index)];
                // A banner without a web address keeps its grey picture.
                if (!isWebAddress(url))
                    continue;
                URLRequest request(url);
                request.timeoutInterval = kBannerTimeout;
                request.maximumResponseLength = std::int64_t(kMaximumBannerBytes);
                auto task = URLSession::sharedSession()->dataTaskWithRequest(request,
                    [weak, index, url, generation](std::string data, std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
                        // On any failure the grey picture stays and nothing is written, so the
                        // banner counts as missing again at the next load.
                        if (error || (response && response->statusCode >= 400) || data.empty() || data.size() > kMaximumBannerBytes)
                            return;
                        // Decoded before it is written, which keeps a reply that is no picture,
                        // such as an error page, out of the cache.
                        const ui::Image image = ui::Image::imageWithData(data);
                        if (image.isEmpty())
                            return;
                        const std::string folder = bannerCacheFolder();
                        FileSystem::createDirectories(folder);
                        // A failed write is only logged: the picture is in memory and is still
                        // shown, and just the next load has to fetch it again. The file is written
                        // even for a stale load, as its name depends on the address and not on the
                        // index.
                        if (auto failed = FileSystem::writeAtomically(FileSystem::joinPath(folder, bannerCacheFileName(url)), data))
                            ZPLog("Banner cache: %s", failed->localizedDescription.c_str());
                        performOnMainThread([weak, index, url, image, generation] {
                            auto screen = weak.lock();
                            // The index is valid only for the banner list it was taken from, so a
                            // picture from an earlier load must not reach the carousel.
                            if (screen && screen->m_generation == generation)
                                screen->bannerArrived(index, url, image);
                        });
                    });
                if (task)
                    task->resume();
            }
        });
    });
}

void FeaturedViewController::bannerArrived(int index, const std::string&, const ui::Image& image)
{
    // Stored first, so a banner that is off the screen gets its picture when its cell is built.
    // One that is visible is changed directly, without a reload that could disturb the scroll.
    m_backgroundImages[index] = image;
    if (auto cell = std::dynamic_pointer_cast<BigFeaturedCell>(m_carousel->cellForItemAtIndexPath({ 0, index })))
        cell->imageView()->setImage(image);
}

// Brings the views in line with new lists: rows and banners first, then a layout, because the
// heights depend on how many there are. Starting the timer here also resumes an advance that the
// user had stopped.
void FeaturedViewController::finishFilling()
{
    m_carousel->reloadData();
    for (const auto& table : m_tables)
        table->reloadData();
    if (isViewLoaded())
        view()->setNeedsLayout();
    updateShadows();
    startTimer();
}

void FeaturedViewController::startTimer()
{
    // Each filling comes through here, and without this the old timer would go on beside the new
    // one and turn the carousel twice as often.
    if (m_timer)
        m_timer->invalidate();
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    m_timer = Timer::scheduledTimer(kAutoAdvanceInterval, true, weakCall(weak, &FeaturedViewController::autoScrollFeaturedCollectionView));
}

void FeaturedViewController::autoScrollFeaturedCollectionView()
{
    auto next = nextCarouselPage(m_page, m_banners.size());
    if (!next)
        return;
    // A reload may still be pending, and the scroll needs the banners in place to find its target.
    m_carousel->layoutIfNeeded();
    m_page = *next;
    m_carousel->scrollToItemAtIndexPath({ 0, long(m_page) }, true, ui::CollectionView::ScrollPosition::CenteredHorizontally);
}

void FeaturedViewController::setScrolling(bool scrolling)
{
    m_isScrolling = scrolling;
    // Runs the rebuild that retrieveFeaturedPackages put off while the page was moving.
    if (!scrolling && m_needCacheRebuild)
        retrieveFeaturedPackages();
}

void FeaturedViewController::sourceRefreshed()
{
    if (!isViewLoaded())
        return;
    // Set before the call: during a scroll the call returns at once, and the flag left standing is
    // what setScrolling acts on later.
    m_needCacheRebuild = true;
    retrieveFeaturedPackages();
}

// Reduces the service's present lists to the store again, without a new request and without
// touching the banners or their pictures. It leaves before clearing the flag when the page is
// scrolling, so the request is postponed and not lost.
void FeaturedViewController::retrieveFeaturedPackages()
{
    if (m_isScrolling)
        return;
    m_needCacheRebuild = false;
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    const auto lists = serviceLists();
    performOnDefaultThread([weak, lists] {
        std::array<std::vector<std::string>, CardCount> built;
        for (size_t card = 0; card < CardCount; ++card)
            built[card] = identifiersInStore(lists[card]);
        performOnMainThread(weakly(weak, [built = std::move(built)](FeaturedViewController& screen) mutable {
            bool changed = false;
            for (size_t card = 0; card < CardCount; ++card) {
                // The same count can hide a swapped package; only the same identifiers are no change.
                if (screen.m_cards[card] == built[card])
                    continue;
                screen.m_cards[card] = std::move(built[card]);
                screen.m_tables[card]->reloadData();
                changed = true;
            }
            // Card heights follow the row counts, so changed lists need a layout; unchanged ones
            // cost neither a reload nor a layout.
            if (changed && screen.isViewLoaded()) {
                screen.view()->setNeedsLayout();
                screen.updateShadows();
            }
        }));
    });
}

// Rounds the corners of the four cards. The views exist only once the page is loaded, hence the
// test.
void FeaturedViewController::updateShadows()
{
    if (!isViewLoaded())
        return;
    for (const auto& card : m_cardViews)
        card->setCornerRadius(20);
}

void FeaturedViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    for (const auto& card : m_cardViews)
        card->setBackgroundColor(palette->backgroundColor());
    m_navBarFeatured->setTextColor(palette->primaryTextColor());
    m_newsBtn->setTitleColor(palette->tintColor());
    m_navBarPrompt->setTextColor(palette->secondaryTextColor());
    m_deviceSpecs->setTextColor(palette->secondaryTextColor());
    m_emptyMessage->setTextColor(palette->secondaryTextColor());
    for (const auto& title : m_titles)
        title->setTextColor(palette->primaryTextColor());
    // Cells take their colours from the palette while they are built, so those on the screen have
    // to be built anew.
    for (const auto& table : m_tables)
        table->reloadData();
    m_carousel->reloadData();
}

size_t FeaturedViewController::cardOf(const ui::TableView& table) const
{
    // The loop stops before the last card, which is the answer for whatever did not match. The
    // result is therefore a valid index into m_cards for each table.
    for (size_t card = 0; card + 1 < CardCount; ++card)
        if (&table == m_tables[card].get())
            return card;
    return ExtendApps;
}

long FeaturedViewController::numberOfRowsInSection(ui::TableView& table, long)
{
    return long(m_cards[cardOf(table)].size());
}

std::shared_ptr<ui::TableViewCell> FeaturedViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<GetPackageCell>(table.dequeueReusableCellWithIdentifier(GetPackageCell::kReuseIdentifier));
    const auto& identifiers = m_cards[cardOf(table)];
    // A row outside the list gets the cell back unfilled instead of reading past the end.
    if (!cell || indexPath.row < 0 || indexPath.row >= long(identifiers.size()))
        return cell;
    cell->setBackgroundColor(ui::Color::clearColor());
    // The list holds only identifiers, so the package is read again here and the row shows its
    // present state, not that of the moment the list was built.
    auto package = ZPRPackage::objectForPrimaryKey(Value(identifiers[size_t(indexPath.row)]));
    if (package) {
        cell->updateWithPackage(*package);
        RowIcons::showPackageIcon(cell->iconView(), package->identifier, { GetPackageCell::kIconSize, GetPackageCell::kIconSize });
    }
    cell->updateButtonTitleWithPackage(package, false);
    if (auto palette = this->palette()) {
        cell->nameLbl()->setTextColor(!package || package->isFree() ? palette->primaryTextColor() : palette->paidTextColor());
        cell->maintainerLbl()->setTextColor(palette->secondaryTextColor());
        cell->getBtn()->setBackgroundColor(palette->getButtonBackgoundColor());
        cell->getBtn()->setTitleColor(palette->getButtonTextColor(), ui::ControlState::Normal);
    }
    // The last row needs no line below it: in a list of five, the row at index 4 hides its
    // separator.
    cell->separator()->setHidden(indexPath.row == long(identifiers.size()) - 1);
    return cell;
}

void FeaturedViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    const auto& identifiers = m_cards[cardOf(table)];
    if (indexPath.row < 0 || indexPath.row >= long(identifiers.size()))
        return;
    openPackageDepictionForIdentifier(identifiers[size_t(indexPath.row)]);
}

long FeaturedViewController::numberOfItemsInSection(ui::CollectionView&, long)
{
    return long(m_banners.size());
}

std::shared_ptr<ui::CollectionViewCell> FeaturedViewController::cellForItemAtIndexPath(ui::CollectionView& collection, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<BigFeaturedCell>(collection.dequeueReusableCellWithReuseIdentifier(BigFeaturedCell::kReuseIdentifier));
    if (!cell || indexPath.row < 0 || indexPath.row >= long(m_banners.size()))
        return cell;
    const auto& banner = m_banners[size_t(indexPath.row)];
    auto package = banner.bundle_id.empty() ? std::nullopt : ZPRPackage::objectForPrimaryKey(Value(banner.bundle_id));
    // A final slash is added to a copy, which serves only as the key for finding the source. The
    // text on the banner falls back to the address as the service wrote it.
    std::string repo = banner.repo;
    if (!repo.empty() && repo.back() != '/')
        repo += "/";
    auto source = repo.empty() ? std::nullopt : ZPRSource::objectForPrimaryKey(Value(repo));
    // An empty map means that no filling has finished yet, and the cell's picture is left alone.
    // Later, an index without a picture sets an empty one, so a reused cell does not show another
    // banner's.
    if (!m_backgroundImages.empty()) {
        auto found = m_backgroundImages.find(int(indexPath.row));
        cell->imageView()->setImage(found != m_backgroundImages.end() ? found->second : ui::Image());
    }
    cell->setPackageIdentifier(package ? std::optional<std::string>(package->identifier) : std::nullopt);
    const std::optional<std::string> logo = banner.logo.size() >= 10 && isWebAddress(banner.logo) ? std::optional<std::string>(banner.logo) : std::nullopt;
    RowIcons::showPackageIcon(cell->iconView(), package ? std::optional<std::string>(package->identifier) : std::nullopt, { BigFeaturedCell::kIconSize, BigFeaturedCell::kIconSize }, logo);
    cell->nameLbl()->setText(banner.title);
    // A banner is shown even when the store lacks its package; title and developer come from the
    // service, and only the description has to be replaced.
    cell->descriptionLbl()->setText(package ? package->Description.value_or("") : ZPLocalizedString("Loading description"));
    cell->maintainerSourceLbl()->setText(banner.developer + " - " + (source ? source->name.value_or(banner.repo) : banner.repo));
    if (auto palette = this->palette()) {
        cell->bottomBlur()->setBackgroundColor(palette->cellBackgroundColor().withAlpha(0.85));
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
        cell->descriptionLbl()->setTextColor(palette->secondaryTextColor());
        cell->maintainerSourceLbl()->setTextColor(palette->secondaryTextColor());
    }
    std::weak_ptr<FeaturedViewController> weak = std::static_pointer_cast<FeaturedViewController>(shared_from_this());
    // Stops the advance so that the banner does not slide away under the finger. The next filling
    // starts it again.
    cell->onPressBegan = [weak] {
        if (auto screen = weak.lock(); screen && screen->m_timer)
            screen->m_timer->invalidate();
    };
    // The row is kept by value and goes through didSelectItemAtIndexPath, whose range test covers
    // a banner list that has become shorter since the cell was built.
    cell->onTap = weakly(weak, [row = indexPath.row](FeaturedViewController& screen) {
        screen.didSelectItemAtIndexPath(*screen.m_carousel, { 0, row });
    });
    cell->onPressEnded = [weak](const std::optional<std::string>& identifier) {
        auto screen = weak.lock();
        // A banner whose package is not in the store has no identifier, so the end of a press does
        // nothing for it.
        if (screen && identifier)
            screen->openPackageDepictionForIdentifier(identifier);
    };
    return cell;
}

ui::Size FeaturedViewController::sizeForItemAtIndexPath(ui::CollectionView& collection, ui::IndexPath)
{
    // The bound at zero covers a carousel that has no width yet. A width of 375 gives a side of
    // 335, and from 424 on it stays at 384.
    const double side = std::max(0.0, std::min(collection.bounds().width - 40, 384.0));
    return { side, side };
}

void FeaturedViewController::didSelectItemAtIndexPath(ui::CollectionView&, ui::IndexPath indexPath)
{
    if (indexPath.row < 0 || indexPath.row >= long(m_banners.size()))
        return;
    openPackageDepictionForIdentifier(m_banners[size_t(indexPath.row)].bundle_id);
}

void FeaturedViewController::scrollViewWillBeginDragging(ui::ScrollView& scrollView)
{
    // Turning the carousel does not count as scrolling the page, so it does not hold back a
    // rebuild of the cards.
    if (&scrollView == m_carousel.get()) {
        // The user took the carousel over: no advance until the next filling.
        if (m_timer)
            m_timer->invalidate();
        return;
    }
    m_isScrolling = true;
}

void FeaturedViewController::scrollViewDidEndDecelerating(ui::ScrollView& scrollView)
{
    // The carousel settles on a banner; any other view coming to rest ends the scrolling state and
    // lets a waiting rebuild run.
    if (&scrollView == m_carousel.get()) {
        snapCarouselToNearestBanner();
        return;
    }
    setScrolling(false);
}

void FeaturedViewController::scrollViewDidEndWheelScrolling(ui::ScrollView& scrollView)
{
    if (&scrollView != m_carousel.get())
        return;
    // The user turned the carousel by hand: it advances no more until the next filling.
    if (m_timer)
        m_timer->invalidate();
    snapCarouselToNearestBanner();
}

void FeaturedViewController::snapCarouselToNearestBanner()
{
    // The middle of the visible part, in the carousel's content coordinates. At a width of 375 the
    // first two banners have their centres at 187.5 and 532.5; with an offset of 200 the middle is
    // 387.5, which is 200 from the first and 145 from the second, so the second one wins.
    const double centre = m_carousel->contentOffset().x + m_carousel->bounds().width / 2;
    std::optional<ui::IndexPath> nearest;
    double distance = 0;
    for (const auto& indexPath : m_carousel->indexPathsForVisibleItems()) {
        const auto frame = m_carousel->frameForItemAtIndexPath(indexPath);
        const double d = std::abs(frame.x + frame.width / 2 - centre);
        // On a tie the banner met first stays. With none visible nothing is chosen and the
        // carousel is left as it is.
        if (!nearest || d < distance) {
            nearest = indexPath;
            distance = d;
        }
    }
    if (nearest)
        m_carousel->scrollToItemAtIndexPath(*nearest, true, ui::CollectionView::ScrollPosition::CenteredHorizontally);
}

void FeaturedViewController::goToNews()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->newsScreen());
}

void FeaturedViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    // Recorded even when there is no navigation to push onto.
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

// Opens the package's own screen when one can be made. Otherwise it offers to add the source,
// which needs the banner's entry, since only that carries the source's address.
void FeaturedViewController::openPackageDepictionForIdentifier(const std::optional<std::string>& identifier)
{
    if (!identifier || identifier->empty())
        return;
    if (auto screen = screenForPackage(*identifier, true)) {
        // This page hides the bar, and the package screen needs it for the way back, so it is
        // shown before the push.
        if (auto navigation = navigationController())
            navigation->setNavigationBarHidden(false, false);
        push(screen);
        return;
    }
    auto banner = std::find_if(m_banners.begin(), m_banners.end(), [&](const ZPFeaturedPackagesTop& entry) { return entry.bundle_id == *identifier; });
    if (banner == m_banners.end())
        return;
    // The title and address are cut to 200 and 300 bytes, leaving the sentence itself a good 500
    // of the 1024, and snprintf cuts whatever is still too long. A translation must keep both %s,
    // the title first and the source second.
    char message[1024];
    std::snprintf(message, sizeof message, ZPLocalizedString("Before you can install %s, you need to add the %s source. Would you like to add it now").c_str(),
        banner->title.substr(0, 200).c_str(), banner->repo.substr(0, 300).c_str());
    auto alert = ui::AlertController::make(ZPLocalizedString("Add Source"), message);
    // Copied for the handler, which runs after this method has returned and when m_banners may
    // have been replaced.
    const std::string repo = banner->repo;
    // A featured entry is no approval of plain http: the source screen's warning still asks.
    alert->addAction({ ZPLocalizedString("Add"), ui::AlertActionStyle::Default, [repo](const ui::AlertAction&) {
                          ZPRSources::sharedSources().addSourceWithLocation(repo, false);
                      } });
    alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    m_lastOpened = alert;
    presentViewController(alert, true);
}

} // namespace tessaline
