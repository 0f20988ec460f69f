/*
 * Lists the pipeline's tasks in a table and keeps the rows current while the tasks run. Each
 * appearance takes a fresh copy of the manager's list into m_tasks, and notifications then add,
 * remove or update single tasks in it on the main queue. The table reads only m_tasks, so each
 * change to that list must be followed by a reload. When the list is empty a label takes the
 * table's place, and the screen dismisses itself when the last listed task finishes.
 */
#include "app/queue/TasksViewController.h"

#include "app/queue/TasksCell.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/refresh/ZPSourceRefresh.h"
#include "engine/sources/ZPRSources.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/image/Image.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Image.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>

namespace tessaline {

namespace {
// Notifications of these pipelines do not touch the list. An empty name stands for a notification
// that carries no pipeline.
bool isIgnoredPipeline(const std::string& pipeline)
{
    return pipeline.empty() || pipeline == ZPPipelineErrors || pipeline == ZPPipelineMisc || pipeline == ZPPipelineSearch;
}

// Read from disk on the first call only; all rows without a source icon share this one image.
ui::Image applicationArtwork()
{
    static const ui::Image image = ui::Image::imageWithContentsOfFile(LocalizedBundle::resourcesPath() + "/images/iTunesArtwork.png");
    return image;
}
} // namespace

TasksViewController::TasksViewController() = default;

TasksViewController::~TasksViewController() = default;

void TasksViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_table = std::make_shared<ui::TableView>();
    m_table->setFillsSuperview(true);
    root->addSubview(m_table);
    m_label = std::make_shared<ui::Label>();
    m_label->setText(ZPLocalizedString("No running tasks"));
    m_label->setTextAlignment(ui::TextAlignment::Center);
    m_label->setTextColor(ui::Color::grayColor());
    m_label->setFillsSuperview(true);
    // Table and label fill the same area, and fillContent() shows one of them at a time.
    m_label->setHidden(true);
    root->addSubview(m_label);
}

void TasksViewController::viewDidLoad()
{
    setOverrideLargeTitles(true);
    setOverrideTranslucentNavBar(true);
    ZPPalettedViewController::viewDidLoad();
    auto self = std::static_pointer_cast<TasksViewController>(shared_from_this());
    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    // The cell places its parts at fixed heights, the lowest being the progress bar from 84 to 87,
    // so the row has to keep the height the cell names.
    m_table->rowHeight = TasksCell::kRowHeight;
    m_table->separatorColor = ui::Color::clearColor();
    // Ties "cell" to TasksCell, which the unchecked cast in cellForRowAtIndexPath() relies on.
    m_table->registerCell("cell", [](const std::string& identifier) { return std::make_shared<TasksCell>(identifier); });
    // Looked at only here, so the flag has to be set before the view loads for the Close button to
    // appear.
    if (m_shownFromGesture) {
        std::weak_ptr<TasksViewController> weak = self;
        navigationItem().setLeftBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Close"), weakCall(weak, &TasksViewController::closeView)));
    }
    setTitle(ZPLocalizedString("Tasks"));
    std::weak_ptr<TasksViewController> weak = self;
    for (const char* name : { ZPPipelineTaskQueuedNotification, ZPPipelineTaskFinishedNotification, ZPPipelineTaskProgressNotification,
             ZPPipelineTaskStatusNotification, ZPPipelineTaskChangedNotification }) {
        m_observers.emplace_back(NotificationCenter::defaultCenter().addObserver(name, weakCall(weak, &TasksViewController::pipelineNotification)));
    }
}

// Builds the list anew on each appearance, so tasks that came or went while the screen was away
// are right again. The table is filled one turn of the main queue later.
void TasksViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_table->setBackgroundColor(ui::Color::clearColor());
    m_tasks.clear();
    for (auto& task : ZPPipelineManager::sharedManager().tasksArray()) {
        if (task && task->isListedInTaskScreens())
            m_tasks.push_back(task);
    }
    std::weak_ptr<TasksViewController> weak = std::static_pointer_cast<TasksViewController>(shared_from_this());
    Dispatch::main().async(weakCall(weak, &TasksViewController::fillContent));
}

void TasksViewController::viewDidDisappear(bool animated)
{
    ZPPalettedViewController::viewDidDisappear(animated);
    m_shownFromGesture = false;
}

// Swaps table and label. An empty list hides the table without reloading it, so a caller that has
// just removed the last row must reload by itself.
void TasksViewController::fillContent()
{
    const bool any = !m_tasks.empty();
    m_table->setHidden(!any);
    m_label->setHidden(any);
    if (any)
        m_table->reloadData();
}

void TasksViewController::closeView()
{
    // Stops new notifications before the dismissal begins.
    m_observers.clear();
    dismissViewControllerAnimated(true);
}

void TasksViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    m_label->setTextColor(palette->secondaryTextColor());
    // Rows take their text, background and status colours when they are filled, so a reload is
    // what recolours those on screen.
    if (m_table)
        m_table->reloadData();
}

long TasksViewController::numberOfRowsInSection(ui::TableView&, long)
{
    return static_cast<long>(m_tasks.size());
}

// Fills a row from its task. The row must already be in range, as cellForRowAtIndexPath() makes
// sure. For a source refresh the title is "Refreshing", a space and the source's name; a pipeline
// without a case here keeps "Processing".
void TasksViewController::configureCell(TasksCell& cell, long row)
{
    const auto& task = m_tasks[static_cast<size_t>(row)];
    std::string title = ZPLocalizedString("Processing");
    const std::string pipeline = task->pipelineID();
    if (pipeline == ZPPipelineSourceRefresh)
        title = ZPLocalizedString("Refreshing") + " " + task->taskLocalizedObjectName();
    else if (pipeline == ZPPipelineSearch)
        title = ZPLocalizedString("Searching");
    cell.setTask(task);
    cell.setTitle(title);
    cell.setDescription(task->taskDescription());
    // A task is active while its operation runs; the ones still waiting in the queue are idle.
    cell.setStatus(task->isExecuting() ? TasksCell::Active : TasksCell::Idle);
    const double progress = task->taskProgress();
    // The bar goes in first because the cell ignores a value while its bar is out. At 0 an empty
    // bar shows; at -1 the bar is removed and the value that follows has no effect.
    cell.setShowProgress(progress >= 0);
    cell.setProgress(static_cast<float>(progress));
}

std::shared_ptr<ui::TableViewCell> TasksViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // m_tasks can become shorter before the table has reloaded. A row beyond its end gets a plain
    // cell instead of a read past the list.
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(m_tasks.size())) {
        auto plain = table.dequeueReusableCellWithIdentifier("nil");
        return plain ? plain : std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, "nil");
    }
    auto cell = std::static_pointer_cast<TasksCell>(table.dequeueReusableCellWithIdentifier("cell"));
    if (auto palette = this->palette())
        cell->taskNameLbl()->setTextColor(palette->primaryTextColor());
    cell->setBackgroundColor(view()->backgroundColor());
    const auto& task = m_tasks[static_cast<size_t>(indexPath.row)];
    if (auto refresh = std::dynamic_pointer_cast<ZPSourceRefresh>(task)) {
        // The source's own icon, made off the main thread.
        RowIcons::showSourceIcon(cell->taskIconView(), refresh->sourceLocation(), { 60, 60 });
    } else {
        // A reused cell may still be waiting for the source icon of its former row, which could
        // arrive late and cover the artwork.
        RowIcons::cancel(cell->taskIconView());
        cell->taskIconView()->setImage(applicationArtwork());
    }
    // The last row has no line under it: with three tasks, row 2 hides its own. A task added later
    // reloads the table, which brings the line back on the former last row.
    cell->separator()->setHidden(indexPath.row == static_cast<long>(m_tasks.size()) - 1);
    configureCell(*cell, indexPath.row);
    return cell;
}

bool TasksViewController::canEditRow(long row) const
{
    // Every task answers the cancelling operations; the swipe is offered, the task decides.
    return row >= 0 && row < static_cast<long>(m_tasks.size());
}

// Cancels the task and takes its row out at once, without waiting for a notification. If a
// finished notification follows, the task is no longer listed, so the screen stays open with its
// label.
void TasksViewController::commitDelete(long row)
{
    // Checked again because the press comes later than the swipe, and the list may have become
    // shorter in between.
    if (!canEditRow(row))
        return;
    auto task = m_tasks[static_cast<size_t>(row)];
    // A task that refuses keeps both its row and its work.
    if (!task->taskCanCancel())
        return;
    task->taskCancel();
    m_tasks.erase(m_tasks.begin() + row);
    // The last row taken out leaves the label, not an empty page.
    fillContent();
    // Needed for the last row, since fillContent() does not reload a table it hides.
    m_table->reloadData();
}

std::vector<ui::ContextualAction> TasksViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath)
{
    if (!canEditRow(indexPath.row))
        return {};
    ui::ContextualAction action;
    action.style = ui::ContextualActionStyle::Destructive;
    action.title = ZPLocalizedString("Delete");
    // The action can stay with the table while the swipe is open, so it holds the screen weakly
    // and does nothing once the screen is gone.
    std::weak_ptr<TasksViewController> weak = std::static_pointer_cast<TasksViewController>(shared_from_this());
    const long row = indexPath.row;
    action.handler = [weak, row](std::function<void(bool)> completion) {
        if (auto screen = weak.lock())
            screen->commitDelete(row);
        if (completion)
            completion(true);
    };
    return { action };
}

// Reads what it needs from the notification at once, since the reference is good only during this
// call, and leaves the work on the list to a block on the main queue.
void TasksViewController::pipelineNotification(const Notification& notification)
{
    const std::string pipeline = notification.userInfo.count(ZPPipelineUserInfoPipelineID) ? notification.userInfo.at(ZPPipelineUserInfoPipelineID).stringValue() : std::string();
    if (isIgnoredPipeline(pipeline))
        return;
    auto* object = notification.objectAs<std::shared_ptr<ZPTask>>();
    if (!object || !*object)
        return;
    std::shared_ptr<ZPTask> task = *object;
    const std::string name = notification.name;
    // The presence of the key is what counts; its value is not read.
    const bool isActiveTask = notification.userInfo.count("isActiveTask") > 0;
    std::weak_ptr<TasksViewController> weak = std::static_pointer_cast<TasksViewController>(shared_from_this());
    Dispatch::main().async(weakly(weak, [task, name, isActiveTask](TasksViewController& screen) {
        if (!screen.isViewLoaded())
            return;
        auto& tasks = screen.m_tasks;
        auto found = std::find(tasks.begin(), tasks.end(), task);
        if (name == ZPPipelineTaskQueuedNotification) {
            // viewWillAppear() may have listed the task before this block runs, so it is added
            // only if it is not there yet.
            if (found == tasks.end() && task->isListedInTaskScreens()) {
                tasks.push_back(task);
                screen.fillContent();
            }
            return;
        }
        if (name == ZPPipelineTaskFinishedNotification) {
            const bool listed = found != tasks.end();
            if (listed)
                tasks.erase(found);
            screen.m_table->reloadData();
            // Dismisses only when this very task was the last one listed. A finished task that was
            // never in the list cannot close a screen showing the empty label.
            if (listed && tasks.empty())
                screen.dismissViewControllerAnimated(true);
            return;
        }
        if (found == tasks.end())
            return;
        // Worked out inside the block, because rows move up as tasks ahead of them leave.
        const long row = static_cast<long>(found - tasks.begin());
        // The cast covers both a row without a cell at the moment and the plain cell used for rows
        // out of range. Such a row gets its values from configureCell() when it is next filled.
        auto cell = std::dynamic_pointer_cast<TasksCell>(screen.m_table->cellForRowAtIndexPath({ 0, row }));
        if (!cell)
            return;
        cell->setDescription(task->taskDescription());
        // A change uses the flag noted when it was posted, while a status report asks the task as
        // it is now. Progress reports leave the status as it is.
        if (name == ZPPipelineTaskChangedNotification)
            cell->setStatus(isActiveTask ? TasksCell::Active : TasksCell::Idle);
        else if (name == ZPPipelineTaskStatusNotification)
            cell->setStatus(task->isExecuting() ? TasksCell::Active : TasksCell::Idle);
        const double progress = task->taskProgress();
        cell->setShowProgress(progress >= 0);
        cell->setProgress(static_cast<float>(progress));
        cell->setNeedsLayout();
    }));
}

} // namespace tessaline
