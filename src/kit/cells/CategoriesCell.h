#pragma once
// The row of one category: its icon, its name and a separator line. The categories tab and
// the category and source package lists share it, with the icon rule and the folding of
// categories into the four groups that open and close in place.

#include "platform/ui/TableView.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class CategoriesCell : public ui::TableViewCell {
public:
    static constexpr double kIconSize = 29;
    static constexpr double kRowHeight = 44;
    // The separator of a group row stops short of the row's end.
    static constexpr double kGroupSeparatorInset = 40;

    explicit CategoriesCell(std::string reuseIdentifier = "catCell");

    std::shared_ptr<ui::ImageView> iconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> nameLbl() const { return m_nameLbl; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    double separatorTrailingConstraint() const { return m_separatorTrailing; }
    void setSeparatorTrailingConstraint(double constant);

    void layoutSubviews() override;

private:
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLbl;
    std::shared_ptr<ui::View> m_separator;
    double m_separatorTrailing = 0;
};

// The image and the weight a category's row is drawn with, from its raw name.
struct CategoryIcon {
    std::string imageName;
    bool bold = false;
};
CategoryIcon categoryIconForEntry(const std::string& entry);
// An image of the application's "Categories/..." set, or the default category image when the
// set has none of that name. Loaded once per name.
ui::Image categoryImageNamed(const std::string& imageName);
// Shows that image in a row's icon view, made off the main thread at the row's icon size.
void showCategoryImage(const std::shared_ptr<ui::ImageView>& view, const std::string& imageName);
// Applies the icon rule to a cell: its image and its name's weight at the current size.
void applyCategoryIcon(CategoriesCell& cell, const std::string& entry);

// The four groups that fold the categories beginning with "Addon", "Theme", "Tweak" and
// "Widget" into one row each. At most one group is open at a time.
class CategoryGroups {
public:
    enum Group { Addons, Themes, Tweaks, Widgets };
    static constexpr size_t kCount = 4;
    // The group row's entry: the plural word and three blanks.
    static const char* title(Group group);
    static std::optional<Group> groupWithTitle(const std::string& entry);
    // The group the (addons, themes, tweaks, widgets) flags name: themes, tweaks and widgets
    // win in that order over addons; none when no flag is set.
    static std::optional<Group> groupWithFlags(bool addons, bool themes, bool tweaks, bool widgets);

    // Empties the groups, closes them, moves every category of a group out of `rows` (with
    // its copies), adds a row for each group that has members and sorts the rows by the
    // locale's case-insensitive order.
    void fold(std::vector<std::string>& rows);

    struct Change {
        bool opened = false;
        // The group row after the change (-1 when it is not among the rows).
        long groupRow = -1;
    };
    // Opens a closed group below its row (closing the group open before), or closes an open
    // one.
    Change toggle(Group group, std::vector<std::string>& rows);

    const std::vector<std::string>& members(Group group) const { return m_members[group]; }
    bool isCollapsed(Group group) const { return m_collapsed[group]; }

private:
    void close(Group group, std::vector<std::string>& rows);

    std::array<std::vector<std::string>, kCount> m_members;
    std::array<bool, kCount> m_collapsed { true, true, true, true };
};

} // namespace tessaline
