/*
 * Answers a table's questions about rows, cells, titles, heights and taps from a list of section
 * descriptions. Each callback looks its section up through sectionAt and falls back to a neutral
 * answer when there is none: zero rows, an empty cell, no text, or -1 for a height. Changing the
 * sections ends in a reload, so the table asks again.
 */
#include "kit/containers/ZPTableSections.h"

#include <algorithm>
#include <utility>

namespace tessaline {

std::shared_ptr<ZPTableSections> ZPTableSections::wire(ui::TableView& table, std::vector<Section> sections)
{
    auto wired = std::make_shared<ZPTableSections>();
    wired->m_table = table.weak_from_this();
    // The sections must be in place before reloadData, since the table may ask for its rows from
    // within that call.
    wired->m_sections = std::move(sections);
    table.dataSource = std::static_pointer_cast<ui::TableViewDataSource>(wired);
    table.delegate = std::static_pointer_cast<ui::TableViewDelegate>(wired);
    table.reloadData();
    return wired;
}

void ZPTableSections::setSections(std::vector<Section> sections)
{
    m_sections = std::move(sections);
    reload();
}

void ZPTableSections::setRowCount(long section, long rows)
{
    // An unknown section is ignored without a reload. In a section that has `count`, the number
    // stored here stays unused, because rowCount prefers the function.
    if (section < 0 || section >= long(m_sections.size()))
        return;
    m_sections[size_t(section)].rows = std::max(0L, rows);
    reload();
}

void ZPTableSections::reload()
{
    // The weak link is typed as a plain view, hence the cast; once the table is gone, nothing
    // happens.
    if (auto table = std::dynamic_pointer_cast<ui::TableView>(m_table.lock()))
        table->reloadData();
}

const ZPTableSections::Section* ZPTableSections::sectionAt(long section) const
{
    return section >= 0 && section < long(m_sections.size()) ? &m_sections[size_t(section)] : nullptr;
}

long ZPTableSections::rowCount(const Section& section)
{
    // `count` runs on each call, including for every cell and tap, so it should be cheap. A
    // negative result from either source counts as 0.
    return std::max(0L, section.count ? section.count() : section.rows);
}

long ZPTableSections::numberOfRowsInSection(ui::TableView&, long section)
{
    const auto* found = sectionAt(section);
    return found ? rowCount(*found) : 0;
}

std::shared_ptr<ui::TableViewCell> ZPTableSections::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    const auto* found = sectionAt(indexPath.section);
    std::shared_ptr<ui::TableViewCell> cell;
    // The row is checked against the current count, so the maker is not called for a row the data
    // has since lost.
    if (found && found->cell && indexPath.row >= 0 && indexPath.row < rowCount(*found))
        cell = found->cell(table, indexPath.row);
    return cell ? cell : std::make_shared<ui::TableViewCell>();
}

std::optional<std::string> ZPTableSections::titleForHeaderInSection(ui::TableView&, long section)
{
    const auto* found = sectionAt(section);
    return found ? found->header : std::nullopt;
}

std::optional<std::string> ZPTableSections::titleForFooterInSection(ui::TableView&, long section)
{
    const auto* found = sectionAt(section);
    return found ? found->footer : std::nullopt;
}

double ZPTableSections::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    const auto* found = sectionAt(indexPath.section);
    return found && found->height ? found->height(table, indexPath.row) : -1;
}

double ZPTableSections::heightForHeaderInSection(ui::TableView&, long section)
{
    const auto* found = sectionAt(section);
    return found ? found->headerHeight : -1;
}

void ZPTableSections::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    const auto* found = sectionAt(indexPath.section);
    if (!found || !found->select || indexPath.row < 0 || indexPath.row >= rowCount(*found))
        return;
    // The action may replace the sections: it runs from a copy.
    auto select = found->select;
    select(table, indexPath.row);
}

} // namespace tessaline
