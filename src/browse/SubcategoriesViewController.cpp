/*
 * Drives a two-part table for one category or one source: an optional leading section of category
 * rows, then the packages grouped under section keys. A rebuild reads the database into
 * m_subcategoriesArray and m_packageRows, derives m_sections and m_sectionsDictionary from the
 * latter, and the table callbacks answer from those members. The leading section exists exactly
 * while m_subcategoriesArray is non-empty, and it shifts the package sections by one. Category and
 * source location have to be set before the view loads. While m_isScrolling is set, updateUI and
 * rebuildCache do nothing, and scrollingEnded catches up if m_needCacheRebuild is still raised.
 */
#include "browse/SubcategoriesViewController.h"

#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/cells/PackageCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"
#include "webservices/keychain/ZPKeychainBindings.h"
#include "webservices/payment/ZPRepoStoreAPI.h"

#include <algorithm>
#include "database/sources/ZPRSourceRecords.h"

namespace tessaline {

namespace {
// identifiersInSection returns a reference, so an unknown key needs an empty list that outlives
// the call.
const std::vector<std::string> kNoRows;
// Serves both as the row's text and, once tapped, as the subcategory handed to the package list.
const char* const kAllPackagesEntry = "All Packages";
} // namespace

SubcategoriesViewController::SubcategoriesViewController() = default;
SubcategoriesViewController::~SubcategoriesViewController() = default;

// The mode rests on the category alone. The location is a separate optional, so code that needs it
// checks for it or falls back to an empty string.
bool SubcategoriesViewController::isSourceMode() const
{
    return m_category == kCategorySpecial_SourcePackages;
}

void SubcategoriesViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(m_table);
    m_table->setFillsSuperview(true);
}

void SubcategoriesViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setOverrideLargeTitles(true);
    // Gives m_source a value before the first rebuild, which replaces it if the source is still
    // stored.
    if (isSourceMode() && m_sourceLocation)
        m_source = ZPRSource::objectForPrimaryKey(Value(*m_sourceLocation));
    auto self = std::static_pointer_cast<SubcategoriesViewController>(shared_from_this());
    std::weak_ptr<SubcategoriesViewController> weak = self;
    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_table->scrollDelegate = std::static_pointer_cast<ui::ScrollViewDelegate>(std::static_pointer_cast<ui::TableViewDelegate>(self));
    m_table->separatorColor = ui::Color::clearColor();
    m_table->registerCell("catCell", [](const std::string& identifier) { return std::make_shared<CategoriesCell>(identifier); });
    m_table->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });

    auto& center = NotificationCenter::defaultCenter();
    // The handler holds a weak pointer because a strong one could keep the screen alive through
    // its own observer. The refresh touches views, so it is moved to the main thread whichever
    // thread posted the notification.
    m_observers.emplace_back(center.addObserver(ZPRSourceUpdatedNotification, this, [weak](const Notification&) {
        performOnMainThread(weakCall(weak, &SubcategoriesViewController::sourceRefreshed));
    }));
    m_observers.push_back(ZPIconProvider::observePackageIconChanges(weak, &SubcategoriesViewController::iconChanged));
    addBackSwipe(*view(), self);
    m_isScrolling = false;
    m_needCacheRebuild = true;
}

void SubcategoriesViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
    // updateUI redraws from the arrays of the last rebuild and sets the bar, then rebuildCache
    // reads the rows afresh, so changes made while the screen was covered show up on return.
    updateUI();
    rebuildCache();
}

void SubcategoriesViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_table)
        m_table->reloadData();
}

// Reads everything again rather than patching the old arrays, then sorts, folds, divides into
// sections and reloads the table, in that order. A call during a scroll returns before touching
// the arrays, so the row counts the table relies on do not change under the user's finger.
void SubcategoriesViewController::rebuildCache()
{
    if (m_isScrolling)
        return;
    m_needCacheRebuild = false;
    ++m_rebuildCount;
    // Cleared before the source lookup, so a source that is gone leaves no category section
    // behind.
    m_subcategoriesArray.clear();
    auto& packages = ZPRPackages::sharedPackages();
    const bool showIncompatible = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
    Results<ZPRPackage> found;
    bool sourceExists = false;
    if (isSourceMode()) {
        const std::string location = m_sourceLocation.value_or("");
        auto source = ZPRSourceRecords::sourceWithLocation(location);
        sourceExists = source.has_value();
        if (source) {
            m_source = source;
            m_subcategoriesArray = packages.arrayOfSourceCategories(location);
        } else if (auto navigation = navigationController()) {
            // The source was removed: its screen has nothing left to show.
            navigation->popViewControllerAnimated(true);
        }
        if (isSignedInToPaymentProvider())
            ZPRepoStoreAPI::updadatePurchasedPackagesForSource(location);
        // The source's own packages, not whatever another list left behind.
        found = packages.packagesInSource(location, showIncompatible);
    } else {
        m_subcategoriesArray = packages.arrayOfSubcategoriesOfCategory(m_category);
        found = packages.packagesInCategory(m_category, showIncompatible);
    }
    // Column order matters: the section builder reads the identifier at index 0 and the name at
    // index 1.
    m_packageRows = found.valueRows({ "identifier", "name" });
    sortRowsByText(m_packageRows);

    // Folding runs on the bare categories, before "All Packages" is put in front of them. A source
    // without categories does not get that row, because a single entry would be enough to create
    // the leading section; its packages then start at section 0.
    m_groups.fold(m_subcategoriesArray);
    if (isSourceMode() && sourceExists && !m_subcategoriesArray.empty())
        m_subcategoriesArray.insert(m_subcategoriesArray.begin(), kAllPackagesEntry);
    rebuildSectionsCacheForSortCriteria("name");
    if (m_table)
        m_table->reloadData();
}

// Walks the sorted rows once and files each identifier under the key of its name; the sort
// criteria argument is ignored. The key is computed again only when the name differs from the row
// before. For rows (a1, Alpha), (a2, Alpha), (b1, Beta) it is computed twice, and if the keys are
// "A" and "B", m_sections becomes {"A", "B"} with a1 and a2 under "A" and b1 under "B". A row
// without a name is treated as having an empty one.
void SubcategoriesViewController::rebuildSectionsCacheForSortCriteria(const std::string&)
{
    m_sections.clear();
    m_sectionsDictionary.clear();
    std::string lastName;
    std::string lastKey;
    bool first = true;
    for (const auto& row : m_packageRows) {
        const std::string* name = row[1].string();
        const std::string text = name ? *name : std::string();
        // Without the first flag, a leading row with an empty name would equal the initial
        // lastName and be filed under an empty key without packageSectionKeyForName being asked.
        if (first || text != lastName) {
            lastKey = packageSectionKeyForName(text);
            lastName = text;
            first = false;
        }
        // A key met for the first time is appended to m_sections, so sections follow the order of
        // the sorted rows. If a key comes back later, its rows join the existing section instead
        // of opening a second one.
        auto [slot, inserted] = m_sectionsDictionary.try_emplace(lastKey);
        if (inserted)
            m_sections.push_back(lastKey);
        slot->second.push_back(row[0].stringValue());
    }
}

const std::vector<std::string>& SubcategoriesViewController::identifiersInSection(const std::string& key) const
{
    auto found = m_sectionsDictionary.find(key);
    return found == m_sectionsDictionary.end() ? kNoRows : found->second;
}

// Maps a table section to its packages. With a category section present, table section 2 reads
// m_sections[1], and section 0 becomes index -1 and gives null; without one, section 0 reads
// m_sections[0]. The pointer leads into m_sectionsDictionary, so it must not be kept across a
// rebuild.
const std::vector<std::string>* SubcategoriesViewController::rowsOfSection(long section) const
{
    const long index = hasSubcategorySection() ? section - 1 : section;
    if (index < 0 || index >= long(m_sections.size()))
        return nullptr;
    return &identifiersInSection(m_sections[size_t(index)]);
}

std::string SubcategoriesViewController::headerTextForSection(long section) const
{
    if (hasSubcategorySection() && section == 0)
        return ZPLocalizedString(isSourceMode() ? "Source categories" : "Subcategories");
    const long index = hasSubcategorySection() ? section - 1 : section;
    if (index < 0 || index >= long(m_sections.size()))
        return {};
    return m_sections[size_t(index)];
}

long SubcategoriesViewController::numberOfSectionsInTableView(ui::TableView&)
{
    return long(m_sections.size()) + (hasSubcategorySection() ? 1 : 0);
}

long SubcategoriesViewController::numberOfRowsInSection(ui::TableView&, long section)
{
    if (hasSubcategorySection() && section == 0)
        return long(m_subcategoriesArray.size());
    const auto* rows = rowsOfSection(section);
    return rows ? long(rows->size()) : 0;
}

double SubcategoriesViewController::heightForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath)
{
    return hasSubcategorySection() && indexPath.section == 0 ? kSubcategoryRowHeight : kPackageRowHeight;
}

std::shared_ptr<ui::TableViewCell> SubcategoriesViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (hasSubcategorySection() && indexPath.section == 0)
        return subcategoryCell(table, indexPath);
    return packageCell(table, indexPath);
}

// A row index outside the array returns the dequeued cell unfilled rather than reading past the
// end.
std::shared_ptr<ui::TableViewCell> SubcategoriesViewController::subcategoryCell(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<CategoriesCell>(table.dequeueReusableCellWithIdentifier("catCell"));
    if (!cell || indexPath.row < 0 || indexPath.row >= long(m_subcategoriesArray.size()))
        return cell;
    const std::string& entry = m_subcategoriesArray[size_t(indexPath.row)];
    cell->setBackgroundColor(ui::Color::clearColor());
    if (auto palette = this->palette())
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
    cell->nameLbl()->setText(entry);
    applyCategoryIcon(*cell, entry);
    // A group row opens or closes in place, so it carries no disclosure arrow; the other rows lead
    // to a package list and do.
    const bool groupRow = CategoryGroups::groupWithTitle(entry).has_value();
    cell->setAccessoryType(groupRow ? ui::TableViewCellAccessory::None : ui::TableViewCellAccessory::DisclosureIndicator);
    cell->setSeparatorTrailingConstraint(groupRow ? CategoriesCell::kGroupSeparatorInset : 0);
    // Set on every use: a reused cell may come from the last row.
    cell->separator()->setHidden(indexPath.row == long(m_subcategoriesArray.size()) - 1);
    return cell;
}

std::shared_ptr<ui::TableViewCell> SubcategoriesViewController::packageCell(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
    const auto* rows = rowsOfSection(indexPath.section);
    if (!cell || !rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return cell;
    cell->setIconStyle(0.2237, false);
    // The last argument is true during a scroll away from the very top, and scrollingEnded later
    // updates the icons of the visible rows. At offset 0 it is false even while m_isScrolling is
    // set.
    cell->showListedPackage((*rows)[size_t(indexPath.row)], palette().get(), m_isScrolling && table.contentOffset().y != 0);
    cell->descriptionLbl()->setNumberOfLines(3);
    cell->separator()->setHidden(indexPath.row == long(rows->size()) - 1);
    return cell;
}

std::shared_ptr<ui::View> SubcategoriesViewController::viewForHeaderInSection(ui::TableView&, long section)
{
    return packageSectionHeaderView(headerTextForSection(section), palette());
}

// Opens or closes the one group the flags select, and does nothing when they select none. toggle
// edits m_subcategoriesArray in place, so its groupRow is also the row in table section 0.
void SubcategoriesViewController::manipulateAddonsArray(bool addons, bool themes, bool tweaks, bool widgets)
{
    const auto group = CategoryGroups::groupWithFlags(addons, themes, tweaks, widgets);
    if (!group)
        return;
    const auto change = m_groups.toggle(*group, m_subcategoriesArray);
    // The reload has to come before the scroll: toggle may have changed the number of rows, and
    // the table would otherwise look for the group row among the old ones.
    m_table->reloadData();
    if (change.opened && change.groupRow >= 0)
        m_table->scrollToRowAtIndexPath({ 0, change.groupRow }, ui::ScrollPosition::Top, true);
}

// The screen is recorded in m_lastPushed even when there is no navigation controller to show it.
void SubcategoriesViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    m_lastPushed = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void SubcategoriesViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    if (hasSubcategorySection() && indexPath.section == 0) {
        if (indexPath.row < 0 || indexPath.row >= long(m_subcategoriesArray.size()))
            return;
        const std::string entry = m_subcategoriesArray[size_t(indexPath.row)];
        // The group is passed on as four flags, one of them true: Themes becomes (false, true,
        // false, false), which groupWithFlags turns back into a group.
        if (auto group = CategoryGroups::groupWithTitle(entry)) {
            manipulateAddonsArray(*group == CategoryGroups::Addons, *group == CategoryGroups::Themes, *group == CategoryGroups::Tweaks,
                *group == CategoryGroups::Widgets);
            return;
        }
        // The title is translated for display, while subcategory keeps the untranslated entry from
        // the array.
        ZPPackageList list = ZPPackageList::ofCategory(ZPLocalizedString(entry), m_category);
        list.subcategory = entry;
        if (isSourceMode() && m_source)
            list.sourceLocation = m_source->location;
        if (auto navigator = ZPNavigator::shared())
            push(navigator->packageListScreen(list));
        return;
    }
    const auto* rows = rowsOfSection(indexPath.section);
    if (!rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return;
    if (auto screen = screenForPackage((*rows)[size_t(indexPath.row)], true))
        push(screen);
}

std::vector<ui::ContextualAction> SubcategoriesViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath)
{
    const auto* rows = rowsOfSection(indexPath.section);
    if ((hasSubcategorySection() && indexPath.section == 0) || !rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return {};
    // Identifier and queue state are copied into the handler. The rows may have been rebuilt by
    // the time the action is tapped, so an index path could point at another package; the copied
    // state keeps the action in step with the label the user saw.
    const std::string identifier = (*rows)[size_t(indexPath.row)];
    auto package = ZPRPackage::objectForPrimaryKey(Value(identifier));
    if (!package)
        return {};
    std::weak_ptr<SubcategoriesViewController> weak = std::static_pointer_cast<SubcategoriesViewController>(shared_from_this());
    const bool queued = package->isInTheQueue.value_or(false);
    return { queueSwipeAction(queued, queued ? std::string("Remove") : ZPLocalizedString("Queue"), weakly(weak, [identifier, queued](SubcategoriesViewController& screen) {
        if (queued)
            screen.removeFromQueue(identifier);
        else
            screen.queue(identifier);
        screen.setBarButtons();
    })) };
}

void SubcategoriesViewController::removeFromQueue(const std::string& identifier)
{
    removePackageShownInFromQueue(*m_table, identifier);
}

void SubcategoriesViewController::queue(const std::string& identifier)
{
    queuePackageShownIn(*m_table, identifier);
}

// True when the source is stored, names a non-empty endpoint, and the keychain holds an entry
// under the location followed by "_token". Only the presence of that entry is tested, not its
// content.
bool SubcategoriesViewController::isSignedInToPaymentProvider() const
{
    if (!m_sourceLocation)
        return false;
    // Read now: the bar is set before a rebuild reads the source again.
    const auto source = ZPRSource::objectForPrimaryKey(Value(*m_sourceLocation));
    if (!source || !source->endpoint || source->endpoint->empty())
        return false;
    return ZPKeychainBindings::sharedKeychainBindings().stringForKey(*m_sourceLocation + "_token").has_value();
}

void SubcategoriesViewController::setBarButtons()
{
    auto& item = navigationItem();
    // Emptied first, since this runs on every appearance, refresh and swipe action, and the
    // buttons would otherwise pile up.
    item.rightBarButtonItems.clear();
    if (isSourceMode()) {
        std::weak_ptr<SubcategoriesViewController> weak = std::static_pointer_cast<SubcategoriesViewController>(shared_from_this());
        item.rightBarButtonItems.push_back(ui::BarButtonItem::withTitle(ZPLocalizedString("Source Info"), weakCall(weak, &SubcategoriesViewController::sourceInfo)));
        if (isSignedInToPaymentProvider())
            item.rightBarButtonItems.push_back(ui::BarButtonItem::withTitle(ZPLocalizedString("Purchased"), weakCall(weak, &SubcategoriesViewController::seeSileoPurchasedPackages)));
    }
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

// Lowers the rebuild flag without rebuilding, so the callers in this class follow it with
// rebuildCache. On its own it refreshes the bar and redraws the rows already held.
void SubcategoriesViewController::updateUI()
{
    if (m_isScrolling)
        return;
    m_needCacheRebuild = false;
    setBarButtons();
    if (m_table)
        m_table->reloadData();
}

// A hidden screen ignores the news because viewWillAppear rebuilds anyway. The flag is raised
// before the two calls: during a scroll both return at once, and the raised flag is what makes
// scrollingEnded run them later.
void SubcategoriesViewController::sourceRefreshed()
{
    if (!isViewLoaded() || !view()->isVisibleOnScreen())
        return;
    m_needCacheRebuild = true;
    updateUI();
    rebuildCache();
}

void SubcategoriesViewController::iconChanged(const std::string& identifier)
{
    if (m_table)
        updateIconOfPackageRow(*m_table, identifier);
}

// Presented in a navigation controller of its own rather than pushed, with this screen as the
// presenter when it has no navigation controller. Without a location or a navigator nothing
// happens.
void SubcategoriesViewController::sourceInfo()
{
    if (!m_sourceLocation)
        return;
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    auto wrapper = ui::NavigationController::withRoot(navigator->sourceScreen(*m_sourceLocation, true));
    m_lastPushed = wrapper;
    if (auto navigation = navigationController())
        navigation->presentViewController(wrapper, true);
    else
        presentViewController(wrapper, true);
}

// Uses the special purchased category both as the list's category and, translated, as its title,
// narrowed to this source when a location is set.
void SubcategoriesViewController::seeSileoPurchasedPackages()
{
    ZPPackageList purchased = ZPPackageList::ofCategory(ZPLocalizedString(kCategorySpecial_SileoPackages), kCategorySpecial_SileoPackages);
    if (m_sourceLocation)
        purchased.sourceLocation = *m_sourceLocation;
    if (auto navigator = ZPNavigator::shared())
        push(navigator->packageListScreen(purchased));
}

void SubcategoriesViewController::scrollingEnded()
{
    updateIconsOfVisiblePackageRows(*m_table);
    // Must be lowered before the calls below, since both return early while it is set and the
    // postponed rebuild would be lost.
    m_isScrolling = false;
    if (m_needCacheRebuild) {
        updateUI();
        rebuildCache();
    }
}

} // namespace tessaline
