#pragma once
// One message of the maker's news in the list: title, author, date and the start of the text,
// with a divider under it.

#include "platform/ui/TableView.h"

#include <memory>
#include <string>

namespace tessaline {

class NewsCell : public ui::TableViewCell {
public:
    explicit NewsCell(std::string reuseIdentifier = "cell");

    std::shared_ptr<ui::Label> newsTitleLbl() const { return m_newsTitleLbl; }
    std::shared_ptr<ui::Label> newsAuthorLbl() const { return m_newsAuthorLbl; }
    std::shared_ptr<ui::Label> newsDateLbl() const { return m_newsDateLbl; }
    std::shared_ptr<ui::Label> newsContentLbl() const { return m_newsContentLbl; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::Label> m_newsTitleLbl;
    std::shared_ptr<ui::Label> m_newsAuthorLbl;
    std::shared_ptr<ui::Label> m_newsDateLbl;
    std::shared_ptr<ui::Label> m_newsContentLbl;
    std::shared_ptr<ui::View> m_separator;
};

} // namespace tessaline
