/*
 * Shows the wishlisted packages as a one-section table and opens a package's details when its row
 * is tapped. Each appearance queries the database and copies the identifiers into m_rows, which
 * then answers for row count, cell content and taps. A cell reads its package by primary key only
 * when the table asks for it, so the list itself holds no package data. The table has to be built
 * and wired before the first appearance, because that is where the row count is set.
 */
#include "manage/PackagesWishlistViewController.h"

#include "database/compatibility/TweakCompatibilityManager.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/cells/PackageCell.h"
#include "kit/ZPPackageScreens.h"
#include "platform/LocalizedBundle.h"
#include "platform/image/Image.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Gesture.h"
#include "kit/cells/RowIcons.h"

namespace tessaline {

namespace {
// Asks the shared preferences on each call, so a changed setting takes effect the next time a row
// is filled.
bool preference(const char* key)
{
    return TessalinePersistentPreferences::sharedInstance().boolForKey(key);
}
} // namespace

PackagesWishlistViewController::PackagesWishlistViewController() = default;
PackagesWishlistViewController::~PackagesWishlistViewController() = default;

// The progress bar is added after the table so that it lies above the table that fills the view.
void PackagesWishlistViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    view()->addSubview(m_table);
    m_table->setFillsSuperview(true);
    m_progress = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progress);
}

void PackagesWishlistViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    setTitle(ZPLocalizedString("Wishlist"));
    // Needs a shared pointer to already own the screen, which is why this wiring cannot move into
    // the constructor.
    auto self = std::static_pointer_cast<PackagesWishlistViewController>(shared_from_this());
    m_table->rowHeight = kRowHeight;
    m_table->separatorColor = ui::Color::clearColor();
    // The reuse name must match the one cellForRow dequeues, and its static cast relies on this
    // factory making a PackageCell.
    m_table->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });
    // The screen owns its rows and the table holds them weakly: they die with the screen, so
    // they may call it directly. The count follows each reading of the wishlist.
    ZPTableSections::Section packages;
    packages.cell = [this](ui::TableView& table, long row) { return cellForRow(table, row); };
    packages.select = [this](ui::TableView& table, long row) { openRow(table, row); };
    // The screen has to keep the returned object, since the table's hold on it is weak. The single
    // section gets index 0, the one used for the row count and for deselecting.
    m_list = ZPTableSections::wire(*m_table, { std::move(packages) });
    addBackSwipe(*m_table, self);
}

void PackagesWishlistViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
    m_packages = ZPRPackages::sharedPackages().wishlistedPackages();
    m_rows.clear();
    for (const auto& identifier : m_packages.values("identifier"))
        m_rows.push_back(identifier.stringValue());
    // Set only after m_rows is filled, so the count the table works with matches the identifiers
    // that cellForRow indexes.
    m_list->setRowCount(0, long(m_rows.size()));
    if (!m_rows.empty())
        return;
    auto alert = ui::AlertController::make(ZPLocalizedString("Packages Wishlist"), ZPLocalizedString("There are no packages in your wishlist."));
    // The alert's action holds the screen weakly, so an alert that outlives it neither keeps it
    // alive nor calls into it.
    std::weak_ptr<PackagesWishlistViewController> weak = std::static_pointer_cast<PackagesWishlistViewController>(shared_from_this());
    alert->addAction({ ZPLocalizedString("Close"), ui::AlertActionStyle::Default, [weak](const ui::AlertAction&) {
                          if (auto screen = weak.lock())
                              if (auto navigation = screen->navigationController())
                                  navigation->popToRootViewControllerAnimated(true);
                      } });
    // Presented once this appearance has finished, as the phone does from a pushed screen.
    Dispatch::main().async(weakly(weak, [alert](PackagesWishlistViewController& screen) {
        screen.presentViewController(alert, true);
    }));
}

void PackagesWishlistViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // Text colours are applied while a cell is filled, so rows already on screen need a reload to
    // take the new palette.
    if (m_table)
        m_table->reloadData();
}

std::shared_ptr<ui::TableViewCell> PackagesWishlistViewController::cellForRow(ui::TableView& table, long row)
{
    auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
    // With three identifiers, rows 0 to 2 pass; any other row gets the dequeued cell back without
    // new content.
    if (!cell || row < 0 || row >= long(m_rows.size()))
        return cell;
    const std::string& identifier = m_rows[size_t(row)];
    // A wishlisted package may no longer be in the database. The row then shows an empty package
    // carrying just the identifier, which keeps the rows aligned with m_rows.
    ZPRPackage package = ZPRPackage::objectForPrimaryKey(Value(identifier)).value_or(ZPRPackage());
    if (package.identifier.empty())
        package.identifier = identifier;
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->setPackageIdentifier(package.identifier);
    RowIcons::showPackageIcon(cell->iconView(), package.identifier, { PackageCell::kIconSize, PackageCell::kIconSize });
    cell->nameLbl()->setText(PackageCell::displayNameOfPackage(package));
    if (auto palette = this->palette()) {
        cell->nameLbl()->setTextColor(package.isFree() ? palette->primaryTextColor() : palette->paidTextColor());
        cell->versionLbl()->setTextColor(palette->secondaryTextColor());
        cell->subinfoLbl()->setTextColor(palette->secondaryTextColor());
        cell->descriptionLbl()->setTextColor(palette->secondaryTextColor());
    }
    cell->updateQueuingIconWithPackage(package);
    // The available version, also for an installed package: the wishlist is about what can be had.
    cell->versionLbl()->setHidden(preference("HidePackageVersion"));
    // A missing version writes an empty text, which clears what a reused cell showed for another
    // package.
    cell->versionLbl()->setText(package.version.value_or(""));
    cell->subinfoLbl()->setText(PackageCell::subinfoForPackage(package));
    cell->descriptionLbl()->setHidden(preference("HidePackageDescription"));
    cell->descriptionLbl()->setText(package.Description.value_or(""));
    cell->descriptionLbl()->setNumberOfLines(3);
    cell->updateConpatibilityIndicatorWithPackageIdentifier(package.identifier, package.version.value_or(""));
    cell->setIconStyle(0.2237, false);
    // The last row has no line beneath it: with three rows, row 2 hides it. The call also runs for
    // the other rows, so a reused last cell gets its line back.
    cell->separator()->setHidden(row == long(m_rows.size()) - 1);
    cell->setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    return cell;
}

void PackagesWishlistViewController::openRow(ui::TableView& table, long row)
{
    // Comes before the checks so that the highlight fades even when no screen can be opened.
    table.deselectRowAtIndexPath({ 0, row }, true);
    if (row < 0 || row >= long(m_rows.size()))
        return;
    auto screen = screenForPackage(m_rows[size_t(row)], false);
    if (!screen)
        return;
    // This strong reference keeps the details screen alive after it is popped, until another one
    // is opened or this screen goes away.
    m_lastOpened = screen;
    if (auto navigation = navigationController())
        navigation->pushViewController(screen, true);
}

} // namespace tessaline
