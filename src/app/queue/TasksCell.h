#pragma once
// The row of one pipeline task: icon, name, description, a status word in its colour, a
// spinner while active and a progress bar that follows its own task's progress reports.

#include "engine/pipeline/ZPTask.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/TableView.h"

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline {

class TasksCell : public ui::TableViewCell {
public:
    enum Status : std::int32_t { Failed = 1, Active = 2, Done = 3, Idle = 4 };
    static constexpr double kRowHeight = 106;

    explicit TasksCell(std::string reuseIdentifier = "cell");
    ~TasksCell() override;

    std::shared_ptr<ZPTask> task() const { return m_task; }
    void setTask(std::shared_ptr<ZPTask> task) { m_task = std::move(task); }

    void setTitle(const std::string& title);
    void setDescription(const std::string& description);
    // Done is final: once set, later statuses change nothing.
    void setStatus(std::int32_t status);
    std::int32_t status() const { return m_status; }
    void setShowProgress(bool show);
    bool isProgressShown() const { return m_progressShown; }
    void setProgress(float progress);

    std::shared_ptr<ui::ImageView> taskIconView() const { return m_iconView; }
    std::shared_ptr<ui::Label> taskNameLbl() const { return m_nameLabel; }
    std::shared_ptr<ui::Label> taskDescriptionLbl() const { return m_descriptionLabel; }
    std::shared_ptr<ui::Label> taskStatusLbl() const { return m_statusLabel; }
    std::shared_ptr<ui::ProgressView> taskProgressBar() const { return m_progressBar; }
    std::shared_ptr<ui::ActivityIndicatorView> indicator() const { return m_indicator; }
    std::shared_ptr<ui::View> separator() const { return m_separator; }
    bool isIndicatorShown() const { return m_indicatorShown; }

    // A one-line text for logs.
    std::string description() const;
    void layoutSubviews() override;

private:
    std::shared_ptr<ZPTask> m_task;
    std::shared_ptr<ui::ImageView> m_iconView;
    std::shared_ptr<ui::Label> m_nameLabel;
    std::shared_ptr<ui::Label> m_descriptionLabel;
    std::shared_ptr<ui::Label> m_statusLabel;
    std::shared_ptr<ui::ProgressView> m_progressBar;
    std::shared_ptr<ui::ActivityIndicatorView> m_indicator;
    std::shared_ptr<ui::View> m_separator;
    std::int32_t m_status = 0;
    bool m_indicatorShown = false;
    bool m_progressShown = false;
    ObserverToken m_progressObserver;
};

} // namespace tessaline
