/*
 * Draws a long list by keeping cell views only for the rows in sight. computeShape asks the data
 * source and delegate for counts, titles and heights and stores running offsets in m_sections;
 * layoutVisibleRows compares those offsets with the scroll position, pools cells that left and
 * fetches cells for rows that came in. Scrolling, reloading and endUpdates all end in that layout,
 * so the shape must be current before it runs. Taps, keys, swipes and long presses turn a y
 * position or the selection into an index path, then act through the delegate. Offsets are in
 * content coordinates, while frames have the scroll offset subtracted.
 */
#include "platform/ui/TableView.h"

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Gesture.h"
#include "platform/ui/ViewWidget.h"

#include <QWidget>

#include <algorithm>
#include <cmath>

namespace tessaline::ui {

// MARK: - Cell

TableViewCell::TableViewCell(TableViewCellStyle style, std::string reuseIdentifier)
    : m_reuseIdentifier(std::move(reuseIdentifier))
    , m_style(style)
{
    setBackgroundColor(Color::whiteColor());
}

// Runs on first use instead of in the constructor, because a view cannot name itself as a
// superview while it is still being made. Later calls return at once, so the cell has one content
// view for life.
void TableViewCell::ensureParts()
{
    if (m_contentView)
        return;
    m_contentView = std::make_shared<View>();
    addSubview(m_contentView);
    m_contentView->setFillsSuperview(true);
}

std::shared_ptr<View> TableViewCell::contentView()
{
    ensureParts();
    return m_contentView;
}

// Asking for the label creates it, so a cell that never shows text never holds one. The layout is
// run by hand here because the label arrives after the cell may already have its size and would
// otherwise have no frame until the next layout.
std::shared_ptr<Label> TableViewCell::textLabel()
{
    if (!m_textLabel) {
        m_textLabel = std::make_shared<Label>();
        contentView()->addSubview(m_textLabel);
        layoutSubviews();
    }
    return m_textLabel;
}

std::shared_ptr<Label> TableViewCell::detailTextLabel()
{
    if (!m_detailTextLabel) {
        m_detailTextLabel = std::make_shared<Label>();
        // The style fixes the look when the label is made: 12 for a subtitle under the text, 17
        // for the other styles, and right alignment for Value1, whose detail stands at the row's
        // right end.
        m_detailTextLabel->setFont(Font::systemFontOfSize(m_style == TableViewCellStyle::Subtitle ? 12 : 17));
        m_detailTextLabel->setTextColor(Color::grayColor());
        if (m_style == TableViewCellStyle::Value1)
            m_detailTextLabel->setTextAlignment(TextAlignment::Right);
        contentView()->addSubview(m_detailTextLabel);
        layoutSubviews();
    }
    return m_detailTextLabel;
}

std::shared_ptr<ImageView> TableViewCell::imageView()
{
    if (!m_imageView) {
        m_imageView = std::make_shared<ImageView>();
        contentView()->addSubview(m_imageView);
        layoutSubviews();
    }
    return m_imageView;
}

// Changes only the cell's own flag and repaints; the table's record of the selected row is
// m_selected in TableView, which its select and deselect methods keep in step with this. The
// second argument is ignored, so the change shows at once.
void TableViewCell::setSelected(bool selected, bool)
{
    m_selected = selected;
    widget()->update();
}

// Both marks end 8 short of the right edge: in a cell 320 wide the indicator spans 296 to 312 and
// the checkmark 292 to 312. With no accessory the rect is empty.
Rect TableViewCell::accessoryRect() const
{
    switch (m_accessory) {
    case TableViewCellAccessory::DisclosureIndicator: return { bounds().width - 24, 0, 16, bounds().height };
    case TableViewCellAccessory::Checkmark: return { bounds().width - 28, 0, 20, bounds().height };
    case TableViewCellAccessory::None: break;
    }
    return {};
}

void TableViewCell::paint(Painter& painter)
{
    // A selected cell takes its own selectedBackgroundColor if one is set, otherwise the
    // appearance's colour. The fill is kept in a variable because the focus ring's colour is
    // worked out against it.
    const Color fill = m_selected ? selectedBackgroundColor.value_or(appearance().selectedRowBackground) : backgroundColor();
    painter.fillRect(bounds(), fill, cornerRadius());
    auto table = std::dynamic_pointer_cast<TableView>(superview());
    // The ring needs all three: the row selected, the table told to show the keyboard's row, and
    // the table focused. A row selected with the mouse alone therefore gets only the fill.
    if (m_selected && table && table->showsKeyboardRow() && table->isFocused()) {
        // The row the keyboard is on, framed as a focused control is, in the table's tint.
        const Color ring = fromQColor(focusRingColor(table->tintColor(), fill));
        const Rect box = bounds();
        constexpr double inset = 1, width = 2;
        // Four filled strips make the frame, each 2 thick and 1 in from the edge. In a box 43.5
        // high the top strip starts at 1 and the bottom one at 40.5.
        painter.fillRect({ box.x + inset, box.y + inset, box.width - 2 * inset, width }, ring);
        painter.fillRect({ box.x + inset, box.maxY() - inset - width, box.width - 2 * inset, width }, ring);
        painter.fillRect({ box.x + inset, box.y + inset, width, box.height - 2 * inset }, ring);
        painter.fillRect({ box.maxX() - inset - width, box.y + inset, width, box.height - 2 * inset }, ring);
    }
    if (m_accessory == TableViewCellAccessory::DisclosureIndicator)
        painter.drawText(accessoryRect(), "\u203a", Color::grayColor(), 20, false, int(TextAlignment::Center));
    else if (m_accessory == TableViewCellAccessory::Checkmark)
        painter.drawText(accessoryRect(), "\u2713", tintColor(), 17, false, int(TextAlignment::Center));
}

// Works on the members and not on the getters, since textLabel() and its like would create the
// part they are asked for. Frames are in the content view's coordinates, which match the cell's
// because it fills the cell.
void TableViewCell::layoutSubviews()
{
    // The 28 kept free on the right is where the checkmark's rect begins, so text never runs under
    // an accessory.
    const double width = bounds().width - (m_accessory == TableViewCellAccessory::None ? 0 : 28);
    const double height = bounds().height;
    double left = 16;
    if (m_imageView && !m_imageView->image().isEmpty()) {
        m_imageView->setFrame({ 16, (height - 30) / 2, 30, 30 });
        left = 56;
    }
    // With a width of 320, an accessory and no image, this is 292 - 16 - 16 = 260. The lower bound
    // of zero keeps a very narrow cell from producing a negative width.
    const double textWidth = std::max(0.0, width - left - 16);
    // A subtitle cell whose detail is still empty falls through to the last branch, where the main
    // text gets the full height instead of the upper half.
    if (m_style == TableViewCellStyle::Subtitle && m_detailTextLabel && !m_detailTextLabel->text().empty()) {
        if (m_textLabel)
            m_textLabel->setFrame({ left, 4, textWidth, height / 2 - 2 });
        m_detailTextLabel->setFrame({ left, height / 2, textWidth, height / 2 - 4 });
    } else if (m_style == TableViewCellStyle::Value1 && m_detailTextLabel) {
        if (m_textLabel)
            m_textLabel->setFrame({ left, 0, textWidth * 0.6, height });
        // Value1 splits the text width 60 to 40: of 260, the text takes 156 from x 16 and the
        // detail 104 from x 172.
        m_detailTextLabel->setFrame({ left + textWidth * 0.6, 0, textWidth * 0.4, height });
    } else {
        if (m_textLabel)
            m_textLabel->setFrame({ left, 0, textWidth, height });
        if (m_detailTextLabel)
            m_detailTextLabel->setFrame({ left, 0, textWidth, height });
    }
}

// MARK: - Table

TableView::TableView(TableViewStyle style)
    : m_style(style)
{
    setBackgroundColor(style == TableViewStyle::Grouped ? Color::rgb(0.94, 0.94, 0.96) : Color::whiteColor());
    setAcceptsFocus(true);
}

// rowTops holds one entry more than there are rows, the last being the bottom of the last row,
// hence the minus one. A section out of range counts as having no rows, which lets callers probe
// past the end.
long TableView::numberOfRowsInSection(long section) const
{
    if (section < 0 || section >= long(m_sections.size()))
        return 0;
    return long(m_sections[size_t(section)].rowTops.size()) - 1;
}

// Turns counts and heights into absolute offsets. A section at 0 with a header of 30, two rows of
// 44 and a footer of 20 gets rowTops {30, 74, 118}, and the next section starts at 138. Every
// row's height is asked for here, so the cost grows with the whole table, while a layout pass only
// asks for cells in sight.
void TableView::computeShape()
{
    m_sections.clear();
    auto source = dataSource.lock();
    auto tableDelegate = delegate.lock();
    // Without a data source the table is empty: no sections and no content height.
    if (!source) {
        setContentSize({ bounds().width, 0 });
        return;
    }
    const long sections = std::max(0L, source->numberOfSectionsInTableView(*this));
    double y = 0;
    m_sections.reserve(size_t(sections));
    for (long section = 0; section < sections; ++section) {
        Section shape;
        shape.top = y;
        shape.title = source->titleForHeaderInSection(*this, section);
        // A negative height, from the delegate or because there is none, means "use the default";
        // zero is a real answer and hides the header.
        double header = tableDelegate ? tableDelegate->heightForHeaderInSection(*this, section) : -1;
        // The header's title counts when it is present, even if it is an empty string, whereas the
        // footer below needs one with text in it. The delegate's view is asked for only to learn
        // whether there is one; layoutVisibleRows asks again for the view it shows.
        if (header < 0)
            header = shape.title || (tableDelegate && tableDelegate->viewForHeaderInSection(*this, section)) ? sectionHeaderHeight : 0;
        shape.headerHeight = header;
        y += header;
        const long rows = std::max(0L, source->numberOfRowsInSection(*this, section));
        shape.rowTops.reserve(size_t(rows) + 1);
        for (long row = 0; row < rows; ++row) {
            shape.rowTops.push_back(y);
            double height = tableDelegate ? tableDelegate->heightForRowAtIndexPath(*this, { section, row }) : -1;
            y += height < 0 ? rowHeight : height;
        }
        // The closing entry gives the last row a bottom edge, so a height is the difference of two
        // neighbours for every row, and a section without rows still has a valid back().
        shape.rowTops.push_back(y);
        shape.footerTitle = source->titleForFooterInSection(*this, section);
        double footer = tableDelegate ? tableDelegate->heightForFooterInSection(*this, section) : -1;
        if (footer < 0)
            footer = (shape.footerTitle && !shape.footerTitle->empty()) || (tableDelegate && tableDelegate->viewForFooterInSection(*this, section))
                ? sectionFooterHeight
                : 0;
        shape.footerHeight = footer;
        y += footer;
        m_sections.push_back(std::move(shape));
    }
    m_indexTitles = source->sectionIndexTitlesForTableView(*this);
    // Set last, when sections and index titles are complete, because a change of size can lead to
    // contentOffsetDidChange and so to a layout that reads them.
    setContentSize({ bounds().width, y });
}

// Drops everything on display, rebuilds the shape and lays out afresh. The order matters: open
// swipe buttons sit inside a cell and must go before that cell is pooled, and old cells must be in
// the pool before the layout asks for new ones.
void TableView::reloadData()
{
    // The recognizer is added on the first reload because weak_from_this() yields nothing inside a
    // constructor; the flag keeps later reloads from adding another. The handler holds the table
    // weakly, so the recognizer the table owns does not keep it alive.
    if (!m_gesturesInstalled) {
        m_gesturesInstalled = true;
        std::weak_ptr<View> weak = weak_from_this();
        auto press = std::make_shared<LongPressGestureRecognizer>([weak](GestureRecognizer& recognizer) {
            auto self = std::static_pointer_cast<TableView>(weak.lock());
            if (!self || recognizer.state() != GestureState::Began || self->isDragging())
                return;
            // The recognizer reports a point in the view; adding the offset gives the content
            // position that indexPathAtY expects.
            if (auto path = self->indexPathAtY(recognizer.location().y + self->contentOffset().y))
                self->showMenuForRowAtIndexPath(*path);
        });
        addGestureRecognizer(press);
    }
    hideSwipeActions();
    // The loop walks a copy, so it stays valid even if m_visible is touched while cells are being
    // put away.
    for (auto& [path, cell] : std::map(m_visible))
        enqueue(cell);
    m_visible.clear();
    for (auto& [section, header] : m_headers)
        header->removeFromSuperview();
    m_headers.clear();
    for (auto& [section, footer] : m_footers)
        footer->removeFromSuperview();
    m_footers.clear();
    computeShape();
    // Checked against the new shape, so a selection whose row has gone is dropped. A selection
    // still in range keeps its index path, even if other data now stands there.
    if (m_selected && (m_selected->section >= numberOfSections() || m_selected->row >= numberOfRowsInSection(m_selected->section)))
        m_selected.reset();
    layoutVisibleRows();
}

// Only rows on display need work: the others have no cell and are fetched fresh when they scroll
// in. The shape is not recomputed, so a changed row height needs endUpdates or reloadData.
void TableView::reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths)
{
    for (const auto& path : indexPaths) {
        auto it = m_visible.find(path);
        if (it == m_visible.end())
            continue;
        enqueue(it->second);
        m_visible.erase(it);
    }
    layoutVisibleRows();
}

// Recomputes the shape and moves the cells to their new places. Cells whose index path stays in
// sight are kept as they are and not requested again from the data source.
void TableView::endUpdates()
{
    computeShape();
    layoutVisibleRows();
}

// A second registration under the same identifier replaces the first; cells already pooled under
// it are still handed out.
void TableView::registerCell(const std::string& reuseIdentifier, CellFactory factory)
{
    m_factories[reuseIdentifier] = std::move(factory);
}

// A pooled cell comes first, then the registered factory, then null for an identifier nobody
// registered. Taking the cell out of the pool keeps two rows from sharing it.
std::shared_ptr<TableViewCell> TableView::dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier)
{
    auto& pool = m_reusable[reuseIdentifier];
    if (!pool.empty()) {
        auto cell = pool.back();
        pool.pop_back();
        // Clears what the last row left behind before the data source fills the cell in. A cell
        // fresh from the factory has no such past and skips this.
        cell->setSelected(false);
        cell->prepareForReuse();
        return cell;
    }
    auto factory = m_factories.find(reuseIdentifier);
    if (factory == m_factories.end())
        return nullptr;
    auto cell = factory->second(reuseIdentifier);
    return cell;
}

void TableView::enqueue(const std::shared_ptr<TableViewCell>& cell)
{
    // A cell with an identifier stays a subview and is only hidden, so bringing it back costs no
    // re-adding. One without an identifier could never be found again and is removed.
    cell->setHidden(true);
    if (!cell->reuseIdentifier().empty())
        m_reusable[cell->reuseIdentifier()].push_back(cell);
    else
        cell->removeFromSuperview();
}

std::shared_ptr<TableViewCell> TableView::makeCell(IndexPath indexPath)
{
    auto source = dataSource.lock();
    if (!source)
        return nullptr;
    auto cell = source->cellForRowAtIndexPath(*this, indexPath);
    if (!cell)
        cell = std::make_shared<TableViewCell>();
    // A reused cell is already a subview and is merely shown again. Only a cell new to this table
    // is added, so m_cellsCreated counts additions and not rows displayed.
    if (cell->superview().get() != this) {
        ++m_cellsCreated;
        addSubview(cell);
    }
    cell->setHidden(false);
    // The selection lives in the table, not in the cell, so a selected row that scrolls out and
    // back is marked again here. The delegate is called afterwards and can still change how the
    // cell looks.
    cell->setSelected(m_selected == indexPath);
    if (auto tableDelegate = delegate.lock())
        tableDelegate->willDisplayCell(*this, *cell, indexPath);
    return cell;
}

// The height comes from the next entry of rowTops, which exists for the last row too. An index
// path outside the table gives an empty rect.
Rect TableView::rectForRowAtIndexPath(IndexPath indexPath) const
{
    if (indexPath.section < 0 || indexPath.section >= numberOfSections() || indexPath.row < 0 || indexPath.row >= numberOfRowsInSection(indexPath.section))
        return {};
    const auto& tops = m_sections[size_t(indexPath.section)].rowTops;
    return { 0, tops[size_t(indexPath.row)], bounds().width, tops[size_t(indexPath.row) + 1] - tops[size_t(indexPath.row)] };
}

Rect TableView::rectForFooterInSection(long section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    // The last entry of rowTops is where the rows end and so where the footer begins.
    return { 0, m_sections[size_t(section)].rowTops.back(), bounds().width, m_sections[size_t(section)].footerHeight };
}

Rect TableView::rectForHeaderInSection(long section) const
{
    if (section < 0 || section >= numberOfSections())
        return {};
    return { 0, m_sections[size_t(section)].top, bounds().width, m_sections[size_t(section)].headerHeight };
}

std::optional<IndexPath> TableView::indexPathAtY(double y) const
{
    // The last section that starts at or above y, then the row by binary search.
    auto section = std::upper_bound(m_sections.begin(), m_sections.end(), y, [](double value, const Section& s) { return value < s.top; });
    // A y above the first section, or a table without sections, has no row.
    if (section == m_sections.begin())
        return std::nullopt;
    --section;
    const auto& tops = section->rowTops;
    // Headers and footers belong to a section but to no row: with rowTops {30, 74, 118}, a y of 20
    // or 120 finds nothing.
    if (tops.size() < 2 || y < tops.front() || y >= tops.back())
        return std::nullopt;
    // For y = 80 the first entry above it is 118 at index 2, giving row 1. A row of zero height is
    // passed over, since its top and the next one are equal.
    const auto row = std::upper_bound(tops.begin(), tops.end(), y) - tops.begin() - 1;
    return IndexPath { long(section - m_sections.begin()), long(row) };
}

void TableView::layoutVisibleRows()
{
    // Adding cells, setting frames and calling the delegate can all lead back here. A nested call
    // returns at once, so m_visible is not changed under the loops below.
    if (m_building)
        return;
    m_building = true;
    const double top = contentOffset().y;
    const double bottom = top + bounds().height;
    std::vector<IndexPath> wanted;
    for (size_t s = 0; s < m_sections.size(); ++s) {
        const auto& section = m_sections[s];
        const double sectionBottom = section.rowTops.back();
        if (sectionBottom < top || section.top > bottom)
            continue;
        const auto& tops = section.rowTops;
        const size_t rows = tops.size() - 1;
        // Finds the row that contains the top edge. With rowTops {0, 44, 88, 132} and top at 50,
        // the search over the three row tops stops at 88, index 2, and stepping back gives row 1.
        // With bottom at 110 the loop then takes rows 1 and 2.
        size_t first = size_t(std::upper_bound(tops.begin(), tops.end() - 1, top) - tops.begin());
        first = first > 0 ? first - 1 : 0;
        for (size_t row = first; row < rows && tops[row] < bottom; ++row) {
            if (tops[row + 1] > top)
                wanted.push_back({ long(s), long(row) });
        }
    }
    // Cells that left are pooled before any are made, so the loop below can reuse them in the same
    // pass. The binary search relies on `wanted` being sorted, which holds because sections and
    // rows were added in ascending order.
    for (auto it = m_visible.begin(); it != m_visible.end();) {
        if (!std::binary_search(wanted.begin(), wanted.end(), it->first)) {
            enqueue(it->second);
            it = m_visible.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& path : wanted) {
        // The lookup adds an empty entry for a row new to the display, and makeCell fills it; a
        // row that was already there keeps its cell.
        auto& cell = m_visible[path];
        if (!cell)
            cell = makeCell(path);
        if (!cell)
            continue;
        Rect rect = rectForRowAtIndexPath(path);
        rect.y -= top;
        // The section index strip lies over the right edge: rows end where it begins.
        const double width = m_indexTitles.empty() ? rect.width : std::max(0.0, rect.width - kSectionIndexWidth);
        // Content position minus offset gives the place in the view. Half a unit is left uncovered
        // below each row, so a row of 44 gets a cell of 43.5.
        cell->setFrame({ rect.x, rect.y, width, std::max(0.0, rect.height - 0.5) });
    }
    // Section headers of the sections on display.
    auto tableDelegate = delegate.lock();
    for (long s = 0; s < numberOfSections(); ++s) {
        const Rect rect = rectForHeaderInSection(s);
        // A header with no height never gets a view, even where its section is in sight.
        const bool shown = rect.height > 0 && rect.maxY() > top && rect.y < bottom;
        auto it = m_headers.find(s);
        if (!shown) {
            if (it != m_headers.end()) {
                it->second->removeFromSuperview();
                m_headers.erase(it);
            }
            continue;
        }
        // The view is made when the header comes into sight and kept until it leaves or the table
        // reloads, so a changed title does not show before then.
        if (it == m_headers.end()) {
            std::shared_ptr<View> header = tableDelegate ? tableDelegate->viewForHeaderInSection(*this, s) : nullptr;
            if (!header) {
                auto label = std::make_shared<Label>();
                label->setText(m_sections[size_t(s)].title.value_or(""));
                label->setFont(Font::boldSystemFontOfSize(13));
                label->setTextColor(Color::grayColor());
                label->setBackgroundColor(backgroundColor());
                header = label;
            }
            addSubview(header);
            it = m_headers.emplace(s, header).first;
        }
        it->second->setFrame({ rect.x, rect.y - top, rect.width, rect.height });
    }
    // Section footers the same way, below each section's last row.
    for (long s = 0; s < numberOfSections(); ++s) {
        const Rect rect = rectForFooterInSection(s);
        const bool shown = rect.height > 0 && rect.maxY() > top && rect.y < bottom;
        auto it = m_footers.find(s);
        if (!shown) {
            if (it != m_footers.end()) {
                it->second->removeFromSuperview();
                m_footers.erase(it);
            }
            continue;
        }
        if (it == m_footers.end()) {
            // While a section has height but neither view nor title, nothing is stored in
            // m_footers, so the delegate is asked again on each layout that has the space in
            // sight.
            std::shared_ptr<View> footer = tableDelegate ? tableDelegate->viewForFooterInSection(*this, s) : nullptr;
            const auto& title = m_sections[size_t(s)].footerTitle;
            // Space alone (a height and nothing to show) draws nothing.
            if (!footer && (!title || title->empty()))
                continue;
            if (!footer) {
                auto label = std::make_shared<Label>();
                label->setText(m_sections[size_t(s)].footerTitle.value_or(""));
                label->setFont(Font::systemFontOfSize(13));
                label->setTextColor(Color::grayColor());
                label->setNumberOfLines(0);
                footer = label;
            }
            addSubview(footer);
            it = m_footers.emplace(s, footer).first;
        }
        it->second->setFrame({ rect.x, rect.y - top, rect.width, rect.height });
    }
    if (!m_indexTitles.empty()) {
        if (!m_indexStrip) {
            m_indexStrip = std::make_shared<View>();
            addSubview(m_indexStrip);
        }
        // Titles get 16 each until they no longer fit, then share the height: 26 titles in 390 get
        // 15 each.
        const double step = std::min(16.0, bounds().height / double(m_indexTitles.size()));
        // Built once per change of the titles or of the height they share, then only laid out:
        // a scroll step moves rows, never the strip's buttons.
        if (m_indexStripTitles != m_indexTitles || m_indexStripStep != step) {
            rebuildIndexStrip(step);
            m_indexStripTitles = m_indexTitles;
            m_indexStripStep = step;
        }
        m_indexStrip->setFrame({ bounds().width - kSectionIndexWidth, 0, kSectionIndexWidth, step * double(m_indexTitles.size()) });
        // Cells and headers added since the last pass would otherwise lie over the strip.
        bringSubviewToFront(m_indexStrip);
    } else if (m_indexStrip) {
        m_indexStrip->removeFromSuperview();
        m_indexStrip.reset();
        m_indexStripTitles.clear();
    }
    m_building = false;
}

void TableView::rebuildIndexStrip(double step)
{
    // Removing a button changes the strip's own list of subviews, so the loop runs over a copy.
    for (auto& label : std::vector(m_indexStrip->subviews()))
        label->removeFromSuperview();
    for (size_t index = 0; index < m_indexTitles.size(); ++index) {
        auto button = std::make_shared<Button>();
        button->setTitle(m_indexTitles[index]);
        button->titleLabel()->setFont(Font::systemFontOfSize(11));
        button->setTag(int(index));
        // Held weakly, because the table owns the strip and the strip its buttons; a strong
        // reference would close the circle and none would be freed.
        std::weak_ptr<View> weak = weak_from_this();
        button->addTarget(ControlEvent::TouchUpInside, [weak, index] {
            if (auto self = std::static_pointer_cast<TableView>(weak.lock()))
                self->scrollToSectionIndexTitle(long(index));
        });
        button->setFrame({ 0, step * double(index), kSectionIndexWidth, step });
        m_indexStrip->addSubview(button);
    }
}

void TableView::contentOffsetDidChange()
{
    // The buttons sit inside a cell that scrolling may pool and hand to another row, so they are
    // taken away before the layout.
    if (m_swipeRow)
        hideSwipeActions();
    layoutVisibleRows();
}

// m_visible is ordered by index path, so cells come out from top to bottom, in the same order as
// indexPathsForVisibleRows.
std::vector<std::shared_ptr<TableViewCell>> TableView::visibleCells() const
{
    std::vector<std::shared_ptr<TableViewCell>> cells;
    for (const auto& [path, cell] : m_visible)
        cells.push_back(cell);
    return cells;
}

std::vector<IndexPath> TableView::indexPathsForVisibleRows() const
{
    std::vector<IndexPath> paths;
    for (const auto& [path, cell] : m_visible)
        paths.push_back(path);
    return paths;
}

// Null means the row has no cell at present, not that the row does not exist.
std::shared_ptr<TableViewCell> TableView::cellForRowAtIndexPath(IndexPath indexPath) const
{
    auto it = m_visible.find(indexPath);
    return it == m_visible.end() ? nullptr : it->second;
}

std::optional<IndexPath> TableView::indexPathForCell(const TableViewCell& cell) const
{
    for (const auto& [path, visible] : m_visible) {
        if (visible.get() == &cell)
            return path;
    }
    return std::nullopt;
}

std::shared_ptr<View> TableView::footerViewForSection(long section) const
{
    auto it = m_footers.find(section);
    return it == m_footers.end() ? nullptr : it->second;
}

std::shared_ptr<View> TableView::headerViewForSection(long section) const
{
    auto it = m_headers.find(section);
    return it == m_headers.end() ? nullptr : it->second;
}

void TableView::scrollToRowAtIndexPath(IndexPath indexPath, ScrollPosition position, bool animated)
{
    const Rect rect = rectForRowAtIndexPath(indexPath);
    double y = contentOffset().y;
    switch (position) {
    case ScrollPosition::Top: y = rect.y; break;
    case ScrollPosition::Middle: y = rect.y - (bounds().height - rect.height) / 2; break;
    case ScrollPosition::Bottom: y = rect.maxY() - bounds().height; break;
    // None moves as little as possible. At offset 100 in a view 200 high, a row from 290 to 334
    // gives 134, and a row already in full view leaves the offset alone.
    case ScrollPosition::None:
        if (rect.y < y)
            y = rect.y;
        else if (rect.maxY() > y + bounds().height)
            y = rect.maxY() - bounds().height;
        break;
    }
    setContentOffset({ contentOffset().x, y }, animated);
}

// Moves the selection without telling the delegate; tapRowAtIndexPath is the one that reports it.
// The row may be out of sight, in which case makeCell marks its cell later. Here None means no
// scrolling at all, unlike in scrollToRowAtIndexPath.
void TableView::selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, ScrollPosition position)
{
    if (m_selected) {
        if (auto cell = cellForRowAtIndexPath(*m_selected))
            cell->setSelected(false, animated);
    }
    m_selected = indexPath;
    if (!indexPath)
        return;
    if (auto cell = cellForRowAtIndexPath(*indexPath))
        cell->setSelected(true, animated);
    if (position != ScrollPosition::None)
        scrollToRowAtIndexPath(*indexPath, position, animated);
}

void TableView::deselectRowAtIndexPath(IndexPath indexPath, bool animated)
{
    if (auto cell = cellForRowAtIndexPath(indexPath))
        cell->setSelected(false, animated);
    if (m_selected == indexPath)
        m_selected.reset();
}

void TableView::tapRowAtIndexPath(IndexPath indexPath)
{
    if (!allowsSelection)
        return;
    // The delegate may drop the last reference to the table while handling the tap; this one keeps
    // it alive to the end of the method.
    auto keep = shared_from_this();
    auto tableDelegate = delegate.lock();
    // The old row is reported first, from a copy, since deselecting clears m_selected. Tapping the
    // selected row again reports no deselection but does report the selection once more.
    if (m_selected && *m_selected != indexPath) {
        const IndexPath old = *m_selected;
        deselectRowAtIndexPath(old, false);
        if (tableDelegate)
            tableDelegate->didDeselectRowAtIndexPath(*this, old);
    }
    selectRowAtIndexPath(indexPath, false, ScrollPosition::None);
    if (tableDelegate)
        tableDelegate->didSelectRowAtIndexPath(*this, indexPath);
}

std::optional<IndexPath> TableView::firstRow() const
{
    for (long section = 0; section < numberOfSections(); ++section)
        if (numberOfRowsInSection(section) > 0)
            return IndexPath { section, 0 };
    return std::nullopt;
}

std::optional<IndexPath> TableView::lastRow() const
{
    for (long section = numberOfSections() - 1; section >= 0; --section)
        if (long rows = numberOfRowsInSection(section); rows > 0)
            return IndexPath { section, rows - 1 };
    return std::nullopt;
}

// The row `step` rows further (back when negative), across sections; the first or last row
// when the step goes past either end.
std::optional<IndexPath> TableView::rowAfter(IndexPath at, long step) const
{
    IndexPath current = at;
    while (step != 0) {
        IndexPath next = current;
        if (step > 0) {
            ++next.row;
            // Skips empty sections: with 3, 0 and 2 rows, one step on from the last row of section
            // 0 lands on row 0 of section 2.
            while (next.section < numberOfSections() && next.row >= numberOfRowsInSection(next.section)) {
                ++next.section;
                next.row = 0;
            }
            if (next.section >= numberOfSections())
                break;
            --step;
        } else {
            --next.row;
            // An empty section gives row -1 and the loop goes on to the one before. If it reaches
            // section 0 still below zero, there is no earlier row and the last valid one is
            // returned.
            while (next.row < 0 && next.section > 0) {
                --next.section;
                next.row = numberOfRowsInSection(next.section) - 1;
            }
            if (next.row < 0)
                break;
            ++step;
        }
        current = next;
    }
    return current;
}

// Arrow and page keys move the selection silently; Enter and Space act on it as a tap would. The
// return value says whether the key was used, so an empty table or a key with control or alt
// leaves it to others.
bool TableView::keyPressed(const KeyPress& key)
{
    if (key.control || key.alt)
        return false;
    auto keep = shared_from_this();
    const auto first = firstRow();
    if (!first)
        return false;
    std::optional<IndexPath> current = m_selected;
    // With nothing selected, movement goes on from the row the keyboard was last on, as when the
    // delegate deselects a row after its tap. The row is checked because the table may have shrunk
    // since.
    if (!current && m_keyboardRow && m_keyboardRow->section >= 0 && m_keyboardRow->section < numberOfSections()
        && m_keyboardRow->row >= 0 && m_keyboardRow->row < numberOfRowsInSection(m_keyboardRow->section))
        current = m_keyboardRow;
    std::optional<IndexPath> target;
    // One row less than fits, so a page keeps a row of the last one: 480 / 44 gives 10, hence 9.
    // It counts by the default rowHeight, moves at least one row, and a rowHeight of zero does not
    // divide.
    const double rowsPerPage = std::max(1.0, std::floor(bounds().height / std::max(1.0, rowHeight)) - 1);
    switch (key.key) {
    case KeyPress::Key::Down: target = current ? rowAfter(*current, 1) : first; break;
    case KeyPress::Key::Up: target = current ? rowAfter(*current, -1) : first; break;
    case KeyPress::Key::PageDown: target = current ? rowAfter(*current, long(rowsPerPage)) : first; break;
    case KeyPress::Key::PageUp: target = current ? rowAfter(*current, -long(rowsPerPage)) : first; break;
    case KeyPress::Key::Home: target = first; break;
    case KeyPress::Key::End: target = lastRow(); break;
    case KeyPress::Key::Enter:
    case KeyPress::Key::Space:
        if (!current || !m_selected)
            return false;
        // Noted before the tap, since the delegate may clear the selection during it.
        m_keyboardRow = current;
        tapRowAtIndexPath(*current);
        return true;
    case KeyPress::Key::Delete:
    case KeyPress::Key::Menu:
        // The selected row's menu: its copy and its drag's actions, Remove among them.
        return current && showMenuForRowAtIndexPath(*current);
    default: return false;
    }
    if (!allowsSelection || !target)
        return true;
    m_showsKeyboardRow = true;
    m_keyboardRow = target;
    selectRowAtIndexPath(target, false, ScrollPosition::None);
    scrollToRowAtIndexPath(*target, ScrollPosition::None, false);
    // Looked up after scrolling, because a row out of sight has no cell until the layout makes
    // one. scrollToShow then moves the enclosing scroll views, which the table's own scrolling
    // does not touch.
    if (auto cell = cellForRowAtIndexPath(*target)) {
        cell->setSelected(true, false);
        scrollToShow(*cell);
    }
    return true;
}

void TableView::focusChanged(bool focused, bool byTab)
{
    // Reached with Tab, a table shows where the keyboard is: its selected row (the first one
    // when none is), framed by the focus ring and brought into sight. The table's own ring lies
    // under its rows, which cover it.
    m_showsKeyboardRow = focused && byTab;
    if (focused && byTab && !m_selected && allowsSelection) {
        if (auto first = firstRow())
            selectRowAtIndexPath(first, false, ScrollPosition::None);
    }
    if (m_selected) {
        if (auto cell = cellForRowAtIndexPath(*m_selected)) {
            // Repainted when focus is lost as well as gained, since the ring depends on it.
            cell->widget()->update();
            if (m_showsKeyboardRow)
                scrollToShow(*cell);
        }
    }
}

// Claims a drag only where the table does not scroll and the movement is clearly leftward, which
// is a swipe for a row's actions. A move of -60 across and 20 down qualifies; -60 and 35 does not,
// as 60 is less than 70.
bool TableView::keepsDrag(Point from, Point to) const
{
    const double dx = to.x - from.x, dy = to.y - from.y;
    return !isScrollEnabled() && dx < 0 && std::abs(dx) > 2 * std::abs(dy);
}

void TableView::touchesEnded(Point location, bool inside)
{
    const Point start = touchStart();
    const double dx = location.x - start.x, dy = location.y - start.y;
    // A table that does not scroll notes no drag of its own: the distance tells a drag apart.
    const bool dragged = lastTouchWasDrag() || isDragging() || (!isScrollEnabled() && std::hypot(dx, dy) >= 8);
    // The drag flags were read above this call, because the base class ends the touch here.
    ScrollView::touchesEnded(location, inside);
    // A swipe needs 50 to the left and more than twice the vertical movement. The row is taken
    // from where the touch began, so drifting onto a neighbour does not change it.
    if (dragged && dx <= -50 && std::abs(dx) > 2 * std::abs(dy)) {
        // A leftward swipe on a row shows its actions.
        if (auto path = indexPathAtY(start.y + contentOffset().y))
            showSwipeActionsForRowAtIndexPath(*path);
        return;
    }
    if (dragged || !inside)
        return;
    // While actions are open, a tap only closes them and selects nothing.
    if (m_swipeRow) {
        hideSwipeActions();
        return;
    }
    if (auto path = indexPathAtY(location.y + contentOffset().y))
        tapRowAtIndexPath(*path);
}

// Any actions already open are closed first, so at most one row shows them. The row must have a
// cell, as the buttons become its subviews; otherwise, or with no actions, the answer is false.
bool TableView::showSwipeActionsForRowAtIndexPath(IndexPath indexPath)
{
    hideSwipeActions();
    auto tableDelegate = delegate.lock();
    auto cell = cellForRowAtIndexPath(indexPath);
    if (!tableDelegate || !cell)
        return false;
    const auto actions = tableDelegate->trailingSwipeActionsForRowAtIndexPath(*this, indexPath);
    if (actions.empty())
        return false;
    m_swipeRow = indexPath;
    double right = cell->bounds().width;
    for (const auto& action : actions) {
        auto button = std::make_shared<Button>();
        button->setTitle(action.title);
        button->setTitleColor(Color::whiteColor());
        button->setBackgroundColor(action.backgroundColor.value_or(action.style == ContextualActionStyle::Destructive ? Color::redColor() : Color::grayColor()));
        const double width = std::max(74.0, button->sizeThatFits({ 200, cell->bounds().height }).width);
        // Buttons are laid from the right edge inwards, the first action outermost: in a cell 320
        // wide, widths of 74 and 90 start at 246 and 156.
        right -= width;
        button->setFrame({ right, 0, width, cell->bounds().height });
        std::weak_ptr<View> weak = weak_from_this();
        auto handler = action.handler;
        button->addTarget(ControlEvent::TouchUpInside, [weak, handler] {
            auto self = std::static_pointer_cast<TableView>(weak.lock());
            if (!handler) {
                if (self)
                    self->hideSwipeActions();
                return;
            }
            // The buttons stay until the action calls this completion, whatever value it passes.
            // The table is looked up again then, as it may be gone by that time.
            handler([weak](bool) {
                if (auto table = std::static_pointer_cast<TableView>(weak.lock()))
                    table->hideSwipeActions();
            });
        });
        cell->addSubview(button);
        m_swipeButtons.push_back(button);
    }
    return true;
}

void TableView::hideSwipeActions()
{
    // A clicked action button has the keyboard: it goes back to the list, not on to whatever
    // control comes next in the window, unless the action opened something that took it.
    const bool hadKeyboard = std::any_of(m_swipeButtons.begin(), m_swipeButtons.end(), [](const auto& button) { return button->isFocused(); });
    for (auto& button : m_swipeButtons)
        button->removeFromSuperview();
    if (hadKeyboard && widget()->isVisible())
        becomeFocused();
    m_swipeButtons.clear();
    m_swipeRow.reset();
}

bool TableView::showMenuForRowAtIndexPath(IndexPath indexPath)
{
    auto tableDelegate = delegate.lock();
    if (!tableDelegate)
        return false;
    // The row's menu offers what a leftward drag on it offers, after "Copy": a mouse or a
    // keyboard reaches every action of the row.
    const bool copies = tableDelegate->shouldShowMenuForRowAtIndexPath(*this, indexPath)
        && tableDelegate->canPerformCopyForRowAtIndexPath(*this, indexPath);
    const auto actions = tableDelegate->trailingSwipeActionsForRowAtIndexPath(*this, indexPath);
    // Refusals return false before the swipe actions are hidden, so a menu that cannot open leaves
    // the row as it was.
    if (!copies && actions.empty())
        return false;
    auto window = Window::keyWindow();
    auto top = window ? window->topPresentedViewController() : nullptr;
    if (!top)
        return false;
    hideSwipeActions();
    auto menu = AlertController::make({}, {}, AlertControllerStyle::ActionSheet);
    std::weak_ptr<View> weak = weak_from_this();
    if (copies)
        menu->addAction({ "Copy", AlertActionStyle::Default, [weak, indexPath](const AlertAction&) {
                             auto self = std::static_pointer_cast<TableView>(weak.lock());
                             if (!self)
                                 return;
                             // The delegate is fetched when Copy is chosen, not when the menu
                             // opens, so one that has gone in between is simply not called.
                             if (auto d = self->delegate.lock())
                                 d->performCopyForRowAtIndexPath(*self, indexPath);
                         } });
    for (const auto& action : actions) {
        if (!action.handler)
            continue;
        auto handler = action.handler;
        // The menu closes by itself and there are no swipe buttons to hide, so the handler gets a
        // completion that does nothing.
        menu->addAction({ action.title, action.style == ContextualActionStyle::Destructive ? AlertActionStyle::Destructive : AlertActionStyle::Default,
            [handler](const AlertAction&) { handler([](bool) { }); } });
    }
    menu->addAction({ "Cancel", AlertActionStyle::Cancel, nullptr });
    top->presentViewController(menu, true);
    return true;
}

// The data source decides which section a title leads to, so titles need not match sections one to
// one. An answer out of range leaves the table where it is; otherwise the section's top, header
// included, becomes the offset.
void TableView::scrollToSectionIndexTitle(long index)
{
    auto source = dataSource.lock();
    if (!source || index < 0 || index >= long(m_indexTitles.size()))
        return;
    const long section = source->sectionForSectionIndexTitle(*this, m_indexTitles[size_t(index)], index);
    if (section < 0 || section >= numberOfSections())
        return;
    setContentOffset({ contentOffset().x, m_sections[size_t(section)].top });
}

} // namespace tessaline::ui
