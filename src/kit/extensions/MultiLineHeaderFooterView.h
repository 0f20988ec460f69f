#pragma once
// A table row whose title and detail wrap over as many lines as they need; used as a section
// header or footer row.

#include "platform/ui/TableView.h"

namespace tessaline {

class MultiLineHeaderFooterView : public ui::TableViewCell {
public:
    // Always the subtitle style (title above detail), whatever style is asked for.
    explicit MultiLineHeaderFooterView(ui::TableViewCellStyle style = ui::TableViewCellStyle::Subtitle, std::string reuseIdentifier = {});
    // The same settings for rows built from a layout description.
    void awakeFromNib();
    void layoutSubviews() override;
};

} // namespace tessaline
