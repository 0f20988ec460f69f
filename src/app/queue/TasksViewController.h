/*
 * Declares a table screen that is its own data source and delegate: rows are answered from a
 * vector of shared tasks, and pipeline notifications arrive through observer tokens kept beside
 * it. Cells are filled by configureCell, while canEditRow and commitDelete take the same row
 * numbers for the swipe action.
 */
#pragma once
// The list of the pipeline's tasks, one row each, following the pipeline live; a cancellable
// task's row can be swiped away. Closes itself when the last task it lists has finished.

#include "kit/theme/ZPPalettedViewController.h"
#include "engine/pipeline/ZPTask.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/TableView.h"

#include <memory>
#include <vector>

namespace tessaline {

// Declared ahead because configureCell takes it by reference, which needs no full definition here.
class TasksCell;

class TasksViewController : public ZPPalettedViewController, public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    TasksViewController();
    ~TasksViewController() override;

    bool shownFromGesture() const { return m_shownFromGesture; }
    void setShownFromGesture(bool shown) { m_shownFromGesture = shown; }
    // Hands out the member itself, not a copy: iterators taken from it break when the list
    // changes, so copy it before doing anything that may add or drop tasks.
    const std::vector<std::shared_ptr<ZPTask>>& tasks() const { return m_tasks; }
    std::shared_ptr<ui::TableView> tasksTableView() const { return m_table; }
    std::shared_ptr<ui::Label> tasksLabel() const { return m_label; }

    void closeView();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

    long numberOfRowsInSection(ui::TableView&, long section) override;
    std::shared_ptr<ui::TableViewCell> cellForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    double heightForRowAtIndexPath(ui::TableView&, ui::IndexPath) override { return 106; }
    std::vector<ui::ContextualAction> trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath) override;
    bool canEditRow(long row) const;
    void commitDelete(long row);

private:
    void fillContent();
    void pipelineNotification(const Notification& notification);
    void configureCell(TasksCell& cell, long row);

    // Shared ownership keeps a listed task alive for its row even after other holders have let go
    // of it.
    std::vector<std::shared_ptr<ZPTask>> m_tasks;
    bool m_shownFromGesture = false;
    std::shared_ptr<ui::TableView> m_table;
    std::shared_ptr<ui::Label> m_label;
    std::vector<ObserverToken> m_observers;
};

} // namespace tessaline
