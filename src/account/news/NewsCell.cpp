/*
 * Builds a cell of four labels and a thin divider, and places them by hand whenever the cell is
 * laid out. The constructor settles fonts, first colours and line limits; texts and palette
 * colours come from whoever fills the cell through its accessors. The text label's height follows
 * its words, so a refilled cell has to be laid out again.
 */
#include "account/news/NewsCell.h"

#include <algorithm>

namespace tessaline {

NewsCell::NewsCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    m_newsTitleLbl = std::make_shared<ui::Label>();
    m_newsTitleLbl->setFont(ui::Font::boldSystemFontOfSize(17));
    m_newsAuthorLbl = std::make_shared<ui::Label>();
    m_newsAuthorLbl->setFont(ui::Font::systemFontOfSize(13));
    m_newsAuthorLbl->setTextColor(ui::Color::grayColor());
    m_newsDateLbl = std::make_shared<ui::Label>();
    m_newsDateLbl->setFont(ui::Font::systemFontOfSize(13));
    m_newsDateLbl->setTextColor(ui::Color::grayColor());
    m_newsDateLbl->setTextAlignment(ui::TextAlignment::Right);
    m_newsContentLbl = std::make_shared<ui::Label>();
    m_newsContentLbl->setFont(ui::Font::systemFontOfSize(14));
    m_newsContentLbl->setTextColor(ui::Color::grayColor());
    m_newsContentLbl->setNumberOfLines(3);
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_newsTitleLbl, m_newsAuthorLbl, m_newsDateLbl, m_newsContentLbl, m_separator })
        contentView()->addSubview(view);
}

void NewsCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    const double margin = 16;
    const double width = std::max(0.0, contentView()->bounds().width - 2 * margin);
    const double height = contentView()->bounds().height;
    m_newsTitleLbl->setFrame({ margin, 12, width, 22 });
    // In a content view 320 wide the column is 288: the date takes a third, 96, being under its
    // cap of 160. The author gets 288 - 96 - 8 = 184 and ends 8 points before the date begins at
    // 208.
    const double dateWidth = std::min(160.0, width / 3);
    m_newsAuthorLbl->setFrame({ margin, 37, std::max(0.0, width - dateWidth - 8), 17 });
    m_newsDateLbl->setFrame({ margin + width - dateWidth, 37, dateWidth, 17 });
    // The text starts under the author line however few lines it has.
    const double contentRoom = std::max(0.0, height - 60 - 12);
    // With a height of 134 the text may take up to 62 points, which keeps 12 free at the bottom.
    const double contentHeight = std::min(contentRoom, m_newsContentLbl->sizeThatFits({ width, contentRoom }).height);
    m_newsContentLbl->setFrame({ margin, 60, width, contentHeight });
    m_separator->setFrame({ margin, height - 0.5, width, 0.5 });
}

} // namespace tessaline
