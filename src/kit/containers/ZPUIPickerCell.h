#pragma once
// A table row that chooses one value out of a list in place: collapsed, a 44-point row with the
// title on the left and the chosen entry on the right; expanded, a wheel of the entries with a
// "Select" mark. Collapsing hands the final choice to the delegate.

#include "platform/ui/TableView.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaline {

class ZPUIPickerCell;

// Both operations are optional: the defaults do nothing.
class ZPPickerCellDelegate {
public:
    virtual ~ZPPickerCellDelegate() = default;
    // The wheel stopped on a row.
    virtual void pickerCellDidPickRow(ZPUIPickerCell& cell, long row, const std::string& value) { (void)cell, (void)row, (void)value; }
    // The cell collapsed.
    virtual void pickerCellDidFinalizeSelection(ZPUIPickerCell& cell, long row, const std::string& value) { (void)cell, (void)row, (void)value; }
};

// The wheel: one column of entries, the chosen one in the middle band. A tap on an entry turns
// the wheel to it.
class ZPPickerWheel : public ui::View {
public:
    static constexpr double kRowHeight = 34;

    ZPPickerWheel();
    void setTitles(std::vector<std::string> titles);
    const std::vector<std::string>& titles() const { return m_titles; }
    long selectedRow() const { return m_selected; }
    // Turns the wheel without telling anyone (as code does).
    void selectRow(long row, bool animated);
    // Turns the wheel as a finger does: the row is reported to onPick.
    void turnToRow(long row);
    void setTextColor(const ui::Color& color);
    std::function<void(long row)> onPick;
    // Enter, Space or Escape on the focused wheel: the choice is made.
    std::function<void()> onDone;
    // The label of an entry (for tests and screenshots).
    std::shared_ptr<ui::Label> labelForRow(long row) const;

    bool handlesTouches() const override { return true; }
    void touchesEnded(ui::Point location, bool inside) override;
    // The keyboard turns the wheel with the arrow keys, and so does the mouse wheel.
    bool keyPressed(const ui::KeyPress& key) override;
    bool wheelScrolled(double dx, double dy) override;
    void layoutSubviews() override;

protected:
    void paint(ui::Painter& painter) override;

private:
    std::vector<std::string> m_titles;
    std::vector<std::shared_ptr<ui::Label>> m_labels;
    long m_selected = 0;
    ui::Color m_textColor = ui::Color::blackColor();
};

class ZPUIPickerCell : public ui::TableViewCell {
public:
    static constexpr double kCollapsedHeight = 44;

    // Always the value-1 style (title left, chosen entry right), whatever style is asked for.
    explicit ZPUIPickerCell(ui::TableViewCellStyle style = ui::TableViewCellStyle::Value1, std::string reuseIdentifier = "picker");

    std::vector<std::string> titleSource;
    std::vector<std::string> valueSource;
    double expandedHeight = 260;
    ui::Color secondaryTextColor = ui::Color::grayColor();
    std::weak_ptr<ZPPickerCellDelegate> delegate;

    long selectedIndex() const { return m_selectedIndex; }
    // Stores the index and turns the wheel there without animation. An index outside the list
    // is ignored.
    void setSelectedIndex(long index);
    // Selects the entry of that value (title); a value (title) that is not in the list is
    // ignored and the previous choice stays.
    void selectValue(const std::string& value);
    void selectTitle(const std::string& title);
    // The entry at selectedIndex; "" when the lists are empty.
    std::string currentValue() const;
    std::string currentTitle() const;

    bool isExpanded() const { return m_expanded; }
    double heightForCell() const { return m_expanded ? expandedHeight : kCollapsedHeight; }
    // Toggles expanded and collapsed; collapsing reports the final choice. With a table, the
    // table recomputes its row heights.
    void setSelectedWithTableView(ui::TableView* tableView);

    ui::Color primaryTextColor() const { return m_primaryTextColor; }
    void setPrimaryTextColor(const ui::Color& color);
    ui::Color buttonTextColor() const { return m_buttonTextColor; }
    void setButtonTextColor(const ui::Color& color);
    // Refills the wheel after titleSource changed.
    void reloadAllComponents();

    std::shared_ptr<ZPPickerWheel> picker() const { return m_picker; }
    std::shared_ptr<ui::Label> selectLabel() const { return m_selectLabel; }

    void layoutSubviews() override;

private:
    void wheelDidPick(long row);
    void wheelDone();
    std::shared_ptr<ZPPickerWheel> m_picker;
    // The table that expanded the cell, which gets the keyboard back when the wheel is done.
    std::weak_ptr<ui::View> m_table;
    std::shared_ptr<ui::Label> m_selectLabel;
    long m_selectedIndex = 0;
    bool m_expanded = false;
    ui::Color m_primaryTextColor = ui::Color::blackColor();
    ui::Color m_buttonTextColor = ui::Color::rgb(0.0, 0.478, 1.0);
};

} // namespace tessaline
