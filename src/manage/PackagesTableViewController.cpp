/*
 * Lists packages in titled sections for whichever category, source, maintainer or search the
 * screen was given, with sorting, queue swipes and opening of a package. rebuildCache picks the
 * query and the sort key, sectionedRows turns the result into section titles and identifiers on a
 * background thread, and showRows puts them in the table on the main thread. The lists of new
 * packages skip the background step. A generation number discards rows that a later rebuild has
 * overtaken, and a digest spares the full reload when nothing changed. Rows hold identifiers only,
 * and they are not replaced by a rebuild while m_isScrolling is set.
 */
#include "manage/PackagesTableViewController.h"
#include "framework/callbacks/StepProbe.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPSharedParts.h"

#include "kit/theme/ZPPaletteManager.h"
#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "kit/cells/PackageCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "platform/store/TextFolding.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"

#include <QDateTime>
#include <QImage>
#include <QLocale>
#include <QPainter>

#include <algorithm>
#include <map>

namespace tessaline {

namespace {
// Returned by reference for an unknown section, so it has to outlive the call.
const std::vector<std::string> kNoRows;

// One hook for all lists; it runs on the background thread just before the rows are read and
// sorted.
StepProbe gRowsPreparationProbe;

bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}

std::string formattedInstallDate(const Value& value)
{
    // A value without a date counts as second 0, so such packages gather under one heading at the
    // epoch, in local time. The text stops at whole seconds, so packages installed within the same
    // second share a section.
    const double seconds = value.date() ? value.date()->secondsSince1970 : 0;
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(seconds * 1000)).toString("dd-MM-yyyy HH:mm:ss").toStdString();
}

// A refresh stamp "yyyy-MM-dd HH:mm" in the long date and short time styles of the locale.
std::string headerForStamp(const std::string& stamp)
{
    // A stamp that does not parse is shown as it is. In a US English locale a time of 14:07 reads
    // 2:07 PM.
    const QDateTime moment = QDateTime::fromString(QString::fromStdString(stamp), "yyyy-MM-dd HH:mm");
    if (!moment.isValid())
        return stamp;
    const QLocale locale;
    return (locale.toString(moment.date(), QLocale::LongFormat) + ", " + locale.toString(moment.time(), QLocale::ShortFormat)).toStdString();
}

// Three bars of falling length: the sort button's image.
ui::Image sortImage(const ui::Color& color)
{
    // At least two pixels per point: 22 points become 44 pixels, or 66 on a screen of scale 3. The
    // painter is scaled by the same factor, so the bars below are given in points and run 16, 11
    // and 6 long.
    const double scale = std::max(2.0, ui::screenScale());
    QImage image(int(22 * scale), int(22 * scale), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(scale, scale);
    QPen pen(QColor::fromRgbF(float(color.red), float(color.green), float(color.blue), float(color.alpha)));
    pen.setWidthF(2);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.drawLine(QPointF(3, 6), QPointF(19, 6));
    painter.drawLine(QPointF(3, 11), QPointF(14, 11));
    painter.drawLine(QPointF(3, 16), QPointF(9, 16));
    painter.end();
    return ui::Image(image, scale);
}
} // namespace

PackagesTableViewController::PackagesTableViewController() = default;
PackagesTableViewController::~PackagesTableViewController() = default;

bool PackagesTableViewController::isNewPackagesList() const
{
    // An unset category matches neither key. These lists are sectioned by refresh stamp, so they
    // have no sort button and their section keys need formatting before display.
    return m_category == kCategorySpecial_NewPackages || m_category == kCategorySpecial_NewPackagesVersions;
}

bool PackagesTableViewController::isInstalledList() const
{
    return m_category == kCategorySpecial_InstalledPackages;
}

void PackagesTableViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(m_table);
    m_table->setFillsSuperview(true);
}

std::string PackagesTableViewController::titleForCategory(const std::string& category)
{
    return packageListTitleForCategory(category);
}

void PackagesTableViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // A caller that titles the list with its key still shows words.
    setTitle(titleForCategory(title()));
    auto self = std::static_pointer_cast<PackagesTableViewController>(shared_from_this());
    std::weak_ptr<PackagesTableViewController> weak = self;
    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    // Scroll events come in through the same object, reached by way of its table delegate part.
    m_table->scrollDelegate = std::static_pointer_cast<ui::ScrollViewDelegate>(std::static_pointer_cast<ui::TableViewDelegate>(self));
    m_table->rowHeight = kRowHeight;
    m_table->separatorColor = ui::Color::clearColor();
    m_table->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });
    addBackSwipe(*m_table, self);
    m_emptyState = std::make_unique<ZPEmptyState>(view());
    m_emptyState->updatePalette(palette());

    auto& center = NotificationCenter::defaultCenter();
    // The refresh is handled on the main thread whatever thread posts the notification, and the
    // weak pointer keeps the registration from holding the screen.
    m_observers.emplace_back(center.addObserver(ZPRSourceUpdatedNotification, [weak](const Notification&) {
        performOnMainThread(weakCall(weak, &PackagesTableViewController::sourceRefreshed));
    }));
    m_observers.push_back(ZPIconProvider::observePackageIconChanges(weak, &PackagesTableViewController::iconChanged));
    m_isScrolling = false;
    m_needCacheRebuild = true;
    setUpSortButton();
}

void PackagesTableViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
    // Runs on each appearance, whatever m_needCacheRebuild says. This catches up on source
    // refreshes that sourceRefreshed ignored while the list was out of sight; an unchanged list
    // costs only a refill of the visible rows.
    rebuildCache();
}

void PackagesTableViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_emptyState)
        m_emptyState->updatePalette(palette);
    if (!m_table)
        return;
    // The tint is painted into the button's image, so a new palette needs a new button and not
    // just a new colour.
    setUpSortButton();
    // Palettes are compared by content, not by pointer. The first call finds no remembered palette
    // and takes the full reload below.
    if (m_rowsPalette && palette && *m_rowsPalette == *palette) {
        // The rows in view show what their packages show now (a setting or a package changed
        // while the list was away); the rest are filled as they come into view.
        m_table->reloadRowsAtIndexPaths(m_table->indexPathsForVisibleRows());
        return;
    }
    m_rowsPalette = palette;
    m_table->reloadData();
}

void PackagesTableViewController::setUpSortButton()
{
    if (isNewPackagesList()) {
        navigationItem().rightBarButtonItems.clear();
        return;
    }
    // shared_from_this needs the screen to be owned by a shared_ptr already, so this cannot run
    // from the constructor.
    std::weak_ptr<PackagesTableViewController> weak = std::static_pointer_cast<PackagesTableViewController>(shared_from_this());
    auto palette = this->palette();
    const ui::Color tint = palette ? palette->tintColor() : ui::Color::rgb(0, 0.478, 1);
    auto sort = ui::BarButtonItem::withImage(sortImage(tint), weakCall(weak, &PackagesTableViewController::sortPackages));
    sort->tintColor = tint;
    sort->name = ZPLocalizedString("Sort");
    navigationItem().setRightBarButtonItem(sort);
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
}

// Maps the value saved by sortPackages to the package property that is read and sorted by. The
// setting is shared by all lists, but install date counts only in the installed list: saved there,
// it gives the name order in every other list. An unset or unknown value also means name.
std::string PackagesTableViewController::sortPropertyForPrefs() const
{
    const std::string value = TessalinePersistentPreferences::sharedInstance().stringForKey("SortInstalledPackagesBy");
    if (value == "Category")
        return "category";
    if (value == "Maintainer")
        return "maintainer";
    if (value == "Source")
        return "sourceLocation";
    if (value == "InstallDate" && isInstalledList())
        return "installDate";
    return "name";
}

namespace {

// Two independent 64-bit digests (FNV-1a and a multiplicative mix) of every section title,
// identifier and index title, in order, each string closed by its length.
std::pair<std::uint64_t, std::uint64_t> digestOfRows(const PackagesTableViewController::Rows& rows)
{
    std::uint64_t fnv = 1469598103934665603ULL, mix = 0x9e3779b97f4a7c15ULL;
    auto add = [&](const std::string& text) {
        for (const unsigned char c : text) {
            fnv = (fnv ^ c) * 1099511628211ULL;
            mix = (mix ^ c) * 0xff51afd7ed558ccdULL + 0x2545f4914f6cdd1dULL;
        }
        // The length closes each string, so "ab" followed by "c" does not feed the same input as
        // "a" followed by "bc".
        fnv = (fnv ^ text.size()) * 1099511628211ULL;
        mix = ((mix ^ text.size()) * 0xc4ceb9fe1a85ec53ULL) ^ (mix >> 29);
    };
    // The marks keep the levels apart. Without the section mark, a section A holding x and B would
    // feed the same strings as a section A holding x followed by an empty section B.
    const std::string sectionMark("\x1d"), listMark("\x1e");
    for (const auto& section : rows.sections) {
        add(section);
        const auto found = rows.sectionsDictionary.find(section);
        if (found != rows.sectionsDictionary.end())
            for (const auto& identifier : found->second)
                add(identifier);
        add(sectionMark);
    }
    add(listMark);
    if (rows.indexTitles)
        for (const auto& title : *rows.indexTitles)
            add(title);
    else
        add(listMark);
    return { fnv, mix };
}

} // namespace

void PackagesTableViewController::rebuildCache()
{
    // Returns without noting that a rebuild was wanted. A caller that needs it made up for after
    // the scrolling must raise m_needCacheRebuild first, as sourceRefreshed does.
    if (m_isScrolling)
        return;
    m_needCacheRebuild = false;
    ++m_rebuildCount;
    // Raised on each rebuild, the immediate kind included, so rows still being prepared for an
    // earlier call no longer match when they arrive.
    const std::uint64_t generation = ++m_rowsGeneration;
    auto& packageLists = ZPRPackages::sharedPackages();
    setUpSortButton();
    const std::string category = m_category.value_or("");

    if (isNewPackagesList()) {
        // The day lists are kept in memory: these lists are made at once.
        auto& manager = ZPRPackages::sharedPackages();
        if (category == kCategorySpecial_NewPackages)
            manager.rebuildDictOfNewPackages();
        else
            manager.rebuildDictOfNewPackagesVersions();
        const auto byStamp = category == kCategorySpecial_NewPackages ? manager.dictionaryOfNewPackagesByDateStr()
                                                                      : manager.dictionaryOfNewPackagesVersionsByDateStr();
        Rows rows;
        // The array gives the order of the sections and the dictionary their packages. A stamp
        // without packages is skipped, so no header stands over nothing.
        for (const auto& stamp : manager.arrayOfInitialDateStr()) {
            auto found = byStamp.find(stamp);
            if (found == byStamp.end() || found->second.empty())
                continue;
            rows.sections.push_back(stamp);
            rows.sectionsDictionary[stamp] = found->second;
        }
        // A preparation still running will be dropped as stale without clearing this flag, so it
        // is cleared here.
        m_preparingRows = false;
        showRows(std::move(rows));
        return;
    }

    const std::string sortKey = sortPropertyForPrefs();
    // Settings and filters are read before the work moves to the background, so one rebuild uses
    // one consistent set of them.
    const bool showIncompatible = preference("ShowIncompatiblePackages");
    const std::string subcategory = m_subcategory.value_or("");
    const std::string location = m_sourceLocation.value_or("");
    // Without a list chosen: the install queue.
    Results<ZPRPackage> packages = packageLists.queuedPackages();
    // Text keys are put in order by sectionedRows, from sort keys folded once per package: the
    // store's collation folds both sides of every comparison, which costs a large list most of
    // its opening time. The order is the store's.
    auto query = [&](Results<ZPRPackage> found) {
        packages = std::move(found);
        // Install date is the one key the store sorts, because sectionedRows leaves the order of
        // those rows alone until it ranks the sections.
        if (sortKey == "installDate")
            packages = packages.sorted(sortKey, true);
    };

    // A source's list without a category chosen is the whole source, not the install queue.
    if (m_maintainer) {
        query(packageLists.packagesByMaintainer(*m_maintainer, showIncompatible));
    } else if (category == kCategorySpecial_SourcePackages && (!m_subcategory || subcategory == "All Packages")) {
        query(packageLists.packagesInSource(location, showIncompatible));
    } else if (category == kCategorySpecial_SourcePackages && m_subcategory) {
        query(packageLists.packagesInSourceCategory(location, subcategory, showIncompatible));
    } else if (m_category && m_subcategory && category != kCategorySpecial_SourcePackages) {
        query(packageLists.packagesInSubcategory(category, subcategory, showIncompatible));
    } else if (category == kCategorySpecial_AllPackages) {
        query(packageLists.allPackages(showIncompatible));
    } else if (category == kCategorySpecial_InstalledPackages) {
        query(packageLists.listedInstalledPackages());
    } else if (category == kCategorySpecial_UpdatedPackages) {
        query(packageLists.updatedPackages());
    } else if (category == kCategorySpecial_Search) {
        query(packageLists.searchPackages(m_search.value_or(""), ZPRPackages::SearchMatch::Anywhere, showIncompatible));
    } else if (category == kCategorySpecial_SileoPackages && m_sourceLocation) {
        // With a source set, only what is paid through that source is listed; the next branch
        // covers all sources.
        query(packageLists.packagesPaidThroughSileo(location));
    } else if (category == kCategorySpecial_SileoPackages) {
        query(packageLists.packagesPaidThroughSileo());
    } else if (m_category && category != kCategorySpecial_SourcePackages) {
        // A category without a subcategory lists that category, not the install queue.
        query(packageLists.packagesInCategory(category, showIncompatible));
    }

    // Reading tens of thousands of rows and putting them in order is far longer than a frame:
    // it runs on a background thread, and the screen keeps what it shows until the rows are
    // handed over. A rebuild asked for meanwhile makes the earlier rows stale; they are dropped.
    m_preparingRows = true;
    std::weak_ptr<PackagesTableViewController> weak = std::static_pointer_cast<PackagesTableViewController>(shared_from_this());
    // The closure owns the query result and copies of the key and the translated title, and
    // sectionedRows uses no screen state, so nothing here touches the screen off the main thread.
    performOnDefaultThread([weak, packages = std::move(packages), sortKey, unknown = ZPLocalizedString("Unknown"), generation]() mutable {
        gRowsPreparationProbe.run();
        auto rows = std::make_shared<Rows>(sectionedRows(packages, sortKey, unknown));
        // Lets go of the query result on this thread, before the hand-over to the main one.
        packages = {};
        const auto digest = digestOfRows(*rows);
        Dispatch::main().async([weak, rows = std::move(rows), generation, digest]() mutable {
            // What the screen does not keep is let go on a background thread: tens of thousands
            // of names.
            auto screen = weak.lock();
            // If rebuild 6 starts while 5 is still preparing, the rows of 5 arrive with 5 against
            // 6 and are dropped. m_preparingRows stays set in that case, because 6 is still at
            // work.
            if (!screen || generation != screen->m_rowsGeneration) {
                performOnDefaultThread([rows = std::move(rows)] { });
                return;
            }
            screen->m_preparingRows = false;
            if (screen->m_isScrolling) {
                // The rows do not change under a finger or a wheel: the list is built again
                // when the scrolling ends.
                screen->m_needCacheRebuild = true;
                performOnDefaultThread([rows = std::move(rows)] { });
                return;
            }
            // The digest covers titles, identifiers, their order and the index, which is
            // everything showRows would replace. It says nothing about the packages' own details,
            // so the visible rows are still refilled.
            if (screen->m_shownRowsDigest == digest) {
                // The same list: the rows in view are filled again for what their packages show
                // now, without laying out tens of thousands of rows anew. A list another tab or
                // screen covers meanwhile fills them when it shows again.
                performOnDefaultThread([rows = std::move(rows)] { });
                if (screen->isOnScreen())
                    screen->m_table->reloadRowsAtIndexPaths(screen->m_table->indexPathsForVisibleRows());
                return;
            }
            screen->showRows(std::move(*rows));
            // Must follow showRows, which clears the digest. Set any earlier it would be lost, and
            // the next rebuild would reload the whole table even for the same list.
            screen->m_shownRowsDigest = digest;
        });
    });
}

void PackagesTableViewController::setRowsPreparationProbe(std::function<void()> probe)
{
    gRowsPreparationProbe.set(std::move(probe));
}

void PackagesTableViewController::showRows(Rows rows)
{
    // Forgets the old digest, since it no longer describes what is shown. Lists made at once leave
    // it unset.
    m_shownRowsDigest.reset();
    // The rows shown until now are let go off the main thread, with the rows' old container.
    auto previous = std::make_shared<Rows>();
    // Sections and dictionary are swapped together and before the reload, because the table's row
    // counts and cells are read from both.
    previous->sections = std::exchange(m_sections, std::move(rows.sections));
    previous->sectionsDictionary = std::exchange(m_sectionsDictionary, std::move(rows.sectionsDictionary));
    m_indexTitles = std::move(rows.indexTitles);
    performOnDefaultThread([previous] { });
    m_table->reloadData();
    if (m_emptyState) {
        if (!m_sections.empty())
            m_emptyState->hide();
        else
            m_emptyState->show(ZPLocalizedString(m_category == kCategorySpecial_InstalledPackages ? "No packages are installed." : "No packages to show."));
    }
}

// Reads identifier and sort field as pairs, so row[0] is the identifier and row[1] the sort value
// throughout. Sections come out in the order their key is first met, except for install dates,
// which are ranked afterwards. Only the name order fills the index titles.
PackagesTableViewController::Rows PackagesTableViewController::sectionedRows(const Results<ZPRPackage>& packages, const std::string& sortKey,
    const std::string& unknownTitle)
{
    Rows out;
    // One pass over the sorted result: identifiers and the sort field side by side.
    auto rows = packages.valueRows({ "identifier", sortKey });
    if (sortKey != "installDate")
        sortRowsByText(rows);
    auto append = [&out](const std::string& key, const std::string& identifier) {
        // A key enters the section list only when the dictionary did not have it, so both hold the
        // same keys without duplicates. Rows of one section need not be next to each other.
        auto [slot, inserted] = out.sectionsDictionary.try_emplace(key);
        if (inserted)
            out.sections.push_back(key);
        slot->second.push_back(identifier);
    };

    if (sortKey == "name") {
        out.indexTitles.emplace();
        std::string lastName;
        std::string lastKey;
        bool first = true;
        for (const auto& row : rows) {
            const std::string* name = row[1].string();
            const std::string text = name ? *name : std::string();
            // Rows are sorted by name, so equal names are neighbours and the section key is worked
            // out once per run of them. The flag makes sure the first row gets a key even when its
            // name is empty.
            if (first || text != lastName) {
                lastKey = packageSectionKeyForName(text);
                lastName = text;
                first = false;
            }
            // Has to be asked before append, which adds the key; afterwards no section would look
            // new and the index would stay empty.
            const bool isNew = !out.sectionsDictionary.count(lastKey);
            append(lastKey, row[0].stringValue());
            if (isNew)
                out.indexTitles->push_back(lastKey);
        }
        return out;
    }

    if (sortKey == "installDate") {
        std::map<std::string, double> newest;
        for (const auto& row : rows) {
            const std::string key = formattedInstallDate(row[1]);
            append(key, row[0].stringValue());
            const double seconds = row[1].date() ? row[1].date()->secondsSince1970 : 0;
            auto [slot, inserted] = newest.try_emplace(key, seconds);
            // The heading drops fractions of a second, so the section is ranked by its latest
            // package: 10.2 and 10.9 share a heading and count as 10.9.
            if (!inserted)
                slot->second = std::max(slot->second, seconds);
        }
        // Ranked by seconds, newest first, because the headings start with the day: as text,
        // "31-01" would rank above "01-02" although February comes later.
        std::stable_sort(out.sections.begin(), out.sections.end(), [&](const std::string& a, const std::string& b) { return newest[a] > newest[b]; });
        return out;
    }

    // Category, maintainer and source: a package without the field is listed under "Unknown",
    // after the named sections, so that no package of the list goes missing.
    std::vector<std::string> missing;
    for (const auto& row : rows) {
        const std::string* value = row[1].string();
        if (!value || value->empty())
            missing.push_back(row[0].stringValue());
        else
            append(*value, row[0].stringValue());
    }
    // A package whose field really reads like the unknown title already made that section, and
    // these packages then join it where it stands.
    for (const auto& identifier : missing)
        append(unknownTitle, identifier);
    return out;
}

const std::vector<std::string>& PackagesTableViewController::identifiersInSection(const std::string& key) const
{
    auto found = m_sectionsDictionary.find(key);
    return found == m_sectionsDictionary.end() ? kNoRows : found->second;
}

// Gives null for a section out of range, so callers can tell it from an empty one. The pointer
// leads into m_sectionsDictionary and is good only until showRows replaces the rows.
const std::vector<std::string>* PackagesTableViewController::rowsOfSection(long section) const
{
    if (section < 0 || section >= long(m_sections.size()))
        return nullptr;
    return &identifiersInSection(m_sections[size_t(section)]);
}

std::optional<ZPRPackage> PackagesTableViewController::packageAtIndexPath(ui::IndexPath indexPath) const
{
    const auto* rows = rowsOfSection(indexPath.section);
    if (!rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return std::nullopt;
    // The package is looked up at the moment of the call, so its queue state is the present one
    // and not that of the last rebuild.
    return ZPRPackage::objectForPrimaryKey(Value((*rows)[size_t(indexPath.row)]));
}

long PackagesTableViewController::numberOfRowsInSection(ui::TableView&, long section)
{
    const auto* rows = rowsOfSection(section);
    return rows ? long(rows->size()) : 0;
}

std::shared_ptr<ui::TableViewCell> PackagesTableViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
    const auto* rows = rowsOfSection(indexPath.section);
    if (!cell || !rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return cell;
    // The last argument is true only while the list scrolls away from its very top; scrollingEnded
    // then brings the icons of the visible rows up to date.
    cell->showListedPackage((*rows)[size_t(indexPath.row)], palette().get(), m_isScrolling && table.contentOffset().y != 0);
    // The last row of each section goes without a line: in a section of three that is row 2.
    cell->separator()->setHidden(indexPath.row == long(rows->size()) - 1);
    return cell;
}

std::string PackagesTableViewController::headerTextForSection(long section) const
{
    if (section < 0 || section >= long(m_sections.size()))
        return {};
    const std::string& key = m_sections[size_t(section)];
    // The stored key stays the raw stamp, because the dictionary is looked up by it; only the text
    // on screen is formatted.
    return isNewPackagesList() ? headerForStamp(key) : key;
}

std::optional<std::string> PackagesTableViewController::titleForHeaderInSection(ui::TableView&, long section)
{
    return headerTextForSection(section);
}

std::vector<std::string> PackagesTableViewController::sectionIndexTitlesForTableView(ui::TableView&)
{
    return m_indexTitles.value_or(std::vector<std::string>());
}

long PackagesTableViewController::sectionForSectionIndexTitle(ui::TableView&, const std::string& title, long index)
{
    auto found = std::find(m_sections.begin(), m_sections.end(), title);
    // With the name order, index titles and section titles are the same strings, so the title
    // finds its section directly. An unknown title falls back to its own position in the index.
    return found == m_sections.end() ? index : long(found - m_sections.begin());
}

std::shared_ptr<ui::View> PackagesTableViewController::viewForHeaderInSection(ui::TableView&, long section)
{
    return packageSectionHeaderView(headerTextForSection(section), palette());
}

void PackagesTableViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, true);
    const auto* rows = rowsOfSection(indexPath.section);
    if (!rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return;
    auto screen = screenForPackage((*rows)[size_t(indexPath.row)], true);
    if (auto navigation = navigationController(); screen && navigation)
        navigation->pushViewController(screen, true);
}

std::vector<ui::ContextualAction> PackagesTableViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath)
{
    auto package = packageAtIndexPath(indexPath);
    if (!package)
        return {};
    std::weak_ptr<PackagesTableViewController> weak = std::static_pointer_cast<PackagesTableViewController>(shared_from_this());
    const std::string identifier = package->identifier;
    const bool queued = package->isInTheQueue.value_or(false);
    // The identifier and the queue state are copied when the swipe opens, so the action does what
    // its label said even if the list is rebuilt or the queue changes before the tap.
    return { queueSwipeAction(queued, ZPLocalizedString(queued ? "Remove" : "Queue"), weakly(weak, [identifier, queued](PackagesTableViewController& screen) {
        if (queued)
            screen.removeFromQueue(identifier);
        else
            screen.queue(identifier);
    })) };
}

void PackagesTableViewController::removeFromQueue(const std::string& identifier)
{
    removePackageShownInFromQueue(*m_table, identifier);
}

void PackagesTableViewController::queue(const std::string& identifier)
{
    queuePackageShownIn(*m_table, identifier);
}

void PackagesTableViewController::sortPackages()
{
    auto sheet = ui::AlertController::make(ZPLocalizedString("Sort Installed Packages"), ZPLocalizedString("How do you want to sort your installed packages:"),
        ui::AlertControllerStyle::ActionSheet);
    std::weak_ptr<PackagesTableViewController> weak = std::static_pointer_cast<PackagesTableViewController>(shared_from_this());
    // The title is translated for display, while the value is saved untranslated because
    // sortPropertyForPrefs compares it literally. The handler keeps the bare value pointer after
    // this function returns, so callers must pass string literals.
    auto choice = [weak](const char* title, const char* value) {
        return ui::AlertAction { ZPLocalizedString(title), ui::AlertActionStyle::Default, [weak, value](const ui::AlertAction&) {
                                    // Saved before the rebuild, which reads the setting again. The
                                    // choice is kept even if the screen has gone by then.
                                    TessalinePersistentPreferences::sharedInstance().setValue("SortInstalledPackagesBy", Value(std::string(value)));
                                    if (auto screen = weak.lock())
                                        screen->rebuildCache();
                                } };
    };
    sheet->addAction(choice("Category", "Category"));
    if (isInstalledList())
        sheet->addAction(choice("Install date", "InstallDate"));
    sheet->addAction(choice("Maintainer", "Maintainer"));
    sheet->addAction(choice("Name", "Name"));
    sheet->addAction(choice("Source", "Source"));
    sheet->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    auto navigator = ZPNavigator::shared();
    // The list presents the sheet itself when there is no navigator or the navigator reports that
    // it did not.
    if (!navigator || !navigator->presentScreen(sheet))
        presentViewController(sheet, true);
}

void PackagesTableViewController::updateUI()
{
    if (m_table)
        m_table->reloadRowsAtIndexPaths(m_table->indexPathsForVisibleRows());
}

void PackagesTableViewController::sourceRefreshed()
{
    // A list out of sight does nothing here, since viewWillAppear rebuilds it anyway.
    if (!isViewLoaded() || !view()->isVisibleOnScreen())
        return;
    // Raised first so that a refresh during scrolling is not lost: rebuildCache then returns at
    // once, and scrollingEnded finds the flag and rebuilds.
    m_needCacheRebuild = true;
    rebuildCache();
}

void PackagesTableViewController::iconChanged(const std::string& identifier)
{
    if (m_table)
        updateIconOfPackageRow(*m_table, identifier);
}

void PackagesTableViewController::sourceInfo()
{
    // The source screen belongs to the manage tab's screens; until it exists the list offers no
    // control for it.
}

void PackagesTableViewController::seeSileoPurchasedPackages()
{
    auto purchased = std::make_shared<PackagesTableViewController>();
    // Title, category and source are set before the push, since the new list reads the title when
    // its view loads and the other two when it first builds its rows.
    purchased->setTitle(ZPLocalizedString("Purchased Packages"));
    purchased->setCategory(kCategorySpecial_SileoPackages);
    if (m_sourceLocation)
        purchased->setSourceLocation(*m_sourceLocation);
    if (auto navigation = navigationController())
        navigation->pushViewController(purchased, true);
}

void PackagesTableViewController::scrollingEnded()
{
    updateIconsOfVisiblePackageRows(*m_table);
    // Cleared before the rebuild, which would otherwise return at once. The rebuild is skipped
    // when nothing asked for one during the scrolling.
    m_isScrolling = false;
    if (m_needCacheRebuild)
        rebuildCache();
}

} // namespace tessaline
