/*
 * Shows a numbered set of images in a horizontally paged collection view, one view-sized page per
 * image, and keeps the displayed page when the size changes. loadView builds the collection view
 * and ties layout to the view; viewDidLoad then attaches this object as data source and delegate,
 * registers the cell and lays out for the first time. The image map is shared by the setter, the
 * getter and the data source methods, which take the mutex around it. The collection view and the
 * layout state are used without that lock.
 */
#include "details/screenshots/PackageScreenshotsViewController.h"

#include "details/screenshots/ScreenshotsCell.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Bars.h"

namespace tessaline {

namespace {
const ui::Color kCloseTint = ui::Color::rgb(0.0, 0.67, 0.88);
}

PackageScreenshotsViewController::PackageScreenshotsViewController() = default;

void PackageScreenshotsViewController::setScreenshotsDictionary(ScreenshotsDictionary screenshots)
{
    {
        // The lock ends with this block, before reloadData: numberOfItemsInSection and
        // cellForItemAtIndexPath take the same non-recursive mutex, so a reload that asked for
        // them at once would deadlock.
        std::lock_guard lock(m_mutex);
        m_screenshots = std::move(screenshots);
    }
    // Before loadView there is no collection view to reload; the stored images are read when
    // viewDidLoad reloads.
    if (m_collectionView)
        m_collectionView->reloadData();
}

PackageScreenshotsViewController::ScreenshotsDictionary PackageScreenshotsViewController::screenshotsDictionary() const
{
    std::lock_guard lock(m_mutex);
    return m_screenshots;
}

void PackageScreenshotsViewController::loadView()
{
    ZPPalettedViewController::loadView();
    ui::FlowLayout flow;
    flow.scrollDirection = ui::ScrollDirection::Horizontal;
    // With no spacing, the distance from one item to the next equals the page width, so paging
    // stops exactly on an item.
    flow.minimumLineSpacing = 0;
    flow.minimumInteritemSpacing = 0;
    m_collectionView = std::make_shared<ui::CollectionView>(flow);
    m_collectionView->setPagingEnabled(true);
    view()->addSubview(m_collectionView);
    // The view stores this handler, so it refers to the controller weakly; a strong pointer would
    // let the two keep each other alive. shared_from_this needs the controller to be owned by a
    // shared_ptr already.
    std::weak_ptr<PackageScreenshotsViewController> weak = std::static_pointer_cast<PackageScreenshotsViewController>(shared_from_this());
    view()->layoutHandler = weakCall(weak, &PackageScreenshotsViewController::layout);
}

void PackageScreenshotsViewController::layout()
{
    const ui::Rect bounds = view()->bounds();
    // Until a layout has succeeded, an unchanged frame is still worked through, so a pass made
    // without images does not use up the jump to the tapped one.
    if (m_collectionView->frame() == bounds && m_laidOut)
        return;
    // The first real size with the screenshots in opens at the tapped one; later sizes keep
    // the one on display.
    const long page = m_laidOut ? m_collectionView->currentPage() : long(m_initialScreenshot);
    m_collectionView->setFrame(bounds);
    // Items are as large as the view: a new size lays them out again.
    m_collectionView->reloadData();
    const long items = m_collectionView->numberOfItemsInSection(0);
    // Leaving here keeps m_laidOut false, so the initial screenshot stays pending for the next
    // call.
    if (bounds.width <= 0 || items == 0)
        return;
    m_laidOut = true;
    // An index past the end is ignored: with 3 items, page 2 scrolls and page 3 does not.
    if (page > 0 && page < items)
        m_collectionView->scrollToItemAtIndexPath({ 0, page }, false);
}

long PackageScreenshotsViewController::currentScreenshot() const
{
    return m_collectionView ? m_collectionView->currentPage() : 0;
}

void PackageScreenshotsViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    setTitle(ZPLocalizedString("Screenshots"));
    std::weak_ptr<PackageScreenshotsViewController> weak = std::static_pointer_cast<PackageScreenshotsViewController>(shared_from_this());
    auto close = ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &PackageScreenshotsViewController::dismissVC));
    close->tintColor = kCloseTint;
    navigationItem().setLeftBarButtonItem(close);
    auto self = std::static_pointer_cast<PackageScreenshotsViewController>(shared_from_this());
    m_collectionView->dataSource = std::static_pointer_cast<ui::CollectionViewDataSource>(self);
    m_collectionView->delegate = std::static_pointer_cast<ui::CollectionViewDelegate>(self);
    m_collectionView->registerCell(ScreenshotsCell::kReuseIdentifier, [](const std::string& identifier) {
        return std::make_shared<ScreenshotsCell>(identifier);
    });
    m_collectionView->setBackgroundColor(ui::Color::clearColor());
    // Needs the data source and the registered cell from above, because layout reloads and counts
    // the items before it scrolls.
    layout();
    m_collectionView->reloadData();
}

void PackageScreenshotsViewController::viewDidAppear(bool animated)
{
    ZPPalettedViewController::viewDidAppear(animated);
    // Once the viewer shows, the screenshots take the keyboard the window gave its layer: the
    // arrow keys page through them.
    if (m_collectionView->isVisibleOnScreen())
        m_collectionView->becomeFocused();
}

void PackageScreenshotsViewController::dismissVC()
{
    dismissViewControllerAnimated(true);
}

void PackageScreenshotsViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
}

long PackageScreenshotsViewController::numberOfItemsInSection(ui::CollectionView&, long)
{
    std::lock_guard lock(m_mutex);
    return static_cast<long>(m_screenshots.size());
}

std::shared_ptr<ui::CollectionViewCell> PackageScreenshotsViewController::cellForItemAtIndexPath(ui::CollectionView& collection, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<ScreenshotsCell>(collection.dequeueReusableCellWithReuseIdentifier(ScreenshotsCell::kReuseIdentifier));
    cell->setBackgroundColor(ui::Color::clearColor());
    ui::Image image;
    {
        // Keys need not be contiguous: a missing number leaves its item empty.
        std::lock_guard lock(m_mutex);
        // Rows count from 0 and keys from 1: row 2 looks up key 3.
        auto found = m_screenshots.find(indexPath.row + 1);
        if (found != m_screenshots.end())
            image = found->second;
    }
    // Set even when nothing was found, so the empty image replaces whatever the cell held.
    cell->screenshotImageView()->setImage(image);
    return cell;
}

ui::Size PackageScreenshotsViewController::sizeForItemAtIndexPath(ui::CollectionView& collection, ui::IndexPath)
{
    return { collection.frame().width, collection.frame().height };
}

} // namespace tessaline
