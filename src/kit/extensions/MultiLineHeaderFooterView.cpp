/*
 * Stacks a wrapping title above a wrapping detail text, measuring both anew at each layout.
 */
#include "kit/extensions/MultiLineHeaderFooterView.h"

#include <algorithm>

namespace tessaline {

MultiLineHeaderFooterView::MultiLineHeaderFooterView(ui::TableViewCellStyle, std::string reuseIdentifier)
    : TableViewCell(ui::TableViewCellStyle::Subtitle, std::move(reuseIdentifier))
{
}

void MultiLineHeaderFooterView::awakeFromNib()
{
    textLabel()->setNumberOfLines(0);
    detailTextLabel()->setNumberOfLines(0);
}

void MultiLineHeaderFooterView::layoutSubviews()
{
    // Repeated here so that rows made in code wrap as well; it must come before the measuring.
    awakeFromNib();
    // Title above detail, each as tall as its wrapped text.
    const double width = std::max(0.0, bounds().width - 32);
    const double titleHeight = textLabel()->sizeThatFits({ width, 1e6 }).height;
    textLabel()->setFrame({ 16, 6, width, titleHeight });
    const double detailHeight = detailTextLabel()->sizeThatFits({ width, 1e6 }).height;
    // Starts 2 points below the title: a title 20 high ends at 26, and the detail begins at 28.
    detailTextLabel()->setFrame({ 16, 8 + titleHeight, width, detailHeight });
}

} // namespace tessaline
