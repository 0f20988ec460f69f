#include "manage/RepoImportProgressViewController.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "framework/callbacks/WeakCall.h"
#include "kit/theme/ZPPaletteManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "manage/RepoTransferViewController.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <utility>

namespace tessaline {

using namespace ui;

RepoImportProgressViewController::RepoImportProgressViewController() = default;

RepoImportProgressViewController::~RepoImportProgressViewController()
{
    for (auto token : m_observers)
        NotificationCenter::defaultCenter().removeObserver(token);
}

void RepoImportProgressViewController::loadView()
{
    auto root = std::make_shared<View>(Rect { 0, 0, Window::kDefaultWidth, Window::kDefaultHeight });
    // A plain screen, not a themed one: it takes the active palette's colours once.
    auto palette = ZPPaletteManager::getActivePalette();
    if (palette)
        root->setBackgroundColor(palette->backgroundColor());
    setView(root);
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setText(ZPLocalizedString("Refreshing Sources"));
    m_titleLabel->setFont(Font::boldSystemFontOfSize(28));
    if (palette)
        m_titleLabel->setTextColor(palette->primaryTextColor());
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    root->addSubview(m_titleLabel);
    m_progressView = std::make_shared<ProgressView>();
    root->addSubview(m_progressView);
    m_continueButton = std::make_shared<Button>();
    m_continueButton->setTitle(ZPLocalizedString("Continue"));
    m_continueButton->setCornerRadius(12);
    m_continueButton->setBackgroundColor(Color::rgb(0.0, 0.40, 0.80));
    m_continueButton->setTitleColor(Color::whiteColor());
    std::weak_ptr<ViewController> weak = weak_from_this();
    m_continueButton->addTarget(ControlEvent::TouchUpInside, weakCall(this, &RepoImportProgressViewController::dismissView));
    root->addSubview(m_continueButton);
    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
}

void RepoImportProgressViewController::layout()
{
    if (!m_titleLabel)
        return;
    const Rect bounds = view()->bounds();
    const double width = std::max(0.0, std::min(420.0, bounds.width - 40));
    const double x = (bounds.width - width) / 2;
    const double middle = bounds.height / 2;
    const Size title = m_titleLabel->sizeThatFits({ width, 1e6 });
    m_titleLabel->setFrame({ x, middle - title.height - 24, width, title.height });
    m_progressView->setFrame({ x, middle, width, 4 });
    m_continueButton->setFrame({ x, std::max(middle + 40, bounds.height - 90), width, 50 });
}

void RepoImportProgressViewController::viewDidLoad()
{
    ViewController::viewDidLoad();
    std::weak_ptr<ViewController> weak = weak_from_this();
    for (const char* name : { ZPPipelineTaskQueuedNotification, ZPPipelineTaskFinishedNotification }) {
        m_observers.push_back(NotificationCenter::defaultCenter().addObserver(name, this, [weak](const Notification& notification) {
            if (auto self = std::static_pointer_cast<RepoImportProgressViewController>(weak.lock()))
                self->pipelineManagerNotification(notification);
        }));
    }
    m_progressView->setProgress(0);
    m_continueButton->setEnabled(false);
    m_continueButton->setAlpha(0.5);
    layout();
}

void RepoImportProgressViewController::viewWillAppear(bool animated)
{
    ViewController::viewWillAppear(animated);
    // Once: a card shown over the screen and closed again brings it back without a new refresh.
    if (std::exchange(m_started, true))
        return;
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    preferences.setObject("setupDone", true);
    preferences.saveToFile();
    NotificationCenter::defaultCenter().post(ZPRSourceImportDidCompleteNotification);
    auto sources = sourcesToRefresh;
    std::weak_ptr<ViewController> weak = weak_from_this();
    performAfterWithBlock(1.0, [sources, weak] {
        if (sources)
            ZPRSources::sharedSources().refreshSources(*sources);
        else
            ZPRSources::sharedSources().refreshAllSources();
        // A refresh that queues nothing (no network, no source) sends no pipeline notification:
        // the screen looks at the pipeline once itself, by the same rule, so that the setup
        // cannot stay stuck here.
        if (!ZPPipelineManager::sharedManager().tasksArray().empty())
            return;
        performAfterWithBlock(1.0, [weak] {
            if (auto self = std::static_pointer_cast<RepoImportProgressViewController>(weak.lock()))
                self->enableContinueButtonIfTasksAreDone();
        });
    });
}

bool RepoImportProgressViewController::performCancelAction()
{
    // The screen cannot be sent away before the refresh is over; after it, Escape continues.
    if (m_continueButton && m_continueButton->isEnabled())
        dismissView();
    return true;
}

bool RepoImportProgressViewController::performDefaultAction()
{
    if (!m_continueButton || !m_continueButton->isEnabled())
        return false;
    dismissView();
    return true;
}

void RepoImportProgressViewController::pipelineManagerNotification(const Notification& notification)
{
    const std::size_t pending = ZPPipelineManager::sharedManager().tasksArray().size();
    const bool queued = notification.name == ZPPipelineTaskQueuedNotification;
    std::weak_ptr<ViewController> weak = weak_from_this();
    performOnMainThread(weakly(this, [weak, pending, queued](RepoImportProgressViewController& self) {
        if (queued)
            self.m_taskCount = std::max(self.m_taskCount, pending);
        // A notification from another thread can reach the main thread after a later one posted
        // on it (a task that ended at once): the bar shows the pipeline as it is now, so that a
        // late "queued" cannot leave it empty after everything finished.
        const std::size_t now = ZPPipelineManager::sharedManager().tasksArray().size();
        self.showProgress(now);
        // Work queued after Continue was offered (the refresh of plain-http sources approved
        // over this screen) takes the offer back until the pipeline is empty again.
        if (now > 0 && self.m_continueButton && self.m_continueButton->isEnabled()) {
            self.m_continueButton->setEnabled(false);
            self.m_continueButton->setAlpha(0.5);
        }
        if (now == 0) {
            performAfterWithBlock(1.0, [weak] {
                if (auto later = std::static_pointer_cast<RepoImportProgressViewController>(weak.lock()))
                    later->enableContinueButtonIfTasksAreDone();
            });
        }
    }));
}

void RepoImportProgressViewController::showProgress(std::size_t pending)
{
    if (!m_progressView)
        return;
    // A finish can be the first thing seen (a task queued before the screen appeared): with no
    // count to measure against, an empty pipeline is all done and a busy one not yet begun.
    double progress = pending == 0 ? 1.0 : 0.0;
    if (m_taskCount > 0)
        progress = 1.0 - static_cast<double>(std::min(pending, m_taskCount)) / static_cast<double>(m_taskCount);
    m_progressView->setProgress(static_cast<float>(progress));
}

void RepoImportProgressViewController::enableContinueButtonIfTasksAreDone()
{
    if (!ZPPipelineManager::sharedManager().tasksArray().empty() || !m_continueButton)
        return;
    // The pipeline has drained: the bar is full, whatever the notifications it saw.
    showProgress(0);
    m_continueButton->setEnabled(true);
    m_continueButton->setAlpha(1.0);
}

void RepoImportProgressViewController::dismissView()
{
    if (auto target = controllerToDismiss.lock()) {
        target->dismissViewControllerAnimated(true);
        return;
    }
    std::shared_ptr<ViewController> bottom = presentingViewController();
    while (bottom && bottom->presentingViewController())
        bottom = bottom->presentingViewController();
    if (bottom)
        bottom->dismissViewControllerAnimated(true);
}

} // namespace tessaline
