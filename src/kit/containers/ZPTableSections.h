#pragma once
// The one way a screen wires a table that only shows rows: sections, each a row count, a cell
// maker, an optional select action, an optional row height and optional header and footer
// texts. The object is the table's data source and delegate; the table holds it weakly, so the
// screen keeps it.
//
//   m_rows = ZPTableSections::wire(*m_table, { { .rows = long(m_names.size()),
//       .cell = [this](ui::TableView& table, long row) { ... },
//       .select = weakly(this, [](Screen& screen, long row) { screen.open(row); }) } });

#include "platform/ui/TableView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class ZPTableSections final : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    struct Section {
        std::optional<std::string> header;
        std::optional<std::string> footer;
        // The row count: `count` read at every reload when set (rows that follow the screen's
        // data), else the fixed `rows`.
        long rows = 0;
        std::function<long()> count;
        // The header's height; below zero, the table's own rule.
        double headerHeight = -1;
        // The cell of a row (dequeued from the table or made); a plain empty cell when unset or null.
        std::function<std::shared_ptr<ui::TableViewCell>(ui::TableView&, long row)> cell;
        // What a tap (or Enter) on a row does; unset, rows only show.
        std::function<void(ui::TableView&, long row)> select;
        // A row's height; unset, the table's rowHeight.
        std::function<double(ui::TableView&, long row)> height;
    };

    // Makes `table` show `sections`: this object becomes its data source and delegate, and the
    // table reloads.
    static std::shared_ptr<ZPTableSections> wire(ui::TableView& table, std::vector<Section> sections = {});

    const std::vector<Section>& sections() const { return m_sections; }
    // New sections replace the old ones and the table reloads.
    void setSections(std::vector<Section> sections);
    // A new fixed row count of a section (after the data behind it changed), then a reload.
    void setRowCount(long section, long rows);

    long numberOfSectionsInTableView(ui::TableView&) override { return long(m_sections.size()); }
    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    std::optional<std::string> titleForHeaderInSection(ui::TableView&, long section) override;
    std::optional<std::string> titleForFooterInSection(ui::TableView&, long section) override;
    double heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;
    double heightForHeaderInSection(ui::TableView&, long section) override;
    void didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath) override;

private:
    const Section* sectionAt(long section) const;
    static long rowCount(const Section& section);
    void reload();

    std::weak_ptr<ui::View> m_table;
    std::vector<Section> m_sections;
};

} // namespace tessaline
