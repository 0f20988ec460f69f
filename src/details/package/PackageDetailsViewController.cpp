#include "details/package/PackageDetailsViewController.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/extensions/ZPGetButton.h"
#include "kit/extensions/ZPRemoteImage.h"
#include "kit/ErrorViewController.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/KnownRepositories.h"
#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/depiction/FixedRepositoryDepiction.h"
#include "details/depiction/NativeDepiction.h"
#include "kit/extensions/RichText.h"
#include "details/screenshots/PackageScreenshotsViewController.h"
#include "details/web/WebViewViewController.h"
#include "engine/sources/ZPRSources.h"
#include "engine/tasks/ZPPackageRepairTask.h"
#include "kit/cells/PackageCell.h"
#include "framework/data/DateFormatter.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Reachability.h"
#include "platform/Strings.h"
#include "platform/image/Image.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLSession.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"
#include "platform/ui/Gesture.h"
#include "webservices/maker/ZPAccount.h"
#include "webservices/maker/ZPDirectories.h"
#include "webservices/maker/ZPStatistics.h"
#include "webservices/maker/ZPSynchronisers.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <QBuffer>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace tessaline {

namespace {

// What pages and fields pad their texts with.
constexpr std::string_view kPageSpace = " \t\r\n";

PackageDetailsViewController::MoreByCellFactory& moreByCellFactory()
{
    static PackageDetailsViewController::MoreByCellFactory factory;
    return factory;
}

std::shared_ptr<ui::Label> makeLabel(const ui::Font& font, int lines = 1)
{
    auto label = std::make_shared<ui::Label>();
    label->setFont(font);
    label->setNumberOfLines(lines);
    return label;
}

std::shared_ptr<ui::Button> makeButton(const std::string& title)
{
    auto button = std::make_shared<ui::Button>();
    button->setTitle(title);
    button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    return button;
}

ui::Image resourceImage(const std::string& file)
{
    return ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/" + file);
}

ui::Image roundedImage(const ui::Image& image, double radius)
{
    if (image.isEmpty())
        return image;
    QImage rounded(image.qimage()->size(), QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    const double pixels = radius * image.scale();
    path.addRoundedRect(QRectF(rounded.rect()), pixels, pixels);
    painter.setClipPath(path);
    painter.drawImage(0, 0, *image.qimage());
    painter.end();
    return ui::Image(rounded, image.scale());
}

// A number as the platform's integer reading of a string does: leading digits, saturating.
std::uint64_t byteCount(const std::string& text)
{
    std::uint64_t value = 0;
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    if (at < text.size() && text[at] == '+')
        ++at;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const unsigned digit = unsigned(text[at] - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

std::string capitalized(const std::string& text)
{
    std::string result = text;
    bool startOfWord = true;
    for (char& c : result) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) {
            startOfWord = true;
            continue;
        }
        c = char(startOfWord ? std::toupper(byte) : std::tolower(byte));
        startOfWord = false;
    }
    return result;
}

std::string lines(const Value& list)
{
    std::string text;
    if (const auto* entries = list.array())
        for (const auto& entry : *entries) {
            if (!text.empty())
                text += "\n";
            text += entry.stringValue();
        }
    return text;
}

// Besides the unreserved characters, what an address may keep as it is in a mail link.
constexpr std::string_view kMailAddressCharacters = "-._~@!$'*+=^`{|}";

// One e-mail address: a local part and a domain with a dot, no spaces, no controls, no
// characters that would end or extend a link.
bool isMailAddress(const std::string& text)
{
    const auto at = text.find('@');
    if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos || text.size() > 254)
        return false;
    const std::string domain = text.substr(at + 1);
    if (domain.empty() || domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.')
        return false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || std::string("<>()[]\\,;:\"?#&/%").find(c) != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

void PackageDetailsViewController::setMoreByCellFactory(MoreByCellFactory factory)
{
    moreByCellFactory() = std::move(factory);
}

PackageDetailsViewController::PackageDetailsViewController() = default;

PackageDetailsViewController::~PackageDetailsViewController()
{
    // Completions still running find no screen to update.
    m_developerLookup->fetch_add(1);
    if (m_timer)
        m_timer->invalidate();
}

std::weak_ptr<PackageDetailsViewController> PackageDetailsViewController::weakSelf()
{
    return std::static_pointer_cast<PackageDetailsViewController>(shared_from_this());
}

// MARK: - Package dictionary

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
    m_packageDictionary["isFree"] = package->isFree();
}

bool PackageDetailsViewController::hasValue(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    if (found == m_packageDictionary.end() || found->second.isNull())
        return false;
    if (found->second.isString())
        return !found->second.stringValue().empty();
    return true;
}

std::string PackageDetailsViewController::stringFor(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    return found == m_packageDictionary.end() || !found->second.isString() ? std::string() : found->second.stringValue();
}

bool PackageDetailsViewController::boolFor(const std::string& key) const
{
    const auto found = m_packageDictionary.find(key);
    return found != m_packageDictionary.end() && found->second.isNumber() && found->second.boolValue();
}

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

// MARK: - Views

void PackageDetailsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto scroll = std::make_shared<ui::ContentScrollView>();
    m_scrollView = scroll;
    m_contentView = scroll->contentView();
    view()->addSubview(m_scrollView);

    m_bannerImageView = std::make_shared<ui::ImageView>();
    m_bannerImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_iconView = std::make_shared<ui::ImageView>();
    m_iconView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_nameLbl = makeLabel(ui::Font::boldSystemFontOfSize(24), 2);
    m_verifiedIconView = std::make_shared<ui::ImageView>(ui::Image::imageWithSVG(":/icons/verified.svg", { 26, 26 }));
    m_verifiedIconView->setHidden(true);
    m_authorLbl = makeLabel(ui::Font::systemFontOfSize(15), 2);
    m_getBtn = makeButton({});
    m_getBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_repairLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_repairLbl->setText(ZPLocalizedString("Needs repair"));
    m_repairLbl->setHidden(true);
    m_repairBtn = makeButton(ZPLocalizedString("Repair"));
    m_repairBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_repairBtn->setHidden(true);
    m_shareBtn = makeButton(ZPLocalizedString("Share"));
    m_shareBtn->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(13));
    m_versionLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_versionLbl->setText(ZPLocalizedString("Version"));
    m_packageVersionLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_categoryLbl = makeLabel(ui::Font::boldSystemFontOfSize(15));
    m_categoryLbl->setText(ZPLocalizedString("Category"));
    m_packageCategoryLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_screenshotsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_screenshotsTitle->setText(ZPLocalizedString("Screenshots"));
    m_screenshotsLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_screenshotsStrip = std::make_shared<ui::ScrollView>();
    m_descriptionTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_descriptionTitle->setText(ZPLocalizedString("Description"));
    m_descriptionLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_changelogTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_changelogTitle->setText(ZPLocalizedString("What's New"));
    m_changelogVersionLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_changelogContentLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_reviewsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_reviewsTitle->setText(ZPLocalizedString("Ratings & Reviews"));
    m_packageRatingLbl = makeLabel(ui::Font::boldSystemFontOfSize(34));
    m_reviewsLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_reviewsLbl->setText(ZPLocalizedString("This package has no reviews yet"));
    m_reviewCard = std::make_shared<ui::View>();
    m_reviewTitleLbl = makeLabel(ui::Font::boldSystemFontOfSize(16));
    m_reviewNameLbl = makeLabel(ui::Font::systemFontOfSize(13));
    m_reviewStarsLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_reviewVoteLbl = makeLabel(ui::Font::systemFontOfSize(13));
    m_reviewVoteLbl->setTextAlignment(ui::TextAlignment::Right);
    m_reviewCommentLbl = makeLabel(ui::Font::systemFontOfSize(15), 4);
    for (const auto& part : { m_reviewTitleLbl, m_reviewNameLbl, m_reviewStarsLbl, m_reviewVoteLbl, m_reviewCommentLbl })
        m_reviewCard->addSubview(part);
    for (int star = 0; star < 5; ++star) {
        auto button = std::make_shared<ui::Button>();
        button->setTitle(starGlyph(false));
        button->titleLabel()->setFont(ui::Font::systemFontOfSize(24));
        m_ratingButtons.push_back(button);
    }
    m_ratingLbl = makeLabel(ui::Font::systemFontOfSize(15));
    m_leaveReviewBtn = makeButton(ZPLocalizedString("Write a Review"));
    m_seeAllReviewsBtn = makeButton(ZPLocalizedString("See All"));
    m_authorAvatarView = std::make_shared<ui::ImageView>();
    m_authorAvatarView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_developerNameLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_contactDeveloperBtn = makeButton(ZPLocalizedString("Contact Developer"));
    m_informationsTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_informationsTitle->setText(ZPLocalizedString("Information"));
    m_installedFilesBtn = makeButton(ZPLocalizedString("See installed files"));
    const std::pair<const char*, const char*> rows[] = {
        { "developer", "Developer" },
        { "size", "Size" },
        { "compatibility", "Compatibility" },
        { "dependencies", "Dependencies" },
        { "conflicts", "Conflicts" },
        { "postInstallAction", "Post-install action" },
        { "date", "Date" },
        { "beta", "Beta" },
    };
    for (const auto& [key, caption] : rows) {
        PackageInformationRow row { key, makeLabel(ui::Font::systemFontOfSize(15)), makeLabel(ui::Font::systemFontOfSize(15), 0),
            std::make_shared<ui::View>() };
        row.caption->setText(ZPLocalizedString(caption));
        row.value->setTextAlignment(ui::TextAlignment::Right);
        m_informationRows.push_back(row);
    }
    m_informationRowShown.assign(m_informationRows.size(), true);
    m_developerWebsiteBtn = makeButton(ZPLocalizedString("Developer Website"));
    m_donateBtn = makeButton(ZPLocalizedString("Donate"));
    m_repositoryTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_repositoryTitle->setText(ZPLocalizedString("Repository"));
    m_repositoryIconImageView = std::make_shared<ui::ImageView>();
    m_repositoryIconImageView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_repositoryNameLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_repositoryDescriptionLbl = makeLabel(ui::Font::systemFontOfSize(14), 3);
    m_moreDevPackagesTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_otherDevPackagesLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_otherDevPackagesLbl->setText(ZPLocalizedString("This developer has no other packages"));
    m_seeAllDevPackagesBtn = std::make_shared<ui::Button>();
    m_seeAllDevPackagesBtn->setTitle(ZPLocalizedString("See All"));
    m_seeAllDevPackagesBtn->titleLabel()->setFont(ui::Font::systemFontOfSize(15));
    m_seeAllDevPackagesBtn->titleLabel()->setTextAlignment(ui::TextAlignment::Right);
    m_otherDevPackagesTableView = std::make_shared<ui::TableView>();
    m_otherDevPackagesTableView->separatorColor = ui::Color::clearColor();
    m_copyrightLbl = makeLabel(ui::Font::systemFontOfSize(12), 2);
    m_copyrightLbl->setTextAlignment(ui::TextAlignment::Center);

    std::vector<std::shared_ptr<ui::View>> parts { m_bannerImageView, m_iconView, m_verifiedIconView, m_nameLbl, m_authorLbl, m_getBtn, m_repairLbl, m_repairBtn, m_shareBtn, m_versionLbl,
        m_packageVersionLbl, m_categoryLbl, m_packageCategoryLbl, m_screenshotsTitle, m_screenshotsLbl, m_screenshotsStrip, m_descriptionTitle,
        m_descriptionLbl, m_changelogTitle, m_changelogVersionLbl, m_changelogContentLbl, m_reviewsTitle, m_packageRatingLbl, m_ratingLbl, m_leaveReviewBtn, m_seeAllReviewsBtn, m_reviewsLbl, m_reviewCard, m_authorAvatarView, m_developerNameLbl, m_contactDeveloperBtn, m_informationsTitle, m_installedFilesBtn,
        m_developerWebsiteBtn, m_donateBtn, m_repositoryTitle, m_repositoryIconImageView, m_repositoryNameLbl, m_repositoryDescriptionLbl,
        m_moreDevPackagesTitle, m_seeAllDevPackagesBtn, m_otherDevPackagesLbl, m_otherDevPackagesTableView, m_copyrightLbl };
    parts.insert(parts.end(), m_ratingButtons.begin(), m_ratingButtons.end());
    for (const auto& row : m_informationRows) {
        parts.push_back(row.caption);
        parts.push_back(row.value);
        parts.push_back(row.separator);
    }
    for (const auto& part : parts)
        m_contentView->addSubview(part);

    auto weak = weakSelf();
    m_getBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->getPackage(screen->m_getBtn);
    });
    m_repairBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->repairPackage();
    });
    m_shareBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->sharePackage();
    });
    m_contactDeveloperBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->contactDeveloper();
    });
    m_installedFilesBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->seeInstalledFiles();
    });
    m_developerWebsiteBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->developerWebsite();
    });
    m_donateBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->donate();
    });
    m_seeAllDevPackagesBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->seeAllDevPackages();
    });
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->addTarget(ui::ControlEvent::TouchUpInside, [weak, star] {
            if (auto screen = weak.lock())
                screen->ratingPressed(star);
        });
    m_leaveReviewBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->leaveReview();
    });
    m_seeAllReviewsBtn->addTarget(ui::ControlEvent::TouchUpInside, [weak] {
        if (auto screen = weak.lock())
            screen->seeAllReviews();
    });
    // The first review's card opens the review in full, as a row of all the reviews does.
    m_reviewCard->setUserInteractionEnabled(true);
    m_reviewCard->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
        if (auto screen = weak.lock())
            screen->openFirstReview();
    }));
    // The author row (picture and name) leads to the developer.
    for (const std::shared_ptr<ui::View>& part : { std::static_pointer_cast<ui::View>(m_authorAvatarView), std::static_pointer_cast<ui::View>(m_developerNameLbl) }) {
        part->setUserInteractionEnabled(true);
        part->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak](ui::GestureRecognizer&) {
            if (auto screen = weak.lock())
                screen->showDeveloper();
        }));
    }
    view()->layoutHandler = [weak] {
        if (auto screen = weak.lock())
            screen->layout();
    };
}

void PackageDetailsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    setUseLegacyNavbarAppearance(true);
    setPackageDictionaryFromPackageObject();

    auto weak = weakSelf();
    if (m_isComingFromURLScheme)
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), [weak] {
            if (auto screen = weak.lock())
                screen->dismissVC();
        }));
    navigationItem().title = "";

    m_otherDevPackagesTableView->dataSource = weak;
    m_otherDevPackagesTableView->delegate = weak;
    m_scrollView->scrollDelegate = weak;
    m_screenshotsStrip->scrollDelegate = weak;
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

    if (!m_packageIdentifier.empty())
        m_queueStateObserver = ObserverToken(
            NotificationCenter::defaultCenter().addObserver(ZPUpdateQueueStateNotificationName(m_packageIdentifier), [weak](const Notification&) {
                performOnMainThread([weak] {
                    if (auto screen = weak.lock())
                        screen->updateGetButtonTitle();
                });
            }));
    GetButton::addTarget(*m_getBtn, [weak](ui::GestureRecognizer& recognizer) {
        auto screen = weak.lock();
        if (screen && recognizer.state() == ui::GestureState::Began)
            if (auto navigator = ZPNavigator::shared())
                navigator->presentPackageOptions(screen->m_packageIdentifier);
    });

    postStatistic();
    m_bannerImageView->setImage(resourceImage("iTunesArtwork.png"));
    loadInformationFromBackground();
    getPackageInformation();
    updateGetButtonTitle();
    setContent();
    getPurchaseInformation();
}

void PackageDetailsViewController::postStatistic()
{
    // A view is counted for packages of a source the user still has.
    const std::string location = stringFor("sourceLocation");
    if (location.empty() || !ZPRSources::sharedSources().sourceWithLocation(location))
        return;
    ZPStatistics::instance().postPackageStatisticForIdentifier(stringFor("identifier"), stringFor("maintainer"), location, stringFor("version"), 0, 1,
        [](std::optional<std::string>) {});
}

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
            screen->m_packageOwned = info.available && info.purchased;
            screen->m_packageAvailable = info.available;
            screen->m_packageInfoWasFetched = true;
            screen->m_buttonAlpha = info.available ? 1.0 : 0.5;
            screen->updateGetButtonTitle();
        });
    });
}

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
    if (auto navigation = navigationController(); navigation && palette())
        navigation->navigationBar()->setTintColor(palette()->tintColor());
}

// MARK: - Information

void PackageDetailsViewController::getPackageInformation()
{
    const std::string sourceLocation = stringFor("sourceLocation");
    const auto source = sourceLocation.empty() ? std::nullopt : ZPRSources::sharedSources().sourceWithLocation(sourceLocation);

    m_iconView->setImage(ui::Image(ZPRPackages::iconForIdentifier(m_packageIdentifier).qImage()));
    m_nameLbl->setText(hasValue("name") ? stringFor("name") : m_packageIdentifier);
    m_nameLbl->setAdjustsFontSizeToFitWidth(true);
    // Only the maker's own repository vouches for its packages.
    m_verifiedIconView->setHidden(sourceLocation != kMakerRepositoryLocation);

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
    m_contactDeveloperBtn->setEnabled(mailtoLinkForContact(stringFor("contact"), stringFor("name")).has_value());

    auto row = [this](const std::string& key) -> PackageInformationRow& {
        return *std::find_if(m_informationRows.begin(), m_informationRows.end(), [&](const auto& r) { return r.key == key; });
    };
    row("developer").value->setText(developer);
    row("size").value->setText(hasValue("size") ? byteCountString(byteCount(stringFor("size"))) : std::string());

    auto& compatibility = row("compatibility");
    const bool hasMinimum = hasValue("minosversion");
    const bool hasMaximum = hasValue("maxosversion");
    compatibility.caption->setText(ZPLocalizedString("Compatibility"));
    if (hasMinimum && hasMaximum)
        compatibility.value->setText(stringWithFormatArguments("iOS %@ - %@", { stringFor("minosversion"), stringFor("maxosversion") }));
    else if (hasMinimum || hasMaximum) {
        compatibility.caption->setText(ZPLocalizedString(hasMinimum ? "Minimum OS" : "Maximum OS"));
        compatibility.value->setText(stringWithFormatArguments("iOS %@", { stringFor(hasMinimum ? "minosversion" : "maxosversion") }));
    } else
        compatibility.value->setText(ZPLocalizedString("Nothing specified"));
    compatibility.caption->setAdjustsFontSizeToFitWidth(true);
    compatibility.value->setAdjustsFontSizeToFitWidth(true);

    auto listed = [this](const std::string& key) {
        const auto found = m_packageDictionary.find(key);
        return found == m_packageDictionary.end() ? std::string() : lines(found->second);
    };
    const std::string dependencies = listed("dependencies");
    row("dependencies").value->setText(dependencies.empty() ? ZPLocalizedString("No dependencies") : dependencies);
    const std::string conflicts = listed("conflicts");
    row("conflicts").value->setText(conflicts.empty() ? ZPLocalizedString("No conflicts") : conflicts);
    row("postInstallAction").value->setText(hasValue("postinstallaction") ? capitalized(stringFor("postinstallaction")) : ZPLocalizedString("Nothing"));

    std::string date;
    if (const auto found = m_packageDictionary.find("date"); found != m_packageDictionary.end() && found->second.isDate())
        date = DateFormatter("MM/dd/yyyy").stringFromDate(*found->second.date());
    row("date").value->setText(date.empty() || date == "01/01/1970" ? ZPLocalizedString("None") : date);
    row("beta").value->setText(ZPLocalizedString("Yes"));

    if (source) {
        const Image icon = ZPRSources::sharedSources().iconForLocation(sourceLocation);
        m_repositoryIconImageView->setImage(icon.qImage().isNull() ? resourceImage("iTunesArtwork.png") : ui::Image(icon.qImage()));
        m_repositoryNameLbl->setText(source->name.value_or(""));
        m_repositoryDescriptionLbl->setText(source->Description.value_or(""));
    } else if (sourceLocation == "DPKG") {
        m_repositoryIconImageView->setImage(resourceImage("iTunesArtwork.png"));
        m_repositoryNameLbl->setText("DPKG");
        m_repositoryDescriptionLbl->setText(ZPLocalizedString("This package has been installed through another package manager"));
    } else {
        m_repositoryIconImageView->setImage(resourceImage("iTunesArtwork.png"));
        m_repositoryNameLbl->setText(ZPLocalizedString("Removed Source"));
        m_repositoryDescriptionLbl->setText(ZPLocalizedString("The source of this package has been removed"));
    }
}

std::vector<PackageInformationRow> PackageDetailsViewController::visibleInformationRows() const
{
    std::vector<PackageInformationRow> shown;
    for (size_t i = 0; i < m_informationRows.size(); ++i)
        if (m_informationRowShown[i])
            shown.push_back(m_informationRows[i]);
    return shown;
}

std::optional<PackageInformationRow> PackageDetailsViewController::informationRow(const std::string& key) const
{
    for (const auto& row : visibleInformationRows())
        if (row.key == key)
            return row;
    return std::nullopt;
}

// MARK: - Layout

void PackageDetailsViewController::setContent()
{
    // A row is on display only when the package has it; hidden rows take no space (layout()).
    const bool banner = (hasValue("banner") || hasValue("sileoDepiction")) && !m_hideBannerPlaceholder;
    m_bannerImageView->setHidden(!banner);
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
        if (m_screenshotRetrievingFail)
            m_screenshotsLbl->setText(stringWithFormatArguments(ZPLocalizedString("There was an error retrieving screenshots for \"%@\""), { name }));
        else
            m_screenshotsLbl->setText(stringWithFormatArguments(ZPLocalizedString("No screenshots available for %@"), { name }));
    }

    m_reviewCard->setHidden(!m_firstReview);
    m_reviewsLbl->setHidden(m_firstReview.has_value());
    for (const auto& part : { m_changelogTitle, m_changelogVersionLbl, m_changelogContentLbl })
        part->setHidden(!m_cydiaPackageHaveChangelog);

    m_installedFilesBtn->setHidden(!boolFor("isInstalled"));
    for (size_t i = 0; i < m_informationRows.size(); ++i) {
        const std::string& key = m_informationRows[i].key;
        // The rows a package may lack; every other row has a fallback text.
        const bool shown = key == "beta" ? boolFor("isBeta") : true;
        m_informationRowShown[i] = shown;
        m_informationRows[i].caption->setHidden(!shown);
        m_informationRows[i].value->setHidden(!shown);
        m_informationRows[i].separator->setHidden(!shown);
    }
    m_donateBtn->setHidden(!hasValue("donateLink"));

    const bool others = !m_devPackages.empty();
    m_otherDevPackagesLbl->setHidden(others);
    m_otherDevPackagesTableView->setHidden(!others);
    m_seeAllDevPackagesBtn->setHidden(!others);
    m_otherDevPackagesTableViewHeight = others ? (m_devPackages.size() == 1 ? kMoreByRowHeight : 2 * kMoreByRowHeight) : 0;
    m_otherDevPackagesTableView->setBackgroundColor(ui::Color::clearColor());
    layout();
}

void PackageDetailsViewController::layout()
{
    if (!m_scrollView)
        return;
    const ui::Rect bounds = view()->bounds();
    const double width = bounds.width;
    const double margin = 20;
    const double inner = std::max(0.0, width - 2 * margin);
    m_scrollView->setFrame(bounds);
    double y = 0;
    auto place = [&](const std::shared_ptr<ui::View>& part, double x, double w, double h) {
        part->setFrame({ x, y, std::max(0.0, w), std::max(0.0, h) });
    };
    auto fitted = [](const std::shared_ptr<ui::Label>& label, double w) { return label->sizeThatFits({ std::max(1.0, w), 0 }).height; };

    if (!m_bannerImageView->isHidden()) {
        place(m_bannerImageView, 0, width, std::max(0.0, m_bannerHeightConstant));
        y += m_bannerImageView->frame().height;
    }
    y += m_iconTopConstant;
    place(m_iconView, margin, kIconSize, kIconSize);
    m_iconView->setCornerRadius(kIconCornerRadius);
    // The badge sits on the icon's lower right corner, as a seal.
    m_verifiedIconView->setFrame({ margin + kIconSize - 20, m_iconView->frame().y + kIconSize - 20, 26, 26 });
    const double textX = margin + kIconSize + 16;
    const double textWidth = std::max(0.0, width - textX - margin);
    const double nameHeight = std::min(fitted(m_nameLbl, textWidth), 60.0);
    m_nameLbl->setFrame({ textX, y, textWidth, nameHeight });
    m_authorLbl->setFrame({ textX, y + nameHeight + 2, textWidth, std::min(fitted(m_authorLbl, textWidth), 40.0) });
    const double buttonsY = std::max(m_authorLbl->frame().y + m_authorLbl->frame().height + 10, y + kIconSize - 28);
    const double getWidth = m_getBtn->sizeThatFits({ 0, 0 }).width + 34;
    m_getBtn->setFrame({ textX, buttonsY, getWidth, 28 });
    m_shareBtn->setFrame({ textX + getWidth + 10, buttonsY, 70, 28 });
    m_getBtn->setCornerRadius(14);
    m_shareBtn->setCornerRadius(14);
    y = std::max(buttonsY + 28, y + kIconSize) + 20;

    const double column = inner / 2;
    m_versionLbl->setFrame({ margin, y, column, 20 });
    m_categoryLbl->setFrame({ margin + column, y, column, 20 });
    m_packageVersionLbl->setFrame({ margin, y + 22, column, 20 });
    m_packageCategoryLbl->setFrame({ margin + column, y + 22, column, 20 });
    y += 42 + 30;
    if (!m_repairLbl->isHidden()) {
        const double repairWidth = m_repairBtn->sizeThatFits({ 0, 0 }).width + 34;
        const double labelWidth = std::max(0.0, inner - repairWidth - 10);
        m_repairLbl->setFrame({ margin, y + 4, labelWidth, 20 });
        m_repairBtn->setFrame({ margin + inner - repairWidth, y, repairWidth, 28 });
        m_repairBtn->setCornerRadius(14);
        y += 28 + 30;
    }

    place(m_screenshotsTitle, margin, inner, 28);
    y += 36;
    if (!m_screenshotsStrip->isHidden()) {
        const double height = std::min(kScreenshotHeight, 300.0);
        place(m_screenshotsStrip, margin, inner, height);
        // The screenshots stand in a row in the strip's content; the strip scrolls sideways
        // only when they do not all fit, so ones that fit always show where they are.
        double x = 0;
        for (size_t i = 0; i < m_screenshotViews.size(); ++i) {
            const ui::Size size = m_screenshots[i].size();
            const double w = size.height > 0 ? size.width * height / size.height : 0;
            m_screenshotViews[i]->setFrame({ x, 0, w, height });
            x += w + 20;
        }
        const double contentWidth = std::max(0.0, x - 20);
        m_screenshotsStrip->setContentSize({ contentWidth, height });
        m_screenshotsStrip->setScrollEnabled(contentWidth > m_screenshotsStrip->bounds().width);
        y += height + 20;
    } else {
        place(m_screenshotsLbl, margin, inner, fitted(m_screenshotsLbl, inner));
        y += m_screenshotsLbl->frame().height + 20;
    }

    place(m_descriptionTitle, margin, inner, 28);
    y += 36;
    place(m_descriptionLbl, margin, inner, fitted(m_descriptionLbl, inner));
    y += m_descriptionLbl->frame().height + 30;

    if (m_cydiaPackageHaveChangelog) {
        place(m_changelogTitle, margin, inner, 28);
        y += 36;
        place(m_changelogVersionLbl, margin, inner, 20);
        y += 26;
        place(m_changelogContentLbl, margin, inner, fitted(m_changelogContentLbl, inner));
        y += m_changelogContentLbl->frame().height + 30;
    }

    place(m_reviewsTitle, margin, inner - 100, 28);
    m_packageRatingLbl->setFrame({ width - margin - 100, y - 4, 100, 40 });
    m_packageRatingLbl->setTextAlignment(ui::TextAlignment::Right);
    y += 40;
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->setFrame({ margin + 34 * double(star), y, 34, 34 });
    m_ratingLbl->setFrame({ margin + 180, y + 7, std::max(0.0, inner - 180 - 250), 20 });
    m_leaveReviewBtn->setFrame({ width - margin - 240, y + 2, 150, 30 });
    m_seeAllReviewsBtn->setFrame({ width - margin - 80, y + 2, 80, 30 });
    m_seeAllReviewsBtn->setHidden(m_packageReviews.empty());
    y += 44;
    if (!m_reviewCard->isHidden()) {
        place(m_reviewCard, margin, inner, 155);
        m_reviewCard->setCornerRadius(13);
        const double cardInner = std::max(0.0, inner - 32);
        m_reviewTitleLbl->setFrame({ 16, 14, cardInner - 90, 22 });
        m_reviewVoteLbl->setFrame({ 16 + cardInner - 90, 14, 90, 20 });
        m_reviewStarsLbl->setFrame({ 16, 38, 100, 20 });
        m_reviewNameLbl->setFrame({ 120, 40, std::max(0.0, cardInner - 104), 18 });
        m_reviewCommentLbl->setFrame({ 16, 64, cardInner, 80 });
        y += 155 + 30;
    } else {
        place(m_reviewsLbl, margin, inner, fitted(m_reviewsLbl, inner));
        y += m_reviewsLbl->frame().height + 30;
    }

    place(m_authorAvatarView, margin, 60, 60);
    m_authorAvatarView->setCornerRadius(60 * 0.2237);
    m_developerNameLbl->setFrame({ margin + 76, y + 8, std::max(0.0, inner - 76 - 190), 24 });
    m_contactDeveloperBtn->setFrame({ width - margin - 180, y + 14, 180, 32 });
    m_contactDeveloperBtn->setCornerRadius(10);
    y += 60 + 30;

    place(m_informationsTitle, margin, inner, 28);
    y += 36;
    if (!m_installedFilesBtn->isHidden()) {
        place(m_installedFilesBtn, margin, inner, 32);
        m_installedFilesBtn->setCornerRadius(10);
        y += 42;
    }
    const double captionWidth = std::min(180.0, inner * 0.4);
    for (size_t i = 0; i < m_informationRows.size(); ++i) {
        if (!m_informationRowShown[i])
            continue;
        const auto& row = m_informationRows[i];
        const double valueHeight = std::max(20.0, fitted(row.value, inner - captionWidth));
        place(row.caption, margin, captionWidth, 20);
        place(row.value, margin + captionWidth, inner - captionWidth, valueHeight);
        y += valueHeight + 10;
        place(row.separator, margin, inner, 1);
        y += 11;
    }
    place(m_developerWebsiteBtn, margin, inner, 32);
    m_developerWebsiteBtn->setCornerRadius(10);
    y += 42;
    if (!m_donateBtn->isHidden()) {
        place(m_donateBtn, margin, inner, 32);
        m_donateBtn->setCornerRadius(10);
        y += 42;
    }
    y += 20;

    place(m_repositoryTitle, margin, inner, 28);
    y += 36;
    place(m_repositoryIconImageView, margin, 60, 60);
    m_repositoryIconImageView->setCornerRadius(60 * 0.2237);
    m_repositoryNameLbl->setFrame({ margin + 76, y + 4, inner - 76, 22 });
    m_repositoryDescriptionLbl->setFrame({ margin + 76, y + 28, inner - 76, 36 });
    y += 70 + 30;

    const double seeAllWidth = m_seeAllDevPackagesBtn->isHidden() ? 0 : 80;
    place(m_moreDevPackagesTitle, margin, inner - seeAllWidth, 28);
    if (!m_seeAllDevPackagesBtn->isHidden())
        place(m_seeAllDevPackagesBtn, width - margin - seeAllWidth, seeAllWidth, 28);
    y += 36;
    if (!m_otherDevPackagesTableView->isHidden()) {
        place(m_otherDevPackagesTableView, 0, width, m_otherDevPackagesTableViewHeight);
        y += m_otherDevPackagesTableViewHeight + 20;
    } else {
        place(m_otherDevPackagesLbl, margin, inner, fitted(m_otherDevPackagesLbl, inner));
        y += m_otherDevPackagesLbl->frame().height + 20;
    }
    place(m_copyrightLbl, margin, inner, 36);
    y += 36 + 30;

    const ui::Point offset = m_scrollView->contentOffset();
    m_contentView->setFrame({ -offset.x, -offset.y, width, y });
    m_scrollView->setContentSize({ width, y });
}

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
        button->setBackgroundColor(isDarkMode() ? palette->highlightColor() : palette->getButtonBackgoundColor());
        button->setTitleColor(isDarkMode() ? palette->primaryTextColor() : palette->getButtonTextColor());
    }
    m_seeAllDevPackagesBtn->setTitleColor(palette->tintColor());
    m_otherDevPackagesTableView->reloadData();
}

// MARK: - Colours

ui::Color PackageDetailsViewController::getDominantColor(const ui::Image& image)
{
    if (image.isEmpty())
        return ui::Color::blackColor();
    const ui::Size size = image.size();
    const int width = int(size.width);
    const int height = int(size.height);
    if (width <= 0 || height <= 0)
        return ui::Color::blackColor();
    // One pixel a point, premultiplied: transparent areas pull the mean towards black.
    const QImage pixels = image.qimage()->scaled(width, height).convertToFormat(QImage::Format_RGBA8888_Premultiplied);
    std::uint64_t red = 0, green = 0, blue = 0;
    for (int row = 0; row < pixels.height(); ++row) {
        const uchar* line = pixels.constScanLine(row);
        for (int column = 0; column < pixels.width(); ++column) {
            red += line[column * 4];
            green += line[column * 4 + 1];
            blue += line[column * 4 + 2];
        }
    }
    const std::uint64_t count = std::uint64_t(width) * std::uint64_t(height);
    return ui::Color::rgb(float(red / count) / 255.0f, float(green / count) / 255.0f, float(blue / count) / 255.0f);
}

ui::Color PackageDetailsViewController::readableForegroundColorForBackgroundColor(const ui::Color& color)
{
    const double brightness = (color.red * 255 * 299 + color.green * 255 * 587 + color.blue * 255 * 114) / 1000;
    return brightness >= 200 ? ui::Color::blackColor() : ui::Color::whiteColor();
}

void PackageDetailsViewController::setBannerImage(const ui::Image& image)
{
    m_colorForNavBarTintColor = readableForegroundColorForBackgroundColor(getDominantColor(image));
    m_bannerImageView->setImage(image);
    applyBarTint();
}

// MARK: - Background loads

namespace {

// The banner of the repository's record or of its depiction: a picture that does not decode
// leaves the banner as it is.
std::function<void(const ui::Image&)> bannerArrived(std::weak_ptr<PackageDetailsViewController> weak)
{
    return [weak](const ui::Image& image) {
        if (auto screen = weak.lock(); screen && !image.isEmpty())
            screen->setBannerImage(image);
    };
}

} // namespace

void PackageDetailsViewController::loadInformationFromBackground()
{
    auto weak = weakSelf();
    if (hasValue("banner")) {
        fetchRemoteImage(stringFor("banner"), kMaximumImageBytes, bannerArrived(weak));
    }
    loadDeveloperAvatar();
    loadScreenshots();
    loadRatingsAndReviews();
    if (hasValue("sileoDepiction") && depictionContentAllowed())
        getSileoDepiction();
    else if (depictionContentAllowed())
        getHtmlPageForCydiaPackage();
}

void PackageDetailsViewController::getSileoDepiction()
{
    // One document per screen: reloads of the screen reuse what it applied.
    if (m_depictionRequests > 0)
        return;
    ++m_depictionRequests;
    auto weak = weakSelf();
    loadNativeDepiction(stringFor("sileoDepiction"), [weak](std::optional<NativeDepiction> depiction) {
        performOnMainThread([weak, depiction = std::move(depiction)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            if (depiction)
                screen->applyNativeDepiction(*depiction);
            else
                // Unreachable or not a depiction: the repository's own page may still say more.
                screen->getHtmlPageForCydiaPackage();
        });
    });
}

void PackageDetailsViewController::applyNativeDepiction(const NativeDepiction& depiction)
{
    auto weak = weakSelf();
    m_hideBannerPlaceholder = !depiction.headerImage;
    if (depiction.headerImage) {
        fetchRemoteImage(*depiction.headerImage, kMaximumImageBytes, bannerArrived(weak));
    }
    if (depiction.changelogText()) {
        m_cydiaPackageHaveChangelog = true;
        m_changelogContentLbl->setAttributedTextFromHTML(depiction.changelogRichText().html());
        m_changelogVersionLbl->setText(stringFor("version"));
    } else if (depiction.hasChangelogTab) {
        m_cydiaPackageHaveChangelog = false;
    }
    if (depiction.releaseNotesPage)
        loadReleaseNotesPage(*depiction.releaseNotesPage, [weak](std::optional<std::string> notes, bool failed) {
            performOnMainThread([weak, notes = std::move(notes), failed] {
                auto screen = weak.lock();
                if (!screen)
                    return;
                if (failed) {
                    // The page could not be had: the package's own texts stand.
                    screen->getPackageInformation();
                    screen->setContent();
                } else if (!notes) {
                    // A page with nothing newer than the initial release has no changes to tell.
                    screen->m_cydiaPackageHaveChangelog = false;
                    screen->setContent();
                } else {
                    screen->setCydiaPackageInfoFromDict({ { "whatsNew", *notes } });
                }
            });
        });
    setCydiaPackageInfoFromDict(depiction.packageInfo());
}

void PackageDetailsViewController::getHtmlPageForCydiaPackage()
{
    if (m_htmlDepictionRequests > 0 || !fixedRepositoryForSource(stringFor("sourceLocation")))
        return;
    if (const auto source = ZPRSources::sharedSources().sourceWithLocation(stringFor("sourceLocation")); source && source->isUsingInfoJson.value_or(false))
        return;
    ++m_htmlDepictionRequests;
    auto weak = weakSelf();
    loadFixedRepositoryDepiction(m_packageDictionary, [weak](FixedRepositoryDepiction depiction) {
        performOnMainThread([weak, depiction = std::move(depiction)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            for (int i = 0; i < depiction.failedSecondaryPages; ++i)
                screen->getPackageInformation();
            switch (depiction.end) {
            case FixedRepositoryDepiction::End::Applied:
                // The page's text was read from its HTML once; read again as Markdown, text
                // such as "<b>" that the page escaped would turn into markup.
                screen->setCydiaPackageInfoFromDict(depiction.result, true);
                break;
            case FixedRepositoryDepiction::End::PageMissing:
                screen->m_screenshotRetrievingFail = false;
                screen->setContent();
                break;
            case FixedRepositoryDepiction::End::NoData:
                screen->getPackageInformation();
                break;
            }
        });
    });
}

void PackageDetailsViewController::showDepictionDescription()
{
    if (m_depictionDescriptionIsText)
        m_descriptionLbl->setText(*m_depictionDescription);
    else
        m_descriptionLbl->setAttributedTextFromHTML(richTextFromMarkdown(*m_depictionDescription).html());
}

void PackageDetailsViewController::setCydiaPackageInfoFromDict(const Dictionary& info, bool descriptionIsText)
{
    if (const auto found = info.find("name"); found != info.end() && found->second.isString() && !found->second.stringValue().empty())
        m_nameLbl->setText(found->second.stringValue());
    if (info.count("price"))
        updateGetButtonTitle();
    if (const auto found = info.find("description"); found != info.end() && found->second.isString()) {
        m_depictionDescription = found->second.stringValue();
        m_depictionDescriptionIsText = descriptionIsText;
        showDepictionDescription();
    }
    if (const auto found = info.find("whatsNew"); found != info.end() && found->second.isString()) {
        m_cydiaPackageHaveChangelog = true;
        m_changelogContentLbl->setText(found->second.stringValue());
        m_changelogVersionLbl->setText(stringFor("version"));
    }
    if (const auto found = info.find("screenshots"); found != info.end() && found->second.array()) {
        const auto current = m_packageDictionary.find("screenshots");
        // The same list keeps its cached files; a new one is downloaded and cached anew.
        if (current == m_packageDictionary.end() || !(current->second == found->second)) {
            m_packageDictionary["screenshots"] = found->second;
            m_packageDictionary["screenshotsLocalPaths"] = Array();
            loadScreenshots();
        }
    }
    setContent();
}

void PackageDetailsViewController::loadRatingsAndReviews()
{
    auto weak = weakSelf();
    const auto stored = m_packageDictionary.find("myRating");
    lightStars(stored == m_packageDictionary.end() || !stored->second.isInteger() ? std::nullopt : std::optional<std::int64_t>(stored->second.integerValue()));
    // One client a request: its results are its own, whatever other screens ask meanwhile.
    auto average = std::make_shared<ZPPackageRatings>(std::string());
    average->getAverageRate(m_packageIdentifier, [weak, average](std::optional<std::string> rate) {
        performOnMainThread([weak, rate] {
            if (auto screen = weak.lock())
                screen->m_packageRatingLbl->setText(rate.value_or(""));
        });
    });
    auto reviews = std::make_shared<ZPPackageRatings>(std::string());
    reviews->getReviews(m_packageIdentifier, [weak, reviews](std::optional<std::string>) {
        auto list = reviews->packageReviews();
        performOnMainThread([weak, list = std::move(list)] {
            auto screen = weak.lock();
            if (!screen)
                return;
            screen->m_firstReview = list.empty() ? std::nullopt : std::optional<ZPReviews>(list.front());
            screen->m_packageReviews = list;
            screen->showReview();
        });
    });
}

void PackageDetailsViewController::openFirstReview()
{
    auto navigation = navigationController();
    if (!m_firstReview || !navigation)
        return;
    // A second click while the review slides in opens it once.
    if (auto shown = m_firstReviewScreen.lock(); shown && navigation->topViewController() == shown)
        return;
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto full = navigator->reviewScreen(*m_firstReview, stringFor("maintainer"));
    m_firstReviewScreen = full;
    navigation->pushViewController(full, true);
}

void PackageDetailsViewController::showReview()
{
    if (m_firstReview) {
        const ZPReviews& review = *m_firstReview;
        m_reviewTitleLbl->setText(capitalized(review.title));
        m_reviewNameLbl->setText(review.name);
        std::string stars;
        for (int i = 0; i < 5; ++i)
            stars += i < review.rating ? "\u2605" : "\u2606";
        m_reviewStarsLbl->setText(stars);
        m_reviewVoteLbl->setText("+" + review.upvotes + " -" + review.downvotes);
        if (review.reply && !review.reply->empty())
            m_reviewCommentLbl->setText(stringWithFormatArguments(ZPLocalizedString("Developer \"%@\" replied\n\n"), { stringFor("maintainer") }) + review.desc);
        else
            m_reviewCommentLbl->setText(review.desc);
    }
    setContent();
}

std::string PackageDetailsViewController::screenshotsCacheFolder()
{
    return DeviceRoot::path(std::string(DeviceRoot::kApplicationSupport) + "/ScreenshotsCache");
}

std::string PackageDetailsViewController::screenshotFileName(const std::string& identifier, int position)
{
    // Only characters of a package name survive; a "/", "\" or control character becomes "_",
    // and a leading dot is kept from making "." or ".." names or hidden files.
    std::string safe;
    for (const char c : identifier) {
        const auto byte = static_cast<unsigned char>(c);
        safe += (std::isalnum(byte) || c == '.' || c == '-' || c == '+' || c == '_') ? c : '_';
    }
    if (safe.empty() || safe.front() == '.')
        safe.insert(safe.begin(), '_');
    return safe + "-" + std::to_string(position) + ".png";
}

void PackageDetailsViewController::loadScreenshots()
{
    std::vector<std::string> locations;
    if (const auto found = m_packageDictionary.find("screenshots"); found != m_packageDictionary.end() && found->second.array())
        for (const auto& entry : *found->second.array())
            if (entry.isString() && locations.size() < kMaximumScreenshots)
                locations.push_back(entry.stringValue());
    if (locations.empty())
        return;
    std::vector<std::string> cached;
    if (const auto found = m_packageDictionary.find("screenshotsLocalPaths"); found != m_packageDictionary.end() && found->second.array())
        for (const auto& entry : *found->second.array())
            cached.push_back(entry.stringValue());

    const std::string identifier = m_packageIdentifier;
    const std::string folder = screenshotsCacheFolder();
    auto weak = weakSelf();

    // The cache counts only when every screenshot has the file of its own position.
    if (cached.size() == locations.size()) {
        std::vector<ui::Image> images;
        for (size_t p = 0; p < cached.size(); ++p) {
            const std::string expected = folder + "/" + screenshotFileName(identifier, int(p + 1));
            const ui::Image image = cached[p] == expected ? ui::Image::imageWithContentsOfFile(expected) : ui::Image();
            if (image.isEmpty())
                break;
            images.push_back(image);
        }
        if (images.size() == cached.size()) {
            showScreenshots(std::move(images));
            return;
        }
        performOnDefaultThread([identifier] {
            if (ObjectStore::defaultStore())
                ZPRPackages::sharedPackages().clearScreenshotsLocalPaths(identifier);
        });
    }

    // Every download starts at once; each result keeps the position of its address, and the
    // cache list is written once, in order, after the last download ended.
    struct Round {
        std::mutex mutex;
        std::vector<std::string> data;
        size_t finished = 0;
    };
    auto round = std::make_shared<Round>();
    round->data.resize(locations.size());
    for (size_t p = 0; p < locations.size(); ++p) {
        URLSession::sharedSession()->dataTaskWithURL(locations[p], [round, p, weak, identifier, folder, locations, count = locations.size()](std::string data,
                                                                        std::optional<HTTPURLResponse> response, std::optional<ZPError> error) {
            const bool usable = !error && (!response || response->statusCode < 400) && data.size() <= kMaximumImageBytes;
            {
                std::lock_guard lock(round->mutex);
                if (usable)
                    round->data[p] = std::move(data);
                if (++round->finished < count)
                    return;
            }
            // The last download: decode, cache and show, in list order.
            std::vector<ui::Image> images;
            std::vector<std::string> paths;
            FileSystem::createDirectory(folder);
            for (size_t at = 0; at < count; ++at) {
                const ui::Image image = round->data[at].empty() ? ui::Image() : ui::Image::imageWithData(round->data[at]);
                if (image.isEmpty())
                    continue;
                const std::string path = folder + "/" + screenshotFileName(identifier, int(at + 1));
                // Encoded here and written by FileSystem: the cache lies in the device root.
                QByteArray png;
                QBuffer buffer(&png);
                buffer.open(QIODevice::WriteOnly);
                if (image.qimage()->save(&buffer, "PNG") && !FileSystem::writeAtomically(path, std::string_view(png.constData(), size_t(png.size()))))
                    paths.push_back(path);
                images.push_back(image);
            }
            const bool complete = paths.size() == count;
            if (ObjectStore::defaultStore()) {
                if (images.empty())
                    ZPRPackages::sharedPackages().clearScreenshots(identifier);
                else if (complete)
                    ZPRPackages::sharedPackages().setScreenshots(identifier, locations, paths);
            }
            performOnMainThread([weak, images = std::move(images)]() mutable {
                auto screen = weak.lock();
                if (!screen)
                    return;
                screen->m_screenshotRetrievingFail = images.empty();
                screen->showScreenshots(std::move(images));
            });
        })->resume();
    }
}

void PackageDetailsViewController::showScreenshots(std::vector<ui::Image> images)
{
    auto apply = [this, images = std::move(images)] {
        m_screenshots.clear();
        for (const auto& view : m_screenshotViews)
            view->removeFromSuperview();
        m_screenshotViews.clear();
        auto weak = weakSelf();
        for (const auto& image : images) {
            m_screenshots.push_back(roundedImage(image, kScreenshotCornerRadius));
            auto view = std::make_shared<ui::ImageView>(m_screenshots.back());
            view->setContentMode(ui::ContentMode::ScaleAspectFit);
            view->addGestureRecognizer(std::make_shared<ui::TapGestureRecognizer>([weak, index = m_screenshots.size() - 1](ui::GestureRecognizer&) {
                if (auto screen = weak.lock()) {
                    // What was clicked stays where it is for the next click.
                    screen->stopScreenshotPaging();
                    screen->presentScreenshots(index);
                }
            }));
            m_screenshotsStrip->addSubview(view);
            m_screenshotViews.push_back(view);
        }
        m_screenshotsCollectionViewPage = 0;
        m_screenshotsStrip->setContentOffset({ 0, 0 });
        if (m_timer)
            m_timer->invalidate();
        m_timer.reset();
        if (!m_screenshots.empty()) {
            auto weak = weakSelf();
            m_timer = Timer::scheduledTimer(kScreenshotPagingInterval, true, [weak](Timer& timer) {
                if (auto screen = weak.lock())
                    screen->autoScrollScreenshotsCollectionView();
                else
                    timer.invalidate();
            });
        }
        setContent();
    };
    performOnMainThread(std::move(apply));
}

void PackageDetailsViewController::loadDeveloperAvatar()
{
    // The directory's names have no blank at either end; neither has what is searched and matched.
    const std::string maintainer = trimmedText(stringFor("maintainer"));
    auto weak = weakSelf();
    auto placeholder = [weak] {
        performOnMainThread([weak] {
            if (auto screen = weak.lock()) {
                screen->m_authorAvatar = resourceImage("iTunesArtwork.png");
                screen->m_authorAvatarView->setImage(screen->m_authorAvatar);
            }
        });
    };
    if (maintainer.empty()) {
        placeholder();
        return;
    }
    const std::uint64_t request = m_developerLookup->fetch_add(1) + 1;
    auto lookup = m_developerLookup;
    ZPSearchDeveloper::instance().searchDevelopers(maintainer, [weak, request, lookup, maintainer, placeholder](std::optional<std::vector<ZPDeveloperProfile>> found) {
        if (lookup->load() != request)
            return; // a newer look-up of this screen answers instead
        const ZPDeveloperProfile* match = nullptr;
        if (found)
            for (const auto& developer : *found)
                if (developer.fullName == maintainer) {
                    match = &developer;
                    break;
                }
        // The placeholder only when nobody matches: a stranger in the list never replaces the
        // matching developer's picture.
        if (!match || match->avatarURL.empty()) {
            placeholder();
            return;
        }
        URLSession::sharedSession()->dataTaskWithURL(match->avatarURL, [weak, request, lookup](std::string data, std::optional<HTTPURLResponse>, std::optional<ZPError> error) {
            if (error || data.empty() || data.size() > kMaximumImageBytes || lookup->load() != request)
                return;
            performOnMainThread([weak, data = std::move(data)] {
                auto screen = weak.lock();
                if (!screen)
                    return;
                const ui::Image image = ui::Image::imageWithData(data);
                screen->m_authorAvatar = image.isEmpty() ? resourceImage("iTunesArtwork.png") : image;
                screen->m_authorAvatarView->setImage(screen->m_authorAvatar);
            });
        })->resume();
    });
}

// MARK: - "More by"

void PackageDetailsViewController::reloadDevPackages()
{
    m_devPackages.clear();
    const std::string maintainer = stringFor("maintainer");
    if (auto store = ObjectStore::defaultStore(); store && !maintainer.empty()) {
        const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
        const auto results = ZPRPackages::sharedPackages().packagesByMaintainer(maintainer, showIncompatible, m_packageIdentifier);
        for (const auto& value : results.sorted("name", true).values("identifier"))
            m_devPackages.push_back(value.stringValue());
    }
    m_otherDevPackagesTableView->reloadData();
    setContent();
}

long PackageDetailsViewController::numberOfRowsInSection(ui::TableView&, long)
{
    return long(std::min<size_t>(m_devPackages.size(), 2));
}

std::shared_ptr<ui::TableViewCell> PackageDetailsViewController::cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    const std::string identifier = size_t(indexPath.row) < m_devPackages.size() ? m_devPackages[size_t(indexPath.row)] : std::string();
    const bool lastRow = indexPath.row == numberOfRowsInSection(tableView, 0) - 1;
    if (moreByCellFactory())
        if (auto cell = moreByCellFactory()(tableView, identifier, palette(), lastRow))
            return cell;
    auto cell = std::dynamic_pointer_cast<PackageCell>(tableView.dequeueReusableCellWithIdentifier("getPackageCell"));
    if (!cell)
        cell = std::make_shared<PackageCell>("getPackageCell");
    cell->setBackgroundColor(ui::Color::clearColor());
    if (const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier)) {
        cell->updateWithPackage(*package);
        cell->updateQueuingIconWithPackage(*package);
        cell->updateConpatibilityIndicatorWithPackageIdentifier(package->identifier, package->version.value_or(""));
        cell->updatePackageIcon();
    }
    return cell;
}

void PackageDetailsViewController::iconChanged(const std::string& identifier)
{
    if (!isViewLoaded())
        return;
    if (identifier == m_packageIdentifier)
        m_iconView->setImage(ui::Image(ZPRPackages::iconForIdentifier(m_packageIdentifier).qImage()));
    const long shown = numberOfRowsInSection(*m_otherDevPackagesTableView, 0);
    for (long row = 0; row < shown; ++row)
        if (m_devPackages[size_t(row)] == identifier)
            if (auto cell = std::dynamic_pointer_cast<PackageCell>(m_otherDevPackagesTableView->cellForRowAtIndexPath({ 0, row })))
                cell->updatePackageIcon();
}

void PackageDetailsViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (size_t(indexPath.row) >= m_devPackages.size())
        return;
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(m_devPackages[size_t(indexPath.row)]);
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_devPackages[size_t(indexPath.row)]);
    details->navigationItem().title = package ? package->name.value_or("") : "";
    push(details);
}

// MARK: - Actions

void PackageDetailsViewController::updateGetButtonTitle()
{
    if (!m_getBtn)
        return;
    // Until the payment provider answers, the record alone draws the button.
    const bool available = !m_packageInfoWasFetched || m_packageAvailable;
    m_getBtn->setTitle(ZPRPackages::sharedPackages().getButtonTitleForPackageIdentifier(m_packageIdentifier, true, available,
        m_packageInfoWasFetched && m_packageOwned, m_packageInfoWasFetched ? m_packagePrice : std::nullopt));
    m_getBtn->setEnabled(available);
    m_getBtn->setAlpha(m_buttonAlpha);
    if (m_getBarBtnItem && m_headerCollapsed)
        transitionTopContent(true, true);
    updateRepairState();
    layout();
}

void PackageDetailsViewController::updateRepairState()
{
    if (!m_repairLbl)
        return;
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_packageIdentifier);
    const bool needsRepair = package && package->needsRepair();
    m_repairLbl->setHidden(!needsRepair);
    m_repairBtn->setHidden(!needsRepair);
    // Pressed, it waits for the end of its repair, which reads the state again.
    m_repairBtn->setEnabled(true);
}

void PackageDetailsViewController::repairPackage()
{
    if (m_repairBtn->isHidden() || !m_repairBtn->isEnabled())
        return;
    m_repairBtn->setEnabled(false);
    // The console opens as it does for a confirmed queue.
    if (TessalinePersistentPreferences::sharedInstance().boolForKey("AutoVerboseViewForPackageTasks"))
        NotificationCenter::defaultCenter().post("ShowVerboseView");
    ZPPackageRepairTask::queueRepair(m_packageIdentifier);
}

// MARK: - Screenshot paging

void PackageDetailsViewController::autoScrollScreenshotsCollectionView()
{
    if (m_screenshotViews.size() < 2)
        return;
    m_screenshotsCollectionViewPage = m_screenshotsCollectionViewPage + 1 >= m_screenshotViews.size() ? 0 : m_screenshotsCollectionViewPage + 1;
    layout();
    // The page's screenshot in the middle of the strip, as far as the row allows: a row that
    // fits stays still.
    const ui::Rect shot = m_screenshotViews[m_screenshotsCollectionViewPage]->frame();
    m_screenshotsStrip->setContentOffset({ shot.x + shot.width / 2 - m_screenshotsStrip->bounds().width / 2, 0 }, true);
}

void PackageDetailsViewController::stopScreenshotPaging()
{
    if (m_timer)
        m_timer->invalidate();
}

bool PackageDetailsViewController::isAutoScrollingScreenshots() const
{
    return m_timer && m_timer->isValid();
}

// MARK: - Collapsing header

bool PackageDetailsViewController::isBarOverBanner() const
{
    auto navigation = navigationController();
    auto bar = navigation ? navigation->navigationBar() : nullptr;
    if (!bar || bar->isHidden() || !isViewLoaded() || m_bannerImageView->isHidden() || m_bannerImageView->image().isEmpty())
        return false;
    if (!bar->isVisibleOnScreen() || !m_bannerImageView->isVisibleOnScreen())
        return false;
    // The part of the banner that shows: the banner clipped to the page that scrolls it.
    const ui::Rect banner = m_bannerImageView->frameInWindow();
    const ui::Rect page = m_scrollView->frameInWindow();
    const double top = std::max(banner.y, page.y), bottom = std::min(banner.maxY(), page.maxY());
    const double left = std::max(banner.x, page.x), right = std::min(banner.maxX(), page.maxX());
    if (bottom <= top || right <= left)
        return false;
    const ui::Rect shown = bar->frameInWindow();
    return std::min(bottom, shown.maxY()) > std::max(top, shown.y) && std::min(right, shown.maxX()) > std::max(left, shown.x);
}

void PackageDetailsViewController::applyBarTint()
{
    auto navigation = navigationController();
    if (!navigation || !palette())
        return;
    const bool overBanner = m_colorForNavBarTintColor && !m_setNavBarAlpha && isBarOverBanner();
    navigation->navigationBar()->setTintColor(overBanner ? *m_colorForNavBarTintColor : palette()->tintColor());
}

bool PackageDetailsViewController::hasBannerHeader() const
{
    for (const char* key : { "banner", "sileoDepiction" })
        if (const auto found = m_packageDictionary.find(key); found != m_packageDictionary.end() && found->second.isString() && !found->second.stringValue().empty())
            return true;
    return false;
}

void PackageDetailsViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    // Re-laying out changes the content's height, which may move the offset again.
    if (&scrollView != m_scrollView.get() || !hasBannerHeader() || m_inScrollReaction)
        return;
    m_inScrollReaction = true;
    const double y = scrollView.contentOffset().y;
    auto navigation = navigationController();
    auto bar = navigation ? navigation->navigationBar() : nullptr;
    if (y > 0) {
        m_setNavBarAlpha = true;
        if (bar && palette()) {
            bar->setTintColor(palette()->tintColor());
            setNavigationBarColor(palette()->foregroundColor());
        }
        // The banner folds twice as fast as the page moves while the icon keeps its place under
        // it; a jump past the fold leaves the folded state, not a half-folded one.
        const double folded = std::min(y, kHeaderCollapseOffset);
        if (bar)
            bar->setAlpha(std::min(1.0, y / 49));
        m_bannerHeightConstant = kBannerHeight - 2 * folded;
        m_iconTopConstant = folded + 20;
        transitionTopContent(y >= kHeaderCollapseOffset);
    } else {
        if (m_setNavBarAlpha) {
            m_setNavBarAlpha = false;
            if (bar) {
                bar->setAlpha(1.0);
                setNavigationBarColor(ui::Color::clearColor());
            }
        }
        // Pulled past the top: the banner is its resting height plus the pull, however many
        // scroll events the pull took.
        m_bannerHeightConstant = kBannerHeight - y;
        m_iconTopConstant = 20;
        // At the top the header is unfolded, however far one turn of the wheel jumped.
        transitionTopContent(false);
    }
    layout();
    if (y <= 0)
        applyBarTint();
    m_inScrollReaction = false;
}

void PackageDetailsViewController::scrollViewWillBeginDragging(ui::ScrollView& scrollView)
{
    if (&scrollView == m_screenshotsStrip.get())
        stopScreenshotPaging();
}

void PackageDetailsViewController::scrollViewDidEndWheelScrolling(ui::ScrollView& scrollView)
{
    if (&scrollView == m_screenshotsStrip.get())
        stopScreenshotPaging();
}

void PackageDetailsViewController::scrollViewDidEndDragging(ui::ScrollView& scrollView, bool)
{
    if (&scrollView != m_scrollView.get())
        return;
    const double y = scrollView.contentOffset().y;
    if (hasBannerHeader() && y <= 0) {
        m_bannerHeightConstant = kBannerHeight;
        layout();
    }
    transitionTopContent(y >= kHeaderCollapseOffset);
}

void PackageDetailsViewController::transitionTopContent(bool collapsed, bool force)
{
    const double alpha = collapsed ? 0.0 : 1.0;
    if (!m_getBtn || !m_getBarBtnItem || (m_getBtn->alpha() == alpha && !force))
        return;
    m_headerCollapsed = collapsed;
    for (const auto& part : std::vector<std::shared_ptr<ui::View>> { m_bannerImageView, m_authorLbl, m_nameLbl, m_iconView, m_verifiedIconView, m_shareBtn, m_getBtn })
        part->setAlpha(alpha);
    // Collapsed, the bar carries the name and a get button of its own.
    navigationItem().title = collapsed ? m_nameLbl->text() : "";
    if (collapsed) {
        // The get button's own title, whatever the queue made of it since the screen loaded.
        m_getBarBtnItem->title = m_getBtn->currentTitle();
        navigationItem().setRightBarButtonItem(m_getBarBtnItem);
    } else if (m_wishlistBtn) {
        navigationItem().setRightBarButtonItem(m_wishlistBtn);
    }
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

void PackageDetailsViewController::getPackage(const std::shared_ptr<ui::Button>& sender)
{
    if (sender && sender == m_getBtn)
        GetButton::animateButton(*sender);
    if (auto navigator = ZPNavigator::shared())
        navigator->queuePackage(m_packageIdentifier, std::nullopt, sender);
}

void PackageDetailsViewController::sharePackage()
{
    if (auto navigator = ZPNavigator::shared())
        navigator->sharePackage(m_packageIdentifier);
}

std::optional<std::string> PackageDetailsViewController::mailtoLinkForContact(const std::optional<std::string>& contact, const std::string& packageName)
{
    if (!contact)
        return std::nullopt;
    // "Name <address>" gives the address between the brackets; otherwise the whole text must be one.
    std::string address = trimmedText(*contact, kPageSpace);
    if (const auto open = address.rfind('<'); open != std::string::npos) {
        const auto close = address.find('>', open);
        if (close == std::string::npos)
            return std::nullopt;
        address = trimmedText(address.substr(open + 1, close - open - 1), kPageSpace);
    }
    if (address.rfind("mailto:", 0) == 0)
        address = address.substr(7);
    if (!isMailAddress(address))
        return std::nullopt;
    const std::string subject = stringWithFormatArguments("Tessaline 5: Question regarding %@", { packageName });
    return "mailto:" + percentEncoded(address, kMailAddressCharacters) + "?subject=" + percentEncoded(subject);
}

void PackageDetailsViewController::contactDeveloper()
{
    if (const auto link = mailtoLinkForContact(stringFor("contact"), stringFor("name")))
        ui::openMailURL(*link);
}

void PackageDetailsViewController::seeInstalledFiles()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->installedFilesScreen(m_packageIdentifier));
}

void PackageDetailsViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void PackageDetailsViewController::showCard(const std::string& title, const std::string& message)
{
    auto card = ErrorViewController::make();
    card->showWithTitle(title, message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    m_lastOpened = card;
    presentViewController(card, true);
}

void PackageDetailsViewController::openLink(const std::string& url)
{
    // Web links open in the in-app browser, mail links in the desktop's mail program; the
    // rich text keeps no other kind, and any that reaches here anyway is not followed.
    if (!isFollowableLink(url))
        return;
    const std::string target = url.substr(std::min(url.size(), url.find_first_not_of(" \t\r\n")));
    std::string scheme = target.substr(0, target.find(':'));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if (scheme == "mailto") {
        ui::openMailURL(target);
        return;
    }
    auto browser = std::make_shared<WebViewViewController>();
    browser->setViewTitle(stringWithFormatArguments(ZPLocalizedString("%@'s Link"), { m_nameLbl->text() }));
    browser->setWebsiteURL(target);
    push(browser);
}

void PackageDetailsViewController::developerWebsite()
{
    const std::string developer = developerName();
    if (hasValue("website")) {
        auto browser = std::make_shared<WebViewViewController>();
        browser->setViewTitle(stringWithFormatArguments(ZPLocalizedString("%@'s website"), { developer }));
        browser->setWebsiteURL(stringFor("website"));
        push(browser);
        return;
    }
    showCard(ZPLocalizedString("No Website Link"), stringWithFormatArguments(ZPLocalizedString("%@ hasn't provided a website link"), { developer }));
}

void PackageDetailsViewController::donate()
{
    const std::string developer = developerName();
    if (hasValue("donateLink")) {
        auto browser = std::make_shared<WebViewViewController>();
        browser->setViewTitle(stringWithFormatArguments(ZPLocalizedString("%@'s Donate Link"), { developer }));
        browser->setWebsiteURL(stringFor("donateLink"));
        push(browser);
        return;
    }
    showCard(ZPLocalizedString("No Donate Link"), ZPLocalizedString("This feature is not supported by this repository"));
}

void PackageDetailsViewController::updateWishlistButton()
{
    m_wishlistImageName = boolFor("isInWishlist") ? "Fav" : "Not Fav";
    auto weak = weakSelf();
    m_wishlistBtn = ui::BarButtonItem::withTitle(boolFor("isInWishlist") ? "\u2665" : "\u2661", [weak] {
        if (auto screen = weak.lock())
            screen->changeWishlistState();
    });
    m_wishlistBtn->name = ZPLocalizedString(boolFor("isInWishlist") ? "Remove from Wishlist" : "Add to Wishlist");
    // While the header is folded the bar's right item is the get button.
    if (!m_headerCollapsed)
        navigationItem().setRightBarButtonItem(m_wishlistBtn);
    if (auto navigation = navigationController(); navigation && navigation->topViewController().get() == this)
        navigation->updateNavigationBar();
}

void PackageDetailsViewController::changeWishlistState()
{
    auto store = ObjectStore::defaultStore();
    if (!store)
        return;
    const bool wished = !boolFor("isInWishlist");
    const auto error = ZPRPackages::sharedPackages().setWishlisted(m_packageIdentifier, wished);
    if (error) {
        ZPLog("Wishlist change of %s failed: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
        return;
    }
    m_packageDictionary["isInWishlist"] = wished;
    updateWishlistButton();
    // Only once the change is stored does the account get the wishlist, so it sends the new one.
    const auto username = ZPAccount::instance().returnUsername();
    if (username && !username->empty())
        ZPPackagesWishlist::sharedInstance().syncWithTheQuorvanAccount();
}

void PackageDetailsViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

void PackageDetailsViewController::presentScreenshots(std::size_t index)
{
    if (m_screenshots.empty())
        return;
    PackageScreenshotsViewController::ScreenshotsDictionary screenshots;
    for (std::size_t p = 0; p < m_screenshots.size(); ++p)
        screenshots[std::int64_t(p + 1)] = m_screenshots[p];
    auto viewer = std::make_shared<PackageScreenshotsViewController>();
    viewer->setScreenshotsDictionary(std::move(screenshots));
    viewer->setInitialScreenshot(std::min(index, m_screenshots.size() - 1));
    m_lastOpened = viewer;
    auto navigation = ui::NavigationController::withRoot(viewer);
    if (auto own = navigationController())
        own->presentViewController(navigation, true);
    else
        presentViewController(navigation, true);
}

void PackageDetailsViewController::showDeveloper()
{
    // The author row is the way to reach the developer about this package: the contact card.
    if (auto navigator = ZPNavigator::shared())
        push(navigator->contactDeveloperScreen({ .name = developerName(),
            .avatar = m_authorAvatar,
            .email = stringFor("contact"),
            .packageName = stringFor("name"),
            .twitter = stringFor("twitter"),
            .donateLink = stringFor("donateLink") }));
}

void PackageDetailsViewController::seeAllDevPackages()
{
    const std::string maintainer = stringFor("maintainer");
    if (maintainer.empty())
        return;
    if (auto navigator = ZPNavigator::shared())
        push(navigator->packageListScreen({ .title = stringWithFormatArguments(ZPLocalizedString("%@'s Packages"), { maintainer }), .maintainer = maintainer }));
}

void PackageDetailsViewController::lightStars(std::optional<std::int64_t> rating)
{
    for (std::size_t star = 0; star < m_ratingButtons.size(); ++star)
        m_ratingButtons[star]->setTitle(starGlyph(rating && std::int64_t(star) < *rating));
    m_ratingLbl->setText(rating ? stringWithFormatArguments(ZPLocalizedString("%@ out of 5 rating"), { std::to_string(*rating) })
                                : ZPLocalizedString("0 out of 5 rating"));
}

void PackageDetailsViewController::ratingPressed(std::size_t position)
{
    if (!boolFor("isInstalled")) {
        showLeaveReviewWarning();
        return;
    }
    setRating(position < 5 ? std::int64_t(position) + 1 : 1);
}

void PackageDetailsViewController::showLeaveReviewWarning()
{
    showCard(ZPLocalizedString("Leave a Review"),
        stringWithFormatArguments(ZPLocalizedString("You need to install %@ before being able to leave a review"), { stringFor("name") }));
}

void PackageDetailsViewController::setRating(std::int64_t rating)
{
    rating = std::clamp<std::int64_t>(rating, 1, 5);
    lightStars(rating);
    if (auto store = ObjectStore::defaultStore()) {
        if (auto error = ZPRPackages::sharedPackages().setRating(m_packageIdentifier, rating))
            ZPLog("Rating of %s not stored: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
        else
            m_packageDictionary["myRating"] = rating;
    }
    // A rating sent without an account would be nobody's: it stays on this machine until then.
    const auto username = ZPAccount::instance().returnUsername();
    if (!username || username->empty())
        return;
    auto client = std::make_shared<ZPPackageRatings>(*username);
    client->postRatingReview(stringFor("identifier"), "", "", rating, [client](std::optional<std::string>) {});
}

void PackageDetailsViewController::leaveReview()
{
    if (!boolFor("isInstalled")) {
        showLeaveReviewWarning();
        return;
    }
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto form = navigator->reviewFormScreen(m_packageIdentifier, std::static_pointer_cast<PackageDetailsViewController>(shared_from_this()));
    m_lastOpened = form;
    presentViewController(form, true);
}

void PackageDetailsViewController::seeAllReviews()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->reviewsScreen(m_packageIdentifier, stringFor("maintainer")));
}

void PackageDetailsViewController::updateRatingInfo()
{
    // The form stored the rating; the dictionary is read again so the row shows it.
    if (auto store = ObjectStore::defaultStore())
        if (auto package = store->objectForPrimaryKey<ZPRPackage>(Value(m_packageIdentifier)); package && package->myRating)
            m_packageDictionary["myRating"] = *package->myRating;
    loadRatingsAndReviews();
}

void PackageDetailsViewController::showReviewWarningWithTitle(const std::string& title, const std::string& text, std::optional<std::int64_t> rate)
{
    auto alert = ui::AlertController::make(ZPLocalizedString("Package Support"),
        ZPLocalizedString("It seems you are having an issue with this package. Would you like to send an email to the developer asking for support first ? Reviews should not be used to report issues."));
    auto weak = weakSelf();
    alert->addAction({ ZPLocalizedString("Send email"), ui::AlertActionStyle::Default, [weak](const ui::AlertAction&) {
                          if (auto screen = weak.lock())
                              screen->contactDeveloper();
                      } });
    alert->addAction({ ZPLocalizedString("Leave review"), ui::AlertActionStyle::Default, [weak, title, text, rate](const ui::AlertAction&) {
                          if (auto screen = weak.lock())
                              screen->postReview(title, text, rate.value_or(0));
                      } });
    m_lastOpened = alert;
    presentViewController(alert, true);
}

void PackageDetailsViewController::postReview(const std::string& title, const std::string& text, std::int64_t rate)
{
    const std::string cardTitle = stringWithFormatArguments(ZPLocalizedString("%@ Review"), { stringFor("name") });
    // Without stars the post would wipe the stored rating; without an account it is nobody's.
    if (rate < 1 || rate > 5) {
        showCard(cardTitle, ZPLocalizedString("Choose one to five stars"));
        return;
    }
    const auto username = ZPAccount::instance().returnUsername();
    if (!username || username->empty()) {
        showCard(cardTitle, ZPLocalizedString("Sign in to your account to leave a review"));
        return;
    }
    if (auto store = ObjectStore::defaultStore())
        if (auto error = ZPRPackages::sharedPackages().setRating(m_packageIdentifier, rate))
            ZPLog("Rating of %s not stored: %s", m_packageIdentifier.c_str(), error->localizedDescription.c_str());
    auto client = std::make_shared<ZPPackageRatings>(*username);
    auto weak = weakSelf();
    client->postRatingReview(stringFor("identifier"), text, title, rate, [weak, client, cardTitle](std::optional<std::string> answer) {
        performOnMainThread([weak, cardTitle, answer = answer.value_or("")] {
            if (auto screen = weak.lock()) {
                screen->updateRatingInfo();
                screen->showCard(cardTitle, reviewAnswerMessage(answer));
            }
        });
    });
}

} // namespace tessaline
