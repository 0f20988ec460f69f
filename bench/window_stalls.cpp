// How long the window stops answering over the machine's largest Debian index (about 63,000
// packages), with the Categories and Changes screens in a tab bar on the offscreen platform. A
// repeating 10 ms timer on the main thread records how late each tick runs: the longest lateness
// is the longest stall a user would feel.
//
//   cold refresh:  the index written into an empty store by the refresh's writer on a background
//                  thread, then what follows a refresh (the category rebuild it asks for, the
//                  dpkg status re-read of the cache update with the developers and category
//                  caches, and the rebuild the status check schedules a second later), until the
//                  caches are quiet; the longest stall from the start of the write to the end.
//   Changes tab:   the tab selected and its first frame drawn, with the store full (main thread).
//   a person's way through the full store, each step's longest stall until it settled:
//                  the Changes tab opened; All Packages opened by a click on its row; the list
//                  scrolled to its end by the mouse wheel (Qt wheel events over the table); then
//                  by the keys (Page Down to its end, then the Down arrow) with the table focused;
//                  a package's details page opened by a click on its row, whose native
//                  depiction is 2 MB of hostile Markdown served on loopback; then, by clicks
//                  on the tab bar, the Changes tab opened five times, each time followed by the
//                  Categories tab, which shows All Packages again; and last the Categories
//                  screen, reached by the Back buttons, shown again by a click on its tab after
//                  the Changes tab, five times.
//   start:         a new process opens the full store and shows the Categories tab; the time
//                  until its category list is on screen. Once with the list the last run kept,
//                  once without one (the first start after an upgrade: built from the store).
//   first frame:   the application's own start (runTessaline, as the program runs it) on a
//                  device whose store holds the full index, after a first start on it: the time
//                  from the process's start until the window's first frame is painted; then the
//                  Categories tab selected at once, as a person's first click does, and the time
//                  until its category list is drawn; and the longest stall of the window from its
//                  first frame until the start's work is over (the list drawn, then 2 s more).
//
// The peer of each stall is the same timer with nothing else running, and of the first frame a
// process that shows an empty Qt window: what this shared machine and Qt cost by themselves,
// which no change of ours can remove. Sides alternate over several runs; medians.
//
// Goals: a stall under 50 ms on a quiet machine, under 100 ms with 8 CPU-bound processes beside
// it ("--loaded" starts those 8 processes for the whole run and judges by the second goal); the
// Changes tab under the same goal, Categories within 0.5 s of start; after the application's start,
// the window's first frame and the Categories tab drawn each within 0.3 s quiet and 0.6 s with
// "--loaded", and no stall of the started window over 100 ms.
// A step that cannot be done ends the benchmark with a failure.
#include "database_store.h"
#include "debian_index.h"
#include "hostile_depiction.h"
#include "window_probe.h"

#include "kit/theme/ZPPaletteManager.h"
#include "browse/CategoriesTableViewController.h"
#include "database/developers/ZPRDevelopers.h"
#include "database/model/ZPRPackage.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "details/package/PackageDetailsViewController.h"
#include "manage/ChangesViewController.h"
#include "manage/PackagesTableViewController.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Bars.h"
#include "platform/ui/Harness.h"
#include "platform/ui/TableView.h"
#include "shell/ZPStart.h"
#include "shell/ZPTessaline.h"
#include "shell/tabbar/ZPTabBarController.h"
#include "shell/navigator/ZPShellNavigator.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace tessaline;

namespace {

using bench::Clock;
using bench::drawFrame;
using bench::fail;
using bench::median;
using bench::msSince;
using bench::runUntil;
using bench::TickRecorder;
const int kRuns = std::getenv("BENCH_RUNS") ? std::max(1, std::atoi(std::getenv("BENCH_RUNS"))) : 3;
const char* kLocation = "https://deb.debian.org/debian/";
constexpr double kPeerSeconds = 5;

std::vector<ZPPackageRecords::StanzaRecord> recordsOf(const bench::DebianIndex& index)
{
    std::vector<ZPPackageRecords::StanzaRecord> records;
    for (const auto& stanza : ZPParsingUtility::arrayFromPackagesFromString(index.text())) {
        auto record = ZPPackageRecords::recordOfStanza(stanza, true, kLocation, "12.0");
        if (!record.identifier.empty())
            records.push_back(std::move(record));
    }
    // One record per package, as the refresh keeps (a cold store has none to compare with).
    std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.identifier < b.identifier; });
    records.erase(std::unique(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.identifier == b.identifier; }), records.end());
    return records;
}

struct Screens {
    std::shared_ptr<ui::Window> window;
    std::shared_ptr<ui::TabBarController> tabs;
    std::shared_ptr<CategoriesTableViewController> categories;
    std::shared_ptr<ChangesViewController> changes;
};

Screens showScreens()
{
    Screens screens;
    screens.window = std::make_shared<ui::Window>();
    screens.categories = std::make_shared<CategoriesTableViewController>();
    screens.changes = std::make_shared<ChangesViewController>();
    screens.tabs = std::make_shared<ui::TabBarController>();
    screens.tabs->setViewControllers({ ui::NavigationController::withRoot(screens.categories), ui::NavigationController::withRoot(screens.changes) });
    screens.window->setRootViewController(screens.tabs);
    screens.window->makeKeyAndVisible();
    drawFrame();
    return screens;
}

// The store a benchmark run left at `path`, opened again; null when it cannot be.
std::shared_ptr<ObjectStore> openStoreAt(const std::string& path)
{
    StoreConfiguration configuration;
    configuration.path = path;
    configuration.schemaVersion = kDatabaseSchemaVersion;
    configuration.schema = databaseSchema();
    auto opened = ObjectStore::open(configuration);
    auto* store = std::get_if<std::shared_ptr<ObjectStore>>(&opened);
    return store ? *store : nullptr;
}

// Child process: opens the store at `path`, shows the Categories tab and prints the
// milliseconds until its category list is on screen.
int measureStart(const std::string& path)
{
    const auto start = Clock::now();
    DeviceRoot::setRoot(std::filesystem::path(path).parent_path().string() + "/root");
    ui::ensureApplication();
    auto store = openStoreAt(path);
    if (!store)
        return 1;
    ObjectStore::setDefaultStore(store);
    auto screens = showScreens();
    if (!runUntil([&] { return !screens.categories->isLoading() && screens.categories->otherPackagesCategories().size() > 1; }, 60))
        return 1;
    drawFrame();
    std::printf("%.3f\n", msSince(start));
    return 0;
}

double startInChild(const char* self, const std::string& path)
{
    const std::string command = "'" + std::string(self) + "' --start '" + path + "'";
    std::FILE* child = ::popen(command.c_str(), "r");
    if (!child)
        fail("cannot start the start-up measurement");
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    if (::pclose(child) != 0 || !read) {
        std::fprintf(stderr, "the start-up measurement did not show the category list\n");
        return -1;
    }
    return std::atof(line);
}


// --- A person's way through the full store ----------------------------------------------------

// The longest stall of each step, and what the step reached.
struct Journey {
    double changes = 0, allPackages = 0, wheel = 0, pageDown = 0, downArrow = 0, changesAgain = 0, backToList = 0, details = 0, categories = 0;
    int wheelEvents = 0, pageDownPresses = 0, downPresses = 0;
    double wheelPoints = 0;
    // The machine's load average when the way ended.
    std::string load;
};

// Runs the loop for `seconds` more: what a step leaves queued (cells' images, a held-back
// rebuild, the end of a wheel turn) still counts toward its stall.
void settle(double seconds)
{
    runUntil([] { return false; }, seconds);
}

std::shared_ptr<PackagesTableViewController> shownPackageList(const Screens& screens)
{
    auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(screens.tabs->viewControllers().front());
    return navigation ? std::dynamic_pointer_cast<PackagesTableViewController>(navigation->topViewController()) : nullptr;
}

// The index path of a package's row in a list sorted into sections; none when it is not listed.
std::optional<ui::IndexPath> rowOfPackage(const PackagesTableViewController& list, const std::string& identifier)
{
    const auto& sections = list.sections();
    for (size_t section = 0; section < sections.size(); ++section) {
        const auto& rows = list.identifiersInSection(sections[section]);
        if (auto found = std::find(rows.begin(), rows.end(), identifier); found != rows.end())
            return ui::IndexPath { long(section), long(found - rows.begin()) };
    }
    return std::nullopt;
}

// A click on the tab bar's button of the tab at `index`, as a person chooses a tab.
void clickTab(const Screens& screens, size_t index)
{
    const auto& buttons = screens.tabs->tabBar()->itemButtons();
    if (index >= buttons.size())
        fail("the tab bar has no button for tab " + std::to_string(index));
    ui::test::tap(*buttons[index]);
    drawFrame();
}

// The Changes tab chosen on the tab bar, until its new packages show; its longest stall.
double openChanges(const Screens& screens, double settleSeconds)
{
    TickRecorder ticks;
    clickTab(screens, 1);
    if (!runUntil([&] { return screens.tabs->selectedIndex() == 1 && screens.changes->newCount() > 0; }, 60))
        fail("the Changes tab shows no new package");
    settle(settleSeconds);
    return ticks.longestStallMs();
}

// A key pressed on the focused table; false when the table no longer has the keyboard.
bool pressOnTable(ui::TableView& table, ui::KeyPress::Key key)
{
    if (!table.isFocused())
        return false;
    ui::test::pressKey(table, ui::KeyPress::withKey(key));
    drawFrame();
    return true;
}

Journey walkThroughFullStore(const std::string& hostileIdentifier)
{
    Journey journey;
    auto screens = showScreens();
    screens.window->setFrame({ 0, 0, ui::Window::kDesktopWidth, ui::Window::kDesktopHeight });
    drawFrame();

    // The Changes tab, chosen on the tab bar, until its new packages are listed.
    journey.changes = openChanges(screens, 0.5);
    clickTab(screens, 0);

    // All Packages: a click on the first row of the Categories tab, until its rows are drawn.
    auto allRow = screens.categories->defaultCategoriesTableView()->cellForRowAtIndexPath({ 0, 0 });
    if (!allRow)
        fail("the Categories tab shows no All Packages row");
    std::shared_ptr<PackagesTableViewController> list;
    {
        TickRecorder ticks;
        ui::test::tap(*allRow);
        if (!runUntil([&] {
                list = shownPackageList(screens);
                return list && list->tableView() && !list->tableView()->visibleCells().empty();
            }, 60))
            fail("All Packages never showed its rows");
        settle(0.5);
        journey.allPackages = ticks.longestStallMs();
    }
    auto table = list->tableView();
    if (table->maximumContentOffset().y < 100000)
        fail("All Packages is too short to scroll through: " + std::to_string(table->maximumContentOffset().y) + " points");

    // The wheel, turned fast from the top to the end: each turn moves the list by about four of
    // its pages, so each frame draws rows it never showed before.
    {
        const double end = table->maximumContentOffset().y;
        journey.wheelPoints = std::ceil(end / 2000);
        TickRecorder ticks;
        while (table->contentOffset().y < end - 0.5) {
            if (journey.wheelEvents > 2100)
                fail("the wheel did not bring All Packages to its end");
            ui::test::wheel(*table, journey.wheelPoints);
            drawFrame();
            ++journey.wheelEvents;
        }
        settle(0.5);
        journey.wheel = ticks.longestStallMs();
    }

    // The keys, with the table focused: Page Down from the first row (a thousand pages, some
    // six thousand rows: to the end would take minutes of drawn frames), then the Down arrow from
    // the top as a held key repeats it.
    table->becomeFocused();
    drawFrame();
    if (!table->isFocused())
        fail("All Packages' table does not take the keyboard");
    // From the top, `presses` of `key`; the longest stall, and a failure when the table lost the
    // keyboard or did not move at least `leastRows` rows.
    auto pressFromTheTop = [&](ui::KeyPress::Key key, int presses, int& pressed, double leastRows, const char* name) {
        ui::test::pressKey(*table, ui::KeyPress::withKey(ui::KeyPress::Key::Home));
        drawFrame();
        TickRecorder ticks;
        for (; pressed < presses; ++pressed)
            if (!pressOnTable(*table, key))
                fail(std::string("the table lost the keyboard under ") + name);
        settle(0.5);
        if (table->contentOffset().y < leastRows * PackagesTableViewController::kRowHeight)
            fail(std::string(name) + " did not move through All Packages");
        return ticks.longestStallMs();
    };
    journey.pageDown = pressFromTheTop(ui::KeyPress::Key::PageDown, 1000, journey.pageDownPresses, 1000 * 4, "Page Down");
    journey.downArrow = pressFromTheTop(ui::KeyPress::Key::Down, 500, journey.downPresses, 400, "the Down arrow");

    // The Changes tab opened again after browsing, five times, as a person goes back and forth
    // between it and the list on the tab bar: each opening and each return to All Packages (the
    // Categories tab, with the list on top of it) until it settled.
    {
        std::vector<double> opened, returned;
        for (int open = 0; open < 5; ++open) {
            opened.push_back(openChanges(screens, 0.3));
            {
                TickRecorder ticks;
                clickTab(screens, 0);
                if (!runUntil([&] { return !table->visibleCells().empty(); }, 60))
                    fail("All Packages shows no row after the Changes tab");
                settle(0.3);
                returned.push_back(ticks.longestStallMs());
            }
        }
        journey.changesAgain = *std::max_element(opened.begin(), opened.end());
        journey.backToList = *std::max_element(returned.begin(), returned.end());
    }

    // The details page of the package with the hostile depiction: its row brought into view,
    // then a click on it, until the depiction's first words show.
    const auto row = rowOfPackage(*list, hostileIdentifier);
    if (!row)
        fail("All Packages does not list the package with the hostile depiction");
    table->scrollToRowAtIndexPath(*row, ui::ScrollPosition::Middle, false);
    drawFrame();
    auto cell = table->cellForRowAtIndexPath(*row);
    if (!cell)
        fail("the row of the package with the hostile depiction is not on screen");
    {
        TickRecorder ticks;
        ui::test::tap(*cell);
        std::shared_ptr<PackageDetailsViewController> details;
        if (!runUntil([&] {
                auto navigation = list->navigationController();
                details = navigation ? std::dynamic_pointer_cast<PackageDetailsViewController>(navigation->topViewController()) : nullptr;
                return details && details->descriptionLbl()->text().rfind(bench::kDepictionFirstWords, 0) == 0;
            }, 300))
            fail("the details page never showed the depiction");
        settle(0.5);
        journey.details = ticks.longestStallMs();
    }

    // The Categories screen again: the Back buttons of the details page and of All Packages,
    // then five times the Changes tab and back to the Categories tab by clicks on the tab bar,
    // each until the categories' rows are drawn.
    auto navigation = list->navigationController();
    while (navigation && navigation->viewControllers().size() > 1) {
        const auto before = navigation->viewControllers().size();
        auto back = navigation->navigationBar()->backButton();
        if (!back || back->isHidden())
            fail("the navigation bar shows no Back button");
        ui::test::tap(*back);
        if (!runUntil([&] { return navigation->viewControllers().size() < before; }, 60))
            fail("the Back button did not go back");
        settle(0.5);
    }
    list.reset();
    table.reset();
    {
        std::vector<double> shown;
        for (int open = 0; open < 5; ++open) {
            openChanges(screens, 0.3);
            TickRecorder ticks;
            clickTab(screens, 0);
            if (!runUntil([&] {
                    return screens.tabs->selectedIndex() == 0 && !screens.categories->otherCategoriesTableView()->visibleCells().empty()
                        && !screens.categories->defaultCategoriesTableView()->visibleCells().empty();
                }, 60))
                fail("the Categories tab shows no category after the Changes tab");
            settle(0.3);
            shown.push_back(ticks.longestStallMs());
        }
        journey.categories = *std::max_element(shown.begin(), shown.end());
    }
    journey.load = bench::loadAverage();
    return journey;
}

// The peer of the way through: the same screens and the same timer, nothing else running, for
// about as long as a step of the way takes.
double quietStall(double seconds)
{
    auto screens = showScreens();
    screens.window->setFrame({ 0, 0, ui::Window::kDesktopWidth, ui::Window::kDesktopHeight });
    drawFrame();
    TickRecorder ticks;
    settle(seconds);
    return ticks.longestStallMs();
}

// --- The first frame after a start -----------------------------------------------------------

long long monotonicNanoseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

// A child process reports on this descriptor: the application sends its own output to its log.
constexpr int kReportDescriptor = 3;

void report(const char* what)
{
    const std::string line = std::string(what) + " " + std::to_string(monotonicNanoseconds()) + "\n";
    [[maybe_unused]] const auto written = ::write(kReportDescriptor, line.data(), line.size());
}

bool isOnScreen(const QWidget& widget)
{
    const QWindow* window = widget.window()->windowHandle();
    return widget.isVisible() && window && window->isExposed();
}

// Watches every object of the application for the first paint of a widget. The paint of a
// window's frame runs to its end (every widget of it painted, the frame handed to the window
// system) before the loop takes its next posted event; the one posted here, ahead of the rest,
// marks that end. Reports "frame <monotonic ns>". In the application's start it then selects the
// Categories tab, as a person's first click does, and reports "categories <monotonic ns>" at the
// end of the first frame that draws the tab with its category list; then, 2 s later, "stall
// <microseconds>", the longest the window stopped answering since its first frame; and ends the
// application's loop.
class FirstFrameProbe final : public QObject {
public:
    explicit FirstFrameProbe(bool followCategories) : m_followCategories(followCategories) { }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // A widget drawn into an image (a render of it) is no frame: only a paint of a widget
        // in a window on screen counts.
        if (event->type() != QEvent::Paint || !watched->isWidgetType() || !isOnScreen(*static_cast<QWidget*>(watched)))
            return false;
        auto* widget = static_cast<QWidget*>(watched);
        if (!m_painted) {
            m_painted = true;
            QCoreApplication::postEvent(this, new QEvent(kFrameEnded), Qt::HighEventPriority);
        } else if (m_listPainted == ListPaint::Awaited && m_categoriesWidget && (widget == m_categoriesWidget || m_categoriesWidget->isAncestorOf(widget))) {
            m_listPainted = ListPaint::Painted;
            QCoreApplication::postEvent(this, new QEvent(kListFrameEnded), Qt::HighEventPriority);
        }
        return false;
    }
    bool event(QEvent* event) override
    {
        if (event->type() == kFrameEnded) {
            report("frame");
            if (m_followCategories)
                selectCategories();
            else
                QCoreApplication::exit(0);
            return true;
        }
        if (event->type() == kListFrameEnded) {
            report("categories");
            m_settled = Timer::scheduledTimer(2.0, false, [this](Timer&) {
                const std::string line = "stall " + std::to_string((long long)(m_ticks->longestStallMs() * 1000)) + "\n";
                [[maybe_unused]] const auto written = ::write(kReportDescriptor, line.data(), line.size());
                QCoreApplication::exit(0);
            });
            return true;
        }
        return QObject::event(event);
    }

private:
    static constexpr QEvent::Type kFrameEnded = QEvent::User, kListFrameEnded = QEvent::Type(QEvent::User + 1);
    enum class ListPaint { NotYet, Awaited, Painted };

    // The Categories tab selected as the tab bar does on a click; its list is watched for.
    void selectCategories()
    {
        m_ticks = std::make_unique<TickRecorder>();
        const auto delegate = ZPTessaline::sharedTessaline();
        const auto tabs = delegate ? std::dynamic_pointer_cast<ui::TabBarController>(delegate->tabController()) : nullptr;
        if (!tabs || tabs->viewControllers().size() <= ZPTabBarController::kCategoriesTab)
            return QCoreApplication::exit(1);
        tabs->setSelectedIndex(ZPTabBarController::kCategoriesTab);
        const auto navigation = std::dynamic_pointer_cast<ui::NavigationController>(tabs->viewControllers()[ZPTabBarController::kCategoriesTab]);
        m_categories = navigation && !navigation->viewControllers().empty()
            ? std::dynamic_pointer_cast<CategoriesTableViewController>(navigation->viewControllers().front())
            : nullptr;
        if (!m_categories)
            return QCoreApplication::exit(1);
        // Once the list is there, the next paint of the tab draws it.
        m_poll = Timer::scheduledTimer(0.005, true, [this](Timer& timer) {
            if (m_categories->isLoading() || m_categories->otherPackagesCategories().size() <= 1 || !m_categories->isViewLoaded())
                return;
            timer.invalidate();
            m_categoriesWidget = m_categories->view()->widget();
            m_listPainted = ListPaint::Awaited;
            m_categoriesWidget->update();
        });
    }

    const bool m_followCategories;
    bool m_painted = false;
    ListPaint m_listPainted = ListPaint::NotYet;
    std::unique_ptr<TickRecorder> m_ticks;
    std::shared_ptr<Timer> m_poll, m_settled;
    std::shared_ptr<CategoriesTableViewController> m_categories;
    QPointer<QWidget> m_categoriesWidget;
};

// Run by Qt as its application is made: from then on every event passes the probe.
bool g_followCategories = false;
void installFirstFrameProbe()
{
    report("qt");
    qApp->installEventFilter(new FirstFrameProbe(g_followCategories));
}

// Child process: the application's start on the device root and state folder, as the program
// runs it, until its first frame.
int firstFrameChild(const char* self, const char* root, const char* state)
{
    // The processes the application starts do not keep the report's pipe open.
    ::fcntl(kReportDescriptor, F_SETFD, FD_CLOEXEC);
    g_followCategories = true;
    qAddPreRoutine(installFirstFrameProbe);
    std::string arguments[] = { self, "--root", root, "--state", state };
    char* argv[] = { arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(), arguments[4].data(), nullptr };
    const int status = runTessaline(5, argv);
    std::fflush(stdout);
    // Threads the start began (the repair of half-configured packages) may still run: the
    // process ends without running the destructors of what they use.
    std::_Exit(status);
}

// Child process, the peer: an empty Qt window until its first frame.
int emptyWindowChild(const char* self)
{
    ::fcntl(kReportDescriptor, F_SETFD, FD_CLOEXEC);
    qAddPreRoutine(installFirstFrameProbe);
    int argc = 1;
    std::string name = self;
    char* argv[] = { name.data(), nullptr };
    QApplication application(argc, argv);
    QWidget window;
    window.resize(int(ui::Window::kDesktopWidth), int(ui::Window::kDesktopHeight));
    window.show();
    const int status = QApplication::exec();
    std::fflush(stdout);
    std::_Exit(status);
}

// Child process: a device whose store is a copy of `store`, with the first-launch setup done,
// as after a person's earlier runs.
int prepareDeviceChild(const char* root, const char* state, const char* store)
{
    DeviceRoot::setRoot(root);
    DeviceRoot::setStateFolder(state);
    if (auto error = DeviceRoot::prepareStateFolder()) {
        std::fprintf(stderr, "%s\n", error->localizedDescription.c_str());
        return 1;
    }
    const std::filesystem::path support = DeviceRoot::path(DeviceRoot::kApplicationSupport);
    std::error_code error;
    std::filesystem::create_directories(support, error);
    for (const char* suffix : { "", "-wal" }) {
        const std::string from = std::string(store) + suffix;
        if (std::filesystem::exists(from) && !std::filesystem::copy_file(from, support / (std::string("default.realm") + suffix), std::filesystem::copy_options::overwrite_existing, error)) {
            std::fprintf(stderr, "cannot copy %s: %s\n", from.c_str(), error.message().c_str());
            return 1;
        }
    }
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", Value(true));
    preferences.saveToFile();
    return 0;
}

// This program's name and `arguments`, as posix_spawn takes them.
class CommandLine {
public:
    CommandLine(const char* self, const std::vector<std::string>& arguments) : m_words { self }
    {
        m_words.insert(m_words.end(), arguments.begin(), arguments.end());
        for (auto& word : m_words)
            m_argv.push_back(word.data());
        m_argv.push_back(nullptr);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
    char* const* data() { return m_argv.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char*> m_argv;
};

// Runs this program with `arguments` to its end; true when it ended well.
bool runChild(const char* self, const std::vector<std::string>& arguments, const std::string& log)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    CommandLine argv(self, arguments);
    pid_t child = 0;
    const int spawnError = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    return spawnError == 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts this program with `arguments` and reads what it reports until it closes its report: the
// milliseconds from just before the process was made until its first frame, until Qt's
// application existed and until the Categories tab was drawn with its list (0 when the child does
// not report it), and the longest stall of its window after the first frame. Fails the benchmark
// when the child shows no frame; its error output is in `log`.
struct Started {
    double frameMs = 0, qtMs = 0, categoriesMs = 0, stallMs = 0;
};

Started startChild(const char* self, const std::vector<std::string>& arguments, const std::string& log)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        fail("cannot make a pipe for a child process");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe[1], kReportDescriptor);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    CommandLine argv(self, arguments);
    pid_t child = 0;
    const long long spawned = monotonicNanoseconds();
    const int spawnError = posix_spawn(&child, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawnError != 0)
        fail(std::string("cannot start a child process: ") + std::strerror(spawnError));

    std::string output;
    long long frame = 0, qt = 0, categories = 0, stall = -1;
    const auto start = Clock::now();
    // The report ends with the child's process (the descriptor is closed to what it starts).
    while (msSince(start) < 120000) {
        pollfd readable { pipe[0], POLLIN, 0 };
        if (::poll(&readable, 1, 1000) <= 0)
            continue;
        char buffer[256];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        output.append(buffer, size_t(got));
    }
    for (size_t at = 0, end; (end = output.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = output.substr(at, end - at);
        if (line.rfind("frame ", 0) == 0)
            frame = std::atoll(line.c_str() + 6);
        else if (line.rfind("qt ", 0) == 0)
            qt = std::atoll(line.c_str() + 3);
        else if (line.rfind("categories ", 0) == 0)
            categories = std::atoll(line.c_str() + 11);
        else if (line.rfind("stall ", 0) == 0)
            stall = std::atoll(line.c_str() + 6);
    }
    ::close(pipe[0]);
    // The child ends its loop after the frame; one that does not within a minute is ended.
    int status = 0;
    bool ended = false;
    for (int wait = 0; wait < 600 && !ended; ++wait) {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended)
            runUntil([] { return false; }, 0.1);
    }
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    if (!frame)
        fail("the child process showed no frame (its messages: " + log + ")");
    return { double(frame - spawned) / 1e6, qt ? double(qt - spawned) / 1e6 : 0, categories ? double(categories - spawned) / 1e6 : 0,
        stall >= 0 ? double(stall) / 1000 : 0 };
}

// --- Load beside the benchmark ---------------------------------------------------------------

// Processes that only spin, one per processor asked for; stopped with stopLoad.
std::vector<pid_t> startLoad(int count)
{
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Ends with the benchmark, however the benchmark ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            volatile unsigned long spin = 0;
            for (;;)
                spin = spin + 1;
        }
        if (child < 0)
            fail("cannot start the load");
        children.push_back(child);
    }
    return children;
}

void stopLoad(const std::vector<pid_t>& children)
{
    for (const pid_t child : children) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TESSALINE_SERVICE_ORIGIN", "http://127.0.0.1:9", 1);
    if (argc == 3 && std::string(argv[1]) == "--start")
        return measureStart(argv[2]);
    if (argc == 4 && std::string(argv[1]) == "--first-frame")
        return firstFrameChild(argv[0], argv[2], argv[3]);
    if (argc == 2 && std::string(argv[1]) == "--empty-window")
        return emptyWindowChild(argv[0]);
    if (argc == 5 && std::string(argv[1]) == "--prepare-device")
        return prepareDeviceChild(argv[2], argv[3], argv[4]);
    const bool loaded = argc == 2 && std::string(argv[1]) == "--loaded";
    if (argc > 1 && !loaded) {
        std::fprintf(stderr, "usage: %s [--loaded]   (--loaded: 8 CPU-bound processes run beside the benchmark)\n", argv[0]);
        return 1;
    }
    // The 8 processes beside the run, started before anything else and ended however it ends.
    static std::vector<pid_t> load;
    if (loaded) {
        load = startLoad(8);
        std::atexit([] { stopLoad(load); });
    }
    const double stallGoal = loaded ? 100 : 50;
    std::printf("load average at the start: %s%s\n", bench::loadAverage().c_str(), loaded ? " (8 CPU-bound processes of the benchmark beside it)" : "");

    bench::DebianIndex index;
    if (!index.ok())
        return 1;
    DeviceRoot::setRoot(index.folder() + "/root");
    DeviceRoot::seed();
    ui::ensureApplication();
    TessalinePersistentPreferences::sharedInstance().setValue("ShowIncompatiblePackages", Value(false));
    ZPPaletteManager::updatePaletteFromSettings();
    const auto records = recordsOf(index);

    std::vector<double> refreshStall, idleStall, refreshSeconds, changesOpen;
    std::size_t stored = 0;
    std::string path;
    for (int run = 0; run < kRuns; ++run) {
        for (int side = 0; side < 2; ++side) {
            const bool idle = (side == 0) == (run % 2 == 0);
            if (idle) {
                // The peer: the same screens and timer, nothing else running.
                auto screens = showScreens();
                TickRecorder ticks;
                runUntil([] { return false; }, 2.0);
                idleStall.push_back(ticks.longestStallMs());
                continue;
            }
            path = index.folder() + "/store-" + std::to_string(run) + ".realm";
            auto store = bench::openFreshDatabaseStore(path);
            if (!store)
                return 1;
            ObjectStore::setDefaultStore(store);
            auto screens = showScreens();
            screens.tabs->setSelectedIndex(1);
            drawFrame();
            screens.tabs->setSelectedIndex(0);
            drawFrame();
            int rebuilds = 0;
            auto lastRebuild = Clock::now();
            auto token = NotificationCenter::defaultCenter().addObserver(kDoneRebuildingPackagesCacheNotification, [&](const Notification&) {
                ++rebuilds;
                lastRebuild = Clock::now();
            });
            std::atomic<bool> written = false, statusRead = false;
            const auto start = Clock::now();
            TickRecorder ticks;
            std::thread writer([&] {
                auto copy = records;
                auto error = store->writeGivingWay([&](WriteTransaction& transaction) {
                    for (auto& record : copy)
                        ZPPackageRecords::addOrUpdatePackageWithDescriptor(transaction, std::move(record), true, kLocation, false, std::nullopt, nullptr);
                });
                if (error)
                    fail(error->localizedDescription);
                written = true;
                // What follows a refresh: its own category rebuild, then the cache update.
                ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
                ZPPackageRecords::checkStatusFileWithCompletion([&] {
                    ZPRDevelopers().updateDevelopersCache();
                    ZPRPackages::sharedPackages().rebuildPackagesCategoriesCache();
                    statusRead = true;
                });
            });
            // Quiet: the status was read and no rebuild ended for two seconds (the status check
            // schedules one more a second after it).
            const bool quiet = runUntil([&] { return statusRead && rebuilds >= 2 && msSince(lastRebuild) > 2000; }, 300);
            writer.join();
            NotificationCenter::defaultCenter().removeObserver(token);
            if (!quiet)
                fail("the caches did not settle after the refresh");
            refreshStall.push_back(ticks.longestStallMs());
            refreshSeconds.push_back(msSince(start) / 1000 - 2);
            stored = store->objects<ZPRPackage>().count();
            if (screens.categories->otherPackagesCategories().empty())
                fail("the Categories tab shows no category after the refresh");

            // The Changes tab opened, as a tap on it does, five times.
            for (int open = 0; open < 5; ++open) {
                screens.tabs->setSelectedIndex(0);
                drawFrame();
                const auto tapped = Clock::now();
                screens.tabs->setSelectedIndex(1);
                drawFrame();
                changesOpen.push_back(msSince(tapped));
            }
            if (screens.changes->newCount() == 0)
                runUntil([&] { return screens.changes->newCount() > 0; }, 30);
            if (screens.changes->newCount() == 0)
                fail("the Changes tab shows no new package");
            ObjectStore::setDefaultStore(nullptr);
        }
    }
    if (stored + 100 < records.size() / 2)
        fail("the refresh stored " + std::to_string(stored) + " of " + std::to_string(records.size()) + " records");

    std::vector<double> startKept, startBuilt;
    for (int run = 0; run < kRuns; ++run) {
        startKept.push_back(startInChild(argv[0], path));
        // The first start after an upgrade: no list kept yet.
        if (auto store = openStoreAt(path))
            store->write([](WriteTransaction& transaction) { transaction.setNoteValue("package categories", ""); });
        else
            fail("cannot reopen the store");
        startBuilt.push_back(startInChild(argv[0], path));
    }

    // A person's way through the full store, with a package whose depiction is hostile.
    const std::string hostileIdentifier = "com.example.hostile-depiction";
    std::vector<Journey> journeys;
    std::vector<double> quiet;
    {
        bench::DepictionServer server(bench::hostileMarkdown(1950000));
        if (!server.ok())
            fail("cannot serve the depiction on loopback");
        auto store = openStoreAt(path);
        if (!store)
            fail("cannot reopen the store");
        ObjectStore::setDefaultStore(store);
        bench::addPackageWithDepiction(*store, hostileIdentifier, "Hostile Depiction", server.url());
        ZPNavigator::setShared(std::make_shared<ZPShellNavigator>());
        for (int run = 0; run < kRuns; ++run) {
            for (int side = 0; side < 2; ++side) {
                if ((side == 0) == (run % 2 == 0))
                    quiet.push_back(quietStall(kPeerSeconds));
                else
                    journeys.push_back(walkThroughFullStore(hostileIdentifier));
                drawFrame();
            }
        }
        ZPNavigator::setShared(nullptr);
        ObjectStore::setDefaultStore(nullptr);
    }

    // The application's own start on a device whose store holds the full index, after a first
    // start on it; beside it, an empty window's.
    const std::string deviceRoot = index.folder() + "/device-root", deviceState = index.folder() + "/device-state";
    const std::string childLog = index.folder() + "/start.log";
    if (!runChild(argv[0], { "--prepare-device", deviceRoot, deviceState, path }, childLog))
        fail("cannot prepare the device of the start (its messages: " + childLog + ")");
    std::vector<double> firstFrame, firstFrameQt, emptyFrame, categoriesDrawn, startStall;
    const std::string loadBefore = bench::loadAverage();
    const Started firstStart = startChild(argv[0], { "--first-frame", deviceRoot, deviceState }, childLog);
    for (int run = 0; run < kRuns; ++run) {
        for (int side = 0; side < 2; ++side) {
            if ((side == 0) == (run % 2 == 0)) {
                emptyFrame.push_back(startChild(argv[0], { "--empty-window" }, childLog).frameMs);
                continue;
            }
            const Started started = startChild(argv[0], { "--first-frame", deviceRoot, deviceState }, childLog);
            if (started.categoriesMs <= 0)
                fail("the started application never drew the Categories tab with its list (its messages: " + childLog + ")");
            firstFrame.push_back(started.frameMs);
            firstFrameQt.push_back(started.qtMs);
            categoriesDrawn.push_back(started.categoriesMs);
            startStall.push_back(started.stallMs);
        }
    }

    const auto pick = [&](double Journey::*field) {
        std::vector<double> values;
        for (const auto& journey : journeys)
            values.push_back(journey.*field);
        return median(values);
    };
    const auto runsOf = [](const std::vector<double>& values) {
        std::string text;
        for (double value : values)
            text += (text.empty() ? "" : " ") + std::to_string(int(value + 0.5));
        return text;
    };
    const double stall = median(refreshStall), open = median(changesOpen), start = median(startKept);
    const double idle = median(idleStall), idleWay = median(quiet);
    std::printf("Window stalls over %zu packages of %s (offscreen Qt, medians of %d runs, sides taking turns)\n", stored, index.sourceList().c_str(), kRuns);
    std::printf("  stall goals: under 50 ms quiet, under 100 ms with 8 CPU-bound processes beside it; judged here: under %.0f ms (%s)\n", stallGoal,
        loaded ? "--loaded" : "quiet");
    std::printf("  longest main-thread stall, cold refresh through the cache rebuilds (%.1f s): %7.1f ms (goal: under %.0f ms)\n", median(refreshSeconds), stall, stallGoal);
    std::printf("  peer, the same timer with nothing running:                          %7.1f ms (ratio %.2f)\n", idle, idle > 0 ? stall / idle : 0.0);
    std::printf("  opening the Changes tab (main thread, tab selected and drawn):       %7.1f ms (goal: under %.0f ms; worst %.1f ms)\n", open, stallGoal,
        *std::max_element(changesOpen.begin(), changesOpen.end()));
    std::printf("  Categories tab populated after start, list kept by the last run:     %7.1f ms (goal: under 500 ms)\n", start);
    std::printf("  Categories tab populated after start, list built from the store:     %7.1f ms\n", median(startBuilt));
    const Journey& first = journeys.front();
    struct Line {
        const char* what;
        double Journey::*field;
    };
    const Line lines[] = {
        { "the Changes tab opened until its new packages show", &Journey::changes },
        { "All Packages opened by a click until its rows show", &Journey::allPackages },
        { "All Packages scrolled to its end by the mouse wheel", &Journey::wheel },
        { "All Packages paged through by Page Down", &Journey::pageDown },
        { "All Packages stepped through by the Down arrow", &Journey::downArrow },
        { "the Changes tab after browsing (worst of 5 opens)", &Journey::changesAgain },
        { "back to All Packages from it (worst of 5 returns)", &Journey::backToList },
        { "details opened by a click, 2 MB hostile depiction", &Journey::details },
        { "the Categories screen's tab clicked (worst of 5)", &Journey::categories },
    };
    bool waySmooth = true;
    std::printf("  a person's way through the full store, longest stall of each step (goal: under %.0f ms; peer, the same timer %.0f s with nothing running: %.1f ms):\n",
        stallGoal, kPeerSeconds, idleWay);
    for (const auto& line : lines) {
        std::vector<double> values;
        for (const auto& journey : journeys)
            values.push_back(journey.*line.field);
        const double value = pick(line.field);
        waySmooth = waySmooth && value < stallGoal;
        std::printf("    %-52s %7.1f ms (goal: under %.0f ms; runs: %s; ratio to the peer %.2f)\n", line.what, value, stallGoal, runsOf(values).c_str(),
            idleWay > 0 ? value / idleWay : 0.0);
    }
    std::printf("    (load average at the end of each way:");
    for (const auto& journey : journeys)
        std::printf(" [%s]", journey.load.c_str());
    std::printf(")\n");
    std::printf("    (the wheel: %d events of %.0f points; Page Down: %d presses; Down arrow: %d presses)\n", first.wheelEvents, first.wheelPoints,
        first.pageDownPresses, first.downPresses);
    const double frame = median(firstFrame), drawn = median(categoriesDrawn), startedStall = median(startStall);
    const double startGoal = loaded ? 600 : 300, startStallGoal = 100;
    std::printf("  the application's start on a device with the full index (load average before: %s; after: %s):\n", loadBefore.c_str(),
        bench::loadAverage().c_str());
    std::printf("    the window's first frame after the process starts           %7.1f ms (goal: under %.0f ms %s; runs: %s; Qt's application made after %.1f ms)\n",
        frame, startGoal, loaded ? "with --loaded" : "quiet", runsOf(firstFrame).c_str(), median(firstFrameQt));
    std::printf("    the Categories tab drawn with its list, selected at once    %7.1f ms (goal: under %.0f ms %s; runs: %s)\n", drawn, startGoal,
        loaded ? "with --loaded" : "quiet", runsOf(categoriesDrawn).c_str());
    std::printf("    longest stall of the window from its first frame to 2 s     %7.1f ms (goal: under %.0f ms; runs: %s)\n", startedStall,
        startStallGoal, runsOf(startStall).c_str());
    std::printf("    peer, an empty Qt window's first frame after its process    %7.1f ms (window ratio %.2f; runs: %s)\n", median(emptyFrame),
        median(emptyFrame) > 0 ? frame / median(emptyFrame) : 0.0, runsOf(emptyFrame).c_str());
    std::printf("    the first start on that device (not in the medians): window %.1f ms, Categories %.1f ms\n", firstStart.frameMs,
        firstStart.categoriesMs);
    std::printf("load average at the end: %s\n", bench::loadAverage().c_str());
    const bool startMet = frame < startGoal && drawn < startGoal && startedStall < startStallGoal;
    const bool met = stall < stallGoal && open < stallGoal && start >= 0 && start < 500 && waySmooth && startMet;
    std::printf("goals %s\n", met ? "met" : "NOT met");
    return met ? 0 : 1;
}
