/*
 * Lists the package categories in two cards on one scrolling page: the first five entries of the
 * package database's list above, the others below, folded into groups. setCategoriesArrays does
 * the central work: it reads and splits the list, folds it, removes duplicates, and then reloads
 * and lays out the tables. It runs on load, when a cache rebuild is announced, and on appearing
 * while the list is still awaited. This object serves both tables, and entriesOf tells them apart.
 * Copies of the entries and palette last shown let later calls skip needless reloads.
 */
#include "browse/CategoriesTableViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPSharedParts.h"

#include "kit/ErrorViewController.h"
#include "browse/SubcategoriesViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPRPackages.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"

#include <algorithm>
#include <unordered_set>

namespace tessaline {

namespace {
constexpr double kMargin = 16;
constexpr double kTitleHeight = 44;

// Keeps the first of equal entries and the order of the others: A, B, A becomes A, B. The set is
// captured by reference because the algorithm may copy the predicate, and a copied set would lose
// track of what was seen.
void removeDuplicates(std::vector<std::string>& entries)
{
    std::unordered_set<std::string> seen;
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&seen](const std::string& entry) { return !seen.insert(entry).second; }),
        entries.end());
}
} // namespace

CategoriesTableViewController::CategoriesTableViewController() = default;
CategoriesTableViewController::~CategoriesTableViewController() = default;

std::string CategoriesTableViewController::displayTextForEntry(const std::string& entry)
{
    return packageListTitleForCategory(entry);
}

void CategoriesTableViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ContentScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);
    // Takes the three members by reference and fills them in, so both cards are built alike and
    // differ only in which members receive them.
    auto makeCard = [this](std::shared_ptr<ui::View>& card, std::shared_ptr<ui::Label>& title, std::shared_ptr<ui::TableView>& table) {
        card = std::make_shared<ui::View>();
        title = std::make_shared<ui::Label>();
        title->setFont(ui::Font::boldSystemFontOfSize(22));
        table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
        card->addSubview(title);
        card->addSubview(table);
        m_scrollView->contentView()->addSubview(card);
    };
    makeCard(m_defaultCard, m_defaultTitle, m_defaultTable);
    makeCard(m_otherCard, m_otherTitle, m_otherTable);
    m_loadingIndicator = std::make_shared<ui::ActivityIndicatorView>();
    view()->addSubview(m_loadingIndicator);
    view()->layoutHandler = [this] { layoutCards(); };
}

void CategoriesTableViewController::layoutCards()
{
    const auto bounds = view()->bounds();
    const double width = std::max(0.0, bounds.width - 2 * kMargin);
    const double defaultHeight = double(m_defaultPackagesCategories.size()) * kRowHeight;
    m_defaultCard->setFrame({ kMargin, kMargin, width, kTitleHeight + defaultHeight });
    m_defaultTitle->setFrame({ 16, 0, std::max(0.0, width - 32), kTitleHeight });
    m_defaultTable->setFrame({ 0, kTitleHeight, width, defaultHeight });
    // The lower card starts one margin below the upper one. With five upper rows of height h that
    // is 16 + 44 + 5h + 16 = 76 + 5h; three lower rows then make the content 76 + 5h + 44 + 3h +
    // 16 = 136 + 8h high.
    const double otherY = kMargin + kTitleHeight + defaultHeight + kMargin;
    m_otherCard->setFrame({ kMargin, otherY, width, kTitleHeight + m_otherTableHeight });
    m_otherTitle->setFrame({ 16, 0, std::max(0.0, width - 32), kTitleHeight });
    m_otherTable->setFrame({ 0, kTitleHeight, width, m_otherTableHeight });
    const double contentHeight = otherY + kTitleHeight + m_otherTableHeight + kMargin;
    // The content is placed at the negative scroll offset, so laying out again while scrolled does
    // not make the page jump to the top.
    m_scrollView->contentView()->setFrame({ -m_scrollView->contentOffset().x, -m_scrollView->contentOffset().y, bounds.width, contentHeight });
    m_scrollView->setContentSize({ bounds.width, contentHeight });
    constexpr double kIndicatorSize = 40;
    // The spinner stands where the first row of the lower table will appear.
    m_loadingIndicator->setFrame({ (bounds.width - kIndicatorSize) / 2, otherY + kTitleHeight, kIndicatorSize, kIndicatorSize });
}

void CategoriesTableViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Sections"));
    m_defaultTitle->setText(ZPLocalizedString("Packages"));
    m_otherTitle->setText(ZPLocalizedString("Categories"));
    auto self = std::static_pointer_cast<CategoriesTableViewController>(shared_from_this());
    std::weak_ptr<CategoriesTableViewController> weak = self;
    // The update is passed to the main thread, whichever thread posts the notification, because it
    // touches views. The weak pointer keeps the observer from holding the screen alive.
    m_rebuildObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(kDoneRebuildingPackagesCacheNotification, this, [weak](const Notification&) {
        performOnMainThread(weakCall(weak, &CategoriesTableViewController::setCategoriesArrays));
    }));
    for (const auto& table : { m_defaultTable, m_otherTable }) {
        table->registerCell("catCell", [](const std::string& identifier) { return std::make_shared<CategoriesCell>(identifier); });
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->rowHeight = kRowHeight;
        // The cards grow with their rows; the screen scrolls as one.
        table->setScrollEnabled(false);
    }
    // Comes last, since it reloads tables that need their cell class and data source by then.
    setCategoriesArrays();
}

void CategoriesTableViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    // A screen loaded before the database opened may read the kept list by now.
    if (isLoading())
        setCategoriesArrays();
    // Skips the reload when entries and palette are unchanged, as after a plain return from a
    // pushed screen.
    if (!rowsAreCurrent())
        reloadRows();
    setHeightConstraint();
    std::weak_ptr<CategoriesTableViewController> weak = std::static_pointer_cast<CategoriesTableViewController>(shared_from_this());
    Dispatch::main().asyncAfter(0.01, weakCall(weak, &CategoriesTableViewController::updateShadows));
    for (const auto& table : { m_defaultTable, m_otherTable }) {
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
}

void CategoriesTableViewController::setHeightConstraint()
{
    // layoutCards uses this stored height and not the entry count, so this method has to run after
    // each change of the lower list, or the table keeps its old size.
    m_otherTableHeight = double(m_otherPackagesCategories.size()) * kRowHeight;
    if (isViewLoaded())
        view()->setNeedsLayout();
}

void CategoriesTableViewController::setCategoriesArrays()
{
    // Both lists are rebuilt from nothing, so an empty result also empties the tables.
    m_defaultPackagesCategories.clear();
    m_otherPackagesCategories.clear();
    auto& packages = ZPRPackages::sharedPackages();
    const auto all = packages.arrayOfPackagesCategories();
    // No list yet (a first start): ask for one and say that it is coming. A rebuild already
    // under way takes the request along instead of starting another.
    if (all.empty())
        packages.rebuildPackagesCategoriesCache();
    // The indicator is null until loadView has run, and this method does not require a loaded
    // view.
    if (m_loadingIndicator) {
        if (all.empty())
            m_loadingIndicator->startAnimating();
        else
            m_loadingIndicator->stopAnimating();
    }
    // The split goes by position: of eight entries, 0 to 4 go to the upper list and 5 to 7 to the
    // lower.
    for (size_t i = 0; i < all.size(); ++i)
        (i < 5 ? m_defaultPackagesCategories : m_otherPackagesCategories).push_back(all[i]);
    // Folding comes before the duplicates are removed, so a repeat that is there after folding
    // goes as well.
    m_groups.fold(m_otherPackagesCategories);
    removeDuplicates(m_defaultPackagesCategories);
    removeDuplicates(m_otherPackagesCategories);
    // Without a view the lists are still filled; viewDidLoad calls this method again and shows
    // them.
    if (!isViewLoaded())
        return;
    reloadRows();
    setHeightConstraint();
    // The layout is forced now so that the cards have their new sizes when this returns, not at
    // some later pass.
    view()->layoutIfNeeded();
    updateShadows();
}

void CategoriesTableViewController::manipulateAddonsArray(bool addons, bool themes, bool tweaks, bool widgets)
{
    const auto group = CategoryGroups::groupWithFlags(addons, themes, tweaks, widgets);
    // Flags that match no group leave the list and the tables as they are.
    if (!group)
        return;
    const auto change = m_groups.toggle(*group, m_otherPackagesCategories);
    setHeightConstraint();
    m_otherTable->reloadData();
    // Only the lower list is recorded, as only that table was reloaded. The recorded palette stays
    // as it was, so if it is out of date the upper table is still due for a reload.
    m_filledOther = m_otherPackagesCategories;
    std::weak_ptr<CategoriesTableViewController> weak = std::static_pointer_cast<CategoriesTableViewController>(shared_from_this());
    Dispatch::main().asyncAfter(0.01, weakCall(weak, &CategoriesTableViewController::updateShadows));
    if (change.opened && change.groupRow >= 0) {
        // The lower table has just changed height, so the frames and the content size must be
        // brought up to date before a scroll position is worked out from them.
        view()->layoutIfNeeded();
        // The group row that just opened moves to the top, as far as the content allows.
        const double tableTop = m_otherCard->frame().y + m_otherTable->frame().y;
        // The target is measured from the top of the content. With five upper rows of height h the
        // table begins at 76 + 5h + 44 = 120 + 5h, so group row 2 scrolls to 120 + 7h.
        m_scrollView->setContentOffset({ 0, tableTop + double(change.groupRow) * kRowHeight }, true);
    }
}

// Rounds the corners of both cards. It sets a fixed value, so the delayed calls and the direct one
// can overlap freely.
void CategoriesTableViewController::updateShadows()
{
    if (!isViewLoaded())
        return;
    for (const auto& card : { m_defaultCard, m_otherCard })
        card->setCornerRadius(20);
}

void CategoriesTableViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    for (const auto& card : { m_defaultCard, m_otherCard })
        card->setBackgroundColor(palette->backgroundColor());
    m_defaultTitle->setTextColor(palette->primaryTextColor());
    m_otherTitle->setTextColor(palette->primaryTextColor());
    // Cells take their text colour when they are filled, so a different palette needs the rows
    // filled again, even with the same entries.
    if (!rowsAreCurrent())
        reloadRows();
}

// Reloads both tables and records what they now show. The three copies are what rowsAreCurrent
// compares against, so a full reload made elsewhere without them would be repeated.
void CategoriesTableViewController::reloadRows()
{
    m_defaultTable->reloadData();
    m_otherTable->reloadData();
    m_filledDefault = m_defaultPackagesCategories;
    m_filledOther = m_otherPackagesCategories;
    m_filledPalette = palette();
}

bool CategoriesTableViewController::rowsAreCurrent() const
{
    const auto current = palette();
    // Palettes are compared by value, so an equal one in another object causes no reload. When
    // either is null the answer is false and the rows are filled again.
    return m_filledPalette && current && *m_filledPalette == *current && m_filledDefault == m_defaultPackagesCategories
        && m_filledOther == m_otherPackagesCategories;
}

const std::vector<std::string>& CategoriesTableViewController::entriesOf(const ui::TableView& table) const
{
    // Tables are told apart by address; one that is not the upper table counts as the lower.
    return &table == m_defaultTable.get() ? m_defaultPackagesCategories : m_otherPackagesCategories;
}

long CategoriesTableViewController::numberOfRowsInSection(ui::TableView& table, long)
{
    return long(entriesOf(table).size());
}

std::shared_ptr<ui::TableViewCell> CategoriesTableViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<CategoriesCell>(table.dequeueReusableCellWithIdentifier("catCell"));
    const auto& entries = entriesOf(table);
    // The row is checked against the current list, which can be shorter than when the table last
    // asked for its count. The cell then goes back without new content.
    if (!cell || indexPath.row < 0 || indexPath.row >= long(entries.size()))
        return cell;
    const std::string& entry = entries[size_t(indexPath.row)];
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->nameLbl()->setText(displayTextForEntry(entry));
    if (auto palette = this->palette())
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
    // Set on every use: a reused cell may come from the last row.
    cell->separator()->setHidden(indexPath.row == long(entries.size()) - 1);
    if (&table == m_defaultTable.get()) {
        static const char* const kFixedImages[] = { "Categories/All Packages", "Categories/Installed Packages", "Categories/Updated Packages",
            "Categories/Recent Packages", "Categories/Browse Repositories" };
        cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
        cell->setSeparatorTrailingConstraint(0);
        // The pictures are matched by row number, so their order must follow that of the first
        // five categories.
        if (indexPath.row < 5)
            showCategoryImage(cell->iconView(), kFixedImages[indexPath.row]);
        return cell;
    }
    // A group row opens in place and leads to no other screen, so it gets no disclosure arrow, and
    // its separator stops short of the edge. Both are set for ordinary rows too, because a reused
    // cell may have been a group row.
    const bool groupRow = CategoryGroups::groupWithTitle(entry).has_value();
    cell->setAccessoryType(groupRow ? ui::TableViewCellAccessory::None : ui::TableViewCellAccessory::DisclosureIndicator);
    cell->setSeparatorTrailingConstraint(groupRow ? CategoriesCell::kGroupSeparatorInset : 0);
    applyCategoryIcon(*cell, entry);
    return cell;
}

void CategoriesTableViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    // Recorded even when there is no navigation controller to push onto.
    m_lastPushed = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

void CategoriesTableViewController::showNoUpdates()
{
    auto card = ErrorViewController::make();
    card->showWithTitle(ZPLocalizedString("Updated Packages"),
        ZPLocalizedString("None of your packages currently have updates available, check back later."), 1, ZPLocalizedString("OK"), "",
        std::function<void()>());
    card->setModalPresentationStyle(ui::ModalPresentationStyle::OverFullScreen);
    presentViewController(card, true);
}

void CategoriesTableViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // Done before the early returns below, so the highlight fades even when the tap opens nothing.
    table.deselectRowAtIndexPath(indexPath, true);
    const auto& entries = entriesOf(table);
    if (indexPath.row < 0 || indexPath.row >= long(entries.size()))
        return;
    // Copied, not referenced, because toggling a group changes the list that entries refers to.
    const std::string entry = entries[size_t(indexPath.row)];
    if (&table == m_defaultTable.get()) {
        auto navigator = ZPNavigator::shared();
        // The five upper rows open their screens through the navigator and do nothing without one.
        // The lower rows do not need it.
        if (!navigator)
            return;
        auto list = [this, navigator](const char* category, const std::string& title) {
            push(navigator->packageListScreen(ZPPackageList::ofCategory(title, category)));
        };
        // Rows are recognised by position, not by text, in the same order as the pictures in
        // cellForRowAtIndexPath.
        switch (indexPath.row) {
        case 0:
            list(kCategorySpecial_AllPackages, displayTextForEntry(kCategorySpecial_AllPackages));
            break;
        case 1:
            list(kCategorySpecial_InstalledPackages, displayTextForEntry(kCategorySpecial_InstalledPackages));
            break;
        case 2:
            // The row's count leaves held packages out; the list opens for any installed package
            // marked as updated.
            if (ZPRPackages::sharedPackages().installedPackagesMarkedUpdated().empty())
                showNoUpdates();
            else
                list(kCategorySpecial_UpdatedPackages, ZPLocalizedString("Updated Packages"));
            break;
        case 3:
            list(kCategorySpecial_NewPackages, displayTextForEntry(kCategorySpecial_NewPackages));
            break;
        case 4: {
            push(navigator->sourceDirectoryScreen(ZPLocalizedString("Browse Repositories")));
            break;
        }
        default:
            break;
        }
        return;
    }
    if (auto group = CategoryGroups::groupWithTitle(entry)) {
        // Turns the group into four flags of which at most one is true: Themes becomes false,
        // true, false, false. manipulateAddonsArray turns them back into a group.
        manipulateAddonsArray(*group == CategoryGroups::Addons, *group == CategoryGroups::Themes, *group == CategoryGroups::Tweaks,
            *group == CategoryGroups::Widgets);
        return;
    }
    auto subcategories = std::make_shared<SubcategoriesViewController>();
    // The untranslated entry goes in as the category, and only the title is localized.
    subcategories->setCategory(entry);
    subcategories->setTitle(ZPLocalizedString(entry));
    push(subcategories);
}

} // namespace tessaline
