/*
 * Places items in lines that wrap and keeps cells on display only for frames that cross the shown
 * area. A reload asks the data source and delegate for counts and sizes, stores a frame in content
 * coordinates for each item, then fills the shown area with cells. A change of the content offset
 * repeats only that last step from the stored frames, so new data, sizes or bounds need another
 * reloadData. Cells that leave the area are hidden and pooled by identifier, ready for the data
 * source to dequeue.
 */
#include "platform/ui/CollectionView.h"

#include <algorithm>
#include <cmath>

namespace tessaline::ui {

std::shared_ptr<View> CollectionViewCell::contentView()
{
    if (!m_contentView) {
        m_contentView = std::make_shared<View>();
        addSubview(m_contentView);
        m_contentView->setFillsSuperview(true);
    }
    return m_contentView;
}

CollectionView::CollectionView(FlowLayout layout)
    : m_layout(layout)
{
}

void CollectionView::registerCell(const std::string& reuseIdentifier, CellFactory factory)
{
    // A later registration replaces the factory, but cells already pooled under the identifier are
    // still handed out first.
    m_factories[reuseIdentifier] = std::move(factory);
}

// Takes the cell pooled last and turns to the factory only when the pool is empty; an identifier
// with neither gives null. A reused cell is still hidden here, and layoutVisibleItems shows it
// again.
std::shared_ptr<CollectionViewCell> CollectionView::dequeueReusableCellWithReuseIdentifier(const std::string& reuseIdentifier)
{
    auto& pool = m_reusable[reuseIdentifier];
    if (!pool.empty()) {
        auto cell = pool.back();
        pool.pop_back();
        cell->prepareForReuse();
        return cell;
    }
    auto factory = m_factories.find(reuseIdentifier);
    return factory == m_factories.end() ? nullptr : factory->second(reuseIdentifier);
}

long CollectionView::numberOfItemsInSection(long section) const
{
    return section >= 0 && section < long(m_counts.size()) ? m_counts[size_t(section)] : 0;
}

void CollectionView::computeLayout()
{
    m_frames.clear();
    m_counts.clear();
    auto source = dataSource.lock();
    if (!source) {
        setContentSize({});
        return;
    }
    auto flowDelegate = delegate.lock();
    const bool horizontal = m_layout.scrollDirection == ScrollDirection::Horizontal;
    const EdgeInsets inset = m_layout.sectionInset;
    double cursor = horizontal ? 0 : 0; // along the scroll direction
    double extent = 0;
    const long sections = source->numberOfSectionsInCollectionView(*this);
    for (long section = 0; section < sections; ++section) {
        const long items = std::max(0L, source->numberOfItemsInSection(*this, section));
        m_counts.push_back(items);
        cursor += horizontal ? inset.left : inset.top;
        const double available = horizontal ? bounds().height - inset.top - inset.bottom : bounds().width - inset.left - inset.right;
        double lineAcross = 0;  // position across the scroll direction within the line
        double lineDepth = 0;   // the line's size along the scroll direction
        for (long item = 0; item < items; ++item) {
            Size size = flowDelegate ? flowDelegate->sizeForItemAtIndexPath(*this, { section, item }) : Size { -1, -1 };
            if (size.width < 0)
                size = m_layout.itemSize;
            const double across = horizontal ? size.height : size.width;
            const double along = horizontal ? size.width : size.height;
            // lineAcross already includes the gap after the previous item. With 320 available,
            // items of 50 and gaps of 10, the fifth ends at 240 + 50 = 290, while the sixth would
            // end at 350 and wraps. The first item of a line stays however wide it is, and 0.001
            // absorbs rounding in widths that fill the line exactly.
            if (lineAcross > 0 && lineAcross + across > available + 0.001) {
                cursor += lineDepth + m_layout.minimumLineSpacing;
                lineAcross = 0;
                lineDepth = 0;
            }
            const Rect frame = horizontal ? Rect { cursor, inset.top + lineAcross, size.width, size.height }
                                          : Rect { inset.left + lineAcross, cursor, size.width, size.height };
            m_frames[{ section, item }] = frame;
            lineAcross += across + m_layout.minimumInteritemSpacing;
            lineDepth = std::max(lineDepth, along);
        }
        // The last line adds no line spacing. Two lines of 50 with spacing 10 and insets of 10 end
        // at 10 + 60 + 50 + 10 = 130; an empty section takes up just its insets.
        cursor += lineDepth + (horizontal ? inset.right : inset.bottom);
        extent = cursor;
    }
    setContentSize(horizontal ? Size { extent, bounds().height } : Size { bounds().width, extent });
}

void CollectionView::reloadData()
{
    for (auto& [path, cell] : m_visible) {
        cell->setHidden(true);
        m_reusable[cell->reuseIdentifier()].push_back(cell);
    }
    m_visible.clear();
    computeLayout();
    layoutVisibleItems();
}

void CollectionView::layoutVisibleItems()
{
    // A call that comes in while the data source is building a cell is dropped, because it would
    // change m_visible under the loops below.
    if (m_building)
        return;
    m_building = true;
    const Rect shown { contentOffset().x, contentOffset().y, bounds().width, bounds().height };
    auto intersects = [&](const Rect& r) { return r.maxX() > shown.x && r.x < shown.maxX() && r.maxY() > shown.y && r.y < shown.maxY(); };
    // Cells that left go back to the pool first, so the second loop can reuse them in the same
    // pass.
    for (auto it = m_visible.begin(); it != m_visible.end();) {
        if (!intersects(m_frames[it->first])) {
            it->second->setHidden(true);
            m_reusable[it->second->reuseIdentifier()].push_back(it->second);
            it = m_visible.erase(it);
        } else {
            ++it;
        }
    }
    auto source = dataSource.lock();
    for (const auto& [path, frame] : m_frames) {
        if (!intersects(frame))
            continue;
        auto& cell = m_visible[path];
        if (!cell && source) {
            cell = source->cellForItemAtIndexPath(*this, path);
            if (!cell)
                cell = std::make_shared<CollectionViewCell>();
            // Pooled cells stay subviews, so a reused one is neither added nor counted again.
            if (cell->superview().get() != this) {
                ++m_cellsCreated;
                addSubview(cell);
            }
            cell->setHidden(false);
        }
        if (cell)
            cell->setFrame({ frame.x - shown.x, frame.y - shown.y, frame.width, frame.height });
    }
    m_building = false;
}

void CollectionView::contentOffsetDidChange()
{
    layoutVisibleItems();
}

std::vector<std::shared_ptr<CollectionViewCell>> CollectionView::visibleCells() const
{
    std::vector<std::shared_ptr<CollectionViewCell>> cells;
    for (const auto& [path, cell] : m_visible)
        cells.push_back(cell);
    return cells;
}

std::vector<IndexPath> CollectionView::indexPathsForVisibleItems() const
{
    std::vector<IndexPath> paths;
    for (const auto& [path, cell] : m_visible)
        paths.push_back(path);
    return paths;
}

std::shared_ptr<CollectionViewCell> CollectionView::cellForItemAtIndexPath(IndexPath indexPath) const
{
    auto it = m_visible.find(indexPath);
    return it == m_visible.end() ? nullptr : it->second;
}

Rect CollectionView::frameForItemAtIndexPath(IndexPath indexPath) const
{
    auto it = m_frames.find(indexPath);
    return it == m_frames.end() ? Rect {} : it->second;
}

void CollectionView::scrollToItemAtIndexPath(IndexPath indexPath, bool animated, ScrollPosition position)
{
    const Rect frame = frameForItemAtIndexPath(indexPath);
    // An item at x 400, 100 wide, in a view 320 wide asks for offset 400 + 50 - 160 = 290.
    if (position == ScrollPosition::CenteredHorizontally)
        setContentOffset({ frame.x + frame.width / 2 - bounds().width / 2, contentOffset().y }, animated);
    else if (m_layout.scrollDirection == ScrollDirection::Horizontal)
        setContentOffset({ frame.x - m_layout.sectionInset.left, contentOffset().y }, animated);
    else
        setContentOffset({ contentOffset().x, frame.y - m_layout.sectionInset.top }, animated);
}

long CollectionView::currentPage() const
{
    // Rounds to the nearest page: at width 320, offset 470 is page 1 and offset 480 is page 2.
    return bounds().width > 0 ? long(std::lround(contentOffset().x / bounds().width)) : 0;
}

void CollectionView::touchesEnded(Point location, bool inside)
{
    // Read before the base class handles the end of the touch, so that a drag does not count as a
    // selection.
    const bool dragged = lastTouchWasDrag() || isDragging();
    ScrollView::touchesEnded(location, inside);
    if (dragged || !inside)
        return;
    const Point at { location.x + contentOffset().x, location.y + contentOffset().y };
    for (const auto& [path, frame] : m_frames) {
        if (frame.contains(at)) {
            if (auto d = delegate.lock())
                d->didSelectItemAtIndexPath(*this, path);
            // The delegate may have reloaded the view and cleared m_frames, so the loop must not
            // go on.
            return;
        }
    }
}

} // namespace tessaline::ui
