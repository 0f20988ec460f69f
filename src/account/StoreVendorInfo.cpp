#include "account/StoreVendorInfo.h"

namespace tessaline {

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

StoreScreenView::StoreScreenView(std::shared_ptr<ui::View> header, std::shared_ptr<ui::TableView> table)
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
    m_header->setFrame({ 0, 0, area.width, m_headerHeight });
    m_table->setFrame({ 0, m_headerHeight, area.width, std::max(0.0, area.height - m_headerHeight) });
}

} // namespace tessaline
