/*
 * Shows a list of titles as a wheel inside a table row and keeps the row's chosen index in step
 * with it. Taps, keys and the mouse wheel all end in turnToRow, which moves the wheel and calls
 * onPick; the cell stores that row and tells its delegate. Selection by code goes through
 * selectRow instead, which reports nothing. The wheel holds its own copy of the titles, so after
 * titleSource changes reloadAllComponents has to run before the wheel shows them.
 */
#include "kit/containers/ZPUIPickerCell.h"

#include <algorithm>
#include <cmath>

namespace tessaline {

// MARK: - Wheel

ZPPickerWheel::ZPPickerWheel()
{
    setAcceptsFocus(true);
}

void ZPPickerWheel::setTitles(std::vector<std::string> titles)
{
    for (auto& label : m_labels)
        label->removeFromSuperview();
    m_labels.clear();
    m_titles = std::move(titles);
    for (const auto& title : m_titles) {
        auto label = std::make_shared<ui::Label>();
        label->setText(title);
        label->setFont(ui::Font::systemFontOfSize(21));
        label->setTextAlignment(ui::TextAlignment::Center);
        label->setTextColor(m_textColor);
        // Labels take no touches, so a tap on an entry reaches the wheel, which works out the row
        // from the position.
        label->setUserInteractionEnabled(false);
        addSubview(label);
        m_labels.push_back(label);
    }
    // Keeps the selection inside the new list: with row 4 chosen and three new titles it becomes
    // 2, and with no titles 0.
    if (m_selected >= long(m_titles.size()))
        m_selected = m_titles.empty() ? 0 : long(m_titles.size()) - 1;
    layoutSubviews();
}

void ZPPickerWheel::selectRow(long row, bool animated)
{
    (void)animated;
    if (row < 0 || row >= long(m_titles.size()))
        return;
    m_selected = row;
    layoutSubviews();
}

void ZPPickerWheel::turnToRow(long row)
{
    if (row < 0 || row >= long(m_titles.size()))
        return;
    // The wheel moves before onPick runs, so the callback already sees the new selectedRow.
    // Turning to the row already chosen reports it again.
    selectRow(row, true);
    if (onPick)
        onPick(row);
}

void ZPPickerWheel::setTextColor(const ui::Color& color)
{
    m_textColor = color;
    for (auto& label : m_labels)
        label->setTextColor(color);
}

std::shared_ptr<ui::Label> ZPPickerWheel::labelForRow(long row) const
{
    return row >= 0 && row < long(m_labels.size()) ? m_labels[size_t(row)] : nullptr;
}

void ZPPickerWheel::touchesEnded(ui::Point location, bool inside)
{
    if (!inside || m_titles.empty())
        return;
    const double middle = bounds().height / 2;
    // Counts rows from the top of the middle band. With a height of 208 the band spans 87 to 121:
    // a tap at 130 gives 43 / 34, so 1, the next entry; a tap at 80 gives -7 / 34, which floor
    // makes -1, where a plain cast would give 0.
    const long offset = long(std::floor((location.y - (middle - kRowHeight / 2)) / kRowHeight));
    // A tap in the blank space beyond either end picks the nearest existing entry.
    turnToRow(std::clamp(m_selected + offset, 0L, long(m_titles.size()) - 1));
}

bool ZPPickerWheel::keyPressed(const ui::KeyPress& key)
{
    // Combinations with Control or Alt are declined, as is every key while the list is empty.
    if (key.control || key.alt || m_titles.empty())
        return false;
    const long last = long(m_titles.size()) - 1;
    switch (key.key) {
    case ui::KeyPress::Key::Up: turnToRow(std::max(0L, m_selected - 1)); return true;
    case ui::KeyPress::Key::Down: turnToRow(std::min(last, m_selected + 1)); return true;
    case ui::KeyPress::Key::PageUp: turnToRow(std::max(0L, m_selected - 5)); return true;
    case ui::KeyPress::Key::PageDown: turnToRow(std::min(last, m_selected + 5)); return true;
    case ui::KeyPress::Key::Home: turnToRow(0); return true;
    case ui::KeyPress::Key::End: turnToRow(last); return true;
    case ui::KeyPress::Key::Enter:
    case ui::KeyPress::Key::Space:
    case ui::KeyPress::Key::Escape:
        // With no onDone set, these keys are reported as unhandled.
        if (!onDone)
            return false;
        onDone();
        return true;
    default: return false;
    }
}

bool ZPPickerWheel::wheelScrolled(double, double dy)
{
    if (m_titles.empty() || dy == 0)
        return false;
    // Turning the mouse wheel down brings the entries below into the middle, as on a list.
    const long row = std::clamp(m_selected + (dy > 0 ? 1L : -1L), 0L, long(m_titles.size()) - 1);
    // At either end the row stays the same and nothing is reported, yet the scroll still counts as
    // handled.
    if (row != m_selected)
        turnToRow(row);
    return true;
}

void ZPPickerWheel::layoutSubviews()
{
    const double middle = bounds().height / 2;
    for (size_t row = 0; row < m_labels.size(); ++row) {
        const long distance = long(row) - m_selected;
        // The chosen row sits in the middle and the others stack around it; with a height of 208
        // and row 2 chosen, row 4 starts at 87 + 68 = 155. touchesEnded and paint rely on the same
        // geometry.
        m_labels[row]->setFrame({ 0, middle - kRowHeight / 2 + double(distance) * kRowHeight, bounds().width, kRowHeight });
        // Entries away from the middle fade as on a turning wheel.
        m_labels[row]->setAlpha(std::max(0.25, 1.0 - 0.25 * double(std::labs(distance))));
    }
}

void ZPPickerWheel::paint(ui::Painter& painter)
{
    const double middle = bounds().height / 2;
    painter.fillRect({ 8, middle - kRowHeight / 2, bounds().width - 16, kRowHeight }, m_textColor.withAlpha(0.08), 8);
}

// MARK: - Cell

ZPUIPickerCell::ZPUIPickerCell(ui::TableViewCellStyle, std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Value1, std::move(reuseIdentifier))
{
    textLabel();
    detailTextLabel();
    m_picker = std::make_shared<ZPPickerWheel>();
    m_picker->setHidden(true);
    contentView()->addSubview(m_picker);
    m_selectLabel = std::make_shared<ui::Label>();
    m_selectLabel->setText("Select");
    m_selectLabel->setFont(ui::Font::systemFontOfSize(17));
    m_selectLabel->setTextAlignment(ui::TextAlignment::Right);
    m_selectLabel->setTextColor(m_buttonTextColor);
    m_selectLabel->setUserInteractionEnabled(false);
    m_selectLabel->setHidden(true);
    contentView()->addSubview(m_selectLabel);
    // The wheel reports through a weak link: the cell owns the wheel.
    ZPUIPickerCell* self = this;
    m_picker->onPick = [self](long row) { self->wheelDidPick(row); };
    m_picker->onDone = [self] { self->wheelDone(); };
}

void ZPUIPickerCell::setSelectedIndex(long index)
{
    // The limit is the length of titleSource, not that of the wheel's copy. An index the wheel
    // does not know yet is still stored, and reloadAllComponents applies it later.
    if (index < 0 || index >= long(titleSource.size()))
        return;
    m_selectedIndex = index;
    m_picker->selectRow(index, false);
}

void ZPUIPickerCell::selectValue(const std::string& value)
{
    // With duplicates the first match wins. The position found indexes valueSource, so the two
    // lists must run in parallel.
    auto it = std::find(valueSource.begin(), valueSource.end(), value);
    if (it != valueSource.end())
        setSelectedIndex(long(it - valueSource.begin()));
}

void ZPUIPickerCell::selectTitle(const std::string& title)
{
    auto it = std::find(titleSource.begin(), titleSource.end(), title);
    if (it != titleSource.end())
        setSelectedIndex(long(it - titleSource.begin()));
}

std::string ZPUIPickerCell::currentValue() const
{
    // Gives an empty string too when valueSource is shorter than titleSource and has no entry at
    // this index.
    return m_selectedIndex >= 0 && m_selectedIndex < long(valueSource.size()) ? valueSource[size_t(m_selectedIndex)] : std::string();
}

std::string ZPUIPickerCell::currentTitle() const
{
    return m_selectedIndex >= 0 && m_selectedIndex < long(titleSource.size()) ? titleSource[size_t(m_selectedIndex)] : std::string();
}

void ZPUIPickerCell::setPrimaryTextColor(const ui::Color& color)
{
    m_primaryTextColor = color;
    m_picker->setTextColor(color);
}

void ZPUIPickerCell::setButtonTextColor(const ui::Color& color)
{
    m_buttonTextColor = color;
    m_selectLabel->setTextColor(color);
}

void ZPUIPickerCell::reloadAllComponents()
{
    m_picker->setTitles(titleSource);
    // An index past the new end goes back to the first entry. The wheel on its own would have
    // moved to the last one, so the selectRow below brings the two together.
    if (m_selectedIndex >= long(titleSource.size()))
        m_selectedIndex = 0;
    m_picker->selectRow(m_selectedIndex, false);
}

void ZPUIPickerCell::setSelectedWithTableView(ui::TableView* tableView)
{
    // Asked before the wheel hides, which takes the keyboard from it.
    const bool hadKeyboard = m_picker->isFocused();
    // Flipped before the table updates its heights, because heightForCell depends on it.
    m_expanded = !m_expanded;
    textLabel()->setHidden(m_expanded);
    detailTextLabel()->setHidden(m_expanded);
    m_picker->setHidden(!m_expanded);
    m_selectLabel->setHidden(!m_expanded);
    // Picks made on the open wheel do not touch this text; it catches up here, before the row is
    // shown again.
    detailTextLabel()->setText(currentTitle());
    if (!m_expanded) {
        if (auto target = delegate.lock())
            target->pickerCellDidFinalizeSelection(*this, m_selectedIndex, currentValue());
    }
    layoutSubviews();
    if (tableView) {
        m_table = tableView->weak_from_this();
        // An empty update block is enough to make the table ask for the row heights again.
        tableView->beginUpdates();
        tableView->endUpdates();
    }
    // The keyboard follows the wheel: it turns the open wheel, and goes back to the list when
    // the wheel closes.
    if (m_expanded)
        m_picker->becomeFocused();
    else if (auto table = m_table.lock(); table && hadKeyboard)
        table->becomeFocused();
}

void ZPUIPickerCell::wheelDone()
{
    if (!m_expanded)
        return;
    // The local pointer keeps the table alive during the call. Without a table the cell still
    // collapses, only no heights are updated.
    auto table = std::dynamic_pointer_cast<ui::TableView>(m_table.lock());
    setSelectedWithTableView(table.get());
}

void ZPUIPickerCell::wheelDidPick(long row)
{
    // Stored before the delegate is told, so currentValue already matches the reported row. The
    // wheel has turned by itself and needs no selectRow.
    m_selectedIndex = row;
    if (auto target = delegate.lock())
        target->pickerCellDidPickRow(*this, row, currentValue());
}

void ZPUIPickerCell::layoutSubviews()
{
    ui::TableViewCell::layoutSubviews();
    // A layout that arrives before the wheel exists stops after the base class's part.
    if (!m_picker)
        return;
    const double margin = 16;
    const double width = std::max(0.0, bounds().width - 2 * margin);
    m_selectLabel->setFrame({ margin, 0, width, kCollapsedHeight });
    // The wheel fills what lies below the top strip: 260 - 44 - 8 = 208 when expanded. Collapsed,
    // the sum is -8 and is held at 0.
    m_picker->setFrame({ margin, kCollapsedHeight, width, std::max(0.0, bounds().height - kCollapsedHeight - 8) });
}

} // namespace tessaline
