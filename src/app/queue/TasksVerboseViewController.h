#pragma once
// The console: the streamed output of the running apt and dpkg commands, coloured by kind,
// with the current task's progress and the post-install action button.

#include "kit/theme/ZPPalettedViewController.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Controls.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaline {

class TasksVerboseViewController : public ZPPalettedViewController {
public:
    enum MessageType : std::uint64_t { Normal = 0, Warning = 1, Error = 2, EndMarker = 3, Success = 4 };
    static constexpr double kActionButtonHeight = 53;
    // Lines the console keeps on screen; the full output stays in the log file.
    static constexpr int kMaximumLines = 5000;

    TasksVerboseViewController();
    ~TasksVerboseViewController() override;

    void appendString(const std::optional<std::string>& text, std::uint64_t type);
    void close();
    void actionButtonTapped();
    // Escape does what the close button does.
    bool performCancelAction() override
    {
        close();
        return true;
    }

    double taskProgress() const { return m_taskProgress; }
    const std::string& piaToLaunch() const { return m_piaToLaunch; }
    std::shared_ptr<ui::LogView> tasksProgressTextView() const { return m_textView; }
    std::shared_ptr<ui::Button> closeBtn() const { return m_closeButton; }
    std::shared_ptr<ui::ProgressView> progressBar() const { return m_progressBar; }
    std::shared_ptr<ui::Button> actionButton() const { return m_actionButton; }
    double actionButtonHeight() const { return m_actionButtonHeight; }
    // The console's text as runs of one colour each, in order.
    struct Run {
        std::string text;
        ui::Color color;
    };
    const std::vector<Run>& runs() const { return m_runs; }
    std::string consoleText() const;

    // Where the action button's command line goes, answering its exit status; the default runs
    // it through the privileged runner and waits.
    static void setCommandRunner(std::function<int(const std::string&)> runner);

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidDisappear(bool animated) override;
    void paletteWillChangeToStyle(std::uint64_t style) override;
    // The console's bar is dark in every style.
    ui::StatusBarStyle preferredStatusBarStyle() const override { return ui::StatusBarStyle::LightContent; }
    void paletteDidChange(const std::shared_ptr<ZPPalette>& palette) override;

private:
    void layout();
    void fillContent();
    void scheduleRender();
    void render();
    void scrollToEnd();
    void verboseMessage(const Dictionary& info);
    void actionButtonUpdate(const std::string& action);
    void pipelineNotification(const Notification& notification);
    ui::Color colorForType(std::uint64_t type) const;

    double m_taskProgress = 0;
    std::string m_piaToLaunch;
    double m_actionButtonHeight = 0;
    bool m_piaStatusRestored = false;
    bool m_renderPending = false;
    bool m_scrollPending = false;
    std::vector<Run> m_runs;
    // Appended since the console was last drawn; drawing appends only these.
    std::vector<Run> m_pendingRuns;
    size_t m_keptCharacters = 0;
    std::shared_ptr<ui::LogView> m_textView;
    std::shared_ptr<ui::Button> m_closeButton;
    std::shared_ptr<ui::ProgressView> m_progressBar;
    std::shared_ptr<ui::Button> m_actionButton;
    std::vector<ObserverToken> m_observers;
};

} // namespace tessaline
