/*
 * Draws one queue row and keeps it in step with its task. The constructor builds the views once
 * and starts listening for progress reports; the owner then hands over a task and sets title,
 * description, status and progress each time the row is filled. Status decides the coloured word
 * and the spinner, while the progress bar enters the view tree only when it is asked for. The
 * flags for spinner and bar mirror what is on screen, so repeated calls with the same value cost
 * nothing.
 */
#include "app/queue/TasksCell.h"

#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "platform/DisplayText.h"
#include "platform/LocalizedBundle.h"

#include <cstdio>

namespace tessaline {

namespace {
struct StatusLook {
    const char* word;
    ui::Color color;
    // The same hue light enough to read on the dark styles' rows.
    ui::Color darkColor;
};

// The table follows the order of TasksCell::Status, which starts at 1: status 3 reads looks[2],
// "Done". A value outside 1 to 4 gives null, and the caller then leaves the label as it was.
const StatusLook* lookForStatus(std::int32_t status)
{
    static const StatusLook looks[] = {
        { "Failed", ui::Color::rgb(0.75, 0.2, 0.1), ui::Color::rgb(1.0, 0.45, 0.35) },
        { "Active", ui::Color::rgb(0.45, 0.3, 0.15), ui::Color::rgb(0.9, 0.7, 0.45) },
        { "Done", ui::Color::rgb(0.15, 0.45, 0.15), ui::Color::rgb(0.45, 0.85, 0.45) },
        { "Idle", ui::Color::rgb(0.45, 0.3, 0.15), ui::Color::rgb(0.9, 0.7, 0.45) },
    };
    return status >= 1 && status <= 4 ? &looks[status - 1] : nullptr;
}

// One of the three keys is enough. They are read on each call, so a changed preference shows the
// next time a status is set.
bool prefersDarkMode()
{
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    return preferences.boolForKey("DarkMode") || preferences.boolForKey("AppleDarkMode") || preferences.boolForKey("TrueDarkMode");
}
} // namespace

TasksCell::TasksCell(std::string reuseIdentifier)
    : ui::TableViewCell(ui::TableViewCellStyle::Default, std::move(reuseIdentifier))
{
    auto content = contentView();
    m_iconView = std::make_shared<ui::ImageView>();
    m_nameLabel = std::make_shared<ui::Label>();
    m_nameLabel->setFont(ui::Font::boldSystemFontOfSize(17));
    m_descriptionLabel = std::make_shared<ui::Label>();
    m_descriptionLabel->setFont(ui::Font::systemFontOfSize(13));
    m_descriptionLabel->setTextColor(ui::Color::grayColor());
    m_descriptionLabel->setNumberOfLines(2);
    m_statusLabel = std::make_shared<ui::Label>();
    m_statusLabel->setFont(ui::Font::boldSystemFontOfSize(13));
    m_statusLabel->setTextAlignment(ui::TextAlignment::Right);
    // Built here but left out of the subviews below; setShowProgress() puts it in and takes it
    // out.
    m_progressBar = std::make_shared<ui::ProgressView>();
    m_indicator = std::make_shared<ui::ActivityIndicatorView>();
    m_indicator->setHidden(true);
    m_separator = std::make_shared<ui::View>();
    m_separator->setBackgroundColor(ui::Color::white(0.5, 0.3));
    for (const auto& view : std::initializer_list<std::shared_ptr<ui::View>> { m_iconView, m_nameLabel, m_descriptionLabel, m_statusLabel, m_indicator, m_separator })
        content->addSubview(view);
    setStatus(Idle);
    m_progressShown = false;
    m_indicatorShown = false;
    selectedBackgroundColor = ui::Color::clearColor();
    // The handler holds a bare this, so the registration must not outlive the cell. The token is
    // the last member declared and so the first destroyed, before the views the handler uses.
    m_progressObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(ZPPipelineTaskProgressNotification, this,
        [this](const Notification& notification) {
            // Posted on the main thread; the cell lives there too.
            auto* task = notification.objectAs<std::shared_ptr<ZPTask>>();
            // Each cell hears the reports of every task, so it compares pointers and moves its bar
            // only for the task given to setTask(). A reused cell follows its new task from that
            // call on.
            if (!task || !*task || *task != m_task)
                return;
            m_progressBar->setProgress(static_cast<float>((*task)->taskProgress()), true);
        }));
}

TasksCell::~TasksCell() = default;

// Places everything from the row's width. At 320 wide the text starts at 88 and is 216 wide, the
// status word starts at 220, the spinner at 196, and the title gets 196 - 6 - 88 = 102. The max()
// calls keep a very narrow row from producing negative widths.
void TasksCell::layoutSubviews()
{
    TableViewCell::layoutSubviews();
    const ui::Rect b = bounds();
    const double icon = 60;
    m_iconView->setFrame({ 16, 16, icon, icon });
    m_iconView->setCornerRadius(icon * 0.2237);
    const double textX = 16 + icon + 12;
    const double textWidth = std::max(0.0, b.width - textX - 16);
    m_statusLabel->setFrame({ b.width - 16 - 84, 14, 84, 22 });
    m_indicator->setFrame({ b.width - 16 - 84 - 24, 15, 20, 20 });
    // The title ends (in an ellipsis) before the spinner's place.
    m_nameLabel->setFrame({ textX, 14, std::max(0.0, m_indicator->frame().x - 6 - textX), 22 });
    m_descriptionLabel->setFrame({ textX, 38, textWidth, 36 });
    m_progressBar->setFrame({ textX, 84, textWidth, 3 });
    m_separator->setFrame({ textX, b.height - 0.5, b.width - textX, 0.5 });
}

void TasksCell::setTitle(const std::string& title)
{
    m_nameLabel->setText(title);
}

void TasksCell::setDescription(const std::string& description)
{
    // A running task's description is the last line its command printed.
    m_descriptionLabel->setText(escapedForDisplay(description));
}

void TasksCell::setStatus(std::int32_t status)
{
    // The test is on the stored status, not the new one, so the call that sets Done still runs to
    // its end.
    if (m_status == Done)
        return;
    m_status = status;
    // Only a change starts or stops the spinner: a second Active leaves the running animation
    // alone.
    if (status != Active && m_indicatorShown) {
        m_indicatorShown = false;
        m_indicator->setHidden(true);
        m_indicator->stopAnimating();
    } else if (status == Active && !m_indicatorShown) {
        m_indicator->color = prefersDarkMode() ? ui::Color::whiteColor() : ui::Color::grayColor();
        m_indicator->setHidden(false);
        m_indicator->startAnimating();
        m_indicatorShown = true;
    }
    m_indicator->setNeedsLayout();
    if (const auto* look = lookForStatus(status)) {
        m_statusLabel->setTextColor(prefersDarkMode() ? look->darkColor : look->color);
        m_statusLabel->setText(LocalizedBundle::localizedString(look->word, {}, {}));
        if (status == Done)
            setShowProgress(false);
    }
    m_statusLabel->setNeedsLayout();
}

void TasksCell::setShowProgress(bool show)
{
    if (show == m_progressShown)
        return;
    m_progressShown = show;
    if (show)
        contentView()->addSubview(m_progressBar);
    else
        m_progressBar->removeFromSuperview();
}

// Ignored while the bar is out of the row, so setShowProgress(true) has to come before the value.
void TasksCell::setProgress(float progress)
{
    if (m_progressShown)
        m_progressBar->setProgress(progress);
}

// The pointer tells apart cells that show the same text. Progress prints with six decimals, so a
// half-full bar reads 0.500000.
std::string TasksCell::description() const
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%p", static_cast<const void*>(this));
    return "<ZPTaskTableViewCell: " + std::string(buffer) + "; title = " + m_nameLabel->text() + "; description = " + m_descriptionLabel->text()
        + "; progress = " + std::to_string(m_progressBar->progress()) + ">";
}

} // namespace tessaline
