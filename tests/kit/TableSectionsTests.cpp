// A table wired from sections: counts, cells, titles and heights come from the sections, a tap
// runs the select action of its own row only, and new sections or counts show after a reload.

#include "support/app/AppTestSupport.h"

#include "kit/containers/ZPTableSections.h"
#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/TableView.h"
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessaline;
using namespace tessaline::ui;

namespace {

ZPTableSections::Section textSection(std::vector<std::string> texts, std::vector<std::string>* taps, std::optional<std::string> header = std::nullopt)
{
    ZPTableSections::Section section;
    section.header = std::move(header);
    section.rows = long(texts.size());
    section.cell = [texts](TableView& table, long row) {
        auto cell = table.dequeueReusableCellWithIdentifier("text");
        if (!cell)
            cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "text");
        cell->textLabel()->setText(texts[size_t(row)]);
        return cell;
    };
    if (taps)
        section.select = [texts, taps](TableView&, long row) { taps->push_back(texts[size_t(row)]); };
    return section;
}

std::shared_ptr<TableView> makeTable()
{
    auto table = std::make_shared<TableView>();
    table->setFrame({ 0, 0, 390, 700 });
    return table;
}

} // namespace

TEST(TableSections, RowsCellsTitlesAndHeightsComeFromTheSections)
{
    auto table = makeTable();
    std::vector<std::string> taps;
    auto tall = textSection({ "c", "d", "e" }, &taps, "Second");
    tall.footer = "End";
    tall.height = [](TableView&, long row) { return 50.0 + 10.0 * double(row); };
    auto rows = ZPTableSections::wire(*table, { textSection({ "a", "b" }, &taps, "First"), tall });

    ASSERT_EQ(table->numberOfSections(), 2);
    EXPECT_EQ(table->numberOfRowsInSection(0), 2);
    EXPECT_EQ(table->numberOfRowsInSection(1), 3);
    struct Expected {
        IndexPath path;
        const char* text;
        double height;
    };
    for (const Expected& each : { Expected { { 0, 0 }, "a", 44 }, Expected { { 0, 1 }, "b", 44 }, Expected { { 1, 0 }, "c", 50 },
             Expected { { 1, 2 }, "e", 70 } }) {
        auto cell = table->cellForRowAtIndexPath(each.path);
        ASSERT_TRUE(cell) << each.text;
        EXPECT_EQ(cell->textLabel()->text(), each.text);
        EXPECT_EQ(table->rectForRowAtIndexPath(each.path).height, each.height) << each.text;
    }
    EXPECT_EQ(rows->titleForHeaderInSection(*table, 0), "First");
    EXPECT_EQ(rows->titleForFooterInSection(*table, 1), "End");
    EXPECT_EQ(rows->titleForFooterInSection(*table, 0), std::nullopt);
}

TEST(TableSections, ATapRunsTheSelectActionOfItsOwnRowOnly)
{
    // The table in a shown window, its rows clicked where they show.
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto table = makeTable();
    root->view()->addSubview(table);
    std::vector<std::string> taps;
    auto rows = ZPTableSections::wire(*table, { textSection({ "shown only" }, nullptr), textSection({ "x", "y" }, &taps) });
    for (const IndexPath path : { IndexPath { 1, 1 }, IndexPath { 0, 0 }, IndexPath { 1, 0 } })
        ASSERT_TRUE(tessaline::test::clickRow(*table, path)) << path.section << "," << path.row;
    EXPECT_TRUE(ui::test::runUntil([&] { return taps.size() >= 2; }));
    EXPECT_EQ(taps, (std::vector<std::string> { "y", "x" }));
    // Out of range (a stale index after the data shrank) runs nothing. No row shows there to be
    // clicked: the index is handed to the rows as a stale selection would hand it.
    rows->didSelectRowAtIndexPath(*table, { 1, 5 });
    rows->didSelectRowAtIndexPath(*table, { 7, 0 });
    EXPECT_EQ(taps.size(), 2u);
    EXPECT_TRUE(rows->cellForRowAtIndexPath(*table, { 7, 0 })) << "a stale index still gets a cell, never a crash";
}

TEST(TableSections, NewSectionsAndCountsShowAfterTheReload)
{
    auto table = makeTable();
    std::vector<std::string> names { "one" };
    ZPTableSections::Section section;
    section.rows = 1;
    section.cell = [&names](TableView&, long row) {
        auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "name");
        cell->textLabel()->setText(names[size_t(row)]);
        return cell;
    };
    auto rows = ZPTableSections::wire(*table, { section });
    ASSERT_EQ(table->numberOfRowsInSection(0), 1);
    names.push_back("two");
    rows->setRowCount(0, 2);
    ASSERT_EQ(table->numberOfRowsInSection(0), 2);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 1 })->textLabel()->text(), "two");
    rows->setSections({});
    EXPECT_EQ(table->numberOfSections(), 0);

    // A count that follows the data is read again at every reload of the table itself.
    ZPTableSections::Section following = section;
    following.rows = 0;
    following.count = [&names] { return long(names.size()); };
    following.header = "Names"; // titled, the table's rule would give the header its usual height
    following.headerHeight = 0;
    rows->setSections({ following });
    ASSERT_EQ(table->numberOfRowsInSection(0), 2);
    names.push_back("three");
    table->reloadData();
    ASSERT_EQ(table->numberOfRowsInSection(0), 3);
    EXPECT_EQ(table->cellForRowAtIndexPath({ 0, 2 })->textLabel()->text(), "three");
    EXPECT_EQ(table->rectForHeaderInSection(0).height, 0) << "the section's own header height wins";
}

TEST(TableSections, TheTableHoldsItsRowsWeakly)
{
    auto table = makeTable();
    auto rows = ZPTableSections::wire(*table, { textSection({ "a" }, nullptr) });
    EXPECT_EQ(table->dataSource.lock().get(), static_cast<TableViewDataSource*>(rows.get()));
    std::weak_ptr<ZPTableSections> watch = rows;
    rows.reset();
    EXPECT_TRUE(watch.expired()) << "the screen owns its rows; the table keeps no cycle";
}
