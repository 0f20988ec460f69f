/*
 * Shows a fetched directory of repositories as a table and opens a repository's page when its row
 * is tapped. viewDidLoad wires the table and asks for the directory; the reply fills
 * m_repositoriesArray on the main thread and reloads. Icons load lazily: building a row asks for
 * its icon, and the arriving image is stored under the entry's name and the rows of that name are
 * reloaded. The name is therefore the key shared by m_icons, m_iconsLoading and the tap handler.
 */
#include "manage/OnlineRepositoriesViewController.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/ZPNavigator.h"

#include "kit/extensions/ZPRemoteImage.h"
#include "kit/cells/SearchCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Strings.h"
#include "platform/ui/Bars.h"

#include <algorithm>

namespace tessaline {

namespace {
const char* kCell = "cell";
// A directory name or description is a line or two; the rest of a longer one is never seen.
constexpr std::size_t kMaximumNameBytes = 256;
constexpr std::size_t kMaximumDescriptionBytes = 1024;

// The search row with room for two lines of description under the name.
class DirectoryCell : public SearchCell {
public:
    using SearchCell::SearchCell;
    // The base layout runs first because the name's x and width are taken from it; only the
    // vertical places are set here. With a content height of 56 the name covers 3 to 22 and the
    // description gets at most 56 - 22 - 1 = 33. A shorter text takes just its measured height, so
    // it stays right under the name instead of being centred in the room.
    void layoutSubviews() override
    {
        SearchCell::layoutSubviews();
        const ui::Rect name = nameLbl()->frame();
        const double height = contentView()->bounds().height;
        nameLbl()->setFrame({ name.x, 3, name.width, 19 });
        subinfoLbl()->setFont(ui::Font::systemFontOfSize(12));
        // Two whole lines of description fit under the name, descenders included.
        const double room = std::max(0.0, height - 22 - 1);
        subinfoLbl()->setFrame({ name.x, 22, name.width, std::min(room, subinfoLbl()->sizeThatFits({ name.width, 1e6 }).height) });
    }
};
} // namespace

OnlineRepositoriesViewController::OnlineRepositoriesViewController() = default;
OnlineRepositoriesViewController::~OnlineRepositoriesViewController() = default;

void OnlineRepositoriesViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_repositoriesTableView = addFillingTableView();
}

void OnlineRepositoriesViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    if (title().empty())
        setTitle(ZPLocalizedString("Browse Repositories"));
    // The callbacks made here hold only the weak pointer, so a pending request or a bar button
    // does not keep a closed screen alive.
    auto self = std::static_pointer_cast<OnlineRepositoriesViewController>(shared_from_this());
    std::weak_ptr<OnlineRepositoriesViewController> weak = self;
    // The bundle carries no search glyph of its own; the item names what it opens instead.
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Search"), weakCall(weak, &OnlineRepositoriesViewController::showSearchVC)));
    m_repositoriesTableView->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_repositoriesTableView->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_repositoriesTableView->registerCell(kCell, [](const std::string& identifier) { return std::make_shared<DirectoryCell>(identifier); });
    addBackSwipe(*view(), self);

    auto& directory = ZPSearchRepositories::instance();
    directory.listOnlineRepositories([weak](std::optional<std::vector<ZPSearchedRepo>> found) {
        // The reply touches the table, so it goes to the main thread, and it is dropped if the
        // screen is gone. The array must be replaced before the reload, because the row count is
        // read from it. An empty list that was read successfully is shown as empty; only a missing
        // one falls back.
        performOnMainThread(weakly(weak, [found = std::move(found)](OnlineRepositoriesViewController& screen) mutable {
            screen.m_loaded = true;
            // A failed read shows what the client already held (the list read at launch).
            screen.m_repositoriesArray = found ? std::move(*found) : ZPSearchRepositories::instance().repositories();
            screen.m_repositoriesTableView->reloadData();
        }));
    });
}

void OnlineRepositoriesViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_repositoriesTableView->setBackgroundColor(ui::Color::clearColor());
    m_repositoriesTableView->setFrame(view()->bounds());
}

void OnlineRepositoriesViewController::showSearchVC()
{
    if (auto navigator = ZPNavigator::shared())
        navigator->showSearchTab();
}

void OnlineRepositoriesViewController::refreshTableView(ui::TableView& table, ui::IndexPath indexPath)
{
    // Both indexes are checked against what the table holds now, since an icon can arrive long
    // after its row was built.
    if (indexPath.section < table.numberOfSections() && indexPath.row < table.numberOfRowsInSection(indexPath.section))
        table.reloadRowsAtIndexPaths({ indexPath });
}

void OnlineRepositoriesViewController::iconForEntry(const ZPSearchedRepo& entry)
{
    const std::string name = entry.name.value_or("");
    // A stored icon or a request under way ends the call; insert reports false for a name already
    // in the set. Entries that share a name, or have none and so share the empty key, get the icon
    // of whichever row is built first.
    if (m_icons.count(name) || !m_iconsLoading.insert(name).second)
        return;
    std::weak_ptr<OnlineRepositoriesViewController> weak = std::static_pointer_cast<OnlineRepositoriesViewController>(shared_from_this());
    auto arrived = weakly(weak, [name](OnlineRepositoriesViewController& screen, const ui::Image& image) {
        screen.iconArrived(name, image);
    });
    if (fetchRemoteImage(entry.icon.value_or(""), kMaximumIconBytes, arrived)) {
        ++m_iconFetchCount;
    } else {
        // No usable address: the fallback at once, never asked again. The row is being built
        // now, so it takes the icon without a reload.
        m_iconsLoading.erase(name);
        m_icons[name] = SearchCell::placeholderImage();
    }
}

void OnlineRepositoriesViewController::iconArrived(const std::string& name, const ui::Image& image)
{
    m_iconsLoading.erase(name);
    // A failed image is stored as the placeholder too, so the name counts as answered and is not
    // requested again.
    m_icons[name] = image.isEmpty() ? SearchCell::placeholderImage() : image;
    // Every row of that name shows it: two entries may share one.
    for (std::size_t row = 0; row < m_repositoriesArray.size(); ++row)
        if (m_repositoriesArray[row].name.value_or("") == name)
            refreshTableView(*m_repositoriesTableView, { 0, long(row) });
}

std::shared_ptr<ui::TableViewCell> OnlineRepositoriesViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::dynamic_pointer_cast<SearchCell>(table.dequeueReusableCellWithIdentifier(kCell));
    if (!cell)
        cell = std::make_shared<DirectoryCell>(kCell);
    // A negative row turns into a huge unsigned number, so the one comparison below catches both
    // ends of the range.
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_repositoriesArray.size())
        return cell;
    const ZPSearchedRepo& entry = m_repositoriesArray[row];
    cell->setBackgroundColor(ui::Color::clearColor());
    // Cells are reused, so whatever an earlier row may have left is cleared or set again here.
    cell->developerName.clear();
    cell->followStateChanged = nullptr;
    // Asked for before the lookup, so an entry without a usable address already finds its
    // fallback. An icon still on its way shows the placeholder until iconArrived reloads the row.
    iconForEntry(entry);
    const auto icon = m_icons.find(entry.name.value_or(""));
    cell->iconView()->setImage(icon == m_icons.end() ? SearchCell::placeholderImage() : icon->second);
    cell->iconView()->setCornerRadius(SearchCell::kIconCornerRadius);
    cell->iconView()->setContentMode(ui::ContentMode::ScaleAspectFit);
    cell->nameLbl()->setText(boundedText(entry.name.value_or(""), kMaximumNameBytes));
    if (auto palette = this->palette())
        cell->nameLbl()->setTextColor(palette->primaryTextColor());
    cell->subinfoLbl()->setText(boundedText(entry.desc.value_or(""), kMaximumDescriptionBytes));
    cell->subinfoLbl()->setNumberOfLines(2);
    cell->separator()->setHidden(row + 1 == m_repositoriesArray.size());
    cell->followBtn()->setHidden(true);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    // The cell's layout measures the description, so a new text needs a new layout even when the
    // cell keeps its size.
    cell->setNeedsLayout();
    return cell;
}

void OnlineRepositoriesViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    table.deselectRowAtIndexPath(indexPath, false);
    const std::size_t row = std::size_t(indexPath.row);
    if (row >= m_repositoriesArray.size())
        return;
    const ZPSearchedRepo& entry = m_repositoriesArray[row];
    auto navigator = ZPNavigator::shared();
    if (!navigator)
        return;
    const auto icon = m_icons.find(entry.name.value_or(""));
    // An icon that has not arrived is passed as no icon at all, while one that failed is passed as
    // the stored placeholder.
    auto page = navigator->directorySourceScreen(entry, icon == m_icons.end() ? std::nullopt : std::optional<ui::Image>(icon->second));
    m_searchedRepoViewController = page;
    if (auto navigation = navigationController())
        navigation->pushViewController(page, true);
}

void OnlineRepositoriesViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    ZPPalettedViewController::paletteDidChange(palette);
    if (palette)
        view()->setBackgroundColor(palette->backgroundColor());
    // The name's colour is set while a row is built, so a new palette reaches the rows through a
    // reload. The table does not exist before loadView, hence the check.
    if (m_repositoriesTableView)
        m_repositoriesTableView->reloadData();
}

} // namespace tessaline
