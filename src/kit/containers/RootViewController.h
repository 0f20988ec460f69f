#pragma once
// A table screen drawn from a description: a title and sections of rows, each row a small
// dictionary of display keys ("header", "footer", "title", "subtitle", "icon", colours, cell
// style) and behaviour keys (a switch bound to a preference key, a button, an operation of the
// screen run on selection, a picker). The description comes from a property-list resource of
// the application or from code.
//
// Rows name operations of the screen by text. Only names the screen registered are ever run or
// read: a row (which may come from outside data shown through this screen) can reach nothing
// else.

#include "kit/containers/ZPUIPickerCell.h"
#include "kit/theme/ZPPalettedViewController.h"
#include "platform/Value.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class RootViewController : public ZPPalettedViewController,
                           public ui::TableViewDataSource,
                           public ui::TableViewDelegate,
                           public ZPPickerCellDelegate {
public:
    enum class Authentication { Authenticated = 0, Failed = 1, NotAsked = 2 };

    static constexpr const char* kAuthenticationReason
        = "Please authenticate yourself to activate FaceID / TouchID / Password authentication for packages management tasks";
    static constexpr const char* kAuthenticationAlertTitle = "Tessaline Authentication";
    static constexpr double kFooterHeight = 24;
    // Why the owner cannot be asked, as the desktop's authenticator said; the general text when
    // it said nothing.
    static std::string authenticationUnavailableMessage();

    // The screen of a description; the default cell style is subtitle.
    explicit RootViewController(Dictionary data = {});
    ~RootViewController() override;

    // The dictionary of the application's property-list resource "<name>.plist"; empty when
    // it is missing or not a dictionary.
    static Dictionary dataWithPlist(const std::string& name);
    static std::shared_ptr<RootViewController> rootViewControllerWithPlist(const std::string& name);
    static std::shared_ptr<RootViewController> rootViewControllerWithData(const Dictionary& data, long cellStyle = 3);

    const Dictionary& data() const { return m_data; }
    // A different description replaces the current one, retitles the screen and reloads.
    void setData(const Dictionary& data);
    long cellStyle() const { return m_cellStyle; }
    void setCellStyle(long style) { m_cellStyle = style; }
    std::optional<ui::IndexPath> lastSelectedIndexPath() const { return m_lastSelectedIndexPath; }
    std::shared_ptr<ui::TableView> tableView() const { return m_tableView; }

    // The "sections" array and one row's dictionary (a null value when out of range).
    Array dataSource() const;
    Value dataForIndexPath(ui::IndexPath indexPath) const;

    // A display text: the result of the registered display value of that name when there is
    // one, then localised.
    std::string stringForDataValue(const Value& value) const;
    // Whether the screen registered a display value of that name.
    bool selectorDoesReturnString(const std::string& name) const;
    static ui::TableViewCellStyle cellStyleForString(const std::string& text, long fallback);

    // Runs the registered operation of that name without argument; false when there is none.
    bool performOperation(const std::string& name);
    bool respondsToOperation(const std::string& name) const { return m_operations.count(name) != 0; }

    // Disabled rows take no touches and show dimmed texts.
    void setCellForRowAtIndexPath(ui::IndexPath indexPath, bool enabled, bool animated);
    bool isRowDisabled(ui::IndexPath indexPath) const;

    // The switch of a row changed: applies it (asking for authentication first when the row
    // is protected).
    void controlDidChangeValue(ui::Switch& control);
    void controlDidChangeValue(ui::Switch& control, Authentication authentication);
    void authenticateBeforeApplyingChangesToControl(ui::Switch& control);

    // A header view shown above the first section, scrolling with the rows.
    void setTableHeaderView(std::shared_ptr<ui::View> view);
    std::shared_ptr<ui::View> tableHeaderView() const { return m_tableHeaderView; }

    // Table.
    long numberOfSectionsInTableView(ui::TableView& tableView) override;
    long numberOfRowsInSection(ui::TableView& tableView, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView& tableView, long section) override;
    std::shared_ptr<ui::View> viewForHeaderInSection(ui::TableView& tableView, long section) override;
    void didSelectRowAtIndexPath(ui::TableView& tableView, ui::IndexPath indexPath) override;
    void scrollViewDidScroll(ui::ScrollView& scrollView) override;

    void loadView() override;
    void viewDidLoad() override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

protected:
    // What rows may name: operations run on selection or as a callback, operations a switch
    // row without a preference key runs with its switch, and display values.
    void registerOperation(const std::string& name, std::function<void()> operation);
    void registerSwitchOperation(const std::string& name, std::function<void(ui::Switch&)> operation);
    void registerDisplayValue(const std::string& name, std::function<std::optional<std::string>()> value);

    // The row a cell (or a view inside one) shows, if it is on display.
    std::optional<ui::IndexPath> indexPathForView(const ui::View& view) const;
    void reloadVisibleRows();

private:
    void configureCell(ui::TableViewCell& cell, const Value& row, ui::IndexPath indexPath);
    void layoutCell(ui::TableViewCell& cell);
    void applySwitchChange(ui::Switch& control, const Value& row);
    void focusSwitchAtIndexPath(ui::IndexPath indexPath);
    void changeOfControl(ui::Switch& control, Authentication authentication, std::optional<ui::IndexPath> askedFor);

    Dictionary m_data;
    long m_cellStyle = 3;
    std::shared_ptr<ui::TableView> m_tableView;
    std::optional<ui::IndexPath> m_lastSelectedIndexPath;
    std::vector<ui::IndexPath> m_disabledRows;
    std::shared_ptr<ui::View> m_tableHeaderView;
    std::map<std::string, std::function<void()>> m_operations;
    std::map<std::string, std::function<void(ui::Switch&)>> m_switchOperations;
    std::map<std::string, std::function<std::optional<std::string>()>> m_displayValues;
    // Picker cells handed to the table, to collapse those that scrolled off while expanded.
    std::vector<std::weak_ptr<ZPUIPickerCell>> m_pickerCells;
};

} // namespace tessaline
