#pragma once
// A table that builds only the rows it shows: sections with header titles or views, rows of
// any height, reusable cells by identifier, selection, swipe actions, the "Copy" edit menu and
// section index titles.

#include "platform/ui/ScrollView.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tessaline::ui {

struct IndexPath {
    long section = 0;
    long row = 0;
    auto operator<=>(const IndexPath&) const = default;
};

enum class TableViewCellStyle { Default, Value1, Value2, Subtitle };
enum class TableViewCellAccessory { None, DisclosureIndicator, Checkmark };

class TableViewCell : public View {
public:
    explicit TableViewCell(TableViewCellStyle style = TableViewCellStyle::Default, std::string reuseIdentifier = {});
    const std::string& reuseIdentifier() const { return m_reuseIdentifier; }
    TableViewCellStyle style() const { return m_style; }
    std::shared_ptr<Label> textLabel();
    std::shared_ptr<Label> detailTextLabel();
    std::shared_ptr<ImageView> imageView();
    // Where a cell's own views go.
    std::shared_ptr<View> contentView();
    TableViewCellAccessory accessoryType() const { return m_accessory; }
    // Where the accessory (chevron, checkmark) is drawn, in the cell's coordinates; empty when
    // it has none.
    Rect accessoryRect() const;
    void setAccessoryType(TableViewCellAccessory accessory) { m_accessory = accessory; setNeedsLayout(); }
    bool isSelected() const { return m_selected; }
    virtual void setSelected(bool selected, bool animated = false);
    // None: the application's selected row colour (see Appearance.h).
    std::optional<Color> selectedBackgroundColor;
    // Called before the cell is handed out again by dequeueReusableCell.
    virtual void prepareForReuse() { }
    void layoutSubviews() override;

protected:
    void paint(Painter& painter) override;

private:
    void ensureParts();
    std::string m_reuseIdentifier;
    TableViewCellStyle m_style;
    std::shared_ptr<View> m_contentView;
    std::shared_ptr<Label> m_textLabel;
    std::shared_ptr<Label> m_detailTextLabel;
    std::shared_ptr<ImageView> m_imageView;
    TableViewCellAccessory m_accessory = TableViewCellAccessory::None;
    bool m_selected = false;
};

enum class ContextualActionStyle { Normal, Destructive };

struct ContextualAction {
    ContextualActionStyle style = ContextualActionStyle::Normal;
    std::string title;
    std::optional<Color> backgroundColor;
    // Called with a completion the handler calls with whether the action was performed.
    std::function<void(std::function<void(bool)> completion)> handler;
};

class TableView;

class TableViewDataSource {
public:
    virtual ~TableViewDataSource() = default;
    virtual long numberOfSectionsInTableView(TableView&) { return 1; }
    virtual long numberOfRowsInSection(TableView&, long section) = 0;
    virtual std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView&, IndexPath indexPath) = 0;
    virtual std::optional<std::string> titleForHeaderInSection(TableView&, long) { return std::nullopt; }
    virtual std::optional<std::string> titleForFooterInSection(TableView&, long) { return std::nullopt; }
    virtual std::vector<std::string> sectionIndexTitlesForTableView(TableView&) { return {}; }
    // The section an index title leads to (by default the one at the same position).
    virtual long sectionForSectionIndexTitle(TableView&, const std::string&, long index) { return index; }
};

class TableViewDelegate : public ScrollViewDelegate {
public:
    // Negative: the table's rowHeight.
    virtual double heightForRowAtIndexPath(TableView&, IndexPath) { return -1; }
    virtual double heightForHeaderInSection(TableView&, long) { return -1; }
    virtual std::shared_ptr<View> viewForHeaderInSection(TableView&, long) { return nullptr; }
    // Negative: the height of the footer's title (none without a title).
    virtual double heightForFooterInSection(TableView&, long) { return -1; }
    virtual std::shared_ptr<View> viewForFooterInSection(TableView&, long) { return nullptr; }
    virtual void willDisplayCell(TableView&, TableViewCell&, IndexPath) { }
    virtual void didSelectRowAtIndexPath(TableView&, IndexPath) { }
    virtual void didDeselectRowAtIndexPath(TableView&, IndexPath) { }
    virtual std::vector<ContextualAction> trailingSwipeActionsForRowAtIndexPath(TableView&, IndexPath) { return {}; }
    // The row's menu, shown on a long press or a right click, and for the selected row on the
    // Delete or Menu key: "Copy" when the delegate allows it, then every trailing swipe action.
    virtual bool shouldShowMenuForRowAtIndexPath(TableView&, IndexPath) { return false; }
    virtual bool canPerformCopyForRowAtIndexPath(TableView&, IndexPath) { return false; }
    virtual void performCopyForRowAtIndexPath(TableView&, IndexPath) { }
};

enum class TableViewStyle { Plain, Grouped };
enum class ScrollPosition { None, Top, Middle, Bottom };

class TableView : public ScrollView {
public:
    // Cells are placed in the view's own coordinates as the offset changes.
    Point subviewWidgetOffset() const override { return {}; }
    explicit TableView(TableViewStyle style = TableViewStyle::Plain);
    TableViewStyle style() const { return m_style; }
    std::weak_ptr<TableViewDataSource> dataSource;
    std::weak_ptr<TableViewDelegate> delegate;
    double rowHeight = 44;
    double sectionHeaderHeight = 28;
    double sectionFooterHeight = 44; // of a footer with a title and no height of its own
    Color separatorColor = Color::white(0.78);
    bool allowsSelection = true;

    // Reads the whole shape again (counts and heights) and rebuilds the visible rows.
    void reloadData();
    void reloadRowsAtIndexPaths(const std::vector<IndexPath>& indexPaths);
    // An empty update recomputes heights and positions, keeping the cells.
    void beginUpdates() { }
    void endUpdates();

    using CellFactory = std::function<std::shared_ptr<TableViewCell>(const std::string& reuseIdentifier)>;
    void registerCell(const std::string& reuseIdentifier, CellFactory factory);
    // A cell no longer on display, else a new one from the registered factory (null when
    // none is registered).
    std::shared_ptr<TableViewCell> dequeueReusableCellWithIdentifier(const std::string& reuseIdentifier);

    long numberOfSections() const { return long(m_sections.size()); }
    long numberOfRowsInSection(long section) const;
    std::vector<std::shared_ptr<TableViewCell>> visibleCells() const;
    std::vector<IndexPath> indexPathsForVisibleRows() const;
    // The cell of a visible row, else null.
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(IndexPath indexPath) const;
    std::optional<IndexPath> indexPathForCell(const TableViewCell& cell) const;
    Rect rectForRowAtIndexPath(IndexPath indexPath) const;
    Rect rectForHeaderInSection(long section) const;
    Rect rectForFooterInSection(long section) const;
    void scrollToRowAtIndexPath(IndexPath indexPath, ScrollPosition position, bool animated);

    std::optional<IndexPath> indexPathForSelectedRow() const { return m_selected; }
    void selectRowAtIndexPath(std::optional<IndexPath> indexPath, bool animated, ScrollPosition position);
    void deselectRowAtIndexPath(IndexPath indexPath, bool animated);
    // What a tap on a row does: select it and tell the delegate.
    void tapRowAtIndexPath(IndexPath indexPath);

    // Swipe actions of a row: shown on a leftward swipe, each a button on the row.
    bool showSwipeActionsForRowAtIndexPath(IndexPath indexPath);
    const std::vector<std::shared_ptr<Button>>& swipeActionButtons() const { return m_swipeButtons; }
    void hideSwipeActions();
    // The edit menu of a row (after a long press): true when it was shown.
    bool showMenuForRowAtIndexPath(IndexPath indexPath);
    std::vector<std::string> sectionIndexTitles() const { return m_indexTitles; }
    // The strip of section index titles along the right edge; null while there are none. Rows
    // are inset by its width so nothing of theirs lies under it.
    std::shared_ptr<View> sectionIndexView() const { return m_indexStrip; }
    static constexpr double kSectionIndexWidth = 20;
    void scrollToSectionIndexTitle(long index);
    std::shared_ptr<View> headerViewForSection(long section) const;
    // The footer on display of a section, else null.
    std::shared_ptr<View> footerViewForSection(long section) const;

    // How many cells this table has ever built (reused ones count once).
    size_t cellsCreated() const { return m_cellsCreated; }

    void touchesEnded(Point location, bool inside) override;
    // A table that does not scroll itself (a card of a scrolling page) keeps the leftward
    // drags that swipe its rows; the page takes the others.
    bool keepsDrag(Point from, Point to) const override;
    // The keyboard: the arrow keys, Page Up/Down, Home and End move the selection (scrolling it
    // into view); Enter opens the selected row as a tap would.
    bool keyPressed(const KeyPress& key) override;
    void focusChanged(bool focused, bool byTab) override;
    // Whether the selected row shows the focus ring: the table has the keyboard, reached by Tab
    // or moved with the keys.
    bool showsKeyboardRow() const { return m_showsKeyboardRow; }

protected:
    void contentOffsetDidChange() override;

private:
    struct Section {
        double top = 0;
        double headerHeight = 0;
        std::optional<std::string> title;
        std::vector<double> rowTops; // prefix offsets within the table; one more than the rows
        double footerHeight = 0;     // the footer starts at rowTops.back()
        std::optional<std::string> footerTitle;
    };
    void computeShape();
    void layoutVisibleRows();
    void rebuildIndexStrip(double step);
    void enqueue(const std::shared_ptr<TableViewCell>& cell);
    std::shared_ptr<TableViewCell> makeCell(IndexPath indexPath);
    std::optional<IndexPath> indexPathAtY(double y) const;
    std::optional<IndexPath> firstRow() const;
    std::optional<IndexPath> lastRow() const;
    std::optional<IndexPath> rowAfter(IndexPath indexPath, long step) const;

    TableViewStyle m_style;
    std::vector<Section> m_sections;
    std::map<IndexPath, std::shared_ptr<TableViewCell>> m_visible;
    std::map<long, std::shared_ptr<View>> m_headers;
    std::map<long, std::shared_ptr<View>> m_footers;
    std::map<std::string, std::vector<std::shared_ptr<TableViewCell>>> m_reusable;
    std::map<std::string, CellFactory> m_factories;
    std::optional<IndexPath> m_selected;
    // Whether the selected row shows the focus ring (see showsKeyboardRow).
    bool m_showsKeyboardRow = false;
    // Where the keyboard last was: a row that Enter opened and the screen then deselected
    // (as screens do after a tap) is where the next arrow key goes on from.
    std::optional<IndexPath> m_keyboardRow;
    std::vector<std::string> m_indexTitles;
    std::shared_ptr<View> m_indexStrip;
    // What the strip's buttons were built for.
    std::vector<std::string> m_indexStripTitles;
    double m_indexStripStep = 0;
    std::vector<std::shared_ptr<Button>> m_swipeButtons;
    std::optional<IndexPath> m_swipeRow;
    size_t m_cellsCreated = 0;
    bool m_building = false;
    bool m_gesturesInstalled = false;
};

} // namespace tessaline::ui
