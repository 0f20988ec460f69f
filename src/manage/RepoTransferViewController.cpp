/*
 * Lets the user tick Cydia, Zebra and Sileo and imports the source addresses found in the list
 * files of the ticked ones. Continue gathers the addresses into one set, hands them to ZPRSources
 * and, once the import has reported back on the main thread, moves on through nextViewController,
 * which also runs directly when nothing is ticked. That last step closes the screen when it was
 * opened from the settings, shows the refresh progress after a setup import, or ends the setup
 * itself. m_importing blocks a second Continue while an import runs; m_awaitingApproval and
 * m_imported carry its outcome into the last step.
 */
#include "manage/RepoTransferViewController.h"
#include "kit/ZPSharedParts.h"

#include "kit/ErrorViewController.h"
#include "database/parsing/ZPParsingUtility.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/sources/ZPRSources.h"
#include "manage/RepoImportProgressViewController.h"
#include "platform/DeviceRoot.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

#include <algorithm>
#include <utility>

namespace tessaline {

using namespace ui;

namespace {
constexpr double kRowHeight = 56;
constexpr double kMaximumWidth = 420;
} // namespace

// These are device paths, not paths to open as they stand: repoTransferContinueButton maps each
// one through DeviceRoot::location first. Both files are read, and an address found in both is
// kept once.
std::vector<std::string> RepoTransferViewController::cydiaListPaths()
{
    return { "/etc/apt/sources.list.d/cydia.list", "/etc/apt/cydiasources.d/cydia.list" };
}

std::vector<std::string> RepoTransferViewController::zebraListPaths()
{
    return { "/var/mobile/Library/Application Support/xyz.willy.Zebra/sources.list" };
}

std::vector<std::string> RepoTransferViewController::sileoListPaths()
{
    return { "/etc/apt/sources.list.d/sileo.sources" };
}

ui::Image RepoTransferViewController::checkedImage()
{
    return checkedBoxImage();
}

ui::Image RepoTransferViewController::uncheckedImage()
{
    return uncheckedBoxImage();
}

RepoTransferViewController::RepoTransferViewController()
{
    setModalPresentationStyle(ModalPresentationStyle::FormSheet);
}

void RepoTransferViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_titleLabel = std::make_shared<Label>();
    m_titleLabel->setText(ZPLocalizedString("Import Sources"));
    m_titleLabel->setFont(Font::boldSystemFontOfSize(28));
    m_titleLabel->setTextAlignment(TextAlignment::Center);
    root->addSubview(m_titleLabel);
    m_messageLabel = std::make_shared<Label>();
    m_messageLabel->setText(ZPLocalizedString("Choose the package managers whose sources Tessaline should add."));
    m_messageLabel->setFont(Font::systemFontOfSize(15));
    m_messageLabel->setNumberOfLines(0);
    m_messageLabel->setTextAlignment(TextAlignment::Center);
    root->addSubview(m_messageLabel);

    // The handlers hold the screen weakly: the buttons belong to the screen's own view, so a
    // strong pointer in them would form a cycle and keep the screen alive after it closes.
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto run = [weak](void (RepoTransferViewController::*operation)()) {
        return [weak, operation] {
            if (auto self = std::static_pointer_cast<RepoTransferViewController>(weak.lock()))
                ((*self).*operation)();
        };
    };
    // Builds one row and fills the caller's checkbox member through the reference, so that
    // showSelections can swap its image later. The box starts unticked whatever the flag says;
    // viewDidLoad brings the two in line.
    auto makeRow = [&](const char* name, void (RepoTransferViewController::*flip)(), std::shared_ptr<ImageView>& checkbox) {
        auto row = std::make_shared<Button>();
        row->setTitle(name);
        row->setCornerRadius(12);
        checkbox = std::make_shared<ImageView>(uncheckedImage());
        // The box lies over the row, so it must not take touches itself: a tap on it has to reach
        // the button beneath.
        checkbox->setUserInteractionEnabled(false);
        row->addSubview(checkbox);
        // Touch feedback: the row shrinks a little while held.
        std::weak_ptr<Button> weakRow = row;
        row->addTarget(ControlEvent::TouchDown, [weakRow] {
            if (auto held = weakRow.lock())
                animate(0.35, [held] { held->setTransformScale(0.975); });
        });
        auto release = [weakRow] {
            if (auto held = weakRow.lock())
                animate(0.35, [held] { held->setTransformScale(1.0); });
        };
        // The row grows back whether the finger lifts inside or outside it, but only a lift inside
        // flips the selection.
        row->addTarget(ControlEvent::TouchUpOutside, release);
        row->addTarget(ControlEvent::TouchUpInside, release);
        row->addTarget(ControlEvent::TouchUpInside, run(flip));
        root->addSubview(row);
        return row;
    };
    m_cydia = makeRow("Cydia", &RepoTransferViewController::cydiaButton, m_cydiaCheckbox);
    m_zebra = makeRow("Zebra", &RepoTransferViewController::zebraButton, m_zebraCheckbox);
    m_sileo = makeRow("Sileo", &RepoTransferViewController::sileoButton, m_sileoCheckbox);

    m_continueButton = std::make_shared<Button>();
    m_continueButton->setTitle(ZPLocalizedString("Continue"));
    m_continueButton->setCornerRadius(12);
    m_continueButton->setBackgroundColor(Color::rgb(0.0, 0.40, 0.80));
    m_continueButton->setTitleColor(Color::whiteColor());
    m_continueButton->addTarget(ControlEvent::TouchUpInside, run(&RepoTransferViewController::repoTransferContinueButton));
    root->addSubview(m_continueButton);

    root->layoutHandler = [this, weak] {
        if (weak.lock())
            layout();
    };
}

void RepoTransferViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    // Flags flipped before the view existed were kept but not drawn, since showSelections returns
    // early without rows; this call draws them.
    showSelections();
    layout();
}

// Places everything from the top down, each y following from the heights above it, so a longer
// translated text pushes the rows down. Returns at once before loadView has made the controls.
void RepoTransferViewController::layout()
{
    if (!m_titleLabel)
        return;
    const Rect bounds = view()->bounds();
    // At most 420 wide, with at least 20 free on each side: a window 1000 wide gives width 420 and
    // x 290, one 375 wide gives width 335 and x 20. Below 40 the width stops at 0 instead of going
    // negative.
    const double width = std::max(0.0, std::min(kMaximumWidth, bounds.width - 40));
    const double x = (bounds.width - width) / 2;
    // A short window gives up the room above the title so Continue stays in it.
    double y = bounds.height < 640 ? 16 : 48;
    const Size title = m_titleLabel->sizeThatFits({ width, 1e6 });
    m_titleLabel->setFrame({ x, y, width, title.height });
    y += title.height + 12;
    const Size message = m_messageLabel->sizeThatFits({ width, 1e6 });
    m_messageLabel->setFrame({ x, y, width, message.height });
    y += message.height + 24;
    for (const auto& row : { m_cydia, m_zebra, m_sileo }) {
        row->setFrame({ x, y, width, kRowHeight });
        y += kRowHeight + 12;
    }
    // These frames are relative to the row: (56 - 24) / 2 = 16 from its top, the same as from its
    // left edge.
    for (const auto& checkbox : { m_cydiaCheckbox, m_zebraCheckbox, m_sileoCheckbox })
        checkbox->setFrame({ 16, (kRowHeight - 24) / 2, 24, 24 });
    // With room to spare the button leaves 40 free below it, so a height of 800 puts it at 710. If
    // the rows reach too far down, it goes 24 below the last one instead (12 already in y, 12
    // added here), even past the window's bottom edge.
    const double buttonY = std::max(y + 12, std::min(bounds.height - 50 - 40, bounds.height - 50 - 16));
    m_continueButton->setFrame({ x, buttonY, width, 50 });
}

void RepoTransferViewController::showSelections()
{
    if (!m_cydia)
        return;
    m_cydiaCheckbox->setImage(m_cydiaSelected ? checkedImage() : uncheckedImage());
    m_zebraCheckbox->setImage(m_zebraSelected ? checkedImage() : uncheckedImage());
    m_sileoCheckbox->setImage(m_sileoSelected ? checkedImage() : uncheckedImage());
}

// Like the other two row handlers, this only flips a flag and redraws. No list file is read until
// Continue, so a row can be ticked and unticked freely.
void RepoTransferViewController::cydiaButton()
{
    m_cydiaSelected = !m_cydiaSelected;
    showSelections();
}

void RepoTransferViewController::zebraButton()
{
    m_zebraSelected = !m_zebraSelected;
    showSelections();
}

void RepoTransferViewController::sileoButton()
{
    m_sileoSelected = !m_sileoSelected;
    showSelections();
}

// No tick at all counts as skipping the import and moves straight on, whereas ticks that yield no
// address stop at an alert and leave the screen open.
void RepoTransferViewController::repoTransferContinueButton()
{
    if (m_importing)
        return;
    if (!m_cydiaSelected && !m_zebraSelected && !m_sileoSelected) {
        nextViewController();
        return;
    }
    // A set, so an address listed by two managers is imported once, provided both spell it the
    // same.
    std::set<std::string> locations;
    auto read = [&](bool selected, const std::vector<std::string>& paths) {
        if (!selected)
            return;
        for (const auto& path : paths)
            locations.merge(ZPParsingUtility::sourceURLsFromSourceListAtPath(DeviceRoot::location(path)));
    };
    read(m_cydiaSelected, cydiaListPaths());
    read(m_zebraSelected, zebraListPaths());
    read(m_sileoSelected, sileoListPaths());
    if (locations.empty()) {
        auto alert = AlertController::make(ZPLocalizedString("Import Sources"), ZPLocalizedString("Nothing to import"));
        std::weak_ptr<ViewController> weak = weak_from_this();
        alert->addAction({ ZPLocalizedString("Close"), AlertActionStyle::Default, [weak](const AlertAction&) {
                              auto self = std::static_pointer_cast<RepoTransferViewController>(weak.lock());
                              if (!self)
                                  return;
                              // Back to nothing ticked, so the next Continue moves on without an
                              // import unless the user ticks a row again.
                              self->m_cydiaSelected = self->m_zebraSelected = self->m_sileoSelected = false;
                              self->showSelections();
                          } });
        presentViewController(alert, true);
        return;
    }
    launchSourceImportFromSourceCollection(locations);
}

void RepoTransferViewController::launchSourceImportFromSourceCollection(const std::set<std::string>& locations)
{
    // Set before the import starts and cleared in its completion; in between,
    // repoTransferContinueButton returns at once even if it is called other than through the
    // disabled button.
    m_importing = true;
    if (m_continueButton)
        m_continueButton->setEnabled(false);
    std::weak_ptr<ViewController> weak = weak_from_this();
    // Plain-http lines wait for the user's approval; this screen closes right after the import,
    // so their warning shows once it has closed, where it stays in sight.
    auto plain = std::make_shared<std::vector<std::string>>();
    // The screen moves on once the new sources are stored, so the refresh that follows sees them.
    ZPRSources::sharedSources().importSourcesWithLocations(
        { locations.begin(), locations.end() },
        [weak, plain](std::vector<std::string>) {
            // The completion goes to the main thread before it touches the screen's state and
            // controls, and does nothing more if the screen is gone by then. *plain is read here,
            // so the callback that fills it has to have run before this point.
            performOnMainThread([weak, plain] {
                if (auto self = std::static_pointer_cast<RepoTransferViewController>(weak.lock())) {
                    self->m_importing = false;
                    if (self->m_continueButton)
                        self->m_continueButton->setEnabled(true);
                    // This and m_imported must be set before nextViewController, which chooses its
                    // path and its approval question from them.
                    self->m_awaitingApproval = *plain;
                    self->m_imported = true;
                    self->nextViewController();
                }
            });
        },
        false, [plain](std::vector<std::string> locations) { *plain = std::move(locations); });
}

std::shared_ptr<ui::ViewController> RepoTransferViewController::httpApprovalCard(const std::vector<std::string>& plain)
{
    // The sources manager's own warning, shown here where it stays in sight; its Continue adds
    // the locations as approved and refreshes them.
    std::string message = ZPRSources::httpWarningMessage();
    // One address per line below the warning, so the user sees which locations the answer covers.
    for (const auto& location : plain)
        message += "\n" + location;
    auto card = ErrorViewController::make();
    card->showWithTitle(ZPLocalizedString("Warning"), message, 2, ZPLocalizedString("Cancel"), ZPLocalizedString("Continue"),
        std::function<void()>([plain] {
            // The closure owns a copy of the list and no pointer to the screen, so it still works
            // once the screen is gone. Only the locations the import reports as inserted are
            // refreshed.
            ZPRSources::sharedSources().importSourcesWithLocations(
                plain, [](std::vector<std::string> inserted) { ZPRSources::sharedSources().refreshSources(inserted); }, true);
        }));
    card->setModalPresentationStyle(ModalPresentationStyle::OverFullScreen);
    return card;
}

void RepoTransferViewController::nextViewController()
{
    // Taken out of the member so that a second call cannot ask about the same locations again, and
    // copied into the closures, which may run after this screen has gone.
    const auto awaitingApproval = std::exchange(m_awaitingApproval, {});
    auto askApproval = [awaitingApproval] {
        if (!awaitingApproval.empty())
            ZPRSources::sharedSources().askApprovalForSources(awaitingApproval);
    };
    if (m_isInvokedFromSettings) {
        // From the settings there is no setup to finish: the screen closes first, and the refresh
        // and any approval question follow in the completion.
        dismissViewControllerAnimated(true, [askApproval] {
            ZPRSources::sharedSources().refreshAllSources();
            askApproval();
        });
        return;
    }
    // The setup screens were presented one over the other from the window's root: the root
    // closes them all.
    std::shared_ptr<ViewController> bottom = presentingViewController();
    // If the root presents A and A presents this screen, the walk goes from A to the root, which
    // has no presenter, and stops there. A screen that was not presented leaves bottom null.
    while (bottom && bottom->presentingViewController())
        bottom = bottom->presentingViewController();
    if (std::exchange(m_imported, false)) {
        // The first refresh of what was imported runs under its progress screen, which marks the
        // setup as done and starts the refresh itself; its Continue closes the setup. Plain-http
        // locations are asked about over it (the setup screens under it stay until Continue), so
        // that the refresh of those the user accepts is part of what it shows.
        auto progress = std::make_shared<RepoImportProgressViewController>();
        progress->controllerToDismiss = bottom;
        // Held weakly so that the completion does not prolong the progress screen's life; if it
        // has gone by then, the question is not shown.
        std::weak_ptr<ViewController> shown = progress;
        presentViewController(progress, true, [shown, awaitingApproval] {
            if (auto over = shown.lock(); over && !awaitingApproval.empty())
                over->presentViewController(httpApprovalCard(awaitingApproval), true);
        });
        return;
    }
    auto& preferences = TessalinePersistentPreferences::sharedInstance();
    // Reached in the setup when no import has just finished. No progress screen follows to mark
    // the setup as done, so it is marked and saved here, before the notification tells others.
    preferences.setObject("setupDone", true);
    preferences.saveToFile();
    NotificationCenter::defaultCenter().post(ZPRSourceImportDidCompleteNotification);
    // The delayed refresh captures nothing from this screen, so it runs whether or not the setup
    // screens have closed by then.
    performAfterWithBlock(1.0, [] { ZPRSources::sharedSources().refreshAllSources(); });
    if (bottom)
        bottom->dismissViewControllerAnimated(true, askApproval);
    else
        askApproval();
}

// Does nothing without a palette or before loadView has made the labels. Continue is left out on
// purpose of the loop below: it keeps the blue and white it got in loadView.
void RepoTransferViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    if (!palette || !m_titleLabel)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_titleLabel->setTextColor(palette->primaryTextColor());
    m_messageLabel->setTextColor(palette->secondaryTextColor());
    for (const auto& row : { m_cydia, m_zebra, m_sileo }) {
        row->setBackgroundColor(palette->queueBackgroundColor());
        row->setTitleColor(palette->primaryTextColor());
    }
}

} // namespace tessaline
