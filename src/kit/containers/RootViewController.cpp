/*
 * Builds a table screen from a dictionary of sections and rows, where the keys of a row choose its
 * cell, texts, control and action. The table callbacks fetch the row by index path, configureCell
 * turns it into views, and layoutCell places them with the same margins and fonts that
 * heightForRowAtIndexPath measures with. Rows reach code by name, through the maps of operations,
 * switch operations and display values. A switch bound to a preference goes through
 * changeOfControl, which may ask the owner first, and ends in applySwitchChange, where the
 * preferences are written.
 */
#include "kit/containers/RootViewController.h"

#include "framework/callbacks/WeakCall.h"
#include "kit/theme/ZPPaletteManager.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/OwnerAuthentication.h"
#include "platform/PropertyList.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <cctype>

namespace tessaline {

namespace {

// Marks the view a row places at its trailing end (its switch), so a reused cell drops it.
constexpr int kAccessoryViewTag = 0x52564331;
// These measures serve both layoutCell and heightForRowAtIndexPath; a change made in only one of
// the two would cut texts off or leave gaps.
constexpr double kSideMargin = 16;
constexpr double kIconSize = 30;
constexpr double kMinimumRowHeight = 44;
constexpr double kDisclosureWidth = 20;

const std::string* stringAt(const Value& row, const char* key)
{
    const std::string* text = row[key].string();
    return text;
}

// Tests for presence, not truth: a key that holds false or an empty string counts as there.
bool has(const Value& row, const char* key)
{
    return !row[key].isNull();
}

std::string textOf(const Value& row, const char* key)
{
    const std::string* text = stringAt(row, key);
    return text ? *text : std::string();
}

std::vector<std::string> stringsOf(const Value& row, const char* key)
{
    // A missing key or a value that is not an array gives an empty list, so callers can loop over
    // it without a check.
    std::vector<std::string> strings;
    if (const Array* array = row[key].array()) {
        for (const auto& item : *array)
            strings.push_back(item.stringValue());
    }
    return strings;
}

// "#RRGGBB" or "RRGGBB"; anything else is no colour.
std::optional<ui::Color> colorWithHexString(const std::string& text)
{
    std::string hex = text;
    if (!hex.empty() && hex.front() == '#')
        hex.erase(0, 1);
    // Checked before the conversion because std::stoul throws on text without digits and stops
    // quietly at the first character that is not one.
    if (hex.size() != 6 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::nullopt;
    const unsigned long value = std::stoul(hex, nullptr, 16);
    // "#FF8000" gives 255, 128 and 0, so about 1.0, 0.5 and 0.0.
    return ui::Color::rgb(double((value >> 16) & 0xff) / 255.0, double((value >> 8) & 0xff) / 255.0, double(value & 0xff) / 255.0);
}

ui::Image resourceImage(const std::string& name)
{
    const std::string folder = LocalizedBundle::resourcesPath() + "/images/";
    // The name is tried as written first, so a row may give it with or without the ".png" ending.
    for (const std::string& path : { folder + name, folder + name + ".png" }) {
        ui::Image image = ui::Image::imageWithContentsOfFile(path);
        if (!image.isNull())
            return image;
    }
    return {};
}

// The screen on top of everything: the key window's root, followed down through what it presents.
std::shared_ptr<ui::ViewController> topmostViewController(const std::shared_ptr<ui::ViewController>& fallback)
{
    std::shared_ptr<ui::ViewController> top;
    if (auto window = ui::Window::keyWindow())
        top = window->rootViewController();
    if (!top)
        top = fallback;
    // A screen that is already being dismissed is not followed, since something presented on it
    // would go away with it.
    while (top && top->presentedViewController() && !top->presentedViewController()->isBeingDismissed())
        top = top->presentedViewController();
    return top;
}

ui::Label& measuringLabel()
{
    // One label is reused for the measurements and is never freed. textHeight sets its font, line
    // count and text each time, so nothing carries over from the previous text.
    static auto* label = new ui::Label();
    return *label;
}

double textHeight(const std::string& text, const ui::Font& font, int lines, double width)
{
    // Zero height for an empty text lets the callers leave out the gap that goes with it.
    if (text.empty())
        return 0;
    auto& label = measuringLabel();
    label.setFont(font);
    label.setNumberOfLines(lines);
    label.setText(text);
    return label.sizeThatFits({ std::max(1.0, width), 0 }).height;
}

} // namespace

RootViewController::RootViewController(Dictionary data)
    : m_data(std::move(data))
{
    setTitle(ZPLocalizedString(Value(m_data)["title"].stringValue()));
}

RootViewController::~RootViewController() = default;

Dictionary RootViewController::dataWithPlist(const std::string& name)
{
    auto contents = PropertyList::readFile(LocalizedBundle::resourcesPath() + "/" + name + ".plist");
    // A file that cannot be read, or whose root is not a dictionary, gives an empty dictionary and
    // so a table without sections.
    if (!contents || !contents->dictionary())
        return {};
    return *contents->dictionary();
}

std::shared_ptr<RootViewController> RootViewController::rootViewControllerWithPlist(const std::string& name)
{
    auto screen = std::make_shared<RootViewController>();
    screen->setData(dataWithPlist(name));
    // Style 3 is "subtitle" in cellStyleForString; it applies to rows that name no style of their
    // own.
    screen->setCellStyle(3);
    return screen;
}

std::shared_ptr<RootViewController> RootViewController::rootViewControllerWithData(const Dictionary& data, long cellStyle)
{
    auto screen = std::make_shared<RootViewController>();
    screen->setData(data);
    screen->setCellStyle(cellStyle);
    return screen;
}

void RootViewController::setData(const Dictionary& data)
{
    // Equal data does not reload the table, so setting the same dictionary again will not refresh
    // a row whose registered display value has changed.
    if (data == m_data)
        return;
    m_data = data;
    setTitle(ZPLocalizedString(Value(m_data)["title"].stringValue()));
    if (m_tableView)
        m_tableView->reloadData();
}

Array RootViewController::dataSource() const
{
    auto it = m_data.find("sections");
    if (it == m_data.end() || !it->second.array())
        return {};
    return *it->second.array();
}

Value RootViewController::dataForIndexPath(ui::IndexPath indexPath) const
{
    auto it = m_data.find("sections");
    if (it == m_data.end() || !it->second.array())
        return {};
    const Array& sections = *it->second.array();
    // An index path outside the data gives a null value, which the callers read as a row without
    // keys instead of checking for it.
    if (indexPath.section < 0 || indexPath.section >= long(sections.size()))
        return {};
    const Array* rows = sections[size_t(indexPath.section)]["rows"].array();
    if (!rows || indexPath.row < 0 || indexPath.row >= long(rows->size()))
        return {};
    return (*rows)[size_t(indexPath.row)];
}

// MARK: - Names rows may use

void RootViewController::registerOperation(const std::string& name, std::function<void()> operation)
{
    // Registering a name again replaces the earlier operation.
    m_operations[name] = std::move(operation);
}

void RootViewController::registerSwitchOperation(const std::string& name, std::function<void(ui::Switch&)> operation)
{
    m_switchOperations[name] = std::move(operation);
}

void RootViewController::registerDisplayValue(const std::string& name, std::function<std::optional<std::string>()> value)
{
    m_displayValues[name] = std::move(value);
}

bool RootViewController::performOperation(const std::string& name)
{
    auto it = m_operations.find(name);
    if (it == m_operations.end() || !it->second)
        return false;
    // The copy keeps the function alive while it runs, even if the operation registers another one
    // under its own name.
    auto operation = it->second;
    operation();
    return true;
}

bool RootViewController::selectorDoesReturnString(const std::string& name) const
{
    // Tells only whether the name is registered; the function behind it is not called.
    return m_displayValues.count(name) != 0;
}

std::string RootViewController::stringForDataValue(const Value& value) const
{
    std::string text = value.stringValue();
    // The text is first taken as the name of a display value and otherwise used as it stands. The
    // function runs each time the row is configured or measured, so it should be quick and give
    // the same answer to both. What it returns is localized like any other text, and no answer
    // counts as empty.
    if (auto it = m_displayValues.find(text); it != m_displayValues.end() && it->second)
        text = it->second().value_or("");
    if (text.empty())
        return text;
    return ZPLocalizedString(text);
}

ui::TableViewCellStyle RootViewController::cellStyleForString(const std::string& text, long fallback)
{
    long style = fallback;
    if (text == "default")
        style = 0;
    else if (text == "value1")
        style = 1;
    else if (text == "value2")
        style = 2;
    else if (text == "subtitle")
        style = 3;
    // Text that names no style keeps the fallback, and the clamp keeps the cast within the four
    // styles: a fallback of 7 becomes 3 and -1 becomes 0.
    return static_cast<ui::TableViewCellStyle>(std::clamp(style, 0L, 3L));
}

// MARK: - Disabled rows

bool RootViewController::isRowDisabled(ui::IndexPath indexPath) const
{
    return std::find(m_disabledRows.begin(), m_disabledRows.end(), indexPath) != m_disabledRows.end();
}

void RootViewController::setCellForRowAtIndexPath(ui::IndexPath indexPath, bool enabled, bool animated)
{
    // Removing the entry first keeps a row from being listed twice when it is disabled twice. The
    // list holds positions, not row data, so it stays as it is when setData brings other rows.
    std::erase(m_disabledRows, indexPath);
    if (!enabled)
        m_disabledRows.push_back(indexPath);
    if (!m_tableView)
        return;
    if (animated)
        m_tableView->beginUpdates();
    // The reload runs configureCell again, which is where the disabled state turns into dimmed
    // labels and a cell that takes no input.
    m_tableView->reloadRowsAtIndexPaths({ indexPath });
    if (animated)
        m_tableView->endUpdates();
}

// MARK: - View

void RootViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_tableView = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_tableView->separatorColor = ui::Color::clearColor();
    m_tableView->setFrame(view()->bounds());
    view()->addSubview(m_tableView);
    m_tableView->setFillsSuperview(true);
    // shared_from_this needs the screen to be owned by a shared pointer before its view loads; the
    // factory functions see to that with make_shared.
    auto self = std::static_pointer_cast<RootViewController>(shared_from_this());
    m_tableView->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_tableView->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_tableView->scrollDelegate = std::static_pointer_cast<ui::ScrollViewDelegate>(std::static_pointer_cast<ui::TableViewDelegate>(self));
    // This name has to equal the identifier built in cellForRowAtIndexPath, which is the cell type
    // followed by the style. A picker row therefore leaves out "cellStyle": with "value1" it would
    // ask for "pickervalue1" and miss this registration.
    m_tableView->registerCell("picker", [](const std::string& identifier) {
        return std::make_shared<ZPUIPickerCell>(ui::TableViewCellStyle::Value1, identifier);
    });
}

void RootViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    if (m_tableView)
        m_tableView->reloadData();
}

void RootViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !isViewLoaded())
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    if (m_tableView) {
        m_tableView->setBackgroundColor(palette->backgroundColor());
        // Cells take their colours in configureCell, so a new palette reaches them only through a
        // reload.
        m_tableView->reloadData();
    }
}

void RootViewController::setTableHeaderView(std::shared_ptr<ui::View> view)
{
    m_tableHeaderView = std::move(view);
    // The header's height is read from its frame during the reload, so the view needs its final
    // size before it is passed in.
    if (m_tableView)
        m_tableView->reloadData();
}

// MARK: - Table

long RootViewController::numberOfSectionsInTableView(ui::TableView&)
{
    // Data without a "sections" array counts as no sections.
    return long(dataSource().size());
}

long RootViewController::numberOfRowsInSection(ui::TableView&, long section)
{
    const Array sections = dataSource();
    if (section < 0 || section >= long(sections.size()))
        return 0;
    const Array* rows = sections[size_t(section)]["rows"].array();
    return rows ? long(rows->size()) : 0;
}

double RootViewController::heightForHeaderInSection(ui::TableView&, long section)
{
    // A section's footer space shows as the gap before the next one.
    if (section == 0)
        return m_tableHeaderView ? m_tableHeaderView->frame().height : 0;
    return kFooterHeight;
}

std::shared_ptr<ui::View> RootViewController::viewForHeaderInSection(ui::TableView&, long section)
{
    if (section == 0)
        return m_tableHeaderView;
    // An empty view fills the gap above each section after the first.
    return std::make_shared<ui::View>();
}

std::shared_ptr<ui::TableViewCell> RootViewController::cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    const Value row = dataForIndexPath(indexPath);
    const bool header = has(row, "header");
    // A row that has both keys is treated as a header, here as well as in configureCell and
    // heightForRowAtIndexPath.
    const bool footer = !header && has(row, "footer");
    std::string identifier = has(row, "cellType") ? textOf(row, "cellType") : header ? "header" : footer ? "footer" : "cell";
    const std::string styleText = textOf(row, "cellStyle");
    // A cell's style is fixed when it is made, so the style is part of the reuse name: a row with
    // "value1" asks for "cellvalue1" and does not get a cell made as "cellsubtitle".
    identifier += styleText;
    std::shared_ptr<ui::TableViewCell> cell = tableView.dequeueReusableCellWithIdentifier(identifier);
    if (!cell)
        cell = std::make_shared<ui::TableViewCell>(cellStyleForString(styleText, m_cellStyle), identifier);
    configureCell(*cell, row, indexPath);
    return cell;
}

void RootViewController::configureCell(ui::TableViewCell& cell, const Value& row, ui::IndexPath indexPath)
{
    // The active palette stands in while the screen has none of its own.
    const auto colours = palette() ? palette() : ZPPaletteManager::getActivePalette();
    const bool header = has(row, "header");
    const bool footer = !header && has(row, "footer");
    const bool disabled = isRowDisabled(indexPath);
    auto title = cell.textLabel();
    auto detail = cell.detailTextLabel();

    // Common set-up: everything a reused cell may still carry is reset.
    cell.setUserInteractionEnabled(!disabled);
    title->setAlpha(disabled ? 0.45 : 1.0);
    detail->setAlpha(disabled ? 0.45 : 1.0);
    detail->setTextColor(colours->secondaryTextColor());
    title->setTextColor(colours->primaryTextColor());
    cell.setBackgroundColor(header || footer ? ui::Color::clearColor() : colours->cellBackgroundColor());
    // A search by tag may answer the view it starts from, so the content view is ruled out before
    // anything is removed.
    if (auto accessory = cell.contentView()->viewWithTag(kAccessoryViewTag); accessory && accessory != cell.contentView())
        accessory->removeFromSuperview();
    title->setText({});
    detail->setText({});
    // With the selected colour equal to the normal one, a selection does not show; the branches
    // below set the highlight for rows that react to it.
    cell.selectedBackgroundColor = cell.backgroundColor();
    cell.setAccessoryType(ui::TableViewCellAccessory::None);
    cell.imageView()->setImage({});

    auto* picker = dynamic_cast<ZPUIPickerCell*>(&cell);
    if (!picker) {
        ui::TableViewCell* raw = &cell;
        std::weak_ptr<ui::ViewController> weak = weak_from_this();
        // The raw pointer is good for as long as the handler can run, because the handler is
        // stored in the very cell it points to. The screen is reached through a weak call, as a
        // cell may outlive it. Picker cells get no handler from here.
        cell.layoutHandler = weakly(this, [raw](RootViewController& self) {
            self.layoutCell(*raw);
        });
    }

    // Headers and footers use the detail label and leave the title empty, which is how layoutCell
    // recognises them. The early return means that an icon, control or colour key in such a row
    // has no effect.
    if (header || footer) {
        detail->setText(stringForDataValue(row[header ? "header" : "footer"]));
        detail->setNumberOfLines(header ? 1 : 0);
        detail->setFont(header ? ui::Font::boldSystemFontOfSize(16) : ui::Font::systemFontOfSize(13));
        cell.setNeedsLayout();
        return;
    }

    title->setText(stringForDataValue(row["title"]));
    title->setFont(ui::Font::systemFontOfSize(17));
    title->setNumberOfLines(has(row, "titleLines") ? int(row["titleLines"].integerValue()) : 1);
    detail->setText(stringForDataValue(row["subtitle"]));
    detail->setNumberOfLines(0);
    // The sizes 17 and 13 are repeated in heightForRowAtIndexPath and have to change together with
    // these.
    detail->setFont(ui::Font::systemFontOfSize(cell.style() == ui::TableViewCellStyle::Subtitle ? 13 : 17));
    if (has(row, "icon"))
        cell.imageView()->setImage(resourceImage(textOf(row, "icon")));

    const std::string control = textOf(row, "control");
    // A "control" key takes precedence over "detail" and the picker set-up, even when its value is
    // neither "button" nor "switch".
    if (has(row, "control")) {
        if (control == "button") {
            title->setTextColor(colours->tintColor());
            cell.selectedBackgroundColor = colours->highlightColor();
        } else if (control == "switch") {
            // The row shows when the arrow keys choose it; Enter then turns the switch.
            cell.selectedBackgroundColor = colours->highlightColor();
            auto toggle = std::make_shared<ui::Switch>();
            toggle->onTintColor = colours->tintColor();
            toggle->setTag(kAccessoryViewTag);
            // Only the size matters here: layoutCell reads it and moves the switch to the trailing
            // edge. The width of 51 is also what heightForRowAtIndexPath subtracts.
            toggle->setFrame({ 0, 0, 51, 31 });
            // The target is stored in the switch itself, so a strong pointer to the switch would
            // form a cycle and keep it alive for good.
            std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
            std::weak_ptr<ui::View> weakToggle = toggle;
            // A protected switch without a way to ask the owner cannot be turned on, and its row
            // says why (a click brings the same words in an alert). It shows what is stored: a
            // setting left on can still be turned off, or nothing protected could be done.
            const bool unavailable = row["requiresAuthentication"].boolValue() && OwnerAuthentication::isUnavailable();
            if (unavailable)
                detail->setText(authenticationUnavailableMessage());
            if (has(row, "prefsKey")) {
                // The stored value is set before the target is added, so showing it cannot be
                // taken for a change by the user.
                toggle->setOn(TessalinePersistentPreferences::sharedInstance().boolForKey(textOf(row, "prefsKey")));
                toggle->addTarget(ui::ControlEvent::ValueChanged, [weakSelf, weakToggle] {
                    auto self = std::static_pointer_cast<RootViewController>(weakSelf.lock());
                    auto sender = std::static_pointer_cast<ui::Switch>(weakToggle.lock());
                    if (self && sender)
                        self->controlDidChangeValue(*sender);
                });
            } else if (has(row, "action")) {
                const std::string action = textOf(row, "action");
                // The operation is looked up when the switch changes, so it may be registered
                // after the row is shown. This path writes no preference and does not ask the
                // owner; a row that also has "prefsKey" does not come here.
                toggle->addTarget(ui::ControlEvent::ValueChanged, [weakSelf, weakToggle, action] {
                    auto self = std::static_pointer_cast<RootViewController>(weakSelf.lock());
                    auto sender = std::static_pointer_cast<ui::Switch>(weakToggle.lock());
                    if (!self || !sender)
                        return;
                    if (auto it = self->m_switchOperations.find(action); it != self->m_switchOperations.end() && it->second)
                        it->second(*sender);
                });
            }
            cell.contentView()->addSubview(toggle);
        }
    } else if (has(row, "detail")) {
        cell.selectedBackgroundColor = colours->highlightColor();
        cell.setAccessoryType(ui::TableViewCellAccessory::DisclosureIndicator);
    } else if (textOf(row, "cellType") == "picker" && picker) {
        cell.selectedBackgroundColor = colours->highlightColor();
        picker->setButtonTextColor(colours->tintColor());
        picker->setPrimaryTextColor(colours->primaryTextColor());
        // Titles and values must be in place before the reload, and the reload must come before
        // the selection, which picks among them. The detail text is read last so that it shows the
        // title of the selected value.
        picker->titleSource = stringsOf(row, "titles");
        picker->valueSource = stringsOf(row, "values");
        picker->reloadAllComponents();
        picker->selectValue(stringForDataValue(row["initialValue"]));
        picker->delegate = std::static_pointer_cast<ZPPickerCellDelegate>(std::static_pointer_cast<RootViewController>(shared_from_this()));
        detail->setText(picker->currentTitle());
        // Dead entries and this picker's own earlier entry go before it is added, so a reused cell
        // is listed once and scrollViewDidScroll handles it once.
        std::erase_if(m_pickerCells, [picker](const std::weak_ptr<ZPUIPickerCell>& known) {
            auto cell = known.lock();
            return !cell || cell.get() == picker;
        });
        m_pickerCells.push_back(std::static_pointer_cast<ZPUIPickerCell>(picker->shared_from_this()));
    }

    // Colours given by the row come last and so override the palette, including the tint of a
    // button row. Text that is not a valid colour leaves the palette's in place.
    if (auto colour = colorWithHexString(textOf(row, "titleColor")))
        title->setTextColor(*colour);
    if (auto colour = colorWithHexString(textOf(row, "subtitleColor")))
        detail->setTextColor(*colour);
    cell.setNeedsLayout();
}

void RootViewController::layoutCell(ui::TableViewCell& cell)
{
    const ui::Rect bounds = cell.bounds();
    auto accessory = cell.contentView()->viewWithTag(kAccessoryViewTag);
    if (accessory == cell.contentView())
        accessory.reset();
    // Space is taken from the right first. In a row 400 wide, a switch of 51 sits at 333 and the
    // text ends at 321; with an icon the text starts at 58, which leaves 263.
    // heightForRowAtIndexPath reaches the same 263 by subtraction.
    double right = bounds.width - kSideMargin;
    if (accessory) {
        const ui::Size size = accessory->frame().size();
        accessory->setFrame({ right - size.width, (bounds.height - size.height) / 2, size.width, size.height });
        right -= size.width + 12;
    }
    if (cell.accessoryType() != ui::TableViewCellAccessory::None)
        right -= kDisclosureWidth;
    double left = kSideMargin;
    auto image = cell.imageView();
    if (!image->image().isEmpty()) {
        image->setFrame({ kSideMargin, (bounds.height - kIconSize) / 2, kIconSize, kIconSize });
        left += kIconSize + 12;
    }
    const double width = std::max(0.0, right - left);
    auto title = cell.textLabel();
    auto detail = cell.detailTextLabel();
    if (title->text().empty() && !detail->text().empty()) {
        // Header and footer rows: the detail text alone, a header sitting low above its rows.
        const double height = textHeight(detail->text(), detail->font(), detail->numberOfLines(), width);
        // The bold font set in configureCell marks a header, which sits 6 points above the bottom
        // edge; a footer starts 6 points below the top.
        const double top = detail->font().bold ? bounds.height - height - 6 : 6;
        detail->setFrame({ left, top, width, height });
        return;
    }
    switch (cell.style()) {
    case ui::TableViewCellStyle::Subtitle: {
        const double titleHeight = textHeight(title->text(), title->font(), title->numberOfLines(), width);
        const double detailHeight = textHeight(detail->text(), detail->font(), 0, width);
        // In a row 60 high, a title of 20 and a detail of 16 make 38 with the gap of 2, so the
        // title starts at 11 and the detail at 33. Without a detail the title alone is centred.
        const double total = titleHeight + (detailHeight > 0 ? detailHeight + 2 : 0);
        const double top = (bounds.height - total) / 2;
        title->setFrame({ left, top, width, titleHeight });
        detail->setFrame({ left, top + titleHeight + 2, width, detailHeight });
        break;
    }
    case ui::TableViewCellStyle::Value1:
    case ui::TableViewCellStyle::Value2:
        // Title and detail share the width 60 to 40, so a width of 300 gives 180 and 120.
        title->setFrame({ left, 0, width * 0.6, bounds.height });
        detail->setFrame({ left + width * 0.6, 0, width * 0.4, bounds.height });
        detail->setTextAlignment(ui::TextAlignment::Right);
        break;
    case ui::TableViewCellStyle::Default:
        title->setFrame({ left, 0, width, bounds.height });
        detail->setFrame({ left, 0, width, bounds.height });
        break;
    }
}

double RootViewController::heightForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    const Value row = dataForIndexPath(indexPath);
    if (textOf(row, "cellType") == "picker") {
        // Only the cell itself knows whether it is expanded, so the height comes from it; a row
        // without a picker cell at the moment counts as collapsed.
        if (auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(tableView.cellForRowAtIndexPath(indexPath)))
            return picker->heightForCell();
        return ZPUIPickerCell::kCollapsedHeight;
    }
    // Automatic height: what the texts need at the row's width.
    double width = tableView.bounds().width - 2 * kSideMargin;
    if (has(row, "icon"))
        width -= kIconSize + 12;
    if (textOf(row, "control") == "switch")
        width -= 51 + 12;
    else if (has(row, "detail"))
        width -= kDisclosureWidth;
    const bool header = has(row, "header");
    if (header || has(row, "footer")) {
        const std::string text = stringForDataValue(row[header ? "header" : "footer"]);
        // A header text 20 high needs 42 with its spacing and is raised to the minimum of 44.
        if (header)
            return std::max(kMinimumRowHeight, textHeight(text, ui::Font::boldSystemFontOfSize(16), 1, width) + 22);
        return std::max(kFooterHeight, textHeight(text, ui::Font::systemFontOfSize(13), 0, width) + 12);
    }
    const std::string styleText = textOf(row, "cellStyle");
    const double titleHeight = textHeight(stringForDataValue(row["title"]), ui::Font::systemFontOfSize(17),
        has(row, "titleLines") ? int(row["titleLines"].integerValue()) : 1, width);
    // Other styles put the detail beside or over the title, so the title alone decides the height.
    if (cellStyleForString(styleText, m_cellStyle) != ui::TableViewCellStyle::Subtitle)
        return std::max(kMinimumRowHeight, titleHeight + 22);
    const double detailHeight = textHeight(stringForDataValue(row["subtitle"]), ui::Font::systemFontOfSize(13), 0, width);
    // A title of 21 and a detail of 32 give 21 + 34 + 20 = 75.
    return std::max(kMinimumRowHeight, titleHeight + (detailHeight > 0 ? detailHeight + 2 : 0) + 20);
}

void RootViewController::didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath)
{
    // Deselected before the disabled check, so that a disabled row does not stay marked either.
    tableView.deselectRowAtIndexPath(indexPath, true);
    if (isRowDisabled(indexPath))
        return;
    // Recorded before the operation runs, so the operation can already find out which row started
    // it.
    m_lastSelectedIndexPath = indexPath;
    const Value row = dataForIndexPath(indexPath);
    // "detail" wins over "action", but both name an entry in the same map of operations. A name
    // that is not registered does nothing.
    const std::string name = has(row, "detail") ? textOf(row, "detail") : textOf(row, "action");
    if (!name.empty())
        performOperation(name);
    if (textOf(row, "cellType") == "picker") {
        if (auto picker = std::dynamic_pointer_cast<ZPUIPickerCell>(tableView.cellForRowAtIndexPath(indexPath)))
            picker->setSelectedWithTableView(&tableView);
    }
    // Opening a switch row (Enter on the row the arrow keys chose, or a click beside the
    // switch) turns its switch, as a press on the switch does.
    if (textOf(row, "control") == "switch") {
        auto cell = tableView.cellForRowAtIndexPath(indexPath);
        auto toggle = cell ? std::dynamic_pointer_cast<ui::Switch>(cell->contentView()->viewWithTag(kAccessoryViewTag)) : nullptr;
        // A switch that is disabled or takes no input must not be turned by way of its row.
        if (toggle && toggle->isEnabled() && toggle->isUserInteractionEnabled()) {
            toggle->setOn(!toggle->isOn());
            toggle->sendActions(ui::ControlEvent::ValueChanged);
        }
    }
}

void RootViewController::scrollViewDidScroll(ui::ScrollView&)
{
    if (!m_tableView)
        return;
    const auto visible = m_tableView->visibleCells();
    // The loop runs over a copy because collapsing a picker can lead to rows being configured
    // again, and configureCell changes m_pickerCells.
    for (auto& known : std::vector(m_pickerCells)) {
        auto cell = known.lock();
        if (!cell || !cell->isExpanded())
            continue;
        if (std::find(visible.begin(), visible.end(), cell) == visible.end())
            cell->setSelectedWithTableView(nullptr);
    }
}

// MARK: - Switch rows

std::optional<ui::IndexPath> RootViewController::indexPathForView(const ui::View& view) const
{
    if (!m_tableView)
        return std::nullopt;
    // Climbs from the view to the cell around it. A switch whose row was rebuilt may no longer sit
    // in a cell, and then there is no answer.
    std::shared_ptr<const ui::View> current = view.shared_from_this();
    while (current) {
        if (auto cell = std::dynamic_pointer_cast<const ui::TableViewCell>(current))
            return m_tableView->indexPathForCell(*cell);
        current = current->superview();
    }
    return std::nullopt;
}

void RootViewController::reloadVisibleRows()
{
    // Rows out of sight need no reload, since they are configured from the data when they come
    // into view.
    if (m_tableView)
        m_tableView->reloadRowsAtIndexPaths(m_tableView->indexPathsForVisibleRows());
}

void RootViewController::controlDidChangeValue(ui::Switch& control)
{
    controlDidChangeValue(control, Authentication::NotAsked);
}

void RootViewController::controlDidChangeValue(ui::Switch& control, Authentication authentication)
{
    // Without a remembered row, the row is found from the place of the switch in the table.
    changeOfControl(control, authentication, std::nullopt);
}

void RootViewController::changeOfControl(ui::Switch& control, Authentication authentication, std::optional<ui::IndexPath> askedFor)
{
    // The strong pointer keeps the switch, and the value the user chose, alive until the block has
    // run, even if a reload drops it from its row.
    auto sender = std::static_pointer_cast<ui::Switch>(control.shared_from_this());
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // The answer of the owner's check may arrive on another thread, so the work moves to the main
    // one. A protected switch passes through here twice: first as NotAsked, which starts the
    // question and returns, then with the result and the row that asked. An unprotected one is
    // applied on the first pass.
    performOnMainThread(weakly(this, [sender, authentication, askedFor](RootViewController& self) {
        // While the owner was asked the table may have rebuilt its rows (a palette change):
        // the answer belongs to the row that asked.
        const auto indexPath = askedFor ? askedFor : self.indexPathForView(*sender);
        // The switch belongs to no row any more, so nothing is written.
        if (!indexPath)
            return;
        const Value row = self.dataForIndexPath(*indexPath);
        if (authentication == Authentication::NotAsked && row["requiresAuthentication"].boolValue()) {
            self.authenticateBeforeApplyingChangesToControl(*sender);
            return;
        }
        // A change that rebuilds the rows (the switch shown again, a palette change) replaces
        // the switch: the keyboard that pressed it stays on the row's new switch.
        const bool hadKeyboard = sender->isFocused();
        if (authentication == Authentication::Failed) {
            // The switch shows the stored value again.
            self.m_tableView->reloadRowsAtIndexPaths({ *indexPath });
        } else {
            // The new value is read from the switch that was pressed, not from one that may have
            // replaced it in the row meanwhile.
            self.applySwitchChange(*sender, row);
            // After a question the row may hold a rebuilt switch that still shows the old value;
            // the reload shows what was just stored.
            if (askedFor)
                self.m_tableView->reloadRowsAtIndexPaths({ *indexPath });
        }
        // Comes after the reloads, because focus given earlier would go to a switch about to be
        // replaced.
        if (hadKeyboard)
            self.focusSwitchAtIndexPath(*indexPath);
    }));
}

void RootViewController::focusSwitchAtIndexPath(ui::IndexPath indexPath)
{
    // A row that is out of sight may have no cell, and then the focus stays where it is.
    auto cell = m_tableView ? m_tableView->cellForRowAtIndexPath(indexPath) : nullptr;
    auto toggle = cell ? std::dynamic_pointer_cast<ui::Switch>(cell->contentView()->viewWithTag(kAccessoryViewTag)) : nullptr;
    if (toggle && !toggle->isFocused())
        toggle->becomeFocused();
}

void RootViewController::applySwitchChange(ui::Switch& control, const Value& row)
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    const bool on = control.isOn();
    // The writes run in a fixed order, so a key named in several lists ends with the value of the
    // last one.
    if (has(row, "prefsKey"))
        preferences.setValue(textOf(row, "prefsKey"), on);
    // These keys, and the "enableKeys" below, get the same value whichever way the switch was
    // turned.
    for (const auto& key : stringsOf(row, "disablesKeys"))
        preferences.setValue(key, false);
    for (const auto& key : stringsOf(row, "enableKeys"))
        preferences.setValue(key, true);
    for (const auto& key : stringsOf(row, "additionalKeys"))
        preferences.setValue(key, on);
    // Turning the switch on stores 0 under these keys and turning it off stores 1, as numbers
    // where the other lists store booleans.
    for (const auto& key : stringsOf(row, "invertedAdditionalKeys"))
        preferences.setValue(key, on ? 0 : 1);
    // Reloading after the writes lets the switches of other visible rows pick up keys that were
    // changed along with this one.
    if (row["requiresReloadSection"].boolValue())
        reloadVisibleRows();
    // Runs last, so the operation finds the new preferences already stored.
    if (has(row, "callback"))
        performOperation(textOf(row, "callback"));
}

std::string RootViewController::authenticationUnavailableMessage()
{
    return OwnerAuthentication::unavailableMessage();
}

void RootViewController::authenticateBeforeApplyingChangesToControl(ui::Switch& control)
{
    auto sender = std::static_pointer_cast<ui::Switch>(control.shared_from_this());
    // The position is taken before the question, while the switch is still in its row. A switch
    // outside the table is ignored and the owner is not asked.
    const auto askedFor = indexPathForView(control);
    if (!askedFor)
        return;
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // Shared by the two ways of finding out that the owner cannot be asked: the check beforehand
    // and the result of the question itself. It holds the switch strongly for its value, and the
    // screen only weakly.
    auto cannotEvaluate = [weak, sender, askedFor] {
        auto self = std::static_pointer_cast<RootViewController>(weak.lock());
        if (!self)
            return;
        // Turning the protection off when the owner cannot be asked at all is let through:
        // refusing it would leave every protected task refused for good.
        if (!sender->isOn()) {
            self->changeOfControl(*sender, Authentication::Authenticated, askedFor);
            return;
        }
        // The row is put back to its stored value first, and then the alert explains why.
        self->changeOfControl(*sender, Authentication::Failed, askedFor);
        performOnMainThread([weak] {
            auto self = std::static_pointer_cast<RootViewController>(weak.lock());
            if (!self)
                return;
            auto alert = ui::AlertController::make(ZPLocalizedString(kAuthenticationAlertTitle), authenticationUnavailableMessage());
            alert->addAction({ ZPLocalizedString("Close"), ui::AlertActionStyle::Cancel, nullptr });
            // This screen may already be presenting something, so the alert goes on the topmost
            // one.
            if (auto top = topmostViewController(self))
                top->presentViewController(alert, true);
        });
    };
    // A positive answer here does not settle it, which is why the result below may still be
    // CannotEvaluate.
    if (!OwnerAuthentication::canEvaluatePolicy()) {
        cannotEvaluate();
        return;
    }
    OwnerAuthentication::evaluatePolicy(ZPLocalizedString(kAuthenticationReason), [weak, sender, askedFor, cannotEvaluate](OwnerAuthenticationResult result) {
        if (result == OwnerAuthenticationResult::CannotEvaluate) {
            // cannotEvaluate reads the state of the switch directly, so it is moved to the main
            // thread; changeOfControl makes that move itself.
            performOnMainThread(cannotEvaluate);
            return;
        }
        // Every other result counts as a refusal, which leaves the preference unwritten and puts
        // the switch back.
        const bool success = result == OwnerAuthenticationResult::Succeeded;
        ZPLog("success %d, error: %s", success ? 1 : 0, success ? "(null)" : "authentication failed");
        auto self = std::static_pointer_cast<RootViewController>(weak.lock());
        if (self)
            self->changeOfControl(*sender, success ? Authentication::Authenticated : Authentication::Failed, askedFor);
    });
}

} // namespace tessaline
