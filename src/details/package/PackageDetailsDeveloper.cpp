// The developer on the package details screen: the author row and its picture, the mail link to
// the developer, and the developer's other packages ("More by").

#include "details/package/PackageDetailsViewController.h"
#include "details/package/PackageDetailsSupport.h"

#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"
#include "kit/ZPPackageScreens.h"
#include "kit/cells/GetPackageCell.h"
#include "kit/cells/PackageCell.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URLSession.h"
#include "platform/store/ObjectStore.h"
#include "platform/ui/Bars.h"
#include "platform/ui/ExternalURL.h"
#include "webservices/maker/ZPDirectories.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

using namespace package_details;

namespace {

// What pages and fields pad their texts with.
constexpr std::string_view kPageSpace = " \t\r\n";

// The function-local static is built on the first call and handed out by reference, so
// setMoreByCellFactory can assign through it and cellForRowAtIndexPath reads the same object. One
// factory therefore serves every details screen. It starts empty, which means the built-in row.
PackageDetailsViewController::MoreByCellFactory& moreByCellFactory()
{
    static PackageDetailsViewController::MoreByCellFactory factory;
    return factory;
}

// Besides the unreserved characters, what an address may keep as it is in a mail link.
constexpr std::string_view kMailAddressCharacters = "-._~@!$'*+=^`{|}";

// One e-mail address: a local part and a domain with a dot, no spaces, no controls, no
// characters that would end or extend a link.
bool isMailAddress(const std::string& text)
{
    // Exactly one "@" is accepted, and not as the first character, so the split below has a single
    // meaning. Empty text fails here too.
    const auto at = text.find('@');
    if (at == std::string::npos || at == 0 || text.find('@', at + 1) != std::string::npos || text.size() > 254)
        return false;
    const std::string domain = text.substr(at + 1);
    // The domain needs a dot that is neither its first nor its last character: "b.c" passes, while
    // "b", ".b" and "b." are refused.
    if (domain.empty() || domain.find('.') == std::string::npos || domain.front() == '.' || domain.back() == '.')
        return false;
    for (const char c : text) {
        // Where char is signed, the bytes of non-ASCII text are negative and would count as below
        // 0x20; the cast keeps the control test to real controls and the space.
        const auto byte = static_cast<unsigned char>(c);
        // A comma or semicolon could add a recipient and "?" or "&" a header field. Refusing "%"
        // also keeps out text that is already percent-encoded, which would otherwise be encoded
        // twice.
        if (byte <= 0x20 || byte == 0x7f || std::string("<>()[]\\,;:\"?#&/%").find(c) != std::string::npos)
            return false;
    }
    return true;
}

} // namespace

void PackageDetailsViewController::makeDeveloperSection()
{
    m_authorAvatarView = std::make_shared<ui::ImageView>();
    m_authorAvatarView->setContentMode(ui::ContentMode::ScaleAspectFill);
    m_developerNameLbl = makeLabel(ui::Font::boldSystemFontOfSize(17));
    m_contactDeveloperBtn = makeButton(ZPLocalizedString("Contact Developer"));
}

void PackageDetailsViewController::layoutDeveloper(PackageDetailsPage& page)
{
    page.place(m_authorAvatarView, page.margin, 60, 60);
    m_authorAvatarView->setCornerRadius(60 * 0.2237);
    // The name starts 76 in, past the 60 wide picture and a gap of 16, and leaves 190 at the right
    // for the 180 wide button and a gap of 10. An inner width of 300 leaves it 34; one below 266
    // would go negative, hence the floor of zero.
    m_developerNameLbl->setFrame({ page.margin + 76, page.y + 8, std::max(0.0, page.inner - 76 - 190), 24 });
    m_contactDeveloperBtn->setFrame({ page.width - page.margin - 180, page.y + 14, 180, 32 });
    m_contactDeveloperBtn->setCornerRadius(10);
    // The name and the button are framed relative to the row's top, so page.y may move only after
    // all three are set.
    page.y += 60 + 30;
}

void PackageDetailsViewController::loadDeveloperAvatar()
{
    // The directory's names have no blank at either end; neither has what is searched and matched.
    const std::string maintainer = trimmedText(stringFor("maintainer"));
    auto weak = weakSelf();
    // Shared by the early exit and the search callback. It goes through the main thread because it
    // touches views, and holds the screen weakly so that a pending look-up doesn't keep a closed
    // screen alive.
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
    // fetch_add returns the old value, so the added one gives this look-up's own number. After a
    // first call holding 1, a second call raises the counter to 2, and the answers to the first
    // see 2 and drop out.
    const std::uint64_t request = m_developerLookup->fetch_add(1) + 1;
    // The callbacks hold the counter itself, so they can tell whether they are outdated without
    // locking the screen.
    auto lookup = m_developerLookup;
    ZPSearchDeveloper::instance().searchDevelopers(maintainer, [weak, request, lookup, maintainer, placeholder](std::optional<std::vector<ZPDeveloperProfile>> found) {
        if (lookup->load() != request)
            return; // a newer look-up of this screen answers instead
        // Points into the callback's own list, so it must not be captured by the download below.
        // It stays null for a failed search as well as for a list without the name.
        const ZPDeveloperProfile* match = nullptr;
        if (found)
            for (const auto& developer : *found)
                if (developer.fullName == maintainer) {
                    // The first profile with exactly this name wins; later namesakes are not
                    // considered.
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
            // A failed, empty, oversized or outdated download leaves the picture as it is. The
            // placeholder is used further down only for data that arrived but does not decode to
            // an image.
            if (error || data.empty() || data.size() > kMaximumImageBytes || lookup->load() != request)
                return;
            performOnMainThread([weak, data = std::move(data)] {
                auto screen = weak.lock();
                if (!screen)
                    return;
                const ui::Image image = ui::Image::imageWithData(data);
                // The picture is stored besides being shown because showDeveloper passes it to the
                // contact card.
                screen->m_authorAvatar = image.isEmpty() ? resourceImage("iTunesArtwork.png") : image;
                screen->m_authorAvatarView->setImage(screen->m_authorAvatar);
            });
        })->resume();
    });
}

std::optional<std::string> PackageDetailsViewController::mailtoLinkForContact(const std::optional<std::string>& contact, const std::string& packageName)
{
    if (!contact)
        return std::nullopt;
    // "Name <address>" gives the address between the brackets; otherwise the whole text must be one.
    std::string address = trimmedText(*contact, kPageSpace);
    // The last "<" is taken, so one inside the display name does no harm. An opening bracket
    // without a closing one after it gives no link at all.
    if (const auto open = address.rfind('<'); open != std::string::npos) {
        const auto close = address.find('>', open);
        if (close == std::string::npos)
            return std::nullopt;
        // With "<" at index 4 and ">" at 10, this takes the 5 characters from index 5, without
        // either bracket.
        address = trimmedText(address.substr(open + 1, close - open - 1), kPageSpace);
    }
    // Done after the brackets are removed, so the prefix is dropped in both forms. Only the
    // lower-case spelling is recognised; any other keeps its colon and is refused by
    // isMailAddress.
    if (address.rfind("mailto:", 0) == 0)
        address = address.substr(7);
    if (!isMailAddress(address))
        return std::nullopt;
    const std::string subject = stringWithFormatArguments("Tessaline 5: Question regarding %@", { packageName });
    // The address gets its own character list so that "@" stays readable. As isMailAddress has
    // already refused "?" and "&", the subject is the only field of the link.
    return "mailto:" + percentEncoded(address, kMailAddressCharacters) + "?subject=" + percentEncoded(subject);
}

void PackageDetailsViewController::contactDeveloper()
{
    // Without a usable address the press does nothing.
    if (const auto link = mailtoLinkForContact(stringFor("contact"), stringFor("name")))
        ui::openMailURL(*link);
}

// The contact text goes to the card as the record holds it, not through mailtoLinkForContact, and
// the picture is whatever loadDeveloperAvatar has stored by then.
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

// The developer's other packages and the copyright line under them.
void PackageDetailsViewController::makeMoreBySection()
{
    m_moreDevPackagesTitle = makeLabel(ui::Font::boldSystemFontOfSize(22));
    m_otherDevPackagesLbl = makeLabel(ui::Font::systemFontOfSize(15), 0);
    m_otherDevPackagesLbl->setText(ZPLocalizedString("This developer has no other packages"));
    m_seeAllDevPackagesBtn = std::make_shared<ui::Button>();
    m_seeAllDevPackagesBtn->setTitle(ZPLocalizedString("See All"));
    m_seeAllDevPackagesBtn->titleLabel()->setFont(ui::Font::systemFontOfSize(15));
    m_seeAllDevPackagesBtn->titleLabel()->setTextAlignment(ui::TextAlignment::Right);
    m_otherDevPackagesTableView = std::make_shared<ui::TableView>();
    // The table's own lines are made invisible because the cells bring their own separator, which
    // can be hidden on the last row.
    m_otherDevPackagesTableView->separatorColor = ui::Color::clearColor();
    m_copyrightLbl = makeLabel(ui::Font::systemFontOfSize(12), 2);
    m_copyrightLbl->setTextAlignment(ui::TextAlignment::Center);
}

void PackageDetailsViewController::layoutMoreBy(PackageDetailsPage& page)
{
    // The title gives up 80 for the button only while that is visible: an inner width of 340
    // leaves it 260, or all 340 when the button is hidden.
    const double seeAllWidth = m_seeAllDevPackagesBtn->isHidden() ? 0 : 80;
    page.place(m_moreDevPackagesTitle, page.margin, page.inner - seeAllWidth, 28);
    if (!m_seeAllDevPackagesBtn->isHidden())
        page.place(m_seeAllDevPackagesBtn, page.width - page.margin - seeAllWidth, seeAllWidth, 28);
    page.y += 36;
    // Either the table or the "no other packages" label takes this place, never both. The table
    // spans the whole page width, without margins, and its height must be set before the layout
    // runs.
    if (!m_otherDevPackagesTableView->isHidden()) {
        page.place(m_otherDevPackagesTableView, 0, page.width, m_otherDevPackagesTableViewHeight);
        page.y += m_otherDevPackagesTableViewHeight + 20;
    } else {
        page.place(m_otherDevPackagesLbl, page.margin, page.inner, page.fitted(m_otherDevPackagesLbl, page.inner));
        page.y += m_otherDevPackagesLbl->frame().height + 20;
    }
    page.place(m_copyrightLbl, page.margin, page.inner, 36);
    page.y += 36 + 30;
}

void PackageDetailsViewController::setMoreByCellFactory(MoreByCellFactory factory)
{
    // Rows already on screen keep their cells until the table asks again. An empty factory brings
    // the built-in row back.
    moreByCellFactory() = std::move(factory);
}

void PackageDetailsViewController::reloadDevPackages()
{
    // Cleared first, so that a missing store or an empty maintainer ends in an empty list rather
    // than the previous one.
    m_devPackages.clear();
    const std::string maintainer = stringFor("maintainer");
    if (auto store = ObjectStore::defaultStore(); store && !maintainer.empty()) {
        const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
        const auto results = ZPRPackages::sharedPackages().packagesByMaintainer(maintainer, showIncompatible, m_packageIdentifier);
        // Only identifiers are kept, in name order; rows and taps look the package up again and so
        // see its current state.
        for (const auto& value : results.sorted("name", true).values("identifier"))
            m_devPackages.push_back(value.stringValue());
    }
    m_otherDevPackagesTableView->reloadData();
    setContent();
}

long PackageDetailsViewController::numberOfRowsInSection(ui::TableView&, long)
{
    // At most two rows are shown: five packages give 2, one gives 1, none gives 0. The full list
    // is reached through seeAllDevPackages.
    return long(std::min<size_t>(m_devPackages.size(), 2));
}

std::shared_ptr<ui::TableViewCell> PackageDetailsViewController::cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    // A row past the end of the list yields an empty identifier instead of an out-of-range read.
    const std::string identifier = size_t(indexPath.row) < m_devPackages.size() ? m_devPackages[size_t(indexPath.row)] : std::string();
    const bool lastRow = indexPath.row == numberOfRowsInSection(tableView, 0) - 1;
    // A factory may decline a row by returning null, and the built-in cell is then used.
    if (moreByCellFactory())
        if (auto cell = moreByCellFactory()(tableView, identifier, palette(), lastRow))
            return cell;
    // A row with its own get button, which queues the package as every get button does.
    auto cell = std::dynamic_pointer_cast<GetPackageCell>(tableView.dequeueReusableCellWithIdentifier(GetPackageCell::kReuseIdentifier));
    // Null both when there is nothing to reuse and when the reused cell is of another type.
    if (!cell)
        cell = makeQueueingPackageCell(GetPackageCell::kReuseIdentifier);
    cell->setBackgroundColor(ui::Color::clearColor());
    // The last row closes the list: no separator under it.
    cell->separator()->setHidden(lastRow);
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(identifier);
    if (!package)
        return cell;
    cell->updateWithPackage(*package);
    cell->updateButtonTitleWithPackage(package, false);
    if (const auto colours = palette()) {
        const bool dark = isDarkMode();
        cell->nameLbl()->setTextColor(package->isFree() ? colours->primaryTextColor() : colours->paidTextColor());
        cell->maintainerLbl()->setTextColor(colours->secondaryTextColor());
        cell->getBtn()->setBackgroundColor(dark ? colours->getButtonBackgoundColor() : colours->tintColor());
        cell->getBtn()->setTitleColor(dark ? colours->getButtonTextColor() : ui::Color::whiteColor());
    }
    cell->updatePackageIcon();
    return cell;
}

void PackageDetailsViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    tableView.deselectRowAtIndexPath(indexPath, true);
    // Checked before the two accesses below, which index the list directly.
    if (size_t(indexPath.row) >= m_devPackages.size())
        return;
    auto details = std::make_shared<PackageDetailsViewController>();
    details->setPackageIdentifier(m_devPackages[size_t(indexPath.row)]);
    // Looked up for the title alone; the new screen works from the identifier, so a package that
    // isn't found merely leaves the title empty.
    const auto package = ZPRPackages::sharedPackages().packageWithIdentifier(m_devPackages[size_t(indexPath.row)]);
    details->navigationItem().title = package ? package->name.value_or("") : "";
    push(details);
}

void PackageDetailsViewController::seeAllDevPackages()
{
    const std::string maintainer = stringFor("maintainer");
    if (maintainer.empty())
        return;
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    ZPPackageList list;
    list.title = stringWithFormatArguments(ZPLocalizedString("%@'s Packages"), { maintainer });
    // The list is described by its maintainer, not by m_devPackages, so the two-row limit does not
    // carry over.
    list.maintainer = maintainer;
    push(navigator->packageListScreen(list));
}

} // namespace tessaline
