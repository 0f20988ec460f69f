// The console with 20,000 streamed lines of apt output, each arriving on its own turn of the
// main loop (the slowest way they can come): the cost of a line at the start of the run and at
// its end, which must stay within twice the first. Runs on Qt's offscreen platform.

#include "app/queue/TasksVerboseViewController.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "platform/DeviceRoot.h"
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
#include <vector>

using namespace tessaline;

namespace {
constexpr int kLines = 20000;
constexpr int kWindow = 1000; // lines measured at each end
constexpr int kRuns = 3;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::string line(int index)
{
    // Lines as dpkg and apt write them, some longer than the console is wide.
    switch (index % 4) {
    case 0: return "Get:" + std::to_string(index) + " http://repo.example/ ./ tool-" + std::to_string(index) + " 1.0 [12.3 kB]\n";
    case 1: return "Unpacking tool-" + std::to_string(index) + " (1.0) over (0.9) ...\n";
    case 2: return "Setting up tool-" + std::to_string(index) + " (1.0) ...\n";
    default:
        return "W: The repository 'http://repo.example ./ Release' does not have a Release file; data from such a repository cannot be "
               "authenticated and is therefore potentially dangerous to use (line " + std::to_string(index) + ")\n";
    }
}
} // namespace

int main()
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    const auto root = std::filesystem::temp_directory_path() / ("tessaline-bench-console-" + std::to_string(getpid()));
    DeviceRoot::setRoot(root.string());
    DeviceRoot::seed();
    ui::ensureApplication();
    ui::setAnimationDurationScale(0);

    std::vector<double> starts, ends;
    size_t shownLines = 0;
    for (int run = 0; run < kRuns; ++run) {
        auto window = std::make_shared<ui::Window>(ui::Rect { 0, 0, 1000, 720 });
        auto base = std::make_shared<ui::ViewController>();
        window->setRootViewController(base);
        window->makeKeyAndVisible();
        auto console = std::make_shared<TasksVerboseViewController>();
        base->presentViewController(ui::NavigationController::withRoot(console), false);
        ui::Application::shared().runFor(0.05);

        std::vector<double> perLine(kLines);
        for (int index = 0; index < kLines; ++index) {
            const auto start = std::chrono::steady_clock::now();
            ZPVerboseLog::postStreamChunk(line(index), false, index % 4 == 3);
            // The turn of the loop that delivers the line, then the one that draws it.
            for (int turn = 0; turn < 3; ++turn)
                QCoreApplication::processEvents(QEventLoop::AllEvents);
            perLine[size_t(index)] = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        }
        double first = 0, last = 0;
        for (int index = 0; index < kWindow; ++index) {
            first += perLine[size_t(index)];
            last += perLine[size_t(kLines - kWindow + index)];
        }
        starts.push_back(first / kWindow);
        ends.push_back(last / kWindow);
        shownLines = size_t(console->tasksProgressTextView()->lineCount());
        if (console->consoleText().find(line(kLines - 1)) == std::string::npos) {
            std::fprintf(stderr, "FAILED: the last line never reached the console\n");
            return 1;
        }
        base->dismissViewControllerAnimated(false);
        ui::Application::shared().runFor(0.02);
    }
    std::filesystem::remove_all(root);

    const double start = median(starts), end = median(ends);
    std::printf("verbose log, %d streamed lines, one per turn of the main loop (offscreen Qt), median of %d runs\n", kLines, kRuns);
    std::printf("  first %d lines:  %8.1f us per line\n", kWindow, start);
    std::printf("  last %d lines:   %8.1f us per line\n", kWindow, end);
    std::printf("  end / start:       %8.2f (goal: at most 2)\n", end / start);
    std::printf("  lines on screen:   %8zu (bound: %d)\n", shownLines, TasksVerboseViewController::kMaximumLines);
    if (end > 2 * start) {
        std::fprintf(stderr, "FAILED: a line costs %.2f times more at the end than at the start\n", end / start);
        return 1;
    }
    return 0;
}
