/*
 * Drives the package details screen from a key-value copy of the package's record. loadView builds
 * the parts and ties the buttons to their actions; viewDidLoad then fills the dictionary, starts
 * the downloads and writes the texts, all of which read that dictionary. setContent decides what
 * is hidden and ends in layout, which stacks the sections from top to bottom on one scrolling
 * page. Answers that come later change fields on the main thread and redraw the part concerned.
 * The callbacks hold the screen weakly and do nothing once it has gone.
 */
#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "kit/ErrorViewController.h"
#include "kit/extensions/ZPGetButton.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "engine/sources/ZPRSources.h"
#include "kit/cells/GetPackageCell.h"
#include "kit/cells/PackageCell.h"
#include "details/web/WebViewViewController.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Reachability.h"
#include "platform/Strings.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "webservices/maker/ZPStatistics.h"
#include "webservices/payment/ZPRepoStoreAPI.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>

namespace tessaline {

using namespace package_details;

PackageDetailsViewController::PackageDetailsViewController() = default;

PackageDetailsViewController::~PackageDetailsViewController()
{
    // Completions still running find no screen to update.
    m_developerLookup->fetch_add(1);
    // The timer's handler holds the screen weakly and would stop itself at its next tick; this
    // ends it at once.
    if (m_timer)
        m_timer->invalidate();
}

// Needs a shared_ptr that already owns the screen: in the constructor or the destructor
// shared_from_this() would throw. That is why the handlers are connected in loadView and
// viewDidLoad.
std::weak_ptr<PackageDetailsViewController> PackageDetailsViewController::weakSelf()
{
    return std::static_pointer_cast<PackageDetailsViewController>(shared_from_this());
}

// Null values are left out, so a key that is present has a value. For an identifier without a
// package the dictionary holds nothing but "isFree" set to false, and the readers below fall back
// to empty text.
void PackageDetailsViewController::setPackageDictionaryFromPackageObject()
{
    m_packageDictionary.clear();
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_packageIdentifier);
    if (!package) {
        m_packageDictionary["isFree"] = false;
        return;
    }
    for (auto& [key, value] : package->toDictionary())
        if (!value.isNull())
            m_packageDictionary[key] = value;
    // Set after the copy, so the package's own answer replaces any "isFree" entry that came with
    // the record.
    m_packageDictionary["isFree"] = package->isFree();
}

// An empty text counts as no value, so an "installedVersion" of "" is treated as missing. A number
// counts as a value even when it is 0.
bool PackageDetailsViewController::hasValue(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    if (found == m_packageDictionary.end() || found->second.isNull())
        return false;
    if (found->second.isString())
        return !found->second.stringValue().empty();
    return true;
}

// A missing key and a value that is not text both give an empty string. Callers that need to tell
// an absent value from a present one ask hasValue first.
std::string PackageDetailsViewController::stringFor(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    return found == m_packageDictionary.end() || !found->second.isString() ? std::string() : found->second.stringValue();
}

// Text is not converted: a missing key and the text "true" both read as false.
bool PackageDetailsViewController::boolFor(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    return found != m_packageDictionary.end() && found->second.isNumber() && found->second.boolValue();
}

// The first name found wins: the maintainer, then the package's contact, then the contact of its
// source, which may be unset or empty and is checked for both. The closing text means that callers
// get something to show in any case.
std::string PackageDetailsViewController::developerName() const
{
    if (hasValue("maintainer"))
        return stringFor("maintainer");
    if (hasValue("contact"))
        return stringFor("contact");
    if (hasValue("sourceLocation"))
        if (const auto source = ZPRSources::sharedSources().sourceWithLocation(stringFor("sourceLocation")); source && source->contact && !source->contact->empty())
            return *source->contact;
    return ZPLocalizedString("No dev name found");
}

bool PackageDetailsViewController::depictionContentAllowed() const
{
    // Both the preference and a connection are needed; the preference alone never sends a request
    // while offline, and being online never overrides a user who turned depictions off.
    if (!TessalinePersistentPreferences::sharedInstance().boolForKey("GetCydiaPackageInfoFromDepiction"))
        return false;
    const auto status = Reachability::reachabilityForInternetConnection()->currentReachabilityStatus();
    return status == ReachableViaWWAN || status == ReachableViaWiFi;
}

void PackageDetailsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto scroll = std::make_shared<ui::ContentScrollView>();
    m_scrollView = scroll;
    m_contentView = scroll->contentView();
    view()->addSubview(m_scrollView);

    // These calls create the parts that addPartsToPage and connectActions go on to use, so they
    // have to come first.
    makeHeader();
    makeScreenshotsSection();
    makeDepictionSection();
    makeReviewsSection();
    makeDeveloperSection();
    makeInformationSection();
    makeRepositorySection();
    makeMoreBySection();
    addPartsToPage();
    connectActions();

    auto weak = weakSelf();
    // Connected last, so that a layout started by the view finds all the parts made; layout itself
    // checks only for the scroll view.
    view()->layoutHandler = weakCall(weak, &PackageDetailsViewController::layout);
}

// Every part lies on the page that scrolls, in the order they overlap.
void PackageDetailsViewController::addPartsToPage()
{
    // The banner comes first so that the icon and the name, added later, can lie on top of it.
    std::vector<std::shared_ptr<ui::View>> parts { m_bannerImageView, m_iconView, m_verifiedIconView, m_nameLbl, m_authorLbl, m_getBtn, m_repairLbl, m_repairBtn, m_shareBtn, m_versionLbl,
        m_packageVersionLbl, m_categoryLbl, m_packageCategoryLbl, m_screenshotsTitle, m_screenshotsLbl, m_screenshotsStrip, m_descriptionTitle,
        m_descriptionLbl, m_changelogTitle, m_changelogVersionLbl, m_changelogContentLbl, m_reviewsTitle, m_packageRatingLbl, m_ratingLbl, m_leaveReviewBtn, m_seeAllReviewsBtn, m_reviewsLbl, m_reviewCard, m_authorAvatarView, m_developerNameLbl, m_contactDeveloperBtn, m_informationsTitle, m_installedFilesBtn,
        m_developerWebsiteBtn, m_donateBtn, m_repositoryTitle, m_repositoryIconImageView, m_repositoryNameLbl, m_repositoryDescriptionLbl,
        m_moreDevPackagesTitle, m_seeAllDevPackagesBtn, m_otherDevPackagesLbl, m_otherDevPackagesTableView, m_copyrightLbl };
    // The stars and the information rows live in containers of their own and are added after the
    // fixed parts. A part missing from this list would be laid out without being on the page.
    parts.insert(parts.end(), m_ratingButtons.begin(), m_ratingButtons.end());
    for (const auto& row : m_informationRows) {
        parts.push_back(row.caption);
        parts.push_back(row.value);
        parts.push_back(row.separator);
    }
    for (const auto& part : parts)
        m_contentView->addSubview(part);
}

// The buttons and the parts that open something, each to its action.
void PackageDetailsViewController::connectActions()
{
    // The screen owns these controls, so an action that held the screen strongly would keep both
    // alive.
    auto weak = weakSelf();
    m_getBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->getPackage(screen->m_getBtn);
    });
    m_repairBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::repairPackage));
    m_shareBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::sharePackage));
    m_contactDeveloperBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::contactDeveloper));
    m_installedFilesBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::seeInstalledFiles));
    m_developerWebsiteBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::developerWebsite));
    m_donateBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::donate));
    m_seeAllDevPackagesBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::seeAllDevPackages));
    // Stars are passed as an index from 0, so a press on the third one calls ratingPressed(2).
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->addTarget(ui::ControlEvent::TouchUpInside, [weak, star] {
            if (auto screen = weak.lock())
                screen->ratingPressed(star);
        });
    m_leaveReviewBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::leaveReview));
    m_seeAllReviewsBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackageDetailsViewController::seeAllReviews));
    // The first review's card opens the review in full, as a row of all the reviews does.
    m_reviewCard->setUserInteractionEnabled(true);
    m_reviewCard->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(weakCall(weak, &PackageDetailsViewController::openFirstReview)));
    // The author row (picture and name) leads to the developer.
    for (const std::shared_ptr<ui::View>& part : { std::static_pointer_cast<ui::View>(m_authorAvatarView), std::static_pointer_cast<ui::View>(m_developerNameLbl) }) {
        part->setUserInteractionEnabled(true);
        part->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>(weakCall(weak, &PackageDetailsViewController::showDeveloper)));
    }
}

void PackageDetailsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    setUseLegacyNavbarAppearance(true);
    // Has to come before the rest of this method, which reads the source, the banner address, the
    // name and more from the dictionary.
    setPackageDictionaryFromPackageObject();

    auto weak = weakSelf();
    if (m_isComingFromURLScheme)
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &PackageDetailsViewController::dismissVC)));
    navigationItem().title = "";

    m_otherDevPackagesTableView->dataSource = weak;
    m_otherDevPackagesTableView->delegate = weak;
    m_scrollView->scrollDelegate = weak;
    m_screenshotsStrip->scrollDelegate = weak;
    // The bar item takes the button's title as it is now and calls the same getPackage, with a
    // null pointer in place of the button.
    m_getBarBtnItem = ui::BarButtonItem::withTitle(m_getBtn->currentTitle(), [weak] {
        if (auto screen = weak.lock())
            screen->getPackage(nullptr);
    });
    for (const auto& label : { m_descriptionLbl, m_changelogContentLbl })
        label->setLinkActivatedHandler([weak](const std::string& url) {
            if (auto screen = weak.lock())
                screen->openLink(url);
        });

    // An icon that arrives from its download replaces the placeholder in the header and in
    // the rows of the maintainer's other packages.
    m_iconObserver = ZPIconProvider::observePackageIconChanges(weak, &PackageDetailsViewController::iconChanged);

    // Without an identifier there is no queue state to follow. The notification may be posted from
    // another thread, so the button is updated through the main thread.
    if (!m_packageIdentifier.empty())
        m_queueStateObserver = ObserverToken(
            NotificationCenter::defaultCenter().addObserver(ZPUpdateQueueStateNotificationName(m_packageIdentifier), [weak](const Notification&) {
                performOnMainThread(weakCall(weak, &PackageDetailsViewController::updateGetButtonTitle));
            }));
    GetButton::addTarget(*m_getBtn, [weak](ui::GestureRecognizer& recognizer) {
        auto screen = weak.lock();
        // A gesture reports several states; acting on Began alone opens the options once for each
        // gesture.
        if (screen && recognizer.state() == ui::GestureState::Began)
            if (auto navigator = ZPNavigator::shared())
                navigator->presentPackageOptions(screen->m_packageIdentifier);
    });

    postStatistic();
    // The placeholder goes in before the downloads start, so it cannot replace a banner that is
    // already at hand.
    m_bannerImageView->setImage(resourceImage("iTunesArtwork.png"));
    loadInformationFromBackground();
    getPackageInformation();
    updateGetButtonTitle();
    setContent();
    // Asked last, after the button has been drawn from the record, so that the provider's answer
    // is drawn over that state and not the other way round.
    getPurchaseInformation();
}

// A package that was not found has no source location in the dictionary, so nothing is posted for
// it.
void PackageDetailsViewController::postStatistic()
{
    // A view is counted for packages of a source the user still has.
    const std::string location = stringFor("sourceLocation");
    if (location.empty() || !ZPRSources::sharedSources().sourceWithLocation(location))
        return;
    ZPStatistics::instance().postPackageStatisticForIdentifier(stringFor("identifier"), stringFor("maintainer"), location, stringFor("version"), 0, 1,
        [](std::optional<std::string>) {});
}

// Only a package that is not free, from a store the user is signed in to, is asked about. Everyone
// else keeps the price and state the record gives.
void PackageDetailsViewController::getPurchaseInformation()
{
    if (boolFor("isFree") || !ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(stringFor("sourceLocation")))
        return;
    auto weak = weakSelf();
    ZPRepoStoreAPI::sharedRepoStore().purchaseInfoForPackageWithIdentifier(m_packageIdentifier, [weak](bool failed, RepoStorePackageInfoResponse info) {
        // A provider that says the package is unavailable answers with a failure; only an
        // exchange that brought no answer leaves the button as the record draws it.
        if (failed && !info.answered)
            return;
        performOnMainThread([weak, info] {
            auto screen = weak.lock();
            if (!screen)
                return;
            // The price is a short text ("$1.99"); anything else leaves the record's own price.
            if (const auto* price = info.price.string(); price && !price->empty() && price->size() <= kMaximumPriceLength)
                screen->m_packagePrice = *price;
            // Ownership needs both flags. An answer with purchased true but available false gives
            // not owned and a button at half opacity; with both true the package is owned and the
            // button fully opaque.
            screen->m_packageOwned = info.available && info.purchased;
            screen->m_packageAvailable = info.available;
            screen->m_packageInfoWasFetched = true;
            screen->m_buttonAlpha = info.available ? 1.0 : 0.5;
            // Comes after the fields above so that the button is redrawn from the complete answer.
            screen->updateGetButtonTitle();
        });
    });
}

// Runs again on the return from a screen opened here, so a change made there to the wishlist or to
// the other packages shows up.
void PackageDetailsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    updateWishlistButton();
    applyBarTint();
    reloadDevPackages();
}

void PackageDetailsViewController::viewWillDisappear(bool animated)
{
    ZPPalettedViewController::viewWillDisappear(animated);
    // The navigation bar is shared with the other screens, so the tint chosen for this one is
    // replaced by the palette's before it leaves.
    if (auto navigation = navigationController(); navigation && palette())
        navigation->navigationBar()->setTintColor(palette()->tintColor());
}

void PackageDetailsViewController::loadInformationFromBackground()
{
    auto weak = weakSelf();
    if (hasValue("banner")) {
        fetchRemoteImage(stringFor("banner"), kMaximumImageBytes, bannerArrived(weak));
    }
    loadDeveloperAvatar();
    loadScreenshots();
    loadRatingsAndReviews();
    // The sileo depiction takes precedence, and the HTML page is fetched only for packages without
    // one. Both need the same permission, so with depictions turned off neither is requested.
    if (hasValue("sileoDepiction") && depictionContentAllowed())
        getSileoDepiction();
    else if (depictionContentAllowed())
        getHtmlPageForCydiaPackage();
}

void PackageDetailsViewController::getPackageInformation()
{
    const std::string sourceLocation = stringFor("sourceLocation");
    RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
    m_nameLbl->setText(hasValue("name") ? stringFor("name") : m_packageIdentifier);
    m_nameLbl->setAdjustsFontSizeToFitWidth(true);
    // Only the maker's own repository vouches for its packages.
    m_verifiedIconView->setHidden(sourceLocation != kMakerRepositoryLocation);

    // The installed version wins over the offered one: with 1.0 installed and 1.2 in the record,
    // the label reads 1.0. A package marked as installed but without an installed version falls
    // through to the record's version.
    if (boolFor("isInstalled") && hasValue("installedVersion"))
        m_packageVersionLbl->setText(stringFor("installedVersion"));
    else if (hasValue("version"))
        m_packageVersionLbl->setText(stringFor("version"));
    else
        m_packageVersionLbl->setText(ZPLocalizedString("None"));
    m_packageCategoryLbl->setText(hasValue("category") ? stringFor("category") : ZPLocalizedString("None"));
    // Plain text: a description is shown as written, markup included, never interpreted.
    if (m_depictionDescription)
        showDepictionDescription();
    else
        m_descriptionLbl->setText(stringFor("Description"));

    const std::string developer = developerName();
    m_authorLbl->setText(developer);
    m_developerNameLbl->setText(developer);
    m_developerNameLbl->setAdjustsFontSizeToFitWidth(true);
    m_moreDevPackagesTitle->setText(stringWithFormatArguments(ZPLocalizedString("More by %@"), { developer }));
    m_copyrightLbl->setText(stringWithFormatArguments("© %@ \n%@", { developer, stringFor("identifier") }));
    // The link is built from the contact alone. The screen can therefore show a maintainer's name
    // while this button is disabled, because the record has no contact to write to.
    m_contactDeveloperBtn->setEnabled(mailtoLinkForContact(stringFor("contact"), stringFor("name")).has_value());
    fillInformationRows(developer);
    fillRepositoryCard();
}

// Can be called again whenever a field changes, as it derives each hidden state afresh from the
// dictionary and the fields. The texts that do not depend on downloads are filled in
// getPackageInformation.
void PackageDetailsViewController::setContent()
{
    // A row is on display only when the package has it; hidden rows take no space (layout()).
    const bool banner = (hasValue("banner") || hasValue("sileoDepiction")) && !m_hideBannerPlaceholder;
    m_bannerImageView->setHidden(!banner);
    // With no banner behind it, the bar goes back to full opacity in case it was faded before.
    if (!banner)
        if (auto navigation = navigationController())
            navigation->navigationBar()->setAlpha(1.0);

    if (!m_screenshots.empty()) {
        m_screenshotsLbl->setHidden(true);
        m_screenshotsStrip->setHidden(false);
    } else {
        m_screenshotsStrip->setHidden(true);
        m_screenshotsLbl->setHidden(false);
        const std::string name = stringFor("name");
        // loadScreenshots sets this flag when a round of downloads gave no image at all, which
        // tells a failure from a package that lists no screenshots.
        if (m_screenshotRetrievingFail)
            m_screenshotsLbl->setText(stringWithFormatArguments(ZPLocalizedString("There was an error retrieving screenshots for \"%@\""), { name }));
        else
            m_screenshotsLbl->setText(stringWithFormatArguments(ZPLocalizedString("No screenshots available for %@"), { name }));
    }

    // The card and the text line exclude each other: one of the two is on display at any time.
    m_reviewCard->setHidden(!m_firstReview);
    m_reviewsLbl->setHidden(m_firstReview.has_value());
    for (const auto& part : { m_changelogTitle, m_changelogVersionLbl, m_changelogContentLbl })
        part->setHidden(!m_cydiaPackageHaveChangelog);

    showInformationRows();

    const bool others = !m_devPackages.empty();
    m_otherDevPackagesLbl->setHidden(others);
    m_otherDevPackagesTableView->setHidden(!others);
    m_seeAllDevPackagesBtn->setHidden(!others);
    // The table takes the height of at most two rows: no packages give 0, one gives one row, and
    // five give two.
    m_otherDevPackagesTableViewHeight = others ? (m_devPackages.size() == 1 ? kMoreByRowHeight : 2 * kMoreByRowHeight) : 0;
    m_otherDevPackagesTableView->setBackgroundColor(ui::Color::clearColor());
    // Comes last because hidden rows take no space: a part hidden after this call would leave a
    // gap.
    layout();
}

void PackageDetailsViewController::layout()
{
    // The method can be reached before loadView has made the scroll view, and there is nothing to
    // place then.
    if (!m_scrollView)
        return;
    const ui::Rect bounds = view()->bounds();
    m_scrollView->setFrame(bounds);
    // The inner width follows from the two values given: a view 375 wide with a margin of 20
    // leaves 335. The height starts at 0.
    PackageDetailsPage page { bounds.width, 20 };
    // Each section starts at the height where the one before it stopped, so the order of these
    // calls is the order on the screen.
    layoutHeader(page);
    layoutScreenshots(page);
    layoutDepiction(page);
    layoutReviews(page);
    layoutDeveloper(page);
    layoutInformation(page);
    layoutRepository(page);
    layoutMoreBy(page);

    const ui::Point offset = m_scrollView->contentOffset();
    // The content is moved up by the distance scrolled, so a layout in mid-scroll does not make
    // the page jump: at an offset of 120 its top lies at -120. Paging the screenshots runs this
    // method too, wherever the page stands.
    m_contentView->setFrame({ -offset.x, -offset.y, page.width, page.y });
    // The final height is known only after the last section, so the scrolling range is set here.
    m_scrollView->setContentSize({ page.width, page.y });
}

// Uses the parts without checking them, so they must have been made by loadView before a palette
// arrives.
void PackageDetailsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // The palette just tinted the bar; over a banner the banner's readable tint holds.
    applyBarTint();
    m_reviewCard->setBackgroundColor(palette->foregroundColor());
    for (const auto& label : { m_reviewTitleLbl, m_reviewNameLbl, m_reviewCommentLbl, m_reviewsTitle, m_packageRatingLbl })
        label->setTextColor(palette->primaryTextColor());
    m_reviewStarsLbl->setTextColor(palette->tintColor());
    for (const auto& star : m_ratingButtons)
        star->setTitleColor(palette->tintColor());
    m_ratingLbl->setTextColor(palette->secondaryTextColor());
    m_leaveReviewBtn->setTitleColor(palette->tintColor());
    m_seeAllReviewsBtn->setTitleColor(palette->tintColor());
    m_reviewVoteLbl->setTextColor(palette->secondaryTextColor());
    m_reviewsLbl->setTextColor(palette->secondaryTextColor());
    for (const auto& label : { m_nameLbl, m_screenshotsTitle, m_descriptionTitle, m_descriptionLbl, m_changelogTitle, m_changelogContentLbl, m_informationsTitle, m_developerNameLbl,
             m_repositoryTitle, m_repositoryNameLbl, m_moreDevPackagesTitle, m_packageVersionLbl, m_packageCategoryLbl })
        label->setTextColor(palette->primaryTextColor());
    for (const auto& label : { m_authorLbl, m_versionLbl, m_categoryLbl, m_screenshotsLbl, m_changelogVersionLbl, m_repositoryDescriptionLbl, m_otherDevPackagesLbl,
             m_copyrightLbl })
        label->setTextColor(palette->secondaryTextColor());
    for (const auto& row : m_informationRows) {
        row.caption->setTextColor(palette->secondaryTextColor());
        row.value->setTextColor(palette->primaryTextColor());
        row.separator->setBackgroundColor(palette->shadowColor());
    }
    m_repairLbl->setTextColor(palette->destructiveColor());
    for (const auto& button : { m_getBtn, m_shareBtn, m_repairBtn }) {
        button->setBackgroundColor(palette->getButtonBackgoundColor());
        button->setTitleColor(palette->getButtonTextColor());
    }
    for (const auto& button : { m_contactDeveloperBtn, m_installedFilesBtn, m_developerWebsiteBtn, m_donateBtn }) {
        // In dark mode these four take the highlight and text colours, while the three buttons
        // above keep the get button's colours in both modes.
        button->setBackgroundColor(isDarkMode() ? palette->highlightColor() : palette->getButtonBackgoundColor());
        button->setTitleColor(isDarkMode() ? palette->primaryTextColor() : palette->getButtonTextColor());
    }
    m_seeAllDevPackagesBtn->setTitleColor(palette->tintColor());
    // The rows are made again so that they pick up the new colours as well.
    m_otherDevPackagesTableView->reloadData();
}

void PackageDetailsViewController::iconChanged(const std::string& identifier)
{
    if (!isViewLoaded())
        return;
    if (identifier == m_packageIdentifier)
        RowIcons::showPackageIcon(m_iconView, m_packageIdentifier, { kIconSize, kIconSize });
    // The table may show fewer rows than m_devPackages holds, so the loop follows the table's own
    // count. That count must not exceed the list, which is indexed by row.
    const long shown = numberOfRowsInSection(*m_otherDevPackagesTableView, 0);
    for (long row = 0; row < shown; ++row)
        if (m_devPackages[size_t(row)] == identifier)
            if (auto cell = std::dynamic_pointer_cast<GetPackageCell>(m_otherDevPackagesTableView->cellForRowAtIndexPath({ 0, row })))
                cell->updatePackageIcon();
}

void PackageDetailsViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    // Noted even when there is no navigation controller, in which case nothing is pushed.
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void PackageDetailsViewController::pushBrowser(const std::string& title, const std::string& url)
{
    auto browser = std::make_shared<WebViewViewController>();
    // The title and the address are set before the push, so the browser has both by the time its
    // view loads.
    browser->setViewTitle(title);
    browser->setWebsiteURL(url);
    push(browser);
}

void PackageDetailsViewController::showCard(const std::string& title, const std::string& message)
{
    auto card = ErrorViewController::make();
    card->showWithTitle(title, message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    // This style leaves the details screen visible behind the card.
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    m_lastOpened = card;
    presentViewController(card, true);
}

void PackageDetailsViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

} // namespace tessaline
