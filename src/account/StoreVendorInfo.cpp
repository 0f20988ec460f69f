/*
 * Supplies what the store screens share: clipping of vendor texts, a header above a table, the
 * table's set-up and colour overrides. addStoreScreenParts builds the views, and StoreScreenView
 * divides the height between header and table. The header then fits its items into the height it
 * got, giving up picture size before text.
 */
#include "account/StoreVendorInfo.h"

#include "kit/theme/ZPPalettedViewController.h"
#include "kit/cells/SearchCell.h"

#include <algorithm>

namespace tessaline {

// The limit counts bytes, not characters, and the ellipsis comes on top of it. If a three-byte
// character starts one byte before the limit, the loop steps back to its first byte and the whole
// character is left out.
std::string clippedVendorText(const std::string& text)
{
    if (text.size() <= kMaximumVendorTextLength)
        return text;
    std::size_t end = kMaximumVendorTextLength;
    // Never cut a UTF-8 sequence in two.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end) + "\u2026";
}

void StoreHeaderView::addItem(const std::shared_ptr<ui::View>& view, double width, double height, double widthShare)
{
    m_items.push_back({ view, width, height, widthShare });
    addSubview(view);
    setNeedsLayout();
}

// The least height that still shows the text rows: pictures, which have no width share, are left
// out. Two 20-point labels give 20 + 30 + 30 = 80.
double StoreHeaderView::compactHeight() const
{
    double height = 20;
    for (const auto& item : m_items)
        if (!item.view->isHidden() && item.widthShare > 0)
            height += item.height + 10;
    return height;
}

// Stacks the visible items from the top, each centred. For a 90-point picture and two 20-point
// labels the natural height is 180. In 150 points the excess is 30, so the picture shrinks to 60
// by 60. In 110 the excess is 70, which would leave 20, below 32, so the picture gets an empty
// frame and the labels move up.
void StoreHeaderView::layoutSubviews()
{
    ui::View::layoutSubviews();
    // A picture smaller than this is no use: it goes altogether.
    constexpr double kSmallestPicture = 32;
    const double columnWidth = bounds().width;
    double natural = 20;
    for (const auto& item : m_items)
        if (!item.view->isHidden())
            natural += item.height + 10;
    double excess = std::max(0.0, natural - bounds().height);
    double y = 20;
    for (const auto& item : m_items) {
        if (item.view->isHidden())
            continue;
        double width = std::min(columnWidth, item.widthShare > 0 ? columnWidth * item.widthShare : item.width);
        double height = item.height;
        if (item.widthShare <= 0 && excess > 0) {
            if (item.height - excess < kSmallestPicture) {
                // Dropping the picture also frees its 10-point gap. A result of zero or less means
                // that later pictures keep their full size.
                excess -= item.height + 10;
                item.view->setFrame({ columnWidth / 2, y, 0, 0 });
                continue;
            }
            width *= (item.height - excess) / item.height;
            height -= excess;
            excess = 0;
        }
        item.view->setFrame({ (columnWidth - width) / 2, y, width, height });
        y += height + 10;
    }
}

StoreScreenView::StoreScreenView(std::shared_ptr<StoreHeaderView> header, std::shared_ptr<ui::TableView> table)
    : m_header(std::move(header))
    , m_table(std::move(table))
{
    addSubview(m_header);
    addSubview(m_table);
}

void StoreScreenView::setHeaderHeight(double height)
{
    m_headerHeight = height;
    setNeedsLayout();
    layoutIfNeeded();
}

void StoreScreenView::layoutSubviews()
{
    ui::View::layoutSubviews();
    const ui::Rect area = bounds();
    // The header gets a share of the screen, but at least its text rows, and never more than was
    // asked for. The table takes the rest.
    const double header = std::min(m_headerHeight, std::max(m_header->compactHeight(), area.height * kLargestHeaderShare));
    m_header->setFrame({ 0, 0, area.width, header });
    m_table->setFrame({ 0, header, area.width, std::max(0.0, area.height - header) });
}

StoreScreenParts addStoreScreenParts(ui::View& root)
{
    StoreScreenParts parts;
    parts.table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    parts.header = std::make_shared<StoreHeaderView>();
    parts.screenView = std::make_shared<StoreScreenView>(parts.header, parts.table);
    root.addSubview(parts.screenView);
    parts.screenView->setFillsSuperview(true);
    return parts;
}

void setUpStoreTable(ui::TableView& table, const std::shared_ptr<ui::TableViewDataSource>& dataSource,
    const std::shared_ptr<ui::TableViewDelegate>& delegate, double rowHeight)
{
    table.dataSource = dataSource;
    table.delegate = delegate;
    table.rowHeight = rowHeight;
    table.separatorColor = ui::Color::clearColor();
    // The identifier has to match the one the screens dequeue with.
    table.registerCell("cell", [](const std::string& identifier) { return std::make_shared<SearchCell>(identifier); });
}

void applyStorePaletteOverrides(ZPPalettedViewController& screen, std::uint64_t style)
{
    if (style == 0) {
        screen.setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96, 1.0), "backgroundColor");
        screen.setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        // Overrides set for style 0 would otherwise stay in force under the other styles.
        screen.resetOverridesColors();
    }
}

} // namespace tessaline
