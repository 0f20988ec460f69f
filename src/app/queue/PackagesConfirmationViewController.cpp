/*
 * Shows the install queue for a last look and starts it when confirmed. refreshQueue reads the
 * marked packages from the shared store, lets an install transaction set aside the unusable ones
 * and asks it for a dry run; the answer comes back through applyDependsTree, which sorts the
 * packages into the three lists the table is drawn from. Three flags (waiting for the dry run,
 * waiting for tasks, refused by the dry run) decide together whether Confirm can be pressed. A
 * change to the queue must drop the current tree and raise the run number, or an old answer could
 * be confirmed for new rows.
 */
#include "app/queue/PackagesConfirmationViewController.h"
#include "kit/ZPNavigator.h"
#include "kit/ZPPackageScreens.h"

#include "database/icons/ZPIconProvider.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPPackageRecords.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/tasks/ZPPackageAPTOperationTask.h"
#include "kit/cells/PackageCell.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/DisplayText.h"
#include "platform/Dispatch.h"
#include "platform/image/Image.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/Strings.h"
#include "kit/cells/RowIcons.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tessaline {

namespace {

// The tasks Confirm waits for: the pending refreshes, or every pending task when more.
unsigned pendingTaskCount()
{
    // The two counts are compared, not added: 2 refreshes and 3 tasks in the array give 3. The
    // result is zero only when both are, which is what turns the button back to "Confirm".
    auto& pipeline = ZPPipelineManager::sharedManager();
    return std::max<unsigned>(pipeline.sourceRefreshCount(), static_cast<unsigned>(pipeline.tasksArray().size()));
}
constexpr const char* kRefusedFooter =
    "Tessaline cannot install this queue: the packages above cannot be installed on your device, for the reason under each. "
    "Remove them from the queue (drag a row to the left) to install the rest.";
// Chosen when the dry run refused nothing, so the rows come only from the transaction's own check
// of the packages and the rest can go ahead. The footer constants are also the keys passed to
// ZPLocalizedString; changing a text here changes its key.
constexpr const char* kLeftOutFooter = "The packages above cannot be installed on your device and are left out; the rest of the queue can be confirmed.";
constexpr const char* kRefusedQueueFooter = "Tessaline cannot install this queue:";

// apt's reason for a package it refused, in plain words where apt's wording is known; apt's own
// text otherwise.
std::string plainReason(const std::string& reason)
{
    // Compared as a whole before the text is split, because this reason is the program's own
    // constant and not one of apt's lines.
    if (reason == kHeldReason)
        return ZPLocalizedString("You chose to ignore its updates, which keeps it as it is. Choose \"Show Updates\" in its options to change it.");
    std::string plain;
    // Each line is translated by itself and joined again below, so a reason of several lines can
    // mix plain words with lines of apt's that matched no pattern.
    for (const auto& line : componentsSeparatedBy(reason, '\n')) {
        std::string text = line;
        static constexpr std::string_view kNotInstallable = " but it is not installable";
        static constexpr std::string_view kToBeInstalled = " is to be installed";
        for (const char* field : { "PreDepends: ", "Depends: " }) {
            // Searching backwards from position 0 can only match at the start, so this is a
            // "starts with" test. "PreDepends: x" therefore does not pass as "Depends: x".
            if (text.rfind(field, 0) != 0)
                continue;
            std::string rest = text.substr(std::strlen(field));
            // "Depends: libfoo (>= 2) but it is not installable" leaves "libfoo (>= 2)" as the
            // part that is needed. The size is tested first because the subtraction is unsigned
            // and would wrap for a text shorter than the ending.
            if (rest.size() > kNotInstallable.size() && rest.compare(rest.size() - kNotInstallable.size(), kNotInstallable.size(), kNotInstallable) == 0) {
                text = stringWithFormatArguments(ZPLocalizedString("Needs %@, which none of your sources offers for this device."),
                    { rest.substr(0, rest.size() - kNotInstallable.size()) });
            } else if (auto but = rest.find(" but "); but != std::string::npos && rest.size() > kToBeInstalled.size()
                       && rest.compare(rest.size() - kToBeInstalled.size(), kToBeInstalled.size(), kToBeInstalled) == 0) {
                // For "libfoo (>= 2) but 1.5 is to be installed", " but " is found at 13 and the
                // text is 40 long with an ending of 19. The version starts at 13 + 5 = 18 and has
                // 40 - 19 - 13 - 5 = 3 characters, "1.5".
                text = stringWithFormatArguments(ZPLocalizedString("Needs %@, but only version %@ can be installed."),
                    { rest.substr(0, but), rest.substr(but + 5, rest.size() - kToBeInstalled.size() - but - 5) });
            }
            // One field name at most can start the line. If neither wording matched, the line
            // stays as apt wrote it, field name included.
            break;
        }
        // What follows the first ": " is the other package with its version condition: "Breaks:
        // foo (< 2)" gives "foo (< 2)".
        if (text.rfind("Conflicts: ", 0) == 0 || text.rfind("Breaks: ", 0) == 0)
            text = stringWithFormatArguments(ZPLocalizedString("Cannot be installed together with %@."), { text.substr(text.find(": ") + 2) });
        if (text == "Unable to correct problems, you have held broken packages.")
            text = ZPLocalizedString("apt cannot find versions of these packages that work together.");
        // Matched by its beginning only, since the package's name follows; the sentence above has
        // nothing variable in it and is compared whole.
        if (text.rfind("Unable to locate package ", 0) == 0)
            text = ZPLocalizedString("None of your sources offers this package.");
        // The line break goes in front of a line only when there is text before it, so the result
        // never ends in an added break, and empty lines at the very start disappear.
        plain += (plain.empty() ? "" : "\n") + text;
    }
    return plain;
}

// Used for the log only: two items give "(a, b)", none give "()".
std::string joined(const std::vector<std::string>& items)
{
    std::string text = "(";
    for (size_t i = 0; i < items.size(); ++i)
        text += (i ? ", " : "") + items[i];
    return text + ")";
}

// Compares identifiers exactly, letter case included. applyDependsTree therefore passes the
// spelling found in the store, not the one from apt's output.
bool containsIdentifier(const std::vector<ZPRPackage>& packages, const std::string& identifier)
{
    return std::any_of(packages.begin(), packages.end(), [&](const ZPRPackage& package) { return package.identifier == identifier; });
}

// Posted through the main queue instead of directly, so listeners do not run in the middle of
// removeRow while its lists and flags are still being changed.
void postCanceledOperation(const std::string& identifier)
{
    Dispatch::main().async([identifier] {
        NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(identifier), {}, Dictionary { { "Message", "Canceled Operation" } });
    });
}
} // namespace

PackagesConfirmationViewController::PackagesConfirmationViewController() = default;

// The observer number stays 0 until viewDidLoad registers one, so a screen that never loaded its
// view has nothing to remove.
PackagesConfirmationViewController::~PackagesConfirmationViewController()
{
    if (m_refreshObserver)
        ZPPipelineManager::sharedManager().removeSourceRefreshCountObserver(m_refreshObserver);
}

void PackagesConfirmationViewController::loadView()
{
    ZPPalettedViewController::loadView();
    auto root = view();
    m_table = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    root->addSubview(m_table);
    m_confirmButton = std::make_shared<ui::Button>();
    m_confirmButton->setTitle(ZPLocalizedString("Confirm"));
    m_confirmButton->setTitleColor(ui::Color::whiteColor());
    root->addSubview(m_confirmButton);
    // The button and the root view belong to this screen, so handlers holding it strongly would
    // form a cycle and keep it alive. shared_from_this also requires that the screen is already
    // owned by a shared_ptr, which is why this cannot move into the constructor.
    std::weak_ptr<PackagesConfirmationViewController> weak = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
    m_confirmButton->addTarget(ui::ControlEvent::TouchUpInside, weakCall(weak, &PackagesConfirmationViewController::confirmQueue));
    root->layoutHandler = weakCall(weak, &PackagesConfirmationViewController::layout);
}

// Works upwards from the bottom edge. For a view of 375 by 667, bottom is 633, the button is 335
// wide at y = 583, and the table gets the upper 571, leaving a gap of 12. The max calls keep the
// sizes from going negative while the view is still tiny or has no size.
void PackagesConfirmationViewController::layout()
{
    const ui::Rect b = view()->bounds();
    const double buttonHeight = 50;
    const double bottom = b.height - 34;
    m_confirmButton->setFrame({ 20, bottom - buttonHeight, std::max(0.0, b.width - 40), buttonHeight });
    m_table->setFrame({ 0, 0, b.width, std::max(0.0, bottom - buttonHeight - 12) });
    // The rows of apt's reasons are as tall as the reasons wrap at this width.
    if (b.width != m_laidOutWidth) {
        // The width starts at -1, so the first layout counts as a change. It may come before
        // viewDidLoad has attached the data source, in which case there are no rows to measure yet
        // and the reload is skipped.
        m_laidOutWidth = b.width;
        if (m_table->dataSource.lock())
            m_table->reloadData();
    }
}

void PackagesConfirmationViewController::viewDidLoad()
{
    setOverrideLargeTitles(true);
    setOverrideTranslucentNavBar(true);
    ZPPalettedViewController::viewDidLoad();
    auto self = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
    std::weak_ptr<PackagesConfirmationViewController> weak = self;

    // The count changes on any thread; the button belongs to the main thread, which reads the
    // count afresh so that late reports cannot show a stale one.
    m_refreshObserver = ZPPipelineManager::sharedManager().addSourceRefreshCountObserver([weak](unsigned) {
        Dispatch::main().async([weak] {
            if (auto screen = weak.lock())
                screen->sourceRefreshCountChanged(pendingTaskCount());
        });
    });

    setTitle(ZPLocalizedString("Queue"));
    auto cancel = ui::BarButtonItem::withTitle(ZPLocalizedString("Cancel"), weakCall(weak, &PackagesConfirmationViewController::cancelQueue));
    auto add = ui::BarButtonItem::withSystemItem(ui::SystemItem::Add, weakCall(weak, &PackagesConfirmationViewController::continueQueuing));
    if (auto palette = this->palette()) {
        cancel->tintColor = palette->tintColor();
        add->tintColor = palette->tintColor();
    }
    navigationItem().setLeftBarButtonItem(cancel);
    navigationItem().setRightBarButtonItem(add);

    auto& center = NotificationCenter::defaultCenter();
    m_observers.emplace_back(center.addObserver(ZPRSourceUpdatedNotification, [weak](const Notification&) {
        performOnMainThread([weak] {
            if (auto screen = weak.lock()) {
                // Set before the call because refreshQueue returns early while the table is being
                // scrolled; the flag then makes scrollViewDidEndDecelerating do the rebuild.
                screen->m_needCacheRebuild = true;
                screen->refreshQueue();
            }
        });
    }));
    // Confirm starts nothing while any task is pending (a download, an install, a repair): the
    // button says so and waits, as it does for refreshes, instead of ignoring the press.
    for (const char* name : { ZPPipelineTaskQueuedNotification, ZPPipelineTaskFinishedNotification }) {
        m_observers.emplace_back(center.addObserver(name, [weak](const Notification&) {
            Dispatch::main().async([weak] {
                if (auto screen = weak.lock())
                    screen->sourceRefreshCountChanged(pendingTaskCount());
            });
        }));
    }
    m_observers.emplace_back(center.addObserver(ZPIconProvider::kPackageIconChangedNotification, [weak](const Notification&) {
        performOnMainThread([weak] {
            // A new icon changes no list, so the rows are only drawn again; no rebuild and no new
            // dry run are needed.
            if (auto screen = weak.lock())
                screen->m_table->reloadData();
        });
    }));

    m_table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
    m_table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
    m_table->rowHeight = kRowHeight;
    // The name must be the one cellForRowAtIndexPath asks for, and the cell must be a PackageCell,
    // because the cast there is not checked.
    m_table->registerCell("cell", [](const std::string& identifier) { return std::make_shared<PackageCell>(identifier); });
    m_isScrolling = false;
    m_needCacheRebuild = true;
    layout();
    // The task count is taken before the first dry run starts, so m_waitingOnTasks and the title
    // already hold when applyDependsTree has to decide which title to keep.
    sourceRefreshCountChanged(pendingTaskCount());
    refreshQueue();
}

void PackagesConfirmationViewController::viewWillAppear(bool animated)
{
    ZPPalettedViewController::viewWillAppear(animated);
    m_confirmButton->setCornerRadius(10);
}

void PackagesConfirmationViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    view()->setBackgroundColor(palette->backgroundColor());
    // The palette can arrive before loadView has made the table. The button is created after the
    // table in that same method, so this one test stands for both.
    if (!m_table)
        return;
    m_table->setBackgroundColor(ui::Color::clearColor());
    m_table->separatorColor = ui::Color::clearColor();
    // A deep blue in every style: the dark styles' light accent leaves a white title unreadable.
    m_confirmButton->setBackgroundColor(ui::Color::rgb(0.0, 0.40, 0.80));
    // The rows take their text colors from the palette as they are filled, so they have to be
    // filled again.
    m_table->reloadData();
}

// Any section other than 0 and 1 yields the incompatible list, even one out of range. Callers such
// as numberOfRowsInSection therefore check the range themselves.
const std::vector<ZPRPackage>& PackagesConfirmationViewController::packagesInSection(long section) const
{
    return section == QueuedSection ? m_queued : section == RequiredSection ? m_required : m_incompatible;
}

// Must map sections exactly as packagesInSection does, or removeRow would erase a different
// package from the one shown.
std::vector<ZPRPackage>& PackagesConfirmationViewController::mutablePackages(long section)
{
    return section == QueuedSection ? m_queued : section == RequiredSection ? m_required : m_incompatible;
}

// Returns without touching anything while the table is scrolled or once the queue is confirmed. A
// caller whose rebuild must be made up for after scrolling sets m_needCacheRebuild first, as the
// source update observer does.
void PackagesConfirmationViewController::refreshQueue()
{
    if (m_isScrolling || m_confirmed)
        return;
    // The package status is read again before the queue is collected below, so the rows are not
    // built on an older reading of it.
    if (auto navigator = ZPNavigator::shared())
        navigator->rereadPackageStatus();
    else
        ZPPackageRecords::checkStatusFile();
    m_needCacheRebuild = false;

    // From here until the new answer arrives there is no tree, and launchQueueActions starts
    // nothing without one.
    m_dependsTree.reset();
    std::vector<ZPRPackage> queued;
    for (const auto& package : ZPRPackages::sharedPackages().queuedPackages().sorted("name", true))
        queued.push_back(package);
    m_required.clear();
    m_refusedByDryRun = false;
    // A package whose name or version could never reach apt cannot be processed; the others
    // go on without it.
    m_transaction = ZPInstallTransaction::forPackages(queued);
    m_queued = m_transaction->packages();
    m_incompatible = m_transaction->unprocessablePackages();
    // Replaces the whole map, which also drops apt's reasons from the previous dry run.
    // applyDependsTree adds the new ones to it.
    m_reasons = m_transaction->unprocessable();

    if (!m_queued.empty()) {
        // Switched off directly so that the title stays as it is. From then on
        // m_waitingOnDependencies keeps setButtonTitle from enabling the button, even if the last
        // pending task ends before the dry run does.
        m_confirmButton->setEnabled(false);
        m_confirmButton->setAlpha(0.5);
        m_waitingOnDependencies = true;
        // The handler keeps the number its run was started with. If run 1 is still under way when
        // a source update starts run 2, the answer carrying 1 no longer equals the member and is
        // dropped, so it cannot rearrange lists built for run 2.
        const auto generation = ++m_dryRunGeneration;
        std::weak_ptr<PackagesConfirmationViewController> weak = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
        m_transaction->resolve([weak, generation](const APTDependsTree& tree) {
            ZPLog("***DEPENDS TREE\n\n-DOWNLOADS: %s\n-REMOVES: %s\n-UPGRADES: %s\n-INSTALLS: %s\n-INCOMPATIBLE: %s", joined(tree.downloads).c_str(),
                joined(tree.removes).c_str(), joined(tree.upgrades).c_str(), joined(tree.installs).c_str(), joined(tree.incompatible).c_str());
            auto screen = weak.lock();
            if (!screen || generation != screen->m_dryRunGeneration)
                return;
            screen->applyDependsTree(tree);
        });
    } else if (m_waitingOnDependencies) {
        // Nothing to resolve: a dry run still under way answers for a queue that is gone.
        ++m_dryRunGeneration;
        m_waitingOnDependencies = false;
        // With tasks pending the title already shows their number and is passed back unchanged.
        // The call is still needed, because setButtonTitle is what works out again whether the
        // button is enabled.
        setButtonTitle(m_waitingOnTasks ? m_confirmButton->currentTitle() : ZPLocalizedString("Confirm"));
    }
    // Shows the queued packages at once; the packages they bring along join when the dry run has
    // answered.
    m_table->reloadData();
}

void PackagesConfirmationViewController::applyDependsTree(const APTDependsTree& tree)
{
    m_dependsTree = tree;
    // Both what apt would add and what it would remove end up under the other packages. With A
    // queued, depends of A and B and removes of C, the section gets B and C; A is skipped because
    // it is queued already.
    std::vector<std::string> touched = tree.depends;
    touched.insert(touched.end(), tree.removes.begin(), tree.removes.end());
    for (const auto& identifier : touched) {
        auto match = ZPRPackages::sharedPackages().packageWithIdentifierIgnoringCase(identifier);
        // Testing m_required as well keeps a package named twice, or in both lists, to a single
        // row. An identifier the store does not know gets no row.
        if (match && !containsIdentifier(m_queued, match->identifier) && !containsIdentifier(m_required, match->identifier))
            m_required.push_back(*match);
    }
    // Overwrites apt's packages one by one and leaves the other entries, so the reasons found
    // before the dry run stay for their rows.
    for (const auto& [identifier, reason] : tree.reasons)
        m_reasons[identifier] = reason;
    // Runs after the required list is filled, so that a dependency apt refuses is moved out of it
    // too. An identifier found in neither list adds no row, but it still counts as a refusal
    // below.
    for (const auto& identifier : tree.incompatible) {
        for (long section : { QueuedSection, RequiredSection }) {
            auto& packages = mutablePackages(section);
            for (auto it = packages.begin(); it != packages.end();) {
                if (it->identifier == identifier) {
                    m_incompatible.push_back(*it);
                    // erase returns the element after the removed one, so the iterator moves on
                    // only in the other branch; advancing here as well would skip a package.
                    it = packages.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    // What the dry run refused would fail the same way for real: apt is not started on it.
    m_refusedByDryRun = !tree.incompatible.empty() || !tree.errors.empty();
    m_table->reloadData();
    m_waitingOnDependencies = false;
    // Comes last because setButtonTitle reads both m_refusedByDryRun and m_waitingOnDependencies,
    // which must already have their new values.
    setButtonTitle(m_waitingOnTasks ? m_confirmButton->currentTitle() : ZPLocalizedString("Confirm"));
}

void PackagesConfirmationViewController::sourceRefreshCountChanged(unsigned count)
{
    m_waitingOnTasks = count != 0;
    if (count != 0) {
        char title[128];
        // The localized text is itself the format, so a translation has to keep exactly one %d. A
        // count of 3 gives "Waiting On (3) Tasks"; a longer translation is cut at 127 characters.
        std::snprintf(title, sizeof title, ZPLocalizedString("Waiting On (%d) Tasks").c_str(), static_cast<int>(count));
        setButtonTitle(title);
    } else {
        setButtonTitle(ZPLocalizedString("Confirm"));
    }
}

// Besides the title, this derives the enabled state from the three flags. Code that changes one of
// them calls it afterwards, if need be with the current title, or the button would keep its old
// state.
void PackagesConfirmationViewController::setButtonTitle(const std::string& title)
{
    const bool enabled = !m_waitingOnDependencies && !m_waitingOnTasks && !m_refusedByDryRun;
    m_confirmButton->setEnabled(enabled);
    m_confirmButton->setAlpha(enabled ? 1.0 : 0.5);
    m_confirmButton->setTitle(title);
}

long PackagesConfirmationViewController::numberOfRowsInSection(ui::TableView&, long section)
{
    return section >= 0 && section <= 2 ? static_cast<long>(packagesInSection(section).size()) : 0;
}

std::shared_ptr<ui::TableViewCell> PackagesConfirmationViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = std::static_pointer_cast<PackageCell>(table.dequeueReusableCellWithIdentifier("cell"));
    const auto& packages = packagesInSection(indexPath.section);
    // A row beyond the end of the list gets the cell unfilled instead of an access outside the
    // vector.
    if (!cell || indexPath.row < 0 || indexPath.row >= static_cast<long>(packages.size()))
        return cell;
    const ZPRPackage& package = packages[static_cast<size_t>(indexPath.row)];
    cell->setBackgroundColor(ui::Color::clearColor());
    cell->updateWithPackage(package);
    cell->updateQueuingIconWithPackage(package);
    cell->updateConpatibilityIndicatorWithPackageIdentifier(package.identifier, package.version.value_or(""));
    cell->updateVersionLabelShowingDowngradeIfNeededForPackage(package);
    cell->setVersionText(versionTextForPackage(package));
    // The packages apt cannot process are named in red, with apt's reason, every line of it, in
    // place of the description (the row is as tall as the reason needs).
    if (indexPath.section == IncompatibleSection)
        if (auto reason = reasonForPackage(package.identifier)) {
            // heightForRowAtIndexPath measures this same expression. If one is changed without the
            // other, the row no longer fits its text.
            cell->descriptionLbl()->setText(escapedForDisplay(plainReason(*reason)));
            cell->descriptionLbl()->setHidden(false);
            cell->setShowsWholeDescription(true);
        }
    if (indexPath.section == IncompatibleSection)
        cell->nameLbl()->setTextColor(ui::Color::rgb(1.0, 0.231, 0.188));
    else if (auto palette = this->palette())
        cell->nameLbl()->setTextColor(package.isFree() ? palette->primaryTextColor() : palette->paidTextColor());
    // Scrolled away from the top, an icon not cached yet is not fetched: the category's stands in.
    RowIcons::showListRowIcon(cell->iconView(), package, table.contentOffset().y != 0, { PackageCell::kIconSize, PackageCell::kIconSize });
    // Only the last row goes without a separator. The value is set on each row, since a reused
    // cell may have been the last one before.
    cell->separator()->setHidden(indexPath.row == static_cast<long>(packages.size()) - 1);
    return cell;
}

std::string PackagesConfirmationViewController::versionTextForPackage(const ZPRPackage& package)
{
    const bool installed = package.isInstalled.value_or(false);
    const std::string installedVersion = package.installedVersion.value_or("");
    // An empty queuedVersion does not count as a choice, so the offered version is shown. It is
    // still present, though, and so keeps the second removal test below from applying.
    const bool chosen = package.queuedVersion && !package.queuedVersion->empty();
    // The same rule as the queue string: these rows are removals.
    const bool removal = package.queueOperation.value_or(0) == ZPQueueOperationUninstall
        || (!package.queuedVersion && installed && !package.isUpdated.value_or(false));
    // A removal of a package that is not installed has no installed version to show and falls
    // through to the target.
    if (removal && installed)
        return installedVersion;
    const std::string target = chosen ? *package.queuedVersion : package.version.value_or("");
    if (installed && !installedVersion.empty() && !target.empty() && installedVersion != target)
        return installedVersion + " \u2192 " + target;
    return target;
}

std::optional<std::string> PackagesConfirmationViewController::titleForHeaderInSection(ui::TableView&, long section)
{
    // Indexed by section, so the order must follow the Section enum.
    static const char* const titles[] = { "Main Packages to Proceed", "Other Packages", "Packages that cannot be processed" };
    if (section < 0 || section > 2 || packagesInSection(section).empty())
        return std::string();
    return ZPLocalizedString(titles[section]);
}

std::optional<std::string> PackagesConfirmationViewController::titleForFooterInSection(ui::TableView&, long section)
{
    if (section == IncompatibleSection && !m_incompatible.empty())
        return ZPLocalizedString(m_refusedByDryRun ? kRefusedFooter : kLeftOutFooter);
    // apt refused the queue without naming a package: its reason, under the queue.
    if (section == QueuedSection && m_refusedByDryRun && m_incompatible.empty() && m_dependsTree) {
        // Each error goes on a new line below the heading, in plain words where plainReason knows
        // the wording. This is used only while no package is listed as incompatible; otherwise the
        // reasons stand in the rows.
        std::string text = ZPLocalizedString(kRefusedQueueFooter);
        for (const auto& error : m_dependsTree->errors)
            text += "\n" + escapedForDisplay(plainReason(error));
        return text;
    }
    return std::nullopt;
}

double PackagesConfirmationViewController::heightForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    if (indexPath.section != IncompatibleSection || indexPath.row < 0 || indexPath.row >= static_cast<long>(m_incompatible.size()))
        return kRowHeight;
    // A package without a reason keeps the normal height, as its cell keeps the ordinary
    // description. The height depends on the table's width, which is why layout reloads the table
    // when that changes.
    const auto reason = reasonForPackage(m_incompatible[static_cast<size_t>(indexPath.row)].identifier);
    return reason ? PackageCell::heightForWholeDescription(escapedForDisplay(plainReason(*reason)), table.bounds().width) : kRowHeight;
}

std::optional<std::string> PackagesConfirmationViewController::reasonForPackage(const std::string& identifier) const
{
    auto found = m_reasons.find(identifier);
    // An empty reason counts as none, so the row does not lose its description to a blank text.
    if (found == m_reasons.end() || found->second.empty())
        return std::nullopt;
    return found->second;
}

double PackagesConfirmationViewController::heightForFooterInSection(ui::TableView&, long section)
{
    // Wherever titleForFooterInSection returns text, the section needs its 75 here, or the text
    // has no room. A new footer there needs a case here too.
    if (section == QueuedSection && m_refusedByDryRun && m_incompatible.empty())
        return 75;
    return section == IncompatibleSection && !m_incompatible.empty() ? 75 : 0.001;
}

std::shared_ptr<ui::View> PackagesConfirmationViewController::viewForFooterInSection(ui::TableView& table, long section)
{
    const auto title = titleForFooterInSection(table, section);
    if (!title || title->empty())
        return nullptr;
    auto footer = std::make_shared<ui::View>();
    auto label = std::make_shared<ui::Label>();
    label->setText(*title);
    label->setFont(ui::Font::systemFontOfSize(12));
    label->setNumberOfLines(0);
    if (auto palette = this->palette()) {
        footer->setBackgroundColor(palette->foregroundColor());
        label->setTextColor(palette->secondaryTextColor());
    }
    footer->addSubview(label);
    // The handler is stored in the footer itself, so it holds the footer weakly; a strong pointer
    // would keep it alive for good. At 375 by 75 the label gets 343 by 67.
    footer->layoutHandler = [weakFooter = std::weak_ptr<ui::View>(footer), label] {
        if (auto view = weakFooter.lock())
            label->setFrame({ 16, 4, std::max(0.0, view->bounds().width - 32), std::max(0.0, view->bounds().height - 8) });
    };
    return footer;
}

double PackagesConfirmationViewController::heightForHeaderInSection(ui::TableView&, long section)
{
    // Follows titleForHeaderInSection: a section without rows has no title and takes practically
    // no height.
    return section >= 0 && section <= 2 && !packagesInSection(section).empty() ? 28 : 0.001;
}

std::shared_ptr<ui::View> PackagesConfirmationViewController::viewForHeaderInSection(ui::TableView& table, long section)
{
    const auto title = titleForHeaderInSection(table, section);
    if (!title || title->empty())
        return nullptr;
    return packageSectionHeaderView(*title, palette());
}

std::vector<ui::ContextualAction> PackagesConfirmationViewController::trailingSwipeActionsForRowAtIndexPath(ui::TableView&, ui::IndexPath indexPath)
{
    // These rows carry no mark of their own; they follow from the dry run for the queued packages
    // and would come back with the next one.
    if (indexPath.section == RequiredSection)
        return {};
    ui::ContextualAction action;
    action.style = ui::ContextualActionStyle::Destructive;
    action.title = ZPLocalizedString("Delete");
    std::weak_ptr<PackagesConfirmationViewController> weak = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
    // The position is remembered from when the actions were asked for, and the lists may have been
    // rebuilt since. removeRow therefore checks the section and row again.
    action.handler = [weak, indexPath](std::function<void(bool)> completion) {
        if (auto screen = weak.lock())
            screen->removeRow(indexPath);
        if (completion)
            completion(true);
    };
    return { action };
}

void PackagesConfirmationViewController::removeRow(ui::IndexPath indexPath)
{
    if (indexPath.section == RequiredSection || indexPath.section < 0 || indexPath.section > 2)
        return;
    auto& packages = mutablePackages(indexPath.section);
    if (indexPath.row < 0 || indexPath.row >= static_cast<long>(packages.size()))
        return;
    // A copy, not a reference: after the erase below, a reference would no longer name the removed
    // package, whose identifier is still needed.
    const ZPRPackage package = packages[static_cast<size_t>(indexPath.row)];
    packages.erase(packages.begin() + indexPath.row);
    auto& manager = ZPRPackages::sharedPackages();
    // Erasing from the list only changes the screen. The mark has to leave the store too, because
    // refreshQueue reads the queue from there and would bring the row back.
    manager.setPackage(package.identifier, false, std::nullopt, 0);
    postCanceledOperation(package.identifier);
    // The tree on hand still holds the removed package: nothing may be confirmed with it, and
    // an answer still under way for it is dropped, until the rebuild below has answered.
    ++m_dryRunGeneration;
    m_dependsTree.reset();
    m_transaction.reset();
    m_waitingOnDependencies = true;
    // The title stays the same; the call switches the button off, now that m_waitingOnDependencies
    // is set.
    setButtonTitle(m_confirmButton->currentTitle());

    // The incompatible rows do not count here: with both other lists empty nothing is left to
    // install, and the screen closes.
    if (m_queued.empty() && m_required.empty()) {
        dismissViewControllerAnimated(true);
    } else {
        if (m_queued.empty()) {
            // The others were only there for the removed one's sake; they become the queue.
            m_queued = std::move(m_required);
            // A moved-from vector is valid but its contents are unspecified, so it is emptied
            // explicitly before the table is reloaded.
            m_required.clear();
            for (const auto& other : m_queued) {
                // Marks the package in the store with its own queued version; otherwise the
                // rebuild a second later would not find it in the queue.
                manager.setPackage(other.identifier, true, other.queuedVersion, 0);
                postCanceledOperation(other.identifier);
            }
        }
        m_table->reloadData();
    }
    std::weak_ptr<PackagesConfirmationViewController> weak = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
    // Confirm stays off during this second because the tree is gone and m_waitingOnDependencies is
    // set. The weak call does nothing if the screen no longer exists by then.
    Dispatch::main().asyncAfter(1.0, weakCall(weak, &PackagesConfirmationViewController::refreshQueue));
}

void PackagesConfirmationViewController::confirmQueue()
{
    // The task list is read afresh, since m_waitingOnTasks is only updated by blocks queued on the
    // main thread and can lag behind it.
    if (!ZPPipelineManager::sharedManager().tasksArray().empty() || m_waitingOnDependencies || m_refusedByDryRun || m_confirmed)
        return;
    // What is on screen now is what gets installed: a source update while the screen goes away
    // must not rebuild (and so drop) the queue.
    m_confirmed = true;
    std::weak_ptr<PackagesConfirmationViewController> weak = std::static_pointer_cast<PackagesConfirmationViewController>(shared_from_this());
    auto self = weak.lock();
    // The strong pointer is deliberate: once dismissed, the screen may have no other owner, and
    // launchQueueActions still needs its tree and transaction.
    dismissViewControllerAnimated(true, [self] {
        if (TessalinePersistentPreferences::sharedInstance().boolForKey("AutoVerboseViewForPackageTasks"))
            NotificationCenter::defaultCenter().post("ShowVerboseView");
        self->launchQueueActions();
    });
}

// The conditions are tested in order, so start is called only when a tree is at hand, nothing was
// refused and a transaction exists. If one of them fails, or start itself returns false, the whole
// queue is reset.
void PackagesConfirmationViewController::launchQueueActions()
{
    // Without a dry run for the queue on screen there is nothing to start: the stored queue
    // string may still be an earlier one, and must not be installed again.
    if (!m_dependsTree || m_refusedByDryRun || !m_transaction || !m_transaction->start())
        ZPRPackages::sharedPackages().resetPackagesQueue();
}

void PackagesConfirmationViewController::cancelQueue()
{
    // The packages listed here and those of the last queue string are told once the store no
    // longer holds their marks, so that what they read then is the empty queue.
    std::vector<std::string> identifiers = ZPAPTManager::queueArray();
    // Adds the packages on screen that the queue string lacks, each once: a string with a and b
    // and rows for b and c give a, b, c.
    for (long section : { QueuedSection, RequiredSection, IncompatibleSection })
        for (const auto& package : packagesInSection(section))
            if (std::find(identifiers.begin(), identifiers.end(), package.identifier) == identifiers.end())
                identifiers.push_back(package.identifier);
    // The identifiers are copied into both blocks, so the notifications do not depend on the
    // screen still being there.
    ZPRPackages::sharedPackages().resetPackagesQueue([identifiers] {
        Dispatch::main().async([identifiers] {
            for (const auto& identifier : identifiers)
                NotificationCenter::defaultCenter().post(ZPUpdateQueueStateNotificationName(identifier), {}, Dictionary { { "Message", "Canceled Operation" } });
        });
    });
    // Copied out of the member so that the completion does not touch the screen, which may be gone
    // by then.
    auto delegate = m_delegate;
    dismissViewControllerAnimated(true, [delegate] {
        if (auto listener = delegate.lock())
            listener->updateUI();
    });
}

void PackagesConfirmationViewController::continueQueuing()
{
    // Nothing is changed in the store, so the marks stay and the queue can be added to.
    dismissViewControllerAnimated(true);
}

void PackagesConfirmationViewController::scrollViewWillBeginDragging(ui::ScrollView&)
{
    m_isScrolling = true;
}

void PackagesConfirmationViewController::scrollViewDidEndDecelerating(ui::ScrollView&)
{
    // Cleared before the call, since refreshQueue returns at once while it is set. A rebuild
    // follows only if one was turned away during the scroll.
    m_isScrolling = false;
    if (m_needCacheRebuild)
        refreshQueue();
}

} // namespace tessaline
