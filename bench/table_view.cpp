// The table view with 100,000 rows: the time to load it and to scroll to its end, and how
// many cells it built. Runs on Qt's offscreen platform.

#include "platform/ui/Application.h"
#include "platform/ui/Harness.h"
#include "platform/ui/TableView.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace tessaline;
using namespace tessaline::ui;

namespace {
// Makes its rows on demand from the row number, so the 100,000 rows take no memory of their own
// and the times are those of the table.
class Rows : public TableViewDataSource {
public:
    long numberOfRowsInSection(TableView&, long) override { return 100000; }
    std::shared_ptr<TableViewCell> cellForRowAtIndexPath(TableView& table, IndexPath path) override
    {
        auto cell = table.dequeueReusableCellWithIdentifier("cell");
        // Set on every call, because a reused cell still shows the text of the row it served
        // before.
        cell->textLabel()->setText("Package " + std::to_string(path.row));
        return cell;
    }
};

double millisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main()
{
    // Has to come before ensureApplication, as Qt picks its platform when the application object
    // is made. The 0 keeps a platform already set in the environment.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ensureApplication();
    auto window = std::make_shared<Window>();
    auto root = std::make_shared<ViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    auto table = std::make_shared<TableView>();
    auto rows = std::make_shared<Rows>();
    // Registered before reloadData, since the data source asks for cells by this identifier.
    table->registerCell("cell", [](const std::string& id) { return std::make_shared<TableViewCell>(TableViewCellStyle::Default, id); });
    table->dataSource = rows;
    root->view()->addSubview(table);
    table->setFillsSuperview(true);

    auto start = std::chrono::steady_clock::now();
    table->reloadData();
    const double load = millisecondsSince(start);

    start = std::chrono::steady_clock::now();
    // Rows count from 0, so 99999 is the last of the 100,000.
    table->scrollToRowAtIndexPath({ 0, 99999 }, ScrollPosition::Bottom, false);
    Application::shared().runFor(0); // let the frame draw
    const double toEnd = millisecondsSince(start);

    start = std::chrono::steady_clock::now();
    const int pages = 200;
    // Page 0 jumps from the end back to the top; each later step moves down by one visible height,
    // so a new set of rows comes into view.
    for (int page = 0; page < pages; ++page)
        table->setContentOffset({ 0, page * table->bounds().height });
    const double perPage = millisecondsSince(start) / pages;

    std::printf("table view, 100000 rows (offscreen Qt)\n");
    std::printf("  reloadData:              %8.2f ms\n", load);
    std::printf("  scroll to the last row:  %8.2f ms (goal: under 100 ms)\n", toEnd);
    std::printf("  scroll by one page:      %8.3f ms per page\n", perPage);
    // Counts cells from all the phases above. A number near that of the visible rows shows that
    // cells are reused, not built per row.
    std::printf("  cells built:             %8zu (visible rows: %zu)\n", table->cellsCreated(), table->visibleCells().size());
    // Only the scroll to the end decides the exit code; the other figures are for information.
    return toEnd < 100 ? 0 : 1;
}
