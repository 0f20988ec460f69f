// Typing a four-letter query into the Search tab over the machine's largest Debian index (about
// 63,000 packages), beside "apt-cache search" over the very same index: APT is given a private
// configuration whose only list is that index (its package cache built once beforehand).
//
// Each keystroke goes to the real screen on the offscreen platform: the text change (which also
// starts the two online searches, here against a closed loopback port), then, from the third
// character on, the screen's local query as its typing pause would run it, then the frame drawn.
//
//   query:        the screen's own predicate for the text (name, or maintainer when no name
//                 matches), sorted by name, its count and the rows the card shows
//   apt-cache:    "apt-cache search --names-only" with the same text ("^text" for Exact), one
//                 process each time, which opens its prebuilt cache afresh
//   keystroke:    everything the screen does for the keystroke, query and drawing included
//   screen's own: keystroke minus query (same keystroke, same run)
//
// Both sides take turns over several runs; medians and ratios are printed. Goals: a query at most
// 2 ms, the screen's own work at most 16 ms. Fails when apt-cache fails.
#include "database_store.h"
#include "debian_index.h"

#include "kit/theme/ZPPaletteManager.h"
#include "browse/SearchViewController.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "platform/DeviceRoot.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"

#include <QCoreApplication>
#include <QEvent>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tessaline;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 9;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

void drawFrame()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Runs a program (no shell) with its output in `output`; its wall time in milliseconds, or a
// negative number when it did not exit with 0.
double timeProgram(const std::vector<std::string>& arguments, const std::string& output)
{
    std::vector<char*> argv;
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double ms = msSince(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::size_t countLines(const std::string& path)
{
    std::FILE* file = std::fopen(path.c_str(), "r");
    if (!file)
        return 0;
    std::size_t lines = 0;
    for (int c; (c = std::fgetc(file)) != EOF;)
        lines += c == '\n';
    std::fclose(file);
    return lines;
}

// apt-cache confined to a folder holding only the given index.
std::vector<std::string> privateAptOptions(const bench::DebianIndex& index)
{
    const std::string root = index.folder() + "/apt";
    for (const char* folder : { "/lists/partial", "/cache/archives/partial", "/etc/sources.list.d", "/etc/preferences.d" })
        std::filesystem::create_directories(root + folder);
    // The list keeps the name APT gives it, minus the compression suffix.
    std::string name = std::filesystem::path(index.sourceList()).filename().string();
    name = name.substr(0, name.size() - 4);
    std::filesystem::copy_file(index.plainPath(), root + "/lists/" + name);
    // "deb.debian.org_debian_dists_bookworm_main_binary-amd64_Packages" -> its source line.
    const auto dists = name.find("_dists_");
    std::string site = name.substr(0, dists);
    std::replace(site.begin(), site.end(), '_', '/');
    const std::string rest = name.substr(dists + 7);
    const std::string suiteComponent = rest.substr(0, rest.find("_binary-"));
    const auto lastUnderscore = suiteComponent.rfind('_');
    std::string suite = suiteComponent.substr(0, lastUnderscore);
    std::replace(suite.begin(), suite.end(), '_', '/');
    const std::string component = suiteComponent.substr(lastUnderscore + 1);
    if (std::FILE* sources = std::fopen((root + "/etc/sources.list").c_str(), "w")) {
        std::fprintf(sources, "deb [trusted=yes] http://%s %s %s\n", site.c_str(), suite.c_str(), component.c_str());
        std::fclose(sources);
    }
    return { "apt-cache", "-o", "Dir::State::Lists=" + root + "/lists", "-o", "Dir::Cache=" + root + "/cache", "-o",
        "Dir::Cache::pkgcache=pkgcache.bin", "-o", "Dir::Cache::srcpkgcache=srcpkgcache.bin", "-o", "Dir::State::status=/dev/null", "-o",
        "Dir::Etc::sourcelist=" + root + "/etc/sources.list", "-o", "Dir::Etc::sourceparts=" + root + "/etc/sources.list.d", "-o",
        "Dir::Etc::preferencesparts=" + root + "/etc/preferences.d" };
}

struct Keystroke {
    std::vector<double> query, whole, own, apt;
    std::size_t rows = 0;
    std::size_t aptRows = 0;
};

} // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The online searches of every keystroke go to a closed loopback port: nothing leaves the
    // machine and each fails at once.
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    DeviceRoot::setRoot(index.folder() + "/root");
    DeviceRoot::seed();
    ui::ensureApplication();

    std::vector<ZPRPackage> packages;
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(index.text())) {
        auto record = ZPPackageRecords::recordOfStanza(stanza, true, "https://deb.debian.org/debian/", "12.0");
        if (record.identifier.empty())
            continue;
        ZPRPackage package = std::move(record.fields);
        package.identifier = record.identifier;
        packages.push_back(std::move(package));
    }
    std::sort(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    packages.erase(std::unique(packages.begin(), packages.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }),
        packages.end());

    const std::string path = index.folder() + "/default.store";
    auto store = bench::openFreshDatabaseStore(path);
    if (!store)
        return 1;
    if (auto error = store->write([&](WriteTransaction& write) {
            for (const auto& package : packages)
                write.addOrUpdate(package);
        })) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return 1;
    }
    ObjectStore::setDefaultStore(store);
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setValue("ShowIncompatiblePackages", Value(false));
    ZPPaletteManager::updatePaletteFromSettings();

    const auto apt = privateAptOptions(index);
    const std::string aptOutput = index.folder() + "/apt-output";
    {
        auto command = apt;
        command.push_back("gencaches");
        if (timeProgram(command, aptOutput) < 0) {
            std::fprintf(stderr, "apt-cache gencaches FAILED\n");
            return 1;
        }
    }

    auto window = std::make_shared<ui::Window>();
    auto screen = std::make_shared<SearchViewController>();
    window->setRootViewController(ui::NavigationController::withRoot(screen));
    window->makeKeyAndVisible();
    ui::test::runFor(0.05);

    std::printf("Typing into the Search tab over %zu package records of %s (offscreen Qt, medians of %d runs, sides taking turns)\n",
        packages.size(), index.sourceList().c_str(), kRuns);
    std::printf("  %-7s %-6s %-9s %8s %6s %9s %7s %9s %9s %12s\n", "option", "typed", "keystroke", "query", "rows", "apt-cache", "rows",
        "ratio", "whole", "screen's own");

    bool ok = true;
    bool aptFailed = false;
    double worstQuery = 0, worstOwn = 0;
    const char* const words[] = { "pyth", "libx", "xfce", "zzqx" };
    for (int option = 0; option < 2; ++option) {
        screen->searchQueryControl()->setSelectedSegmentIndex(option);
        screen->segmentClicked();
        for (const char* word : words) {
            std::vector<Keystroke> keystrokes(4);
            for (int run = 0; run < kRuns; ++run) {
                auto ours = [&] {
                    for (std::size_t length = 1; length <= 4; ++length) {
                        const std::string text(word, length);
                        auto& keystroke = keystrokes[length - 1];
                        double query = 0;
                        if (length >= 3) {
                            // The screen's own query, as its typing pause runs it.
                            const auto start = Clock::now();
                            const auto match = option == 1 ? ZPRPackages::SearchMatch::Anywhere : ZPRPackages::SearchMatch::Prefix;
                            auto found = ZPRPackages::sharedPackages().searchPackages(text, match, false).sorted("name", true);
                            if (found.empty())
                                found = ZPRPackages::sharedPackages().searchPackages(text, match, true).sorted("name", true);
                            keystroke.rows = found.count();
                            for (std::size_t row = 0; row < std::min<std::size_t>(5, keystroke.rows); ++row)
                                found.at(row);
                            query = msSince(start);
                            keystroke.query.push_back(query);
                        }
                        const auto start = Clock::now();
                        screen->searchBar()->setText(text);
                        screen->searchBarTextDidChange(text);
                        if (length >= 3)
                            screen->updatePackagesSearch();
                        drawFrame();
                        const double whole = msSince(start);
                        keystroke.whole.push_back(whole);
                        keystroke.own.push_back(whole - query);
                        if (length >= 3 && screen->packagesCount() != keystroke.rows) {
                            std::fprintf(stderr, "the screen lists %zu packages for \"%s\", the query %zu\n", screen->packagesCount(), text.c_str(),
                                keystroke.rows);
                            std::exit(1);
                        }
                    }
                    // The field emptied again for the next run.
                    screen->searchBar()->setText("");
                    screen->searchBarTextDidChange("");
                    drawFrame();
                };
                auto theirs = [&] {
                    for (std::size_t length = 3; length <= 4; ++length) {
                        auto command = apt;
                        command.insert(command.end(), { "search", "--names-only", (option == 0 ? "^" : "") + std::string(word, length) });
                        const double ms = timeProgram(command, aptOutput);
                        if (ms < 0)
                            aptFailed = true;
                        keystrokes[length - 1].apt.push_back(ms);
                        keystrokes[length - 1].aptRows = countLines(aptOutput);
                    }
                };
                if (run % 2) {
                    theirs();
                    ours();
                } else {
                    ours();
                    theirs();
                }
            }
            for (std::size_t length = 1; length <= 4; ++length) {
                const auto& keystroke = keystrokes[length - 1];
                const std::string text(word, length);
                if (length >= 3) {
                    std::printf("  %-7s %-6s %-9zu %8.3f %6zu %9.1f %7zu %8.4fx %9.2f %12.2f\n", option ? "Fuzzy" : "Exact", text.c_str(), length,
                        median(keystroke.query), keystroke.rows, median(keystroke.apt), keystroke.aptRows,
                        median(keystroke.query) / median(keystroke.apt), median(keystroke.whole), median(keystroke.own));
                    worstQuery = std::max(worstQuery, median(keystroke.query));
                } else {
                    std::printf("  %-7s %-6s %-9zu %8s %6s %9s %7s %9s %9.2f %12.2f\n", option ? "Fuzzy" : "Exact", text.c_str(), length, "-", "-", "-",
                        "-", "-", median(keystroke.whole), median(keystroke.own));
                }
                worstOwn = std::max(worstOwn, median(keystroke.own));
            }
        }
    }
    if (aptFailed) {
        std::fprintf(stderr, "apt-cache FAILED: the comparison is void\n");
        return 1;
    }
    ok = worstQuery <= 2.0 && worstOwn <= 16.0;
    std::printf("  (query, apt-cache, whole and screen's own in ms; apt-cache's time includes starting the process and opening its cache;\n"
                "   no record here is marked incompatible: apt-cache's extra rows are packages whose Provides names match)\n");
    std::printf("goals: the query of a keystroke <= 2 ms (worst median %.3f ms), the screen's own work <= 16 ms (worst median %.2f ms): %s\n",
        worstQuery, worstOwn, ok ? "met" : "MISSED");

    window.reset();
    screen.reset();
    ObjectStore::setDefaultStore(nullptr);
    store.reset();
    ObjectStore::deleteFiles(path);
    return ok ? 0 : 1;
}
