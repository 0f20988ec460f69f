/*
 * Shows the output of the pipeline's tasks as a coloured, scrolling console. Notifications are
 * moved to the main queue, turned into text by the message handlers and passed to appendString(),
 * which stores them as coloured runs and asks for a drawing; render() later adds only the new runs
 * to the text view. The same notifications drive one progress bar and reveal the action button.
 * While the console is on screen it switches off the pipeline's own post-install alert, and
 * m_piaStatusRestored records whether that has been undone.
 */
#include "app/queue/TasksVerboseViewController.h"

#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/pipeline/ZPVerboseLog.h"
#include "engine/postinstall/ZPPostInstallActions.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/DisplayText.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"

#include <cmath>
#include <cstdio>

namespace tessaline {

namespace {
// Both the console's background and the base against which readableOnConsole() measures contrast,
// so changing it also changes how far tints are lightened.
const ui::Color kConsoleBarColor = ui::Color::rgb(0.14, 0.14, 0.14);
const ui::Color kSystemYellow = ui::Color::rgb(1.0, 0.8, 0.0);
const ui::Color kSystemRed = ui::Color::rgb(1.0, 0.231, 0.188);
const ui::Color kSystemGreen = ui::Color::rgb(0.204, 0.78, 0.349);

// One runner shared by all consoles, made on first use and empty until setCommandRunner() fills
// it.
std::function<int(const std::string&)>& commandRunner()
{
    static std::function<int(const std::string&)> runner;
    return runner;
}

// A missing key counts as false, so a sender needs to include only the flags that are set.
bool flag(const Dictionary& info, const char* key)
{
    auto found = info.find(key);
    return found != info.end() && found->second.boolValue();
}

// Relative luminance as WCAG defines it: each channel is made linear and then weighted. The
// weights add up to 1, so black gives 0 and white gives 1.
double luminance(const ui::Color& color)
{
    auto linear = [](double value) { return value <= 0.03928 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(color.red) + 0.7152 * linear(color.green) + 0.0722 * linear(color.blue);
}

// The tint as the console shows it: a style's tint is made for a light page, and the console is
// dark in every style. It is lightened only as far as it takes to read at 4.5:1.
ui::Color readableOnConsole(const ui::Color& tint)
{
    const double background = luminance(kConsoleBarColor);
    ui::Color shown = tint;
    // Each step mixes in 5% more white, always from the original tint, and the loop stops at the
    // first mix that passes. The console colour has a luminance of about 0.017, so a mix needs
    // about 0.253. A black tint fails at step 10 (contrast about 3.9) and passes at step 11 as a
    // grey of 0.55. A tint that already passes comes back unchanged, and step 20 would be pure
    // white.
    for (int step = 1; step <= 20 && (luminance(shown) + 0.05) / (background + 0.05) < 4.5; ++step) {
        const double mix = step / 20.0;
        shown = ui::Color::rgb(tint.red + (1 - tint.red) * mix, tint.green + (1 - tint.green) * mix, tint.blue + (1 - tint.blue) * mix, tint.alpha);
    }
    return shown;
}

// Pass false while the console is up to hold back the pipeline's own alert, true to allow it
// again. It uses no member of the controller, so the destructor can call it too.
void postShowPIAAlertStatus(bool show)
{
    Notification notification { ZPChangeShowPIAAlertStatusNotification, {}, Dictionary { { ZPShowPIAAlertStatusKey, Value(show) } } };
    NotificationCenter::defaultCenter().postOnMain(std::move(notification));
}
} // namespace

TasksVerboseViewController::TasksVerboseViewController() = default;

TasksVerboseViewController::~TasksVerboseViewController()
{
    // However the console goes, the pipeline may offer its own post-install alert again.
    if (isViewLoaded() && !m_piaStatusRestored)
        postShowPIAAlertStatus(true);
}

void TasksVerboseViewController::setCommandRunner(std::function<int(const std::string&)> runner)
{
    commandRunner() = std::move(runner);
}

void TasksVerboseViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_textView = std::make_shared<ui::LogView>();
    m_textView->setBackgroundColor(ui::Color::clearColor());
    m_textView->setMonospacedFont(12);
    m_textView->setMaximumLineCount(kMaximumLines);
    root->addSubview(m_textView);
    m_progressBar = std::make_shared<ui::ProgressView>();
    root->addSubview(m_progressBar);
    m_actionButton = std::make_shared<ui::Button>();
    m_actionButton->setTitleColor(ui::Color::whiteColor());
    root->addSubview(m_actionButton);
    m_closeButton = std::make_shared<ui::Button>();
    m_closeButton->setTitle(ZPLocalizedString("Close"));
    m_closeButton->setTitleColor(ui::Color::whiteColor());
    root->addSubview(m_closeButton);
    // The controller owns these views, so handlers holding it strongly would form a cycle and keep
    // it alive. shared_from_this() also means that the controller must already be owned by a
    // shared_ptr when its view loads.
    std::weak_ptr<TasksVerboseViewController> weak = std::static_pointer_cast<TasksVerboseViewController>(shared_from_this());
    m_closeButton->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &TasksVerboseViewController::close));
    m_actionButton->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &TasksVerboseViewController::actionButtonTapped));
    root->layoutHandler = weakCall(weak, &TasksVerboseViewController::layout);
}

// Stacks from the bottom up, with bottom as the lower edge still free. For a height of 800 without
// the action button, Close starts at 713, the progress bar at 699, and the text is 681 high. A
// 53-point action button takes 63 with its gap, which leaves the text 618. Call it again whenever
// m_actionButtonHeight changes.
void TasksVerboseViewController::layout()
{
    const ui::Rect b = view()->bounds();
    const double margin = 16;
    const double width = std::max(0.0, b.width - 2 * margin);
    double bottom = b.height - 34;
    m_closeButton->setFrame({ margin, bottom - 53, width, 53 });
    bottom -= 53 + 10;
    m_actionButton->setFrame({ margin, bottom - m_actionButtonHeight, width, m_actionButtonHeight });
    m_actionButton->setHidden(m_actionButtonHeight <= 0);
    if (m_actionButtonHeight > 0)
        bottom -= m_actionButtonHeight + 10;
    m_progressBar->setFrame({ margin, bottom - 4, width, 3 });
    bottom -= 14;
    m_textView->setFrame({ margin - 4, 8, width + 8, std::max(0.0, bottom - 8) });
}

void TasksVerboseViewController::viewDidLoad()
{
    setOverrideLargeTitles(true);
    setOverrideTranslucentNavBar(true);
    ZPPalettedViewController::viewDidLoad();
    // A height of zero is what keeps the action button out of the layout until
    // actionButtonUpdate() names an action.
    m_actionButtonHeight = 0;
    m_actionButton->setAlpha(0);
    postShowPIAAlertStatus(false);
    m_piaStatusRestored = false;
    std::weak_ptr<TasksVerboseViewController> weak = std::static_pointer_cast<TasksVerboseViewController>(shared_from_this());
    auto& center = NotificationCenter::defaultCenter();
    for (const char* name : { ZPPipelineTaskQueuedNotification, ZPPipelineTaskFinishedNotification, ZPPipelineTaskProgressNotification,
             ZPPipelineTaskStatusNotification, ZPPipelineTaskChangedNotification }) {
        // The handler gets the notification by reference, so a copy goes into the queued block.
        // The screen is looked up again when the block runs, and nothing happens if it has gone by
        // then. Since the text, flags and runs have no lock, this hop is what keeps their use on
        // the main queue.
        m_observers.emplace_back(center.addObserver(name, [weak](const Notification& notification) {
            Dispatch::main().async(weakly(weak, [notification](TasksVerboseViewController& screen) {
                screen.pipelineNotification(notification);
            }));
        }));
    }
    m_observers.emplace_back(center.addObserver(ZPUpdateVerboseViewNotification, [weak](const Notification& notification) {
        Dispatch::main().async(weakly(weak, [info = notification.userInfo](TasksVerboseViewController& screen) {
            screen.verboseMessage(info);
        }));
    }));
    m_observers.emplace_back(center.addObserver(ZPUpdateVerboseActionButtonNotification, [weak](const Notification& notification) {
        // The action is read out before the hop, so the block carries only a string. A missing key
        // gives an empty one.
        auto found = notification.userInfo.find(ZPVerboseActionKey);
        const std::string action = found == notification.userInfo.end() ? std::string() : found->second.stringValue();
        Dispatch::main().async(weakly(weak, [action](TasksVerboseViewController& screen) {
            screen.actionButtonUpdate(action);
        }));
    }));
    setTitle(ZPLocalizedString("Tasks"));
    m_taskProgress = 0;
    layout();
}

void TasksVerboseViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_closeButton->setCornerRadius(10);
    m_actionButton->setCornerRadius(10);
    // False on the first appearance, because viewDidLoad() has just posted the same request. It is
    // true only after viewDidDisappear() or close() gave the alert back.
    if (m_piaStatusRestored) {
        // Back on screen (something presented over it went): the action button is the way again.
        postShowPIAAlertStatus(false);
        m_piaStatusRestored = false;
    }
    fillContent();
}

void TasksVerboseViewController::viewDidDisappear(bool animated)
{
    ZPPalettedViewController::viewDidDisappear(animated);
    // close() has already posted and set the flag when it leads here, so the alert is given back
    // once for each time it was held.
    if (!m_piaStatusRestored) {
        postShowPIAAlertStatus(true);
        m_piaStatusRestored = true;
    }
}

// Runs on each appearance. With tasks in the queue it prints their descriptions and returns;
// without tasks it fills the bar and then hides it.
void TasksVerboseViewController::fillContent()
{
    const auto tasks = ZPPipelineManager::sharedManager().tasksArray();
    if (!tasks.empty()) {
        // Every task already under way says what it does: the downloads of a queue run side by
        // side, and they told it before this console was listening.
        bool shown = false;
        for (const auto& task : tasks) {
            // A progress of -1 marks a task that has not begun, so it has nothing to say yet.
            if (task->taskProgress() == -1)
                continue;
            appendString((shown ? "\n" : "") + task->taskDescription(), Normal);
            shown = true;
        }
        // One bar stands for the whole queue, so it starts from the first task. The max() turns
        // the -1 of a task not yet begun into an empty bar.
        m_progressBar->setProgress(static_cast<float>(std::max(0.0, tasks.front()->taskProgress())));
        return;
    }
    // Output already in the console means this is a return to it, and the closing line is not
    // added a second time.
    if (m_runs.empty())
        appendString(ZPLocalizedString("> No more running tasks"), EndMarker);
    m_progressBar->setProgress(1, true);
    layout();
    m_progressBar->setHidden(true);
}

// The colour is picked when text is appended and stored with its run, so a later palette change
// does not recolour older text. A type without a case of its own gets the primary text colour.
ui::Color TasksVerboseViewController::colorForType(std::uint64_t type) const
{
    auto palette = this->palette();
    const ui::Color primary = palette ? palette->primaryTextColor() : ui::Color::whiteColor();
    switch (type) {
    case Warning: return kSystemYellow;
    case Error: return kSystemRed;
    case EndMarker: return palette ? readableOnConsole(palette->tintColor()) : primary;
    case Success: return kSystemGreen;
    default: return primary;
    }
}

// The way in for all console text, to be called on the main queue. Absent text is ignored, while
// an empty string still goes through and can leave an empty run.
void TasksVerboseViewController::appendString(const std::optional<std::string>& text, std::uint64_t type)
{
    if (!text)
        return;
    // The console shows what apt, dpkg and a package's scripts printed: an escape sequence, a
    // carriage return or a direction override is shown as what it is, never acted on.
    const std::string shown = escapedForDisplay(*text);
    const ui::Color color = colorForType(type);
    // Text in the colour of the last run joins that run, so the lists grow with changes of colour
    // rather than with chunks. Both lists need the text: render() empties the pending one, while
    // m_runs stays for consoleText().
    auto add = [&](std::vector<Run>& runs) {
        if (!runs.empty() && runs.back().color == color)
            runs.back().text += shown;
        else
            runs.push_back({ shown, color });
    };
    add(m_runs);
    add(m_pendingRuns);
    // Counts bytes of the escaped text, the same measure the trimming subtracts, so the total
    // matches what m_runs holds.
    m_keptCharacters += shown.size();
    // The text kept for consoleText() stays bounded too: once it is twice the bound, the oldest
    // runs go (whole runs, so the cost spreads over many appends).
    constexpr size_t kKeptCharacters = 4 * 1024 * 1024;
    if (m_keptCharacters > 2 * kKeptCharacters) {
        // With three runs of 3 MiB the total of 9 passes the limit of 8. Dropping the first leaves
        // 6, still above 4; dropping the second leaves 3, and the loop ends with the newest run
        // kept. Text waiting in m_pendingRuns is not touched, so it still reaches the screen.
        size_t drop = 0, dropped = 0;
        while (drop + 1 < m_runs.size() && m_keptCharacters - dropped > kKeptCharacters)
            dropped += m_runs[drop++].text.size();
        m_runs.erase(m_runs.begin(), m_runs.begin() + long(drop));
        m_keptCharacters -= dropped;
    }
    scheduleRender();
}

void TasksVerboseViewController::scheduleRender()
{
    // apt streams many small chunks: the console is drawn again once per turn of the main
    // loop, not once per chunk.
    if (m_renderPending)
        return;
    m_renderPending = true;
    std::weak_ptr<TasksVerboseViewController> weak = std::static_pointer_cast<TasksVerboseViewController>(shared_from_this());
    Dispatch::main().async(weakCall(weak, &TasksVerboseViewController::render));
}

void TasksVerboseViewController::render()
{
    // Cleared before any drawing, so that text appended from here on can schedule the next turn.
    m_renderPending = false;
    if (!m_textView)
        return;
    // Only what arrived since the last drawing is added: the cost of a line does not grow
    // with the length of the console.
    for (const auto& run : m_pendingRuns)
        m_textView->appendText(run.text, run.color);
    m_pendingRuns.clear();
    // Scrolling comes after the new text is in; done earlier, it would stop at the former last
    // line.
    if (m_scrollPending) {
        m_scrollPending = false;
        m_textView->scrollToEnd();
    }
}

std::string TasksVerboseViewController::consoleText() const
{
    std::string text;
    for (const auto& run : m_runs)
        text += run.text;
    return text;
}

// Only sets a wish that render() fulfils. After an append the drawing is already scheduled, so
// text and scroll share one turn.
void TasksVerboseViewController::scrollToEnd()
{
    m_scrollPending = true;
    scheduleRender();
}

// Streamed output takes its colour from the flags, with warning winning over error when both are
// set. Other messages are set apart by what goes before them: one line break for a command, two
// for the rest. A message without text is dropped.
void TasksVerboseViewController::verboseMessage(const Dictionary& info)
{
    auto found = info.find(ZPVerboseMessageKey);
    if (found == info.end() || found->second.isNull())
        return;
    const std::string message = found->second.stringValue();
    // Each streamed message, and a task's report of its failure, is a line of its own: one that
    // arrives after a line without its line break starts on a new line rather than running on.
    auto appendLine = [&](std::uint64_t type) {
        // Looks at the last stored run, which may be empty, so that is checked before back() is
        // read. If the console ends in "abc" and "def" arrives, a line break is appended first;
        // after "abc" with its own line break, or before a message that starts with one, none is
        // added.
        const bool runsOn = !m_runs.empty() && !m_runs.back().text.empty() && m_runs.back().text.back() != '\n';
        if (!message.empty() && message.front() != '\n' && runsOn)
            appendString("\n", type);
        appendString(message, type);
    };
    if (flag(info, ZPVerboseIsForStreamKey)) {
        appendLine(flag(info, ZPVerboseIsStreamWarningKey) ? Warning : flag(info, ZPVerboseIsStreamErrorKey) ? Error : Normal);
    } else if (flag(info, ZPVerboseErrorKey)) {
        appendLine(Error);
    } else {
        appendString((flag(info, ZPVerboseIsForCommandKey) ? "\n" : "\n\n") + message, Normal);
    }
    scrollToEnd();
}

void TasksVerboseViewController::actionButtonUpdate(const std::string& action)
{
    // Stored before the test, so a press is always judged by the latest action, "None" included.
    m_piaToLaunch = action;
    if (action == "None")
        return;
    m_actionButton->setTitle(action);
    m_actionButtonHeight = kActionButtonHeight;
    m_actionButton->setAlpha(1);
    layout();
    m_progressBar->setHidden(true);
}

// Acts only on the exact words "Respring" and "Reboot"; other values, the empty one included, do
// nothing.
void TasksVerboseViewController::actionButtonTapped()
{
    if (m_piaToLaunch == "Respring") {
        // It runs off the main thread, and its outcome comes back as a console line and an
        // alert; the button stays off meanwhile so a second press does not start another.
        m_actionButton->setEnabled(false);
        std::weak_ptr<TasksVerboseViewController> weak = std::static_pointer_cast<TasksVerboseViewController>(shared_from_this());
        // The callback holds the screen weakly, so the command may outlast the console; the button
        // is enabled again only if the screen still exists.
        ZPPostInstallActions::launchRespringCommand(commandRunner(), weakly(weak, [](TasksVerboseViewController& screen, int) {
            screen.m_actionButton->setEnabled(true);
        }));
        return;
    }
    if (m_piaToLaunch != "Reboot")
        return;
    ZPPostInstallActions::launchRebootCommand(commandRunner());
}

void TasksVerboseViewController::close()
{
    postShowPIAAlertStatus(true);
    // Set before dismissing, so that neither viewDidDisappear() nor the destructor posts the same
    // request again.
    m_piaStatusRestored = true;
    // Ends the subscriptions made in viewDidLoad(), which runs once, so a closed console is not
    // meant to be shown again.
    m_observers.clear();
    dismissViewControllerAnimated(true);
}

// Runs on the main queue after the hop, so the manager's list is read as it is now, not as it was
// when the notification was posted. A notification without a pipeline is logged and ignored like
// the named ones.
void TasksVerboseViewController::pipelineNotification(const Notification& notification)
{
    auto found = notification.userInfo.find(ZPPipelineUserInfoPipelineID);
    const std::string pipeline = found == notification.userInfo.end() ? std::string() : found->second.stringValue();
    auto* object = notification.objectAs<std::shared_ptr<ZPTask>>();
    std::shared_ptr<ZPTask> task = object ? *object : nullptr;
    if (pipeline.empty() || pipeline == ZPPipelineErrors || pipeline == ZPPipelineMisc || pipeline == ZPPipelineSearch) {
        ZPLog("Tasks manager: ignoring task %s for pipeline %s", task ? task->taskID().c_str() : "(null)", pipeline.c_str());
        return;
    }
    if (!task)
        return;
    const auto tasks = ZPPipelineManager::sharedManager().tasksArray();
    if (notification.name == ZPPipelineTaskFinishedNotification) {
        // The closing line waits until the manager's list is empty; a task that ends while others
        // remain adds nothing here.
        if (tasks.empty()) {
            appendString("\n\n> No more running tasks", EndMarker);
            scrollToEnd();
            m_progressBar->setHidden(true);
        }
    } else if (notification.name == ZPPipelineTaskProgressNotification) {
        const bool listed = std::find(tasks.begin(), tasks.end(), task) != tasks.end();
        const double progress = task->taskProgress();
        // m_taskProgress holds the last value shown, whichever task sent it, so an equal report
        // does not touch the bar. A task no longer in the list cannot bring back a bar that was
        // hidden at the end.
        if (listed && progress != m_taskProgress) {
            m_taskProgress = progress;
            m_progressBar->setHidden(false);
            m_progressBar->setProgress(static_cast<float>(std::max(0.0, progress)));
        }
    } else if (notification.name == ZPPipelineTaskChangedNotification) {
        appendString(task->taskDescription(), Normal);
        scrollToEnd();
        m_progressBar->setProgress(static_cast<float>(std::max(0.0, task->taskProgress())));
    }
}

void TasksVerboseViewController::paletteWillChangeToStyle(std::uint64_t)
{
    // The console is light text on dark in every style.
    setOverrideColor(kConsoleBarColor, "navBarColor");
    setOverrideColor(ui::Color::whiteColor(), "primaryTextColor");
}

void TasksVerboseViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(kConsoleBarColor);
    m_progressBar->progressTintColor = palette->tintColor();
    m_progressBar->trackTintColor = ui::Color::white(0.3);
    m_actionButton->setBackgroundColor(palette->tintColor());
    m_closeButton->setBackgroundColor(ui::Color::white(0.25));
}

} // namespace tessaline
