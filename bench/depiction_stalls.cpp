// How long the window stops answering while a package's details page opens with a large hostile
// native depiction (2 MB of Markdown: nested inline tags, runs of "&", runs of "<div>"), on the
// offscreen platform. A repeating 10 ms timer on the main thread records how late each tick runs:
// the longest lateness is the longest stall a user would feel. The depiction is served on
// loopback and reaches the screen by the route a person's click takes (the screen loads, asks for
// the depiction, shows it).
//
// Also printed, for the figures behind the limit on converted text: the time to turn the
// hostile Markdown into rich text, the time to set and lay out rich text of a given size in a
// label (on the main thread, where a label lives), and last what the main thread did with the
// whole document when it converted and showed it all itself (with runs of thousands of "&",
// the label's part of that does not end in minutes).
//
// The peer is the same timer with nothing else running. Goal: stall under 100 ms.
#include "database_store.h"
#include "hostile_depiction.h"
#include "window_probe.h"

#include "database/model/ZPRPackage.h"
#include "database/model/ZPRSource.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/depiction/DepictionText.h"
#include "details/package/PackageDetailsViewController.h"
#include "kit/extensions/RichText.h"
#include "kit/theme/ZPPaletteManager.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/Reachability.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace tessaline;

namespace {

using bench::Clock;
using bench::msSince;
using bench::runUntil;
using bench::hostileMarkdown;
using bench::median;
using bench::Shape;
using bench::TickRecorder;
const int kRuns = std::getenv("BENCH_RUNS") ? std::atoi(std::getenv("BENCH_RUNS")) : 3;

} // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    const std::string folder = std::filesystem::temp_directory_path() / ("depiction-stalls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    DeviceRoot::setRoot(folder + "/root");
    DeviceRoot::seed();
    ui::ensureApplication();
    ZPPaletteManager::updatePaletteFromSettings();

    const std::string markdown = hostileMarkdown(1950000);
    const char* names[] = { "nested", "ampersands", "divisions", "prose", "mixed" };
    for (const Shape shape : { Shape::Nested, Shape::Ampersands, Shape::Divisions, Shape::Prose, Shape::Mixed }) {
        const std::string text = hostileMarkdown(64 << 10, shape);
        const auto start = Clock::now();
        const RichText rich = richTextFromMarkdown(text);
        std::printf("convert 64 KiB of %-10s Markdown: %5.0f ms (%zu paragraphs)\n", names[int(shape)], msSince(start), rich.paragraphs.size());
    }
    for (const Shape shape : { Shape::Prose, Shape::Mixed })
        for (const std::size_t kib : { 8, 16, 32, 64, 512 }) {
            // As the page gets it: converted, with places to break in runs too long for a line.
            const std::string html = depictionTextFromMarkdown(hostileMarkdown(kib << 10, shape), std::size_t(-1)).content;
            auto label = std::make_shared<ui::Label>();
            label->setNumberOfLines(0);
            const auto start = Clock::now();
            label->setAttributedTextFromHTML(html);
            const double set = msSince(start);
            const auto fitStart = Clock::now();
            const double height = label->sizeThatFits({ 700, 0 }).height;
            label->setFrame({ 0, 0, 700, height });
            label->layoutSubviews();
            const double fit = msSince(fitStart);
            std::printf("label with %3zu KiB of %-5s Markdown (%4zu KiB of markup): set %5.0f ms, lay out %5.0f ms\n", kib, names[int(shape)], html.size() >> 10, set, fit);
        }

    bench::DepictionServer server(markdown);
    if (!server.ok())
        bench::fail("cannot serve the depiction on loopback");

    auto store = bench::openFreshDatabaseStore(folder + "/default.store");
    if (!store)
        return 1;
    ObjectStore::setDefaultStore(store);
    const ZPRPackage package = bench::addPackageWithDepiction(*store, "com.example.hostile", "Hostile", server.url());

    std::vector<double> opening, idle, shown;
    for (int run = 0; run < kRuns; ++run) {
        {
            auto window = std::make_shared<ui::Window>();
            window->setRootViewController(std::make_shared<ui::ViewController>());
            window->makeKeyAndVisible();
            TickRecorder ticks;
            runUntil([] { return false; }, 1.5);
            idle.push_back(ticks.longestStallMs());
        }
        auto screen = std::make_shared<PackageDetailsViewController>();
        screen->setPackageIdentifier(package.identifier);
        auto window = std::make_shared<ui::Window>();
        window->setFrame({ 0, 0, 800, 1000 });
        TickRecorder ticks;
        const auto start = Clock::now();
        window->setRootViewController(ui::NavigationController::withRoot(screen));
        window->makeKeyAndVisible();
        if (!runUntil([&] { return screen->descriptionLbl()->text().rfind(bench::kDepictionFirstWords, 0) == 0; }, 300))
            bench::fail("the depiction never showed");
        shown.push_back(msSince(start));
        runUntil([] { return false; }, 0.5);
        opening.push_back(ticks.longestStallMs());
    }
    std::printf("open details with a 2 MB hostile depiction: longest stall %.0f ms (runs:", median(opening));
    for (double value : opening)
        std::printf(" %.0f", value);
    std::printf("), depiction shown after %.0f ms; idle peer %.0f ms\n", median(shown), median(idle));
    if (!std::getenv("BENCH_SKIP_WHOLE")) {
        // What opening the page did on the main thread before the text was made elsewhere and
        // bounded: the whole conversion, then the label set and laid out with all of it.
        const auto start = Clock::now();
        const std::string html = richTextFromMarkdown(markdown).html();
        const double converted = msSince(start);
        std::printf("whole 1.95 MB on the main thread: convert %.0f ms (%zu KiB of markup)\n", converted, html.size() >> 10);
        auto label = std::make_shared<ui::Label>();
        label->setNumberOfLines(0);
        label->setAttributedTextFromHTML(html);
        const double height = label->sizeThatFits({ 700, 0 }).height;
        label->setFrame({ 0, 0, 700, height });
        label->layoutSubviews();
        std::printf("whole 1.95 MB on the main thread: with the label set and laid out %.0f ms\n", msSince(start));
    }
    ObjectStore::setDefaultStore(nullptr);
    std::filesystem::remove_all(folder);
    return median(opening) < 100 ? 0 : 2;
}
