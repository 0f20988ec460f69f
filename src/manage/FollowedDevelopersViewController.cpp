/*
 * Turns the stored names of followed developers into a table by looking each one up and adding
 * rows as the answers arrive. Every appearance of the screen runs setContent, which empties the
 * rows and starts the look-ups; each answer moves to the main thread, where addFound or addUnknown
 * appends a row and the avatar goes into a cache keyed by name. A generation counter ties answers
 * to the rebuild that asked for them. Network callbacks hold the screen weakly, so a pending
 * request does not keep it alive.
 */
#include "manage/FollowedDevelopersViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/extensions/ZPRemoteImage.h"
#include "kit/cells/SearchCell.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "manage/DeveloperDetailsViewController.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"

namespace tessaline {

namespace {

const char* kCell = "cell";
bool isWebLink(const std::string& value)
{
    return value.size() <= 2048 && (value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0);
}

void selectSearchTab()
{
    if (auto navigator = ZPNavigator::shared())
        navigator->showSearchTab();
}

} // namespace

FollowedDevelopersViewController::FollowedDevelopersViewController() = default;
FollowedDevelopersViewController::~FollowedDevelopersViewController() = default;

void FollowedDevelopersViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = addFillingTableView();
}

void FollowedDevelopersViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Followed Developers"));
    auto self = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    std::weak_ptr<FollowedDevelopersViewController> weak = self;
    // The bundle carries no search glyph of its own; the item names what it opens instead.
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Search"), weakCall(weak, &FollowedDevelopersViewController::showSearchVC)));
    m_table->registerCell(kCell, [](const std::string& identifier) { return std::make_shared<SearchCell>(identifier); });
    // The screen owns its rows and the table holds them weakly: they die with the screen, so
    // they may call it directly.
    ZPTableSections::Section developers;
    // The count is read from m_rows at each call, so a change to the rows needs a reloadData to
    // bring the table back in step.
    developers.count = [this] { return long(m_rows.size()); };
    developers.cell = [this](ui::TableView& table, long row) { return cellForRow(table, row); };
    developers.select = [this](ui::TableView& table, long row) { openRow(table, row); };
    developers.height = [](ui::TableView&, long) { return kRowHeight; };
    developers.headerHeight = 0;
    m_list = ZPTableSections::wire(*m_table, { std::move(developers) });
    addBackSwipe(*view(), self);
}

void FollowedDevelopersViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // The flag goes back to false on each appearance, including a return from a developer's page.
    TessalinePersistentPreferences::sharedInstance().setValue("NewPackagesByFollowedDevelopers", Value(false));
    m_table->setBackgroundColor(ui::Color::clearColor());
    m_table->setFrame(view()->bounds());
    // Rebuilding here and not in viewDidLoad lets follows changed on another screen show when the
    // user comes back. The avatar cache survives the rebuild, so images already loaded are not
    // fetched again.
    setContent();
}

void FollowedDevelopersViewController::setContent()
{
    // The number is taken before any look-up starts and travels with each one. If a rebuild raises
    // the counter from 4 to 5, an answer still under way with 4 fails the test in addFound and
    // adds no row.
    const unsigned generation = ++m_generation;
    m_rows.clear();
    m_table->reloadData();
    const auto names = ZPRDevelopers().arrayOfFollowedDevelopers();
    // With no names there is nothing to list, so navigation returns to its root. Unfollowing the
    // last developer on this screen also ends here, by way of followStateChanged.
    if (names.empty()) {
        if (auto navigation = navigationController())
            navigation->popToRootViewControllerAnimated(true);
        return;
    }
    std::weak_ptr<FollowedDevelopersViewController> weak = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    for (const auto& name : names) {
        // Names too short for the search get their row at once, without a request.
        if (!ZPSearchDeveloper::isLongEnough(name)) {
            addUnknown(name);
            continue;
        }
        // Each look-up delivers its own answer: a shared result list would let one answer stand for
        // another name, or be read while a network thread appends to it.
        ZPSearchDeveloper::instance().searchDevelopers(name, [weak, name, generation](std::optional<std::vector<ZPDeveloperProfile>> found) {
            performOnMainThread(weakly(weak, [name, generation, found = std::move(found)](FollowedDevelopersViewController& screen) {
                screen.addFound(name, found, generation);
            }));
        });
    }
}

void FollowedDevelopersViewController::addFound(const std::string& name, const std::optional<std::vector<ZPDeveloperProfile>>& found, unsigned generation)
{
    if (generation != m_generation)
        return;
    // A failed look-up is shown as an unknown name: the user still sees whom they follow.
    if (!found || found->empty() || found->front().fullName.empty()) {
        addUnknown(name);
        return;
    }
    // The first profile is taken as the match. The row carries the directory's fullName, which may
    // differ from the stored name, so duplicates are tested on fullName.
    const auto& profile = found->front();
    // A name that resolves to a developer already listed adds no second row.
    for (const auto& row : m_rows)
        if (row.fullName == profile.fullName)
            return;
    m_rows.push_back(profile);
    // Runs before the reload so that a placeholder chosen at once is already in the cache when the
    // cell asks for it. A fetched image brings its own reload later.
    loadAvatar(profile);
    m_table->reloadData();
}

// Adds a row that has only a name. The placeholder is stored directly because there is no avatar
// address to load, and the empty Twitter handle leaves the cell's second line blank.
void FollowedDevelopersViewController::addUnknown(const std::string& name)
{
    for (const auto& row : m_rows)
        if (row.fullName == name)
            return;
    ZPDeveloperProfile profile;
    profile.fullName = name;
    m_rows.push_back(profile);
    m_avatars[name] = SearchCell::placeholderImage();
    m_table->reloadData();
}

// Settles the image for one name: a non-empty cached one stays, an address that is no web link
// gives the placeholder, and otherwise the image is fetched with a limit of kMaximumAvatarBytes.
void FollowedDevelopersViewController::loadAvatar(const ZPDeveloperProfile& profile)
{
    const std::string name = profile.fullName;
    if (auto known = m_avatars.find(name); known != m_avatars.end() && !known->second.isEmpty())
        return;
    if (!isWebLink(profile.avatarURL)) {
        m_avatars[name] = SearchCell::placeholderImage();
        return;
    }
    std::weak_ptr<FollowedDevelopersViewController> weak = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    const bool asked = fetchRemoteImage(profile.avatarURL, kMaximumAvatarBytes, weakly(weak, [name](FollowedDevelopersViewController& screen, const ui::Image& image) {
        // No generation test is needed here: the image belongs to a name, not to a row index, so
        // an answer from before a rebuild is still right for the cache.
        screen.m_avatars[name] = image.isEmpty() ? SearchCell::placeholderImage() : image;
        screen.m_table->reloadData();
    }));
    if (!asked)
        m_avatars[name] = SearchCell::placeholderImage();
}

ui::Image FollowedDevelopersViewController::avatarForName(const std::string& name) const
{
    // Uses find and not operator[], so asking for an avatar that is still loading adds no empty
    // entry.
    const auto found = m_avatars.find(name);
    return found == m_avatars.end() ? ui::Image() : found->second;
}

std::shared_ptr<ui::TableViewCell> FollowedDevelopersViewController::cellForRow(ui::TableView& table, long row)
{
    auto cell = std::dynamic_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kCell));
    if (!cell)
        cell = std::make_shared<SearchCell>(kCell);
    // followStateChanged empties m_rows without reloading the table, so until the next reload the
    // table can ask for a row that no longer exists.
    if (row < 0 || std::size_t(row) >= m_rows.size())
        return cell;
    const auto& profile = m_rows[std::size_t(row)];
    std::weak_ptr<FollowedDevelopersViewController> weak = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    // Cells are reused, so whatever depends on the row is set again on each pass; a value left out
    // would show the previous developer's.
    cell->followStateChanged = weakCall(weak, &FollowedDevelopersViewController::followStateChanged);
    cell->alertPresenter = [] {
        auto navigator = ZPNavigator::shared();
        return navigator ? navigator->frontScreen() : nullptr;
    };
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->developerName = profile.fullName;
    cell->iconView()->setImage(avatarForName(profile.fullName));
    cell->iconView()->setCornerRadius(SearchCell::kIconCornerRadius);
    cell->iconView()->setContentMode(ui::ContentMode::ScaleAspectFit);
    cell->nameLbl()->setText(profile.fullName);
    if (auto palette = this->palette()) {
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
        cell->followBtn()->setTitleColor(palette->tintColor());
    }
    cell->subinfoLbl()->setText(profile.twitter.empty() ? std::string() : "@" + profile.twitter);
    cell->setFollowImageName("unfollow");
    cell->followBtn()->setHidden(false);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    // The last row has no line below it: with three rows, row 2 hides its separator and rows 0 and
    // 1 show theirs.
    cell->separator()->setHidden(row == long(m_rows.size()) - 1);
    cell->setNeedsLayout();
    return cell;
}

void FollowedDevelopersViewController::openRow(ui::TableView& table, long row)
{
    table.deselectRowAtIndexPath({ 0, row }, false);
    if (row < 0 || std::size_t(row) >= m_rows.size())
        return;
    // A copy, because the rows may be rebuilt before the answer arrives and a reference into
    // m_rows would then dangle.
    const ZPDeveloperProfile profile = m_rows[std::size_t(row)];
    if (!ZPSearchDeveloper::isLongEnough(profile.fullName)) {
        openSearchFor(profile.fullName);
        return;
    }
    std::weak_ptr<FollowedDevelopersViewController> weak = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    ZPSearchDeveloper::instance().searchDevelopers(profile.fullName, [weak, profile](std::optional<std::vector<ZPDeveloperProfile>> found) {
        // The second look-up only decides between the page and the search tab. The page is given
        // the profile from the row, and the avatar as cached at that moment.
        const bool known = found && !found->empty();
        performOnMainThread(weakly(weak, [profile, known](FollowedDevelopersViewController& screen) {
            if (!known) {
                screen.openSearchFor(profile.fullName);
                return;
            }
            auto page = std::make_shared<DeveloperDetailsViewController>();
            page->setDeveloperProfile(profile);
            page->setImg(screen.avatarForName(profile.fullName));
            if (auto navigation = screen.navigationController())
                navigation->pushViewController(page, true);
        }));
    });
}

void FollowedDevelopersViewController::openSearchFor(const std::string& name)
{
    // Stored before the tab is shown, so that code reading the preference as the tab appears finds
    // this name.
    TessalinePersistentPreferences::sharedInstance().setValue("SearchDeveloper", Value(name));
    selectSearchTab();
}

void FollowedDevelopersViewController::showSearchVC()
{
    selectSearchTab();
}

// Empties the rows and rebuilds them 0.2 seconds later. The counter is raised here as well as in
// setContent, since an answer arriving during the delay would otherwise put a row into the emptied
// list.
void FollowedDevelopersViewController::followStateChanged()
{
    m_rows.clear();
    ++m_generation;
    std::weak_ptr<FollowedDevelopersViewController> weak = std::static_pointer_cast<FollowedDevelopersViewController>(shared_from_this());
    performAfterWithBlock(0.2, weakCall(weak, &FollowedDevelopersViewController::setContent));
}

void FollowedDevelopersViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    if (palette)
        view()->setBackgroundColor(palette->backgroundColor());
    // Cells take their text colours in cellForRow, so a reload is what recolours the rows on
    // screen.
    if (m_table)
        m_table->reloadData();
}

} // namespace tessaline
