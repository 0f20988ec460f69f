/*
 * Shows a store account as a header with icon, user name, e-mail and a login button, above a table
 * that lists the paid packages or holds a single message row. The Cydia store takes its sign-in
 * state from CydiaStore, every other store from ZPRepoStoreAPI. Changes of that state go through
 * setSignedIn, which updates m_isSignedIn and the header on the main thread; refreshUserInfo then
 * fetches the account, and does nothing while that flag is false, so the order matters. Package
 * rows come from the query in m_purchasedPackages, not from the fetched answer, and a change of
 * the query reloads the table.
 */
#include "account/RepoStoreDetailsViewController.h"

#include "account/CydiaStore.h"
#include "account/CydiaStoreLoginController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/cells/SearchCell.h"
#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"
#include "webservices/payment/ZPRepoStoreAPI.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

namespace {
// Rows under kCell are cast to SearchCell without a check, while kBanner rows are plain cells for
// the message, so the two kinds must keep separate identifiers.
constexpr const char* kCell = "cell";
constexpr const char* kBanner = "banner";
// The platform's red for warnings.
constexpr ui::Color kSystemRed = ui::Color::rgb(1.0, 59.0 / 255, 48.0 / 255);

// Puts the value in place of the first "%@" only; a format without one comes back unchanged.
// "Error: (%@)" with "timeout" gives "Error: (timeout)". Percent signs inside the value are left
// alone, as the result is not scanned again.
std::string formatted(const std::string& format, const std::string& value)
{
    std::string text = format;
    if (const std::size_t at = text.find("%@"); at != std::string::npos)
        text.replace(at, 2, value);
    return text;
}
} // namespace

RepoStoreDetailsViewController::RepoStoreDetailsViewController(std::string sourceLocation, std::shared_ptr<StoreVendorInfo> vendorInfo)
    : m_sourceLocation(std::move(sourceLocation))
    , m_vendorInfo(std::move(vendorInfo))
{
    // A missing record counts as an error just like one that carries an error. This has to be
    // worked out before the next step replaces the null pointer, or the missing record would pass
    // for a good one.
    m_errorRetreivingVendorInfo = !m_vendorInfo || m_vendorInfo->error.has_value();
    // An empty record stands in, so the other methods can read m_vendorInfo without testing it for
    // null.
    if (!m_vendorInfo)
        m_vendorInfo = std::make_shared<StoreVendorInfo>();
    m_isCydiaStore = m_sourceLocation == CydiaStore::location();
    setTitle(m_vendorInfo->name.value_or(ZPLocalizedString("User Info")));
}

RepoStoreDetailsViewController::~RepoStoreDetailsViewController() = default;

void RepoStoreDetailsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto parts = addStoreScreenParts(*view());
    m_table = parts.table;
    m_header = parts.header;
    m_screenView = parts.screenView;
}

void RepoStoreDetailsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // The screen must already be owned by a shared_ptr, as shared_from_this throws otherwise.
    // Callbacks below capture the weak pointer, so they do not keep the screen alive.
    auto self = std::static_pointer_cast<RepoStoreDetailsViewController>(shared_from_this());
    std::weak_ptr<RepoStoreDetailsViewController> weak = self;

    setUpStoreTable(*m_table, std::static_pointer_cast<ui::TableViewDataSource>(self), std::static_pointer_cast<ui::TableViewDelegate>(self), kRowHeight);
    m_table->registerCell(kBanner, [](const std::string& identifier) {
        return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
    });

    m_sourceIconView = std::make_shared<ui::ImageView>(m_vendorInfo->image);
    // A vendor record without an image falls back to the source's icon, which iconChanged asks for
    // again when it changes.
    if (m_vendorInfo->image.isNull())
        RowIcons::showSourceIcon(m_sourceIconView, m_sourceLocation, { 90, 90 });
    m_sourceIconView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_sourceIconView->setCornerRadius(23);
    m_header->addItem(m_sourceIconView, 90, 90);
    m_usernameLabel = std::make_shared<ui::Label>();
    m_usernameLabel->setText(ZPLocalizedString("Username:"));
    m_usernameLabel->setFont(ui::Font::boldSystemFontOfSize(16));
    m_usernameLabel->setTextAlignment(ui::TextAlignment::Center);
    m_header->addItem(m_usernameLabel, 0, 20, 1);
    m_emailLabel = std::make_shared<ui::Label>();
    m_emailLabel->setText(ZPLocalizedString("Email:"));
    m_emailLabel->setFont(ui::Font::systemFontOfSize(16));
    m_emailLabel->setTextAlignment(ui::TextAlignment::Center);
    m_header->addItem(m_emailLabel, 0, 20, 1);
    m_loginOutButton = std::make_shared<ui::Button>();
    m_loginOutButton->setCornerRadius(13);
    m_loginOutButton->setTitleColor(ui::Color::whiteColor());
    m_loginOutButton->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &RepoStoreDetailsViewController::logInOutButtonPressed));
    m_header->addItem(m_loginOutButton, 0, 36, 0.7);
    // A first title from the state known so far; setSignedIn sets it again.
    updateButtonTitle();

    auto& center = NotificationCenter::defaultCenter();
    for (const char* name : { ZPIconProvider::kSourceIconChangedNotification, ZPIconProvider::kPackageIconChangedNotification }) {
        m_observers.emplace_back(center.addObserver(name, this, [weak, name = std::string(name)](const Notification& notification) {
            // The pointer leads into the notification, which is only lent for this call, so the
            // string is copied before the work moves to the main thread. A notification without a
            // string is ignored.
            const auto* object = notification.objectAs<std::string>();
            if (!object)
                return;
            performOnMainThread(weakly(weak, [name, object = *object](RepoStoreDetailsViewController& screen) {
                screen.iconChanged(name, object);
            }));
        }));
    }
    m_observers.emplace_back(center.addObserver(CydiaStoreSigninStatusDidChangeNotification, this, [weak](const Notification& notification) {
        const bool* value = notification.objectAs<bool>();
        const bool signedIn = value && *value;
        if (auto screen = weak.lock())
            screen->setSignedIn(signedIn);
    }));

    if (m_isCydiaStore) {
        setSignedIn(CydiaStore::isSignedIn());
    } else {
        // The refresh button is given only to stores whose account can be fetched; refreshUserInfo
        // returns at once for the Cydia store.
        navigationItem().setRightBarButtonItem(ui::BarButtonItem::withSystemItem(ui::SystemItem::Refresh, weakCall(weak, &RepoStoreDetailsViewController::refreshUserInfo)));
        setSignedIn(ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(m_sourceLocation));
        refreshUserInfo();
    }

    // The query is chosen by the kind of store and sorted by name. Its rows are addressed by
    // index, so the table's row numbers are positions in this sorted list.
    m_purchasedPackages = (m_isCydiaStore ? ZPRPackages::sharedPackages().packagesPaidThroughCydia()
                                          : ZPRPackages::sharedPackages().packagesPaidThroughSileo(m_sourceLocation))
                              .sorted("name", true);
    m_purchasedPackagesNotification = m_purchasedPackages.addNotificationBlock([weak](const Results<ZPRPackage>&, const ResultsChange& change) {
        // A failed change leaves the rows as they are.
        if (change.error)
            return;
        if (auto screen = weak.lock())
            screen->purchasesChanged();
    });
    // The base coloured the screen before its header existed.
    if (auto palette = this->palette())
        paletteDidChange(palette);
    // setSignedIn above may have judged m_hasZeroPackages before the query was in place, so the
    // flag and the rows are worked out again from the real list.
    purchasesChanged();
}

// The stored credentials may have changed while another screen was in front, so they are compared
// again each time this one returns.
void RepoStoreDetailsViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    followStoredCredentials();
}

// Compares the stored credentials with what the screen shows and brings the screen up to date.
// Answers true when the two differed: credentials stored while the screen shows "Login" give
// setSignedIn(true), a refresh and true, and logInOutButtonPressed then stops there. The Cydia
// store is left out, and before loadView there is no table to update.
bool RepoStoreDetailsViewController::followStoredCredentials()
{
    if (m_isCydiaStore || !m_table)
        return false;
    const bool stored = ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(m_sourceLocation);
    if (stored == m_isSignedIn)
        return false;
    setSignedIn(stored);
    std::weak_ptr<RepoStoreDetailsViewController> weak = std::static_pointer_cast<RepoStoreDetailsViewController>(shared_from_this());
    // Sent to the main thread after setSignedIn's own work, because refreshUserInfo gives up while
    // m_isSignedIn is still false.
    if (stored)
        performOnMainThread(weakCall(weak, &RepoStoreDetailsViewController::refreshUserInfo));
    return true;
}

void RepoStoreDetailsViewController::purchasesChanged()
{
    // An empty list counts as "no purchases" only for a signed-in account; signed out, it says
    // nothing about what the user owns.
    m_hasZeroPackages = m_isSignedIn && m_purchasedPackages.empty();
    m_table->reloadData();
}

void RepoStoreDetailsViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    applyStorePaletteOverrides(*this, style);
}

namespace {
// The WCAG contrast ratio, from 1 for equal colours to 21 for black on white: (1 + 0.05) / (0 +
// 0.05). The order of the two colours does not matter, and their alpha is not considered.
double contrastRatio(const ui::Color& one, const ui::Color& other)
{
    const auto luminance = [](const ui::Color& color) {
        const auto channel = [](double value) {
            value = std::clamp(value, 0.0, 1.0);
            // Undoes the sRGB curve so the weights below apply to linear light: a channel of 0.5
            // becomes about 0.214. The weights add up to 1, so white has a luminance of 1.
            return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(color.red) + 0.7152 * channel(color.green) + 0.0722 * channel(color.blue);
    };
    const double a = luminance(one), b = luminance(other);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}
} // namespace

void RepoStoreDetailsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // The first call can come before viewDidLoad has made the header; then only the background is
    // coloured, and viewDidLoad calls again. The button is created after both labels, so testing
    // it covers them too.
    if (!m_table || !m_loginOutButton)
        return;
    m_table->setBackgroundColor(palette->backgroundColor());
    m_usernameLabel->setTextColor(palette->primaryTextColor());
    m_emailLabel->setTextColor(palette->secondaryTextColor());
    m_loginOutButton->setBackgroundColor(palette->tintColor());
    // White reads on the light style's deep cyan, not on the dark styles' bright one (2.1:1):
    // there the title is dark.
    m_loginOutButton->setTitleColor(contrastRatio(ui::Color::whiteColor(), palette->tintColor()) >= 4.5 ? ui::Color::whiteColor() : ui::Color::darkTextColor());
    // Rows take their colours in cellForRowAtIndexPath, so they are built anew for the new
    // palette.
    m_table->reloadData();
}

double RepoStoreDetailsViewController::headerHeight() const
{
    // Before loadView there is no screen view to ask, so the basic height is given.
    return m_screenView ? m_screenView->headerHeight() : kHeaderHeight;
}

void RepoStoreDetailsViewController::updateButtonTitle()
{
    // The store may name its own button for signing in, but the title for signing out is the
    // application's.
    m_loginOutButton->setTitle(m_isSignedIn ? ZPLocalizedString("Logout") : m_vendorInfo->buttonTitle.value_or(ZPLocalizedString("Login")));
}

// Can be called from any thread: the changes are made in a block on the main thread, which is
// skipped if the screen has gone or has no table. The caller should not count on m_isSignedIn
// having changed when this returns, so work that depends on it is sent the same way.
void RepoStoreDetailsViewController::setSignedIn(bool signedIn)
{
    std::weak_ptr<RepoStoreDetailsViewController> weak = std::static_pointer_cast<RepoStoreDetailsViewController>(shared_from_this());
    performOnMainThread(weakly(weak, [signedIn](RepoStoreDetailsViewController& screen) {
        if (!screen.m_table)
            return;
        if (screen.m_isCydiaStore) {
            // The argument is not used for this store; CydiaStore is asked when the block runs.
            screen.m_isSignedIn = CydiaStore::isSignedIn();
            screen.m_usernameLabel->setHidden(true);
            screen.m_emailLabel->setHidden(true);
            screen.m_screenView->setHeaderHeight(kHeaderHeight);
        } else {
            screen.m_isSignedIn = signedIn;
            screen.m_usernameLabel->setHidden(!signedIn);
            screen.m_emailLabel->setHidden(!signedIn);
            // The header is taller while signed in, to make room for the two labels shown then.
            screen.m_screenView->setHeaderHeight(signedIn ? kSignedInHeaderHeight : kHeaderHeight);
            if (!signedIn) {
                // The labels and the record keep nothing of the account that left.
                screen.m_usernameLabel->setText(ZPLocalizedString("Username:"));
                screen.m_emailLabel->setText(ZPLocalizedString("Email:"));
                // The record is shared with whoever passed it to the constructor, so the account's
                // details disappear there as well.
                screen.m_vendorInfo->username.reset();
                screen.m_vendorInfo->email.reset();
                screen.m_vendorInfo->purchases.reset();
            }
        }
        // The labels and the header height have just changed, so the header is laid out at once
        // and not left for a later pass.
        screen.m_header->setNeedsLayout();
        screen.m_header->layoutIfNeeded();
        screen.updateButtonTitle();
        // Worked out after m_isSignedIn has its new value, which it depends on.
        screen.m_hasZeroPackages = screen.m_isSignedIn && screen.m_purchasedPackages.empty();
        screen.m_table->reloadData();
    }));
}

void RepoStoreDetailsViewController::logInOutButtonPressed()
{
    if (m_isCydiaStore) {
        // The same controller opens whether the user is signed in or not; a change of status comes
        // back through the notification observed in viewDidLoad.
        auto login = std::make_shared<CydiaStoreLoginController>();
        auto navigation = ui::NavigationController::withRoot(login);
        navigation->setModalPresentationStyle(ui::ModalPresentationStyle::FormSheet);
        m_lastOpened = login;
        presentViewController(navigation, true);
        return;
    }
    // The button does what its title says: a screen that fell out of step with the stored
    // credentials is brought up to date instead of signing out under "Login" (or opening a
    // sign-in page under "Logout").
    if (followStoredCredentials())
        return;
    std::weak_ptr<RepoStoreDetailsViewController> weak = std::static_pointer_cast<RepoStoreDetailsViewController>(shared_from_this());
    // Here the stored credentials and the screen agree, since followStoredCredentials answered
    // false, so the branch taken matches the button's title.
    if (ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(m_sourceLocation)) {
        ZPRepoStoreAPI::logoutOfSource(m_sourceLocation, [weak, location = m_sourceLocation](bool success) {
            if (!success)
                return;
            // The provider forgets the credentials only when it answers: a sign-out it never
            // heard of leaves the store signed in, and the screen says so (its button would
            // otherwise read "Login" and sign out again), with the purchases read anew.
            performOnMainThread(weakly(weak, [location](RepoStoreDetailsViewController& screen) {
                const bool signedIn = ZPRepoStoreAPI::userIsAuthenticatedForStoreLocation(location);
                screen.setSignedIn(signedIn);
                if (signedIn)
                    screen.refreshUserInfo();
            }));
        });
    } else {
        ZPRepoStoreAPI::loginToSource(m_sourceLocation, [weak](bool success) {
            // A sign-in that did not succeed leaves the screen as it was.
            if (!success)
                return;
            performOnMainThread(weakly(weak, [](RepoStoreDetailsViewController& screen) {
                // The state is set before the refresh, which would return at once on a screen
                // still marked as signed out.
                screen.setSignedIn(true);
                screen.refreshUserInfo();
            }));
        });
    }
}

// Clears the mark set by refreshUserInfo. Both a failed and a good answer have to come through
// here, or every later refresh would return at once.
void RepoStoreDetailsViewController::endRefreshing()
{
    m_refreshing = false;
}

void RepoStoreDetailsViewController::refreshUserInfo()
{
    // One request at a time: a second press while an answer is awaited does nothing. Signed out,
    // there is no account to ask about.
    if (m_isCydiaStore || !m_isSignedIn || m_refreshing)
        return;
    m_refreshing = true;
    std::weak_ptr<RepoStoreDetailsViewController> weak = std::static_pointer_cast<RepoStoreDetailsViewController>(shared_from_this());
    const std::string location = m_sourceLocation;
    ZPRepoStoreAPI::sharedRepoStore().userInfoForSourceLocation(location, [weak, location](bool failed, RepoStoreUserInfoResponse info) {
        if (failed || info.error) {
            // A failed answer changes nothing on the screen, but the refresh ends.
            performOnMainThread(weakCall(weak, &RepoStoreDetailsViewController::endRefreshing));
            return;
        }
        // The purchases are stored before `info` is moved into the block below; after the move its
        // contents could no longer be relied on.
        ZPRepoStoreAPI::updatePurchasesForSourceWithLocation(location, info);
        performOnMainThread(weakly(weak, [info = std::move(info)](RepoStoreDetailsViewController& screen) {
            // Ends the refresh before the early return, so that a sign-out in the meantime does
            // not leave it marked as running.
            screen.endRefreshing();
            // The user may have signed out while the request was under way; a late answer must not
            // refill the labels that setSignedIn has cleared.
            if (!screen.m_isSignedIn)
                return;
            // The labels show clipped text and the record keeps the full values. A missing value
            // empties its label.
            screen.m_emailLabel->setText(clippedVendorText(info.email.value_or("")));
            screen.m_usernameLabel->setText(clippedVendorText(info.name.value_or("")));
            // Judged here by the store's own list; purchasesChanged judges it by the local query
            // when that changes.
            screen.m_hasZeroPackages = info.purchases.empty();
            screen.m_vendorInfo->email = info.email;
            screen.m_vendorInfo->username = info.name;
            screen.m_vendorInfo->purchases = info.purchases;
            screen.m_table->reloadData();
        }));
    });
}

long RepoStoreDetailsViewController::numberOfRowsInSection(ui::TableView&, long)
{
    // The single row, when no purchases are shown, is the message.
    return showsPurchases() ? long(m_purchasedPackages.count()) : 1;
}

// The order decides which message wins: an error about the vendor comes first, even for a
// signed-in account, then the note that nothing was bought, and last the store's own invitation to
// sign in or the general one. Height and cell both take their text from here, so the measured row
// fits what it shows.
std::string RepoStoreDetailsViewController::messageText() const
{
    if (m_errorRetreivingVendorInfo)
        return formatted(ZPLocalizedString("There was an error while retrieving vendor information for this store. Information displayed here might not be acurate. Error: (%@)"),
            m_vendorInfo->error.value_or(""));
    if (m_isSignedIn)
        return ZPLocalizedString("You have no purchased packages for this account.");
    return m_vendorInfo->message.value_or(ZPLocalizedString("You must sign in before you can view your purchased packages."));
}

double RepoStoreDetailsViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath)
{
    if (showsPurchases())
        return kRowHeight;
    // The message on as many lines as it needs.
    ui::Label measure;
    measure.setNumberOfLines(0);
    measure.setText(messageText());
    // Leaves 32 points for the side margins: a table 375 wide measures the text at 343. A table
    // that has no width yet would give -32, so the width is held at 100 or more.
    const double width = std::max(100.0, table.bounds().width - 32);
    // Adds 24 points of space to the text, so 60 points of text need a row of 84, but the row is
    // not made lower than an ordinary one.
    return std::max(kRowHeight, measure.sizeThatFits({ width, 10000 }).height + 24);
}

std::shared_ptr<ui::TableViewCell> RepoStoreDetailsViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto palette = this->palette();
    if (!showsPurchases()) {
        auto cell = table.dequeueReusableCellWithIdentifier(kBanner);
        if (!cell)
            return cell;
        cell->textLabel()->setNumberOfLines(0);
        cell->textLabel()->setText(messageText());
        if (palette) {
            cell->textLabel()->setTextColor(m_errorRetreivingVendorInfo ? kSystemRed : palette->secondaryTextColor());
            // The dark styles give the message the highlight colour as its background, the others
            // the usual cell colour.
            cell->setBackgroundColor(isDarkMode() ? palette->highlightColor() : palette->cellBackgroundColor());
        }
        // The message is never highlighted: selected (a click, or the keyboard reaching the
        // list with Tab) it keeps its own background rather than losing it.
        cell->selectedBackgroundColor = cell->backgroundColor();
        return cell;
    }
    auto cell = std::static_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kCell));
    if (!cell)
        return cell;
    // An index past the end of the list yields an empty package, so the row is blank instead of
    // reading beyond the list.
    auto package = packageAtIndexPath(indexPath).value_or(ZPRPackage());
    // A package without a name is shown by its identifier. Cells are reused, so each text is set
    // even when it is empty; otherwise the previous row's text would remain.
    cell->nameLbl()->setText(clippedVendorText(package.name.value_or(package.identifier)));
    cell->subinfoLbl()->setText(clippedVendorText(package.maintainer.value_or("")));
    cell->subinfoLbl()->setNumberOfLines(2);
    RowIcons::showPackageIcon(cell->iconView(), package.identifier, { 40, 40 });
    cell->iconView()->setCornerRadius(SearchCell::kIconCornerRadius);
    cell->iconView()->setContentMode(ui::ContentMode::ScaleAspectFit);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    cell->followBtn()->setHidden(true);
    if (palette) {
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
        cell->subinfoLbl()->setTextColor(palette->secondaryTextColor());
        cell->setBackgroundColor(palette->cellBackgroundColor());
    }
    // The last row has no line beneath it: with three packages that is row 2.
    cell->separator()->setHidden(indexPath.row == long(m_purchasedPackages.count()) - 1);
    return cell;
}

std::shared_ptr<ui::View> RepoStoreDetailsViewController::viewForFooterInSection(ui::TableView&, long)
{
    // An empty view 44 points high, which leaves space below the last row.
    return std::make_shared<ui::View>(ui::Rect { 0, 0, 0, 44 });
}

// Answers nothing for an index outside the list, so callers can pass on the table's index even if
// the list has become shorter since the rows were laid out.
std::optional<ZPRPackage> RepoStoreDetailsViewController::packageAtIndexPath(ui::IndexPath indexPath) const
{
    if (indexPath.row < 0 || std::size_t(indexPath.row) >= m_purchasedPackages.count())
        return std::nullopt;
    return m_purchasedPackages.at(std::size_t(indexPath.row));
}

void RepoStoreDetailsViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // Done before the checks, so the message row does not stay selected either.
    table.deselectRowAtIndexPath(indexPath, true);
    if (!showsPurchases())
        return;
    auto package = packageAtIndexPath(indexPath);
    if (!package)
        return;
    auto screen = screenForPackage(package->identifier, true);
    if (!screen)
        return;
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

// Reloads just the icon that changed, leaving the table's rows and selection alone. For a source
// the object is its location, for a package its identifier.
void RepoStoreDetailsViewController::iconChanged(const std::string& name, const std::string& object)
{
    if (name == ZPIconProvider::kSourceIconChangedNotification) {
        // An image supplied by the vendor takes precedence and is not replaced by the source's
        // icon.
        if (object == m_sourceLocation && !m_vendorInfo->hasImage())
            RowIcons::showSourceIcon(m_sourceIconView, m_sourceLocation, { 90, 90 });
        return;
    }
    if (!showsPurchases())
        return;
    // Only rows on screen are touched; the others ask for their icon when cellForRowAtIndexPath
    // fills them. The loop does not stop at the first match, so a package listed twice is updated
    // in both rows.
    for (const auto& row : m_table->indexPathsForVisibleRows()) {
        auto package = packageAtIndexPath(row);
        if (!package || package->identifier != object)
            continue;
        // The cast is checked, so a missing cell or one of another kind is passed over.
        if (auto cell = std::dynamic_pointer_cast<SearchCell>(m_table->cellForRowAtIndexPath(row)))
            RowIcons::showPackageIcon(cell->iconView(), object, { 40, 40 });
    }
}

} // namespace tessaline
