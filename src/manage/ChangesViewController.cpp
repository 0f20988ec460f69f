/*
 * Fills two stacked cards, one of available updates and one of the two most recent groups of
 * packages, from a snapshot that a background thread works out. A store change or an appearance of
 * the screen starts a load; its result returns to the main thread, replaces m_groups and refills
 * the tables if what they show differs. Both tables share this object as data source and delegate,
 * so the callbacks tell them apart by address and answer from m_groups. Card heights follow from
 * row counts, and icons are requested in a separate pass once rows are placed. loadView has to run
 * before a load delivers, since its result goes straight to the tables and labels.
 */
#include "manage/ChangesViewController.h"
#include "framework/callbacks/StepProbe.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/theme/ZPCardShadowView.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/icons/ZPIconProvider.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/GetPackageCell.h"
#include "manage/PackagesTableViewController.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "platform/ui/Bars.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace tessaline {

namespace {

constexpr const char* kHeaderCell = "headerCell";
constexpr const char* kButtonCell = "buttonCell";
constexpr double kBottomRoom = 90;

// One probe for the whole process: it runs for the loads of every instance of the screen.
StepProbe gCardsPreparationProbe;

// The count written into a localised "%lu ..." text. The text comes from a translation table,
// so it is never handed to printf.
std::string withCount(const std::string& format, std::uint64_t count)
{
    std::string text = format;
    // The first placeholder is replaced and a text without one comes back unchanged, so a
    // translation that drops it does no harm. With 12, "%lu New Packages" becomes "12 New
    // Packages".
    if (const auto at = text.find("%lu"); at != std::string::npos)
        text.replace(at, 3, std::to_string(count));
    return text;
}

std::shared_ptr<ui::Label> makeTitle()
{
    auto label = std::make_shared<ui::Label>();
    // A starting size: layoutCards picks the size again at each layout, from 22 down to 14.
    label->setFont(ui::Font::boldSystemFontOfSize(22));
    return label;
}

std::shared_ptr<ui::Button> makeCardButton(const std::string& title)
{
    auto button = std::make_shared<ui::Button>();
    button->titleLabel()->setFont(ui::Font::boldSystemFontOfSize(15));
    button->setTitle(ZPLocalizedString(title));
    return button;
}

std::shared_ptr<ui::TableView> makeCardTable()
{
    auto table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    // The card is as tall as its rows; the screen's scroll view does the scrolling.
    table->setScrollEnabled(false);
    table->rowHeight = ChangesViewController::kPackageRowHeight;
    return table;
}

// The version label of a package row, added the first time the row is used: it follows the
// name on the name's line, and the name gives up the room the version needs.
std::shared_ptr<ui::Label> versionLabelOf(GetPackageCell& cell)
{
    // Cells are reused, so the tag keeps a second label from being added to the same cell. The
    // cast also turns down a view of another type that carries the tag.
    if (auto existing = std::dynamic_pointer_cast<ui::Label>(cell.viewWithTag(ChangesViewController::kVersionLabelTag)))
        return existing;
    auto label = std::make_shared<ui::Label>();
    label->setTag(ChangesViewController::kVersionLabelTag);
    label->setFont(ui::Font::systemFontOfSize(13));
    cell.addSubview(label);
    // The cell owns the handler, so a strong pointer to the cell in it would keep the cell alive
    // for good. shared_from_this needs a cell that a shared_ptr already owns.
    std::weak_ptr<GetPackageCell> weakCell = std::static_pointer_cast<GetPackageCell>(cell.shared_from_this());
    std::weak_ptr<ui::Label> weakLabel = label;
    cell.layoutHandler = [weakCell, weakLabel] {
        auto row = weakCell.lock();
        auto version = weakLabel.lock();
        if (!row || !version)
            return;
        auto name = row->nameLbl();
        const ui::Rect line = name->frame();
        // With no version to show the name keeps the whole line, and the label shrinks to zero
        // width at its end.
        if (version->isHidden() || version->text().empty()) {
            version->setFrame({ line.x + line.width, line.y, 0, line.height });
            return;
        }
        const double versionWidth = std::min(version->sizeThatFits({ line.width, line.height }).width, std::max(0.0, line.width * 0.5));
        const double nameWidth = std::min(name->sizeThatFits({ line.width, line.height }).width, std::max(0.0, line.width - versionWidth - 6));
        // Both are placed from the name's line as the row's layout left it: the name's frame
        // is set here only to a width within that line.
        name->setFrame({ line.x, line.y, nameWidth, line.height });
        version->setFrame({ line.x + nameWidth + 6, line.y + 1, versionWidth, line.height - 1 });
    };
    return label;
}
} // namespace

std::string ChangesViewController::versionTextForPackage(const ZPRPackage& package)
{
    // Absent versions count as empty and absent flags as false. Installed "1.0" with "1.2" offered
    // gives both around an arrow, but only if the package is marked installed and updated. If both
    // are empty the result is empty, which the row's layout treats like a hidden label.
    const std::string offered = package.version.value_or("");
    const std::string installed = package.installedVersion.value_or("");
    if (package.isInstalled.value_or(false) && package.isUpdated.value_or(false) && !installed.empty() && !offered.empty() && installed != offered)
        return installed + " \u2192 " + offered;
    return offered.empty() ? installed : offered;
}

ChangesViewController::ChangesViewController() = default;

ChangesViewController::~ChangesViewController() = default;

void ChangesViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto scroll = std::make_shared<ui::ContentScrollView>();
    // The member has the base scroll view type, so the content view is taken through the local
    // pointer of the concrete type.
    m_scrollView = scroll;
    m_contentView = scroll->contentView();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);

    m_updatesShadow = std::make_shared<ZPCardShadowView>();
    m_updatesCard = std::make_shared<ui::View>();
    m_updatesTitle = makeTitle();
    m_updateAllBtn = makeCardButton("Update All");
    m_updatesTable = makeCardTable();
    m_newShadow = std::make_shared<ZPCardShadowView>();
    m_newCard = std::make_shared<ui::View>();
    m_newTitle = makeTitle();
    m_seeAllBtn = makeCardButton("See All");
    m_newTable = makeCardTable();
    // The element type is spelled out because pointers to a label, a button and a table have no
    // common type to deduce.
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_updatesTitle, m_updateAllBtn, m_updatesTable })
        m_updatesCard->addSubview(view);
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_newTitle, m_seeAllBtn, m_newTable })
        m_newCard->addSubview(view);
    // Each shadow goes in before its card, so that the card comes after it in the order of
    // subviews.
    for (const auto& view : { m_updatesShadow, m_updatesCard, m_newShadow, m_newCard })
        m_contentView->addSubview(view);
}

void ChangesViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Changes"));
    auto self = std::static_pointer_cast<ChangesViewController>(shared_from_this());
    std::weak_ptr<ChangesViewController> weak = self;
    for (const auto& table : { m_newTable, m_updatesTable }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->registerCell(GetPackageCell::kReuseIdentifier, makeQueueingPackageCell);
    }
    m_scrollView->scrollDelegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    // Header rows occur in the second section of the new table alone, so the updates table needs
    // no such cell. The button row is not registered either: cellForRowAtIndexPath builds it
    // directly.
    m_newTable->registerCell(kHeaderCell, [](const std::string& identifier) {
        return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
    });
    m_updateAllBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &ChangesViewController::updateAllPackages));
    m_seeAllBtn->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &ChangesViewController::showPackagesTableView));
    m_observers.push_back(ZPIconProvider::observePackageIconChanges(weak, &ChangesViewController::iconChanged));
    registerForRealmUpdatesIfNeeded();
}

void ChangesViewController::registerForRealmUpdatesIfNeeded()
{
    auto store = ObjectStore::defaultStore();
    // This makes repeated calls harmless: without a store the next appearance tries again, and a
    // store already registered is left alone. An expired m_queriesStore locks to null, which
    // differs from any open store, so a replacement store is registered anew.
    if (!store || store == m_queriesStore.lock())
        return;
    m_queriesStore = store;
    registerForRealmUpdates();
}

void ChangesViewController::registerForRealmUpdates()
{
    // The setting is read once per registration, and later loads reuse the stored value.
    m_showIncompatiblePackages = TessalinePersistentPreferences::sharedInstance().boolForKey("ShowIncompatiblePackages");
    m_newestPackages = ZPRPackages::sharedPackages().allPackages(m_showIncompatiblePackages);
    reloadNewPackageGroups();

    std::weak_ptr<ChangesViewController> weak = std::static_pointer_cast<ChangesViewController>(shared_from_this());
    // The initial report is passed over because the load was already started above. An error
    // leaves the cards with what they show.
    m_newestPackageNotification = m_newestPackages.addNotificationBlock(weakly(weak, [](ChangesViewController& screen, const Results<ZPRPackage>&, const ResultsChange& change) {
        if (change.error || change.initial)
            return;
        screen.reloadNewPackageGroups();
    }));
}

// Runs on a background thread, so it is static and gets the setting as an argument instead of
// reading a member of the screen. Everything the rows need leaves in the returned struct.
ChangesViewController::NewPackageGroups ChangesViewController::loadNewPackageGroups(bool showIncompatible)
{
    NewPackageGroups groups;
    const auto all = ZPRPackages::sharedPackages().allPackages(showIncompatible);
    // The two newest stamps, from one column read without sorting.
    std::optional<std::string> newest, older;
    // One pass keeps the greatest and the second greatest distinct stamp. For "b", "d", "c", "d"
    // the pair goes from b alone to d and b, then to d and c, and the last "d" changes nothing.
    // Stamps are compared as text, so their text order has to be their time order.
    for (const auto& value : all.values("updatedDateStr")) {
        const std::string* stamp = value.string();
        if (!stamp)
            continue;
        if (!newest || *stamp > *newest) {
            // The displaced stamp becomes the second one without a comparison, as it was already
            // greater than whatever older held. It has to move out before newest is overwritten.
            if (newest)
                older = std::move(newest);
            newest = *stamp;
        } else if (*stamp != *newest && (!older || *stamp > *older)) {
            older = *stamp;
        }
    }
    // The count covers the whole group while the identifiers stop at the row limit: 120 packages
    // in the newest group give a count of 120 and 50 rows. Without a stamp the count stays 0 and
    // the list empty, and a zero old count removes the second section.
    auto load = [&](const std::optional<std::string>& stamp, std::size_t rows, std::uint64_t& count, std::vector<std::string>& identifiers) {
        if (!stamp)
            return;
        const auto group = ZPRPackages::sharedPackages().packagesUpdatedOn(*stamp, showIncompatible);
        count = group.count();
        for (const auto& row : group.sorted("name", true).valueRows({ "identifier" })) {
            if (identifiers.size() >= rows)
                break;
            if (const std::string* identifier = row[0].string())
                identifiers.push_back(*identifier);
        }
    };
    load(newest, kNewestRows, groups.newCount, groups.newest);
    load(older, kOlderRows, groups.oldCount, groups.older);
    // The updates have no row limit, so the size of this list also serves as the count in the
    // card's title.
    for (const auto& row : ZPRPackages::sharedPackages().updatedPackages().sorted("name", true).valueRows({ "identifier" }))
        if (const std::string* identifier = row[0].string())
            groups.updates.push_back(*identifier);
    // Every text a row shows and the settings that shape it, field by field.
    const bool hidesVersion = TessalinePersistentPreferences::sharedInstance().boolForKey("HidePackageVersion");
    // The separators keep neighbouring texts apart: joined bare, "a" and "bc" would equal "ab" and
    // "c", and a change could pass unnoticed. The version setting is part of the text because
    // switching it alters the rows while the packages stay the same.
    groups.shownWords = std::to_string(groups.newCount) + '\x1e' + std::to_string(groups.oldCount) + '\x1e' + (hidesVersion ? "1" : "0");
    for (const auto* rows : { &groups.newest, &groups.older, &groups.updates }) {
        groups.shownWords += '\x1d';
        for (const auto& identifier : *rows) {
            auto package = ZPRPackage::objectForPrimaryKey(Value(identifier));
            // The package can be gone by the time it is looked up. Its identifier stays in the
            // list with a dash as its record, so its disappearance or return still counts as a
            // change.
            if (!package) {
                groups.shownWords += identifier + "\x1f-\x1e";
                continue;
            }
            // The free flag is here because it picks the name's colour. The last flag tells a
            // missing name from an empty one, which value_or("") makes look alike.
            for (const std::string& field : { identifier, package->name.value_or(""), GetPackageCell::subtitleForPackage(*package), versionTextForPackage(*package),
                     GetPackageCell::buttonTitleForPackage(package, false), std::string(package->isFree() ? "1" : "0"), std::string(package->name ? "1" : "0") })
                groups.shownWords += field + '\x1f';
            groups.shownWords += '\x1e';
            // This comes last because the package is moved away. An identifier that is in two
            // lists, such as newest and updates, keeps its first entry.
            groups.packages.emplace(identifier, std::move(*package));
        }
    }
    return groups;
}

void ChangesViewController::setCardsPreparationProbe(std::function<void()> probe)
{
    gCardsPreparationProbe.set(std::move(probe));
}

void ChangesViewController::reloadNewPackageGroups()
{
    // One load runs at a time, and any number of requests meanwhile end up as one further load:
    // three calls during a load set the same flag. The flags are plain bools with no lock, so call
    // this on the main thread, where the result block resets them.
    if (m_groupsLoading) {
        m_groupsAgain = true;
        return;
    }
    m_groupsLoading = true;
    std::weak_ptr<ChangesViewController> weak = std::static_pointer_cast<ChangesViewController>(shared_from_this());
    // The setting is copied into the block, so the background thread does not read the screen's
    // member.
    performOnDefaultThread([weak, showIncompatible = m_showIncompatiblePackages] {
        gCardsPreparationProbe.run();
        auto groups = loadNewPackageGroups(showIncompatible);
        Dispatch::main().async(weakly(weak, [groups = std::move(groups)](ChangesViewController& screen) mutable {
            // The same rows showing the same words: the cards stay as they are drawn.
            const bool unchanged = screen.m_rowsFilled && groups.shownWords == screen.m_groups.shownWords && groups.newest == screen.m_groups.newest
                && groups.older == screen.m_groups.older && groups.updates == screen.m_groups.updates;
            // The comparison has to come before this line, which overwrites the old snapshot. The
            // new one is stored even when nothing visible changed, so that rows filled later use
            // the packages just read.
            screen.m_groups = std::move(groups);
            // Cleared before the repeat below: with the flag still set, that call would just mark
            // another request and no load would start again.
            screen.m_groupsLoading = false;
            if (!unchanged) {
                // By now m_groups holds the new snapshot, which matters because the tables ask
                // this object for their rows when they reload.
                screen.m_rowsFilled = true;
                screen.m_newTable->reloadData();
                screen.m_updatesTable->reloadData();
                screen.animateContentForTable(kNewCard | kUpdatesCard);
            }
            // Taking the flag and clearing it in one step makes a noted request cause one repeat,
            // not an endless chain.
            if (std::exchange(screen.m_groupsAgain, false))
                screen.reloadNewPackageGroups();
        }));
    });
}

void ChangesViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    registerForRealmUpdatesIfNeeded();
    for (const auto& table : { m_newTable, m_updatesTable }) {
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
    // The card shows what it knew at once; the counts follow from the background, which fills
    // the rows again when what they show changed since they were filled.
    reloadNewPackageGroups();
    // Before the first result the snapshot is empty, so this draws a new card with no rows and a
    // count of 0. m_rowsFilled stays false here, which makes the first result fill the rows
    // whatever it holds.
    if (!m_rowsFilled) {
        m_newTable->reloadData();
        m_updatesTable->reloadData();
        animateContentForTable(kNewCard | kUpdatesCard);
    }
}

void ChangesViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_newCard->setBackgroundColor(palette->backgroundColor());
    m_updatesCard->setBackgroundColor(palette->backgroundColor());
    m_newTitle->setTextColor(palette->primaryTextColor());
    m_updatesTitle->setTextColor(palette->primaryTextColor());
    for (const auto& button : { m_seeAllBtn, m_updateAllBtn })
        button->setTitleColor(palette->tintColor());
    updateShadows();
    // Palettes are compared by value, so a different object with equal contents does not refill
    // the rows. The views above are coloured on every call, as they are not part of the tables'
    // rows.
    if (m_rowsPalette && palette && *m_rowsPalette == *palette)
        return;
    m_rowsPalette = palette;
    m_newTable->reloadData();
    m_updatesTable->reloadData();
}

// --- Layout -------------------------------------------------------------------------------

double ChangesViewController::newTableHeight() const
{
    auto& table = *m_newTable;
    // The data source methods are not const but change nothing, so the casts here and in kindOfRow
    // are harmless. Asking them keeps the height in step with the rows the table gets: three new
    // packages and no older group make 3 * 70 + 50 = 260.
    auto& self = const_cast<ChangesViewController&>(*this);
    double height = 0;
    const long sections = self.numberOfSectionsInTableView(table);
    for (long section = 0; section < sections; ++section) {
        const long rows = self.numberOfRowsInSection(table, section);
        for (long row = 0; row < rows; ++row)
            height += self.heightForRowAtIndexPath(table, { section, row });
    }
    return height;
}

void ChangesViewController::animateContentForTable(int mask)
{
    std::weak_ptr<ChangesViewController> weak = std::static_pointer_cast<ChangesViewController>(shared_from_this());
    ui::animate(0.3, weakly(weak, [mask](ChangesViewController& screen) {
        if (mask & kNewCard) {
            // Counts of 0 and 1 both use the singular text.
            screen.m_newTitle->setText(
                withCount(ZPLocalizedString(screen.m_groups.newCount < 2 ? "%lu New Package" : "%lu New Packages"), screen.m_groups.newCount));
            screen.m_newTableHeight = screen.newTableHeight();
        }
        if (mask & kUpdatesCard) {
            const auto updates = screen.m_groups.updates.size();
            screen.m_updatesTitle->setText(withCount(ZPLocalizedString(updates < 2 ? "%lu Available Update" : "%lu Available Updates"), updates));
            // Every row of this table is a package row, so the height is a plain product: four
            // updates give 280.
            screen.m_updatesTableHeight = double(updates) * kPackageRowHeight;
        }
        // The titles and heights above have to be set first: layoutCards fits the title's font to
        // its text and sizes the cards from the stored heights.
        screen.layoutCards();
        screen.updateShadows();
    }));
    // Settles whether the updates card is shown and lays out again, since the layout in the block
    // goes by the hidden flag as it finds it. The icon pass comes after it because it reads the
    // frames of the cards.
    updateConstraints();
    showVisibleIcons();
}

void ChangesViewController::updateConstraints()
{
    const bool hasUpdates = !m_groups.updates.empty();
    // layoutCards looks at this flag to place the new card, so it has to be set before that call.
    // With no updates the new card moves up to the top margin.
    m_updatesCard->setHidden(!hasUpdates);
    m_updatesShadow->setHidden(!hasUpdates);
    m_newCardTop = hasUpdates ? m_updatesCard->frame().height + 50 : kCardMargin;
    layoutCards();
}

void ChangesViewController::viewWillLayoutSubviews()
{
    // A new width changes the cards and the title sizes, and a new height brings other rows into
    // view, so the layout is redone before the icon pass.
    layoutCards();
    updateShadows();
    showVisibleIcons();
}

void ChangesViewController::layoutCards()
{
    if (!m_contentView)
        return;
    const double width = std::max(0.0, view()->bounds().width);
    // Clamped so that a view narrower than both margins gives a width of 0 and not a negative one.
    const double cardWidth = std::max(0.0, width - 2 * kCardMargin);
    auto layoutCard = [&](ui::View& card, ui::Label& title, ui::Button& button, ui::TableView& table, double top, double tableHeight) {
        card.setFrame({ kCardMargin, top, cardWidth, kCardHeaderHeight + tableHeight + 10 });
        // A button's own padding around its words: the focus ring is drawn inside its edge.
        const double buttonWidth = std::min(cardWidth / 2, button.sizeThatFits({ 0, 0 }).width);
        button.setFrame({ cardWidth - 16 - buttonWidth, 18, buttonWidth, 30 });
        const double titleWidth = std::max(0.0, cardWidth - 32 - buttonWidth - 8);
        // A long count in a narrow window shrinks rather than losing its last word.
        for (double size = 22; size >= 14; size -= 1) {
            title.setFont(ui::Font::boldSystemFontOfSize(size));
            if (title.sizeThatFits({ 0, 0 }).width <= titleWidth)
                break;
        }
        title.setFrame({ 16, 18, titleWidth, 30 });
        table.setFrame({ 0, kCardHeaderHeight, cardWidth, tableHeight });
        card.setCornerRadius(kCardCornerRadius);
    };
    layoutCard(*m_updatesCard, *m_updatesTitle, *m_updateAllBtn, *m_updatesTable, kCardMargin, m_updatesTableHeight);
    // Two updates make a card of 60 + 140 + 10 = 210, which puts the new card at 260: 30 below the
    // updates card, whose own top is at 20. A hidden updates card takes up no room.
    m_newCardTop = m_updatesCard->isHidden() ? kCardMargin : m_updatesCard->frame().height + 50;
    layoutCard(*m_newCard, *m_newTitle, *m_seeAllBtn, *m_newTable, m_newCardTop, m_newTableHeight);
    // The shadows copy the final frames, so they are placed after both cards. The casts hold
    // because loadView creates both as ZPCardShadowView.
    static_cast<ZPCardShadowView&>(*m_updatesShadow).placeAround(m_updatesCard->frame());
    static_cast<ZPCardShadowView&>(*m_newShadow).placeAround(m_newCard->frame());
    // Room below the last card for the floating queue indicator over the tab bar.
    const double contentHeight = m_newCard->frame().y + m_newCard->frame().height + kCardMargin + kBottomRoom;
    // The view keeps its current y, so a new layout changes its size without moving it up or down.
    m_contentView->setFrame({ 0, m_contentView->frame().y, width, contentHeight });
    m_scrollView->setContentSize({ width, contentHeight });
}

void ChangesViewController::updateShadows()
{
    std::weak_ptr<ChangesViewController> weak = std::static_pointer_cast<ChangesViewController>(shared_from_this());
    performOnMainThread(weakly(weak, [](ChangesViewController& screen) {
        // The views may not be built yet. loadView creates this shadow after the other one, so the
        // one check covers both.
        if (!screen.m_newShadow)
            return;
        auto palette = screen.palette();
        for (const auto& shadow : { screen.m_updatesShadow, screen.m_newShadow }) {
            auto& view = static_cast<ZPCardShadowView&>(*shadow);
            if (palette)
                view.color = palette->shadowColor();
            view.cardCornerRadius = kCardCornerRadius;
            view.setNeedsLayout();
        }
    }));
}

// --- Rows ---------------------------------------------------------------------------------

long ChangesViewController::numberOfSectionsInTableView(ui::TableView& table)
{
    if (&table == m_updatesTable.get())
        return 1;
    // The second section depends on the size of the older group, the same test that
    // numberOfRowsInSection uses to place the button row. The two have to agree.
    return m_groups.oldCount == 0 ? 1 : 2;
}

long ChangesViewController::numberOfRowsInSection(ui::TableView& table, long section)
{
    if (&table == m_updatesTable.get())
        return section == 0 ? long(m_groups.updates.size()) : 0;
    const long newest = long(m_groups.newest.size());
    if (m_groups.oldCount == 0)
        // The button row comes after the packages, so that a lone new package is shown too.
        return section == 0 ? (newest == 0 ? 0 : newest + 1) : 0;
    if (section == 0)
        return newest;
    // The two extra rows are the header in front and the button at the end: three older packages
    // make five rows, with the header at 0, the packages at 1 to 3 and the button at 4.
    if (section == 1)
        return long(m_groups.older.size()) + 2;
    return 0;
}

ChangesViewController::RowKind ChangesViewController::kindOfRow(const ui::TableView& table, ui::IndexPath indexPath) const
{
    auto& self = const_cast<ChangesViewController&>(*this);
    auto& mutableTable = const_cast<ui::TableView&>(table);
    // The range is checked first, so an index path from a longer, earlier snapshot yields None
    // instead of reading past the lists.
    if (indexPath.section < 0 || indexPath.section >= self.numberOfSectionsInTableView(mutableTable))
        return RowKind::None;
    const long rows = self.numberOfRowsInSection(mutableTable, indexPath.section);
    if (indexPath.row < 0 || indexPath.row >= rows)
        return RowKind::None;
    if (&table == m_updatesTable.get())
        return RowKind::Package;
    const long lastSection = self.numberOfSectionsInTableView(mutableTable) - 1;
    // The button closes the last section, whichever that is. With an older group the first section
    // is not the last, so all its rows are packages; without one, four new packages take rows 0 to
    // 3 and the button row 4.
    if (indexPath.section == lastSection && indexPath.row == rows - 1)
        return RowKind::Button;
    if (indexPath.section == 1 && indexPath.row == 0)
        return RowKind::Header;
    return RowKind::Package;
}

const std::string* ChangesViewController::newestIdentifierOfRow(ui::IndexPath indexPath) const
{
    const auto& rows = indexPath.section == 0 ? m_groups.newest : m_groups.older;
    // The header takes row 0 of the second section, so row 1 there is the first older package, and
    // the header's own index of -1 gives null. The returned pointer leads into m_groups and lasts
    // until the next snapshot replaces it.
    const long index = indexPath.section == 0 ? indexPath.row : indexPath.row - 1;
    return index >= 0 && index < long(rows.size()) ? &rows[std::size_t(index)] : nullptr;
}

bool ChangesViewController::hasPackageCellAtIndexPath(const ui::TableView& table, ui::IndexPath indexPath) const
{
    return kindOfRow(table, indexPath) == RowKind::Package;
}

std::optional<ZPRPackage> ChangesViewController::packageAtIndexPath(const ui::TableView& table, ui::IndexPath indexPath) const
{
    if (!hasPackageCellAtIndexPath(table, indexPath))
        return std::nullopt;
    // The updates list is indexed without a check because kindOfRow has already held the row
    // against its size.
    const std::string* identifier = &table == m_updatesTable.get() ? &m_groups.updates[std::size_t(indexPath.row)] : newestIdentifierOfRow(indexPath);
    if (!identifier)
        return std::nullopt;
    if (auto read = m_groups.packages.find(*identifier); read != m_groups.packages.end())
        return read->second;
    // Reached for an identifier whose package could not be read during the load. The store is
    // asked again and may still have nothing, so callers must handle an empty result.
    return ZPRPackage::objectForPrimaryKey(Value(*identifier));
}

double ChangesViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    return kindOfRow(table, indexPath) == RowKind::Package ? kPackageRowHeight : kExtraRowHeight;
}

std::shared_ptr<ui::TableViewCell> ChangesViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto palette = this->palette();
    switch (kindOfRow(table, indexPath)) {
    case RowKind::Header: {
        auto cell = table.dequeueReusableCellWithIdentifier(kHeaderCell);
        cell->textLabel()->setText(ZPLocalizedString("Older Changes"));
        cell->textLabel()->setFont(ui::Font::boldSystemFontOfSize(22));
        if (palette)
            cell->textLabel()->setTextColor(palette->primaryTextColor());
        // The cell is reused, so everything it shows is set on each use.
        cell->setBackgroundColor(ui::Color::clearColor());
        cell->selectedBackgroundColor = ui::Color::clearColor();
        return cell;
    }
    case RowKind::Button: {
        auto cell = std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, kButtonCell);
        cell->textLabel()->setText(ZPLocalizedString("Show All Changes"));
        cell->textLabel()->setFont(ui::Font::systemFontOfSize(17));
        cell->textLabel()->setTextAlignment(ui::TextAlignment::Center);
        if (palette)
            cell->textLabel()->setTextColor(palette->tintColor());
        cell->setBackgroundColor(ui::Color::clearColor());
        cell->selectedBackgroundColor = ui::Color::clearColor();
        return cell;
    }
    case RowKind::Package:
    case RowKind::None:
        break;
    }
    // The cast is unchecked: the factory registered in viewDidLoad has to produce a GetPackageCell
    // or a class derived from it.
    auto cell = std::static_pointer_cast<GetPackageCell>(table.dequeueReusableCellWithIdentifier(GetPackageCell::kReuseIdentifier));
    const auto package = packageAtIndexPath(table, indexPath);
    // A row without a package still gets a cell, so the table is not handed a null pointer.
    if (!cell || !package)
        return cell ? cell : std::make_shared<ui::TableViewCell>();
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->updateWithPackage(*package);
    cell->updateButtonTitleWithPackage(package, false);
    auto version = versionLabelOf(*cell);
    version->setText(versionTextForPackage(*package));
    version->setHidden(TessalinePersistentPreferences::sharedInstance().boolForKey("HidePackageVersion"));
    // The layout handler divides the line between name and version by their texts, so new texts
    // need a new layout.
    cell->setNeedsLayout();
    if (palette) {
        cell->nameLbl()->setTextColor(package->isFree() ? palette->primaryTextColor() : palette->paidTextColor());
        cell->maintainerLbl()->setTextColor(palette->secondaryTextColor());
        version->setTextColor(palette->secondaryTextColor());
        cell->getBtn()->setBackgroundColor(palette->getButtonBackgoundColor());
        cell->getBtn()->setTitleColor(palette->getButtonTextColor());
    }
    // The icon waits until the row is in view: most rows of a long card never are.
    if (auto shown = m_iconShown.find(cell.get()); shown == m_iconShown.end() || shown->second != package->identifier) {
        RowIcons::cancel(cell->iconView());
        cell->iconView()->setImage(ui::Image());
        // Needed when a cell returns to an earlier package. If it showed A, was refilled for B out
        // of view and then for A again, a leftover entry for A would make the icon pass skip it
        // and leave it blank.
        m_iconShown.erase(cell.get());
        // A table fills its rows when it lays out, which may come after this screen's own
        // pass over the rows in view: look again once this row is placed.
        if (!std::exchange(m_iconPassQueued, true)) {
            std::weak_ptr<ChangesViewController> weak = std::static_pointer_cast<ChangesViewController>(shared_from_this());
            Dispatch::main().async(weakly(weak, [](ChangesViewController& screen) {
                // Cleared before the pass, so rows filled during it can queue another. Until then,
                // however many rows are filled, one pass is queued.
                screen.m_iconPassQueued = false;
                screen.showVisibleIcons();
            }));
        }
    }
    // The last package row of the first section draws no line above what follows it.
    const long lastRowOfFirstSection = numberOfRowsInSection(table, 0) - 1;
    cell->separator()->setHidden(indexPath.section == 0 && indexPath.row == lastRowOfFirstSection);
    return cell;
}

void ChangesViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    switch (kindOfRow(table, indexPath)) {
    case RowKind::Package:
        if (const auto package = packageAtIndexPath(table, indexPath))
            push(screenForPackage(package->identifier, true));
        break;
    case RowKind::Button:
        showPackagesTableView();
        break;
    case RowKind::Header:
    case RowKind::None:
        break;
    }
}

void ChangesViewController::scrollViewDidScroll(ui::ScrollView& scrollView)
{
    // This object is the delegate of the tables too, so the sender is checked: the outer scroll
    // view's offset decides which rows are in view.
    if (&scrollView == m_scrollView.get())
        showVisibleIcons();
}

void ChangesViewController::showVisibleIcons()
{
    if (!m_scrollView)
        return;
    const double top = m_scrollView->contentOffset().y;
    const double bottom = top + m_scrollView->bounds().height;
    for (const auto& table : { m_newTable, m_updatesTable }) {
        const auto card = table == m_newTable ? m_newCard : m_updatesCard;
        if (card->isHidden())
            continue;
        // Row positions are turned into the coordinates of the scrolled content. With the new card
        // at 260 its table starts at 320, so its fourth row spans 530 to 600: out of view in a
        // window 500 high at offset 0, in view at offset 40.
        const double tableTop = card->frame().y + table->frame().y;
        for (const auto& indexPath : table->indexPathsForVisibleRows()) {
            const auto rect = table->rectForRowAtIndexPath(indexPath);
            if (tableTop + rect.y + rect.height < top || tableTop + rect.y > bottom)
                continue;
            auto cell = std::dynamic_pointer_cast<GetPackageCell>(table->cellForRowAtIndexPath(indexPath));
            if (!cell || cell->packageIdentifier().empty())
                continue;
            // A cell not seen before gets an empty entry here, which cannot equal its identifier
            // because empty ones were skipped above. Recording the identifier keeps later scroll
            // events from requesting the same icon again.
            auto& shown = m_iconShown[cell.get()];
            if (shown == cell->packageIdentifier())
                continue;
            shown = cell->packageIdentifier();
            cell->updatePackageIcon();
        }
    }
}

void ChangesViewController::iconChanged(const std::string& identifier)
{
    for (const auto& table : { m_newTable, m_updatesTable }) {
        for (const auto& visible : table->visibleCells()) {
            auto cell = std::dynamic_pointer_cast<GetPackageCell>(visible);
            if (cell && cell->packageIdentifier() == identifier) {
                // Updated directly, because a row that has its icon is recorded under this same
                // identifier and showVisibleIcons would pass it by.
                cell->updatePackageIcon();
                return;
            }
        }
    }
}

// --- Actions ------------------------------------------------------------------------------

void ChangesViewController::updateAllPackages()
{
    // Each package gets the operation derived for it: an upgrade for an update not held. The
    // queue screen is where the user confirms; nothing is fetched or installed before that.
    const auto identifiers = ZPRPackages::sharedPackages().updatedPackages().values("identifier");
    // The identifiers were taken before this call, so the packages to notify are those listed
    // beforehand, whatever queueing does to the query.
    ZPRPackages::sharedPackages().queueUpdatedPackages();
    // Rows of these packages on other screens re-title themselves.
    for (const auto& identifier : identifiers)
        if (const std::string* text = identifier.string())
            NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(*text));
    if (auto navigator = ZPNavigator::shared())
        navigator->presentQueue();
}

void ChangesViewController::showPackagesTableView()
{
    auto list = std::make_shared<PackagesTableViewController>();
    list->setCategory(kCategorySpecial_NewPackages);
    // The category constant doubles as the translation key of the title.
    list->setTitle(ZPLocalizedString(kCategorySpecial_NewPackages));
    push(list);
}

void ChangesViewController::push(const std::shared_ptr<ui::ViewController>& screen)
{
    if (!screen)
        return;
    // Held weakly, so remembering the screen does not keep it alive. Without a navigation
    // controller it is recorded but not shown.
    m_pushed = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

} // namespace tessaline
