/*
 * Runs the account screen: the constructor ties operation names to member functions, which push a
 * screen, present a sheet or card, or change the account. viewDidLoad builds the header, then
 * fills it through refreshAccount, which runs again after signing in or out. Backup and restore
 * first turn away a signed-out user; a retrieved setup then goes through showRetrievalOutcome and
 * restoreSelections to a card or to the restoration screen. Answers that arrive later hold the
 * screen weakly and reach it on the main thread. The maker's pages and the external application
 * hooks are shared by the whole process under one mutex, and callers work on copies.
 */
#include "account/AccountPlistViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "account/CreditsViewController.h"
#include "account/LoginViewController.h"
#include "account/RepoStoresListController.h"
#include "kit/extensions/ZPRoundedImage.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/packages/ZPRPackages.h"
#include "engine/backup/ZPBackupTessalineSetupTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"
#include "webservices/maker/ZPAccount.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>
#include <unordered_set>

namespace tessaline {

namespace {

std::mutex& applicationsMutex()
{
    // A function-local static is built on first use, so a setter called during another file's
    // static initialisation still finds a working mutex. The two storages below rely on the same
    // rule.
    static std::mutex mutex;
    return mutex;
}

// Hands out a bare reference without locking: callers must hold applicationsMutex for as long as
// they use it.
AccountPlistViewController::ExternalApplications& applicationsStorage()
{
    static AccountPlistViewController::ExternalApplications applications;
    return applications;
}

AccountPlistViewController::ExternalApplications externalApplications()
{
    // The copy is made before the lock is released, and the hooks are called later on that copy. A
    // hook may therefore call setExternalApplications itself without deadlocking on this mutex,
    // which is not recursive.
    std::lock_guard lock(applicationsMutex());
    return applicationsStorage();
}

// Guarded by applicationsMutex too, despite that mutex's name; the same locking rule applies to
// the reference returned here.
AccountPlistViewController::MakerPages& pagesStorage()
{
    static AccountPlistViewController::MakerPages pages;
    return pages;
}

std::string lowercased(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for non-ASCII bytes where char is signed.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

} // namespace

void AccountPlistViewController::setExternalApplications(ExternalApplications applications)
{
    std::lock_guard lock(applicationsMutex());
    applicationsStorage() = std::move(applications);
}

void AccountPlistViewController::setMakerPages(MakerPages pages)
{
    std::lock_guard lock(applicationsMutex());
    pagesStorage() = std::move(pages);
}

AccountPlistViewController::MakerPages AccountPlistViewController::makerPages()
{
    std::lock_guard lock(applicationsMutex());
    return pagesStorage();
}

AccountPlistViewController::AccountPlistViewController()
    : RootViewController(dataWithPlist("Account"))
{
    // Only these names are reachable from the list's rows.
    registerDisplayValue("signInOutButtonTitle", [this] { return std::optional(signInOutButtonTitle()); });
    // Pointers to members, so a new row operation needs just one more entry here. The strings must
    // match the names used by the "Account" list exactly.
    const std::pair<const char*, void (AccountPlistViewController::*)()> operations[] = {
        { "openPurchased", &AccountPlistViewController::openPurchased },
        { "openCommercialStores", &AccountPlistViewController::openCommercialStores },
        { "openWishlist", &AccountPlistViewController::openWishlist },
        { "openFollowed", &AccountPlistViewController::openFollowed },
        { "signInOut", &AccountPlistViewController::signInOut },
        { "openSettings", &AccountPlistViewController::openSettings },
        { "openCredits", &AccountPlistViewController::openCredits },
        { "openChangelog", &AccountPlistViewController::openChangelog },
        { "openGithubIssues", &AccountPlistViewController::openGithubIssues },
        { "openDiscordJoin", &AccountPlistViewController::openDiscordJoin },
        { "openCroudinProject", &AccountPlistViewController::openCroudinProject },
        { "openTwitter", &AccountPlistViewController::openTwitter },
        { "openQuorvanWebsite", &AccountPlistViewController::openQuorvanWebsite },
        { "createBackup", &AccountPlistViewController::createBackup },
        { "openBackup", &AccountPlistViewController::openBackup },
    };
    // The init-capture copies the member pointer into the closure, which must not refer to the
    // local table: that is gone once the constructor returns.
    for (const auto& [name, method] : operations)
        registerOperation(name, [this, method = method] { (this->*method)(); });
}

AccountPlistViewController::~AccountPlistViewController() = default;

bool AccountPlistViewController::isSignedIn()
{
    const ZPAccount& account = ZPAccount::instance();
    // An absent value and an empty string both count as missing. The user id is tested against
    // zero alone, so a negative id still counts as signed in; openBackup depends on this when it
    // converts the id to unsigned.
    auto present = [](const std::optional<std::string>& value) { return value && !value->empty(); };
    return present(account.returnUsername()) && present(account.returnPassword()) && account.returnUserID() != 0
        && present(account.returnEmail());
}

std::string AccountPlistViewController::signInOutButtonTitle() const
{
    return ZPLocalizedString(isSignedIn() ? "Sign Out" : "Sign In");
}

// MARK: - Header

std::shared_ptr<ui::View> AccountPlistViewController::headerView()
{
    auto header = std::make_shared<ui::View>(ui::Rect { 0, 0, view()->bounds().width, kHeaderHeight });
    m_accountImageview = std::make_shared<ui::ImageView>();
    m_accountImageview->setContentMode(ui::ContentMode::ScaleAspectFill);
    // A given avatar is rounded by half its side, 45 of 90, which makes a circle; the stock
    // artwork gets a radius of 23, a rounded square. The view's corner radius repeats the image's
    // own, so change both together.
    if (!m_avatarImage.isEmpty()) {
        m_accountImageview->setImage(roundedImage(m_avatarImage, kAvatarSide, kAvatarSide / 2));
        m_accountImageview->setCornerRadius(kAvatarSide / 2);
    } else {
        m_accountImageview->setImage(roundedResourceImage("iTunesArtwork.png", kAvatarSide, 23));
        m_accountImageview->setCornerRadius(23);
    }
    header->addSubview(m_accountImageview);
    m_accountNameLabel = std::make_shared<ui::Label>();
    m_accountNameLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_accountNameLabel->setTextAlignment(ui::TextAlignment::Center);
    m_accountEmailLabel = std::make_shared<ui::Label>();
    m_accountEmailLabel->setFont(ui::Font::systemFontOfSize(16));
    m_accountEmailLabel->setTextAlignment(ui::TextAlignment::Center);
    // There may be no palette yet; the labels then keep their default colours until
    // paletteDidChange sets them.
    if (auto colours = palette()) {
        m_accountNameLabel->setTextColor(colours->primaryTextColor());
        m_accountEmailLabel->setTextColor(colours->secondaryTextColor());
    }
    header->addSubview(m_accountNameLabel);
    header->addSubview(m_accountEmailLabel);
    // Top to bottom, spread evenly over the height: a gap of 20, the avatar, the name, the
    // e-mail, a gap of 20.
    ui::View* raw = header.get();
    // The handler is stored in the header, so it holds the header as a raw pointer: a shared one
    // would make the header own itself and never be freed. The subviews are captured as local
    // copies instead of through the members, so an older header keeps laying out its own views if
    // headerView runs again.
    auto avatar = m_accountImageview;
    auto name = m_accountNameLabel;
    auto email = m_accountEmailLabel;
    header->layoutHandler = [raw, avatar, name, email] {
        const ui::Rect bounds = raw->bounds();
        const double nameHeight = std::ceil(name->font().pointSize * 1.3);
        const double emailHeight = std::ceil(email->font().pointSize * 1.3);
        // Four equal gaps share what is left. At the full height of 210 with 16-point fonts, each
        // label is ceil(20.8) = 21 high, so the gap is (210 - 20 - 90 - 21 - 21 - 20) / 4 = 9.5.
        // The avatar then starts at 29.5, the name at 129 and the e-mail at 159.5. In a header too
        // low for its content the gap stops at 0, so the views run past the bottom instead of
        // overlapping.
        const double spacing = std::max(0.0, (bounds.height - 20 - kAvatarSide - nameHeight - emailHeight - 20) / 4);
        double y = 20 + spacing;
        avatar->setFrame({ (bounds.width - kAvatarSide) / 2, y, kAvatarSide, kAvatarSide });
        y += kAvatarSide + spacing;
        name->setFrame({ 0, y, bounds.width, nameHeight });
        y += nameHeight + spacing;
        email->setFrame({ 0, y, bounds.width, emailHeight });
    };
    header->setNeedsLayout();
    return header;
}

void AccountPlistViewController::refreshAccount()
{
    // headerView creates both labels together, so testing one covers the other. Before the header
    // exists there is nothing to fill, and viewDidLoad calls this again once it does.
    if (!m_accountNameLabel)
        return;
    const ZPAccount& account = ZPAccount::instance();
    const auto name = account.returnUsername();
    const auto email = account.returnEmail();
    // Signed out there is no account to name: the header says so rather than showing the
    // fields' placeholders as if they were someone's name and address.
    const bool signedIn = name && !name->empty();
    m_accountNameLabel->setText(signedIn ? *name : ZPLocalizedString("Not Signed In"));
    m_accountEmailLabel->setText(signedIn && email ? *email : std::string());
    // Hidden as well as emptied, also when a signed-in account has no e-mail.
    m_accountEmailLabel->setHidden(!signedIn || !email || email->empty());
    // The sign-in row's title depends on the account too, so the rows are reloaded along with the
    // header.
    if (auto table = tableView())
        table->reloadData();
}

void AccountPlistViewController::viewDidLoad()
{
    RootViewController::viewDidLoad();
    // The header has to come first: refreshAccount returns at once while the labels do not exist.
    setTableHeaderView(headerView());
    refreshAccount();
}

void AccountPlistViewController::viewWillAppear(bool animated)
{
    RootViewController::viewWillAppear(animated);
    if (auto navigation = navigationController())
        navigation->setNavigationBarHidden(false, animated);
}

void AccountPlistViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    // Style 0 alone gets its own background and cell colours. Any other style must drop them, or
    // they would stay in force after a switch away from style 0.
    if (style == 0) {
        setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96, 1.0), "backgroundColor");
        setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        resetOverridesColors();
    }
}

void AccountPlistViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    RootViewController::paletteDidChange(palette);
    // The palette can be null, and it can change before the header is built; the table is reloaded
    // in either case.
    if (palette && m_accountNameLabel) {
        m_accountNameLabel->setTextColor(palette->primaryTextColor());
        m_accountEmailLabel->setTextColor(palette->secondaryTextColor());
    }
    if (auto table = tableView())
        table->reloadData();
}

// MARK: - Opening screens

void AccountPlistViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    // Recorded before the navigation controller is looked up, so lastOpenedScreen reports the
    // screen even when there is nothing to push it on. The reference is strong and keeps the
    // screen alive until the next one replaces it.
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void AccountPlistViewController::present(const std::shared_ptr<ui::ViewController>& screen)
{
    m_lastOpened = screen;
    presentViewController(screen, true);
}

void AccountPlistViewController::showCard(const std::string& title, const std::string& message)
{
    // The title is a localization key and is looked up here, while the message must arrive already
    // localized. The card has one button, hence the empty second title and the empty callback.
    auto card = ErrorViewController::make();
    card->showWithTitle(ZPLocalizedString(title), message, 1, ZPLocalizedString("OK"), "", std::function<void()>());
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    present(card);
}

void AccountPlistViewController::openPurchased()
{
    // The category is passed twice: localized as the title to show, and as the untranslated key.
    if (auto navigator = ZPNavigator::shared())
        push(navigator->packageListScreen(ZPPackageList::ofCategory(ZPLocalizedString(kCategorySpecial_SileoPackages), kCategorySpecial_SileoPackages)));
}

void AccountPlistViewController::openCommercialStores()
{
    push(std::make_shared<RepoStoresListController>());
}

void AccountPlistViewController::openWishlist()
{
    // The card is for an empty wishlist only. With packages in it but no navigator, nothing opens
    // and no card appears.
    if (ZPRPackages::sharedPackages().countOfPackagesInWishlist() > 0) {
        if (auto navigator = ZPNavigator::shared())
            push(navigator->wishlistScreen());
        return;
    }
    showCard("Packages Wishlist", ZPLocalizedString("There are no packages in your wishlist"));
}

void AccountPlistViewController::openFollowed()
{
    if (!ZPRDevelopers().arrayOfFollowedDevelopers().empty()) {
        if (auto navigator = ZPNavigator::shared())
            push(navigator->followedDevelopersScreen());
        return;
    }
    showCard("Followed Developers", ZPLocalizedString("You are not following any developers"));
}

void AccountPlistViewController::signInOut()
{
    // The sign-in can finish after this screen is gone, so the closure keeps a weak pointer and
    // locks it only on the main thread. The static cast is sound because the pointer was taken
    // from this very object.
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto refresh = [weak] {
        performOnMainThread([weak] {
            if (auto self = std::static_pointer_cast<AccountPlistViewController>(weak.lock()))
                self->refreshAccount();
        });
    };
    if (isSignedIn()) {
        ZPAccount::instance().logout();
        refresh();
        return;
    }
    auto login = std::make_shared<LoginViewController>();
    login->isInvokedFromSettings = true;
    // The same closure serves signing out and the end of the sign-in. It needs no result, because
    // refreshAccount reads the account afresh; a cancelled sign-in simply redraws the same state.
    login->dismissCompletion = refresh;
    // The sign-in brings its own "Close" item; its bar shows it.
    present(ui::NavigationController::withRoot(login));
}

void AccountPlistViewController::openSettings()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->settingsScreen());
}

void AccountPlistViewController::openCredits()
{
    push(std::make_shared<CreditsViewController>());
}

void AccountPlistViewController::openChangelog()
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->changelogScreen(false));
}

// MARK: - The maker's pages

void AccountPlistViewController::openURLInBrowser(const std::string& url)
{
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto navigation = closableNavigation(navigator->webPageScreen(url, url, true));
    navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
    present(navigation);
}

void AccountPlistViewController::openInApplicationOrBrowser(const std::string& scheme, const std::string& applicationLink, const std::string& webPage)
{
    const ExternalApplications applications = externalApplications();
    // Both hooks are tested first because calling an empty std::function throws. The order
    // matters: an application must claim the scheme before it is handed the link, and if it then
    // returns false the web page opens after all.
    if (applications.canOpenScheme && applications.open && applications.canOpenScheme(scheme) && applications.open(applicationLink))
        return;
    openURLInBrowser(webPage);
}

void AccountPlistViewController::openGithubIssues()
{
    openURLInBrowser(makerPages().issueTracker);
}

void AccountPlistViewController::openDiscordJoin()
{
    // One snapshot supplies both addresses, so a setMakerPages call in between cannot pair an old
    // invitation with a new page.
    const MakerPages pages = makerPages();
    openInApplicationOrBrowser("discord://", pages.chatInvite, pages.chatWebInvite);
}

void AccountPlistViewController::openCroudinProject()
{
    openURLInBrowser(makerPages().translationProject);
}

void AccountPlistViewController::openTwitter()
{
    const MakerPages pages = makerPages();
    openInApplicationOrBrowser("twitter://", "twitter://user?screen_name=" + pages.socialAccountName, pages.socialWebProfile);
}

void AccountPlistViewController::openQuorvanWebsite()
{
    openURLInBrowser(makerPages().website);
}

// MARK: - Backup and restore

bool AccountPlistViewController::refuseWhileSignedOut(const std::string& title)
{
    // Backups are filed under the account's id: signed out, that is 0, which would upload this
    // setup where anyone's restore finds it and restore someone else's.
    if (isSignedIn())
        return false;
    showCard(title, ZPLocalizedString(kSignInForBackupText));
    // True tells the caller to stop, as the explanation is already on screen.
    return true;
}

void AccountPlistViewController::createBackup()
{
    // Nothing is uploaded here: this only asks, and the card's second button leads to
    // backupOnline.
    if (refuseWhileSignedOut(ZPBackupTessalineSetupTask::kTitle))
        return;
    auto card = ErrorViewController::make();
    card->setDelegate(std::static_pointer_cast<AccountPlistViewController>(shared_from_this()));
    card->showWithTitle(ZPLocalizedString(ZPBackupTessalineSetupTask::kTitle),
        ZPLocalizedString("Do you really want to backup configured sources and installed packages? This feature may be useful if you plan to restore "
                          "your device and restore your Tessaline setup afterwards. Please note that these information will be uploaded to our server."),
        2, ZPLocalizedString("Cancel"), ZPLocalizedString("Backup now"), errorSelector(&AccountPlistViewController::backupOnline));
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    present(card);
}

void AccountPlistViewController::backupOnline()
{
    // Captures nothing, so the task is queued even if the screen has closed. The user id, sources
    // and packages are read when the block runs on the main thread, not when the button is
    // pressed.
    performOnMainThread([] {
        auto task = std::make_shared<ZPBackupTessalineSetupTask>(ZPAccount::instance().returnUserID(),
            ZPRSources::sharedSources().arrayOfConfiguredSources(), ZPRPackages::sharedPackages().arrayOfInstalledPackagesByIdentifier());
        ZPPipelineManager::sharedManager().queueTask(task);
    });
}

void AccountPlistViewController::openBackup()
{
    if (refuseWhileSignedOut(kRestorationTitle))
        return;
    // A double click asks the service once and shows one answer.
    if (m_retrievingSetup)
        return;
    // Set only after the signed-out check, and cleared when the answer arrives, whether it
    // succeeded or failed. An early return added between here and the request would block the
    // restore row for the life of the screen.
    m_retrievingSetup = true;
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // The id is stored as a signed 32-bit value; the service knows it as the unsigned one.
    const auto userID = static_cast<std::uint32_t>(ZPAccount::instance().returnUserID());
    // The conversion above keeps the bits, so a stored -1 is asked for as 4294967295. The answer
    // moves to the main thread before it touches the flag or the interface, and is dropped if the
    // screen has gone.
    ZPSetupRetrieval::retrieveSetup(userID, [weak](ZPSetupRetrieval::Outcome outcome) {
        performOnMainThread([weak, outcome = std::move(outcome)] {
            if (auto self = std::static_pointer_cast<AccountPlistViewController>(weak.lock())) {
                self->m_retrievingSetup = false;
                self->showRetrievalOutcome(outcome);
            }
        });
    });
}

void AccountPlistViewController::restoreBackupWithJSONData(const std::string& data)
{
    // A parse failure leaves the setup empty but sets the message. showRetrievalOutcome tests the
    // message first, so unreadable data is not reported as an empty backup.
    ZPSetupRetrieval::Outcome outcome;
    if (auto setup = ZPSetupRetrieval::parseBackup(data))
        outcome.setup = std::move(*setup);
    else
        outcome.message = ZPSetupRetrieval::kRetrievalErrorText;
    showRetrievalOutcome(outcome);
}

std::pair<ZPRestoreSelection, ZPRestoreSelection> AccountPlistViewController::restoreSelections(const ZPRetrievedSetup& setup)
{
    ZPRestoreSelection sources;
    ZPRestoreSelection packages;
    // Drops repeats while keeping the first position: packages a, b, a with only a installed give
    // a unticked, then b ticked. Repeats are matched exactly, letter case included.
    std::unordered_set<std::string> seen;
    for (const auto& location : setup.sources) {
        if (seen.insert(location).second)
            sources.emplace_back(location, !ZPRSources::sharedSources().sourceWithLocation(location).has_value());
    }
    // Sources and packages are separate lists, so the set starts afresh; otherwise a text already
    // seen among the sources would be dropped from the packages.
    seen.clear();
    const ZPRPackages& store = ZPRPackages::sharedPackages();
    for (const auto& identifier : setup.packages) {
        // The lowercase form serves the installed lookup only; the checklist keeps the identifier
        // as the backup spells it.
        if (seen.insert(identifier).second)
            packages.emplace_back(identifier, !store.packageIsInstalled(lowercased(identifier)));
    }
    return { std::move(sources), std::move(packages) };
}

void AccountPlistViewController::showRetrievalOutcome(const ZPSetupRetrieval::Outcome& outcome)
{
    // The order of the checks matters: an error comes with an empty setup, so the message has to
    // be handled before the test for an empty backup.
    if (outcome.message) {
        showCard(kRestorationTitle, ZPLocalizedString(*outcome.message));
        return;
    }
    if (outcome.setup.isEmpty()) {
        showCard(kRestorationTitle, ZPLocalizedString(kEmptyBackupText));
        return;
    }
    auto [sources, packages] = restoreSelections(outcome.setup);
    auto ticked = [](const ZPRestoreSelection& selection) {
        return std::any_of(selection.begin(), selection.end(), [](const auto& entry) { return entry.second; });
    };
    // One ticked entry in either list is enough to open the checklists directly. With none,
    // everything is already here, and the card below asks first.
    if (ticked(sources) || ticked(packages)) {
        pushRestoration(std::move(sources), std::move(packages));
        return;
    }
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    auto card = ErrorViewController::make();
    // The button is pressed after this function has returned, so the closure owns copies of both
    // selections. It passes them on unchanged, and the checklists open with nothing ticked.
    card->showWithTitle(ZPLocalizedString(kRestorationTitle), ZPLocalizedString(kAllInstalledText), 2, ZPLocalizedString("Cancel"),
        ZPLocalizedString("Show"), std::function<void()>(weakly(this, [sources, packages](AccountPlistViewController& self) {
            self.pushRestoration(sources, packages);
        })));
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    present(card);
}

// Takes the selections by value: the direct path moves its lists in, while the card's button
// passes copies and keeps its own.
void AccountPlistViewController::pushRestoration(ZPRestoreSelection sources, ZPRestoreSelection packages)
{
    if (auto navigator = ZPNavigator::shared())
        push(navigator->restorationScreen(std::move(sources), std::move(packages)));
}

} // namespace tessaline
