#pragma once
// The progress of the first refresh after the setup: marks the setup as done, starts the
// refresh and fills a bar as the pipeline's tasks drain; Continue is offered once the pipeline
// has stayed empty for a second.

#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ViewController.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class RepoImportProgressViewController : public ui::ViewController {
public:
    RepoImportProgressViewController();
    ~RepoImportProgressViewController() override;

    std::optional<std::vector<std::string>> sourcesToRefresh;
    std::weak_ptr<ui::ViewController> controllerToDismiss;

    std::shared_ptr<ui::Button> continueButton() const { return m_continueButton; }
    std::shared_ptr<ui::ProgressView> progressView() const { return m_progressView; }
    std::size_t taskCount() const { return m_taskCount; }

    void pipelineManagerNotification(const Notification& notification);
    void enableContinueButtonIfTasksAreDone();
    void dismissView();

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    // Escape and Enter: Continue once it is offered; before, Escape does nothing.
    bool performCancelAction() override;
    bool performDefaultAction() override;

private:
    void layout();
    void showProgress(std::size_t pending);

    std::shared_ptr<ui::Label> m_titleLabel;
    std::shared_ptr<ui::Button> m_continueButton;
    std::shared_ptr<ui::ProgressView> m_progressView;
    std::size_t m_taskCount = 0;
    bool m_started = false;
    std::vector<NotificationCenter::Token> m_observers;
};

} // namespace tessaline
