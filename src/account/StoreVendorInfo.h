#pragma once
// What the stores list knows of one store's vendor, handed to the store details screen, which
// adds the signed-in user; and the screen layout both share: a fixed header above a table.

#include "platform/ui/Image.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPPalettedViewController;

struct StoreVendorInfo {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> icon;
    std::optional<std::string> buttonTitle;
    std::optional<std::string> message;
    ui::Image image; // null until the icon arrives
    // Set when the vendor's information could not be had; the rest is then empty.
    std::optional<std::string> error;
    // Added by the store details screen.
    std::optional<std::string> email;
    std::optional<std::string> username;
    std::optional<std::vector<std::string>> purchases;

    bool hasImage() const { return !image.isNull(); }
};

// A provider's texts are shown as they came, but never longer than this.
inline constexpr std::size_t kMaximumVendorTextLength = 500;
std::string clippedVendorText(const std::string& text);

// A column of centred items below a 20-point margin, 10 points apart; a hidden item takes no
// space. Each item has a fixed height and either a fixed width or a share of the column's.
// Given less height than its items take, the fixed-width items (the picture) shrink, down to
// nothing, so the texts and buttons stay whole.
class StoreHeaderView : public ui::View {
public:
    void addItem(const std::shared_ptr<ui::View>& view, double width, double height, double widthShare = 0);
    void layoutSubviews() override;
    // The height the shown items take without the fixed-width ones.
    double compactHeight() const;

private:
    struct Item {
        std::shared_ptr<ui::View> view;
        double width;
        double height;
        double widthShare;
    };
    std::vector<Item> m_items;
};

// The header at the top (its height given by the screen) and the table filling the rest. In a
// small window the header gives up height, down to its compact height, so that it never takes
// more than `kLargestHeaderShare` of the screen and the list keeps rows to see and click.
class StoreScreenView : public ui::View {
public:
    static constexpr double kLargestHeaderShare = 0.4;
    StoreScreenView(std::shared_ptr<StoreHeaderView> header, std::shared_ptr<ui::TableView> table);
    void setHeaderHeight(double height);
    double headerHeight() const { return m_headerHeight; }
    void layoutSubviews() override;

private:
    std::shared_ptr<StoreHeaderView> m_header;
    std::shared_ptr<ui::TableView> m_table;
    double m_headerHeight = 210;
};

// A store screen's parts: the header and the table below it, filling `root`.
struct StoreScreenParts {
    std::shared_ptr<StoreHeaderView> header;
    std::shared_ptr<ui::TableView> table;
    std::shared_ptr<StoreScreenView> screenView;
};
StoreScreenParts addStoreScreenParts(ui::View& root);

// The store table's rows: a search-style cell of `rowHeight` under the identifier "cell",
// without separators.
void setUpStoreTable(ui::TableView& table, const std::shared_ptr<ui::TableViewDataSource>& dataSource,
    const std::shared_ptr<ui::TableViewDelegate>& delegate, double rowHeight);

// The store screens are grouped-table grey with white cells in the first style.
void applyStorePaletteOverrides(ZPPalettedViewController& screen, std::uint64_t style);

} // namespace tessaline
