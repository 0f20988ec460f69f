/*
 * Shows a backup's sources and packages as two tickable lists and restores the ticked entries,
 * sources first, then packages. A confirmation, with authentication if the preference asks for it,
 * leads to the sources part, which filters the locations and imports them off the main thread. The
 * packages part runs once no source refresh is pending, or straight away when there is nothing to
 * add; it queues the packages, leaves the screen and reports the skipped sources. The flag
 * m_restoring spans the whole run, so each path through the sources part has to end in the
 * packages part, which clears it.
 */
#include "app/restore/TessalineSetupRestorationViewController.h"

#include "kit/containers/RootViewController.h"
#include "database/model/ZPRSource.h"
#include "database/packages/ZPRPackages.h"
#include "database/preferences/TessalinePersistentPreferences.h"
#include "engine/apt/ZPAPTManager.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "engine/sources/ZPRSources.h"
#include "kit/ZPPackageScreens.h"
#include "framework/callbacks/WeakCall.h"
#include "platform/Dispatch.h"
#include "platform/LocalizedBundle.h"
#include "platform/Log.h"
#include "platform/OwnerAuthentication.h"
#include "platform/ui/Alert.h"

#include <algorithm>
#include <cctype>
#include <iterator>

namespace tessaline {

namespace {

// Serves both as the tables' row height and as the factor for each list's frame in setContent; if
// the two differed, rows would be cut off or leave a gap.
constexpr double kRowHeight = 44;
// A list grows with its rows up to this many and then scrolls on its own: a list as tall as
// thousands of rows would build a cell for every one of them.
constexpr std::size_t kMaximumRowsTall = 50;
constexpr double kMargin = 16;
constexpr double kTitleHeight = 34;
constexpr double kSelectedHeight = 22;
constexpr const char* kAlertTitle = "Tessaline Setup Restoration";

// Puts the count in by text replacement, not through a printf call, so a translation without "%lu"
// is shown as it stands, without a number. A count of 3 gives "Selected (3)" from the untranslated
// text.
std::string selectedText(std::size_t count)
{
    std::string format = ZPLocalizedString("Selected (%lu)");
    const auto at = format.find("%lu");
    if (at != std::string::npos)
        format.replace(at, 3, std::to_string(count));
    return format;
}

// Keeps the order of the list, which is therefore the order in which sources are added and
// packages queued. The keys are copies, so later ticks don't affect a list already taken.
std::vector<std::string> keysSelected(const ZPRestoreSelection& selection)
{
    std::vector<std::string> keys;
    for (const auto& [key, selected] : selection)
        if (selected)
            keys.push_back(key);
    return keys;
}

// Backup entries come from a service: one that would break a line of the alert is shown escaped.
std::string printable(const std::string& text)
{
    // Each control byte turns into one '?', so a line feed between a and b shows as "a?b". Reading
    // the bytes as unsigned matters: as negative chars, the bytes of UTF-8 characters would also
    // count as below 0x20.
    std::string shown;
    for (unsigned char c : text)
        shown += (c < 0x20 || c == 0x7f) ? '?' : char(c);
    if (shown.size() <= 200)
        return shown;
    // The limit is in bytes. Continuation bytes of UTF-8 have the form 10xxxxxx, so the cut moves
    // back to the start of a character: if a three-byte character starts at 199, bytes 200 and 201
    // belong to it, the cut becomes 199 and the character is dropped whole.
    std::size_t cut = 200;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80)
        --cut; // not inside a character
    return shown.substr(0, cut) + "…";
}

} // namespace

TessalineSetupRestorationViewController::~TessalineSetupRestorationViewController() = default;

std::vector<std::string> TessalineSetupRestorationViewController::selectedSources() const
{
    return keysSelected(m_sources);
}

std::vector<std::string> TessalineSetupRestorationViewController::selectedPackages() const
{
    return keysSelected(m_packages);
}

// Walks the list and copies its selected keys on each call, so the cost grows with the length of
// the list.
std::size_t TessalineSetupRestorationViewController::countOfSelectedSources() const
{
    return selectedSources().size();
}

std::size_t TessalineSetupRestorationViewController::countOfSelectedPackages() const
{
    return selectedPackages().size();
}

// Turns a backup entry into the form the sources code is given, or nothing if it can't be used.
// Only the scheme is lowered in case; host and path keep theirs, since a path may depend on it.
std::optional<std::string> TessalineSetupRestorationViewController::restorableLocation(const std::string& given)
{
    // An entry without "://" is refused; no scheme is assumed for it.
    const auto separator = given.find("://");
    if (separator == std::string::npos)
        return std::nullopt;
    std::string location = given;
    std::transform(location.begin(), location.begin() + std::ptrdiff_t(separator), location.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The scheme was lowered first, so "HTTPS" passes as well.
    if (location.rfind("https://", 0) != 0 && location.rfind("http://", 0) != 0)
        return std::nullopt;
    // With the slash added, two entries that differ only by it become equal strings, which the
    // duplicate search in launchSetupRestorationSourcesPart relies on. The prefix test has made
    // sure that the string isn't empty.
    if (location.back() != '/')
        location += '/';
    if (location == "http:///" || location == "https:///" || !ZPRSources::isAcceptableLocation(location))
        return std::nullopt;
    return location;
}

// --- View ------------------------------------------------------------------------------------

void TessalineSetupRestorationViewController::loadView()
{
    ZPPalettedViewController::loadView();
    m_scrollView = std::make_shared<ui::ScrollView>();
    view()->addSubview(m_scrollView);
    m_scrollView->setFillsSuperview(true);
    auto makeTitle = [] {
        auto label = std::make_shared<ui::Label>();
        label->setFont(ui::Font::boldSystemFontOfSize(22));
        return label;
    };
    auto makeSelected = [] {
        auto label = std::make_shared<ui::Label>();
        label->setFont(ui::Font::systemFontOfSize(15));
        label->setTextAlignment(ui::TextAlignment::Right);
        return label;
    };
    m_sourcesTitle = makeTitle();
    m_selectedSourcesLabel = makeSelected();
    m_sourcesTable = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    m_packagesTitle = makeTitle();
    m_selectedPackagesLabel = makeSelected();
    m_packagesTable = std::make_shared<ui::TableView>(ui::TableViewStyle::Plain);
    for (const std::shared_ptr<ui::View>& part : std::vector<std::shared_ptr<ui::View>> { m_sourcesTitle, m_selectedSourcesLabel,
             m_sourcesTable, m_packagesTitle, m_selectedPackagesLabel, m_packagesTable })
        m_scrollView->addSubview(part);
    // Added to the view itself and not to the scroll view, so the bar stays at the top while the
    // page scrolls, and added last so that it lies above the page.
    m_progress = std::make_shared<ui::ProgressView>();
    view()->addSubview(m_progress);
    // Captures the bare pointer: a shared one would let the controller's own view keep the
    // controller alive.
    view()->layoutHandler = [this] { layoutContent(); };
}

// Stacks the two lists from top to bottom using the heights worked out by setContent, so
// setContent has to run first whenever the number of rows changes.
void TessalineSetupRestorationViewController::layoutContent()
{
    const auto bounds = view()->bounds();
    // Held at zero for a view narrower than both margins. At 375 wide this gives 343, of which the
    // count label gets 160 and the title 183; on narrow views the label takes half.
    const double width = std::max(0.0, bounds.width - 2 * kMargin);
    const double labelWidth = std::min(160.0, width / 2);
    double y = kMargin;
    // Advances y, captured by reference, so the second call starts below the first list. With
    // three sources the list is 132 high, and the packages title starts at 16 + 34 + 8 + 132 + 32
    // = 222.
    auto placeList = [&](const std::shared_ptr<ui::Label>& title, const std::shared_ptr<ui::Label>& selected,
                         const std::shared_ptr<ui::TableView>& table, double height) {
        title->setFrame({ kMargin, y, width - labelWidth, kTitleHeight });
        // Starts 12 below the title's top, so that both labels end on the same bottom edge.
        selected->setFrame({ kMargin + width - labelWidth, y + kTitleHeight - kSelectedHeight, labelWidth, kSelectedHeight });
        y += kTitleHeight + 8;
        table->setFrame({ kMargin, y, width, height });
        y += height + 2 * kMargin;
    };
    placeList(m_sourcesTitle, m_selectedSourcesLabel, m_sourcesTable, m_sourcesHeight);
    placeList(m_packagesTitle, m_selectedPackagesLabel, m_packagesTable, m_packagesHeight);
    // By now y is past the second list and its spacing, so it is the full height of the page.
    m_scrollView->setContentSize({ bounds.width, y });
    m_progress->setFrame({ 0, 0, bounds.width, 2 });
}

void TessalineSetupRestorationViewController::viewDidLoad()
{
    ZPPalettedViewController::viewDidLoad();
    m_progress->setHidden(true);
    setTitle(ZPLocalizedString("Setup Restoration"));
    m_sourcesTitle->setText(ZPLocalizedString("Sources"));
    m_packagesTitle->setText(ZPLocalizedString("Packages"));
    // The button's handler holds the controller weakly, as the controller owns the navigation item
    // that keeps the handler. Getting the pointer requires a shared_ptr to own the controller
    // already, so this can't move to the constructor.
    std::weak_ptr<TessalineSetupRestorationViewController> weak
        = std::static_pointer_cast<TessalineSetupRestorationViewController>(shared_from_this());
    navigationItem().setRightBarButtonItem(ui::BarButtonItem::withTitle(ZPLocalizedString("Restore now"), weakCall(weak, &TessalineSetupRestorationViewController::restoreTessalineSetup)));
    auto self = weak.lock();
    for (const auto& table : { m_sourcesTable, m_packagesTable }) {
        table->dataSource = std::static_pointer_cast<ui::TableViewDataSource>(self);
        table->delegate = std::static_pointer_cast<ui::TableViewDelegate>(self);
        table->rowHeight = kRowHeight;
        // The page scrolls as a whole; each list is as tall as its rows, up to a limit.
        table->setScrollEnabled(false);
        // The name has to match the one cellForRowAtIndexPath dequeues with.
        table->registerCell("genericCell", [](const std::string& identifier) {
            return std::make_shared<ui::TableViewCell>(ui::TableViewCellStyle::Default, identifier);
        });
    }
    addBackSwipe(*view(), self);
    // The page covers the screen and takes the drags that start on it: it goes back as well.
    addBackSwipe(*m_scrollView, self);
    // So does a list long enough to scroll on its own, which takes the drags on its rows.
    addBackSwipe(*m_sourcesTable, self);
    addBackSwipe(*m_packagesTable, self);
    // Comes after the table setup because it turns scrolling back on for a list above the row
    // limit, which the loop has just turned off.
    setContent();
}

// Can run before the view exists: the heights are stored in any case, and parts not yet made are
// passed over. viewDidLoad calls it again once they are there.
void TessalineSetupRestorationViewController::setContent()
{
    // An empty list still gets the height of one row, for its placeholder. So 0 rows give 44, 3
    // give 132, and 2000 give 50 * 44 = 2200.
    auto heightFor = [](std::size_t rows) { return double(std::clamp<std::size_t>(rows, 1, kMaximumRowsTall)) * kRowHeight; };
    m_sourcesHeight = heightFor(m_sources.size());
    m_packagesHeight = heightFor(m_packages.size());
    if (m_sourcesTable)
        m_sourcesTable->setScrollEnabled(m_sources.size() > kMaximumRowsTall);
    if (m_packagesTable)
        m_packagesTable->setScrollEnabled(m_packages.size() > kMaximumRowsTall);
    if (m_selectedSourcesLabel)
        m_selectedSourcesLabel->setText(selectedText(countOfSelectedSources()));
    if (m_selectedPackagesLabel)
        m_selectedPackagesLabel->setText(selectedText(countOfSelectedPackages()));
    for (const auto& table : { m_sourcesTable, m_packagesTable }) {
        if (!table)
            continue;
        table->setBackgroundColor(ui::Color::clearColor());
        table->separatorColor = ui::Color::clearColor();
    }
    // layoutContent uses the labels and tables without testing them, so it must wait until they
    // are made.
    if (isViewLoaded())
        layoutContent();
}

// Style 0 gets a pale page with white cells. Other styles drop the overrides, or those colours
// would stay on after a switch away from 0.
void TessalineSetupRestorationViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    if (style == 0) {
        setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96, 1.0), "backgroundColor");
        setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        resetOverridesColors();
    }
}

void TessalineSetupRestorationViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    // A palette change may come before loadView. One table stands for all the parts, since
    // loadView makes them together.
    if (!palette || !m_sourcesTable)
        return;
    view()->setBackgroundColor(palette->backgroundColor());
    m_sourcesTitle->setTextColor(palette->primaryTextColor());
    m_packagesTitle->setTextColor(palette->primaryTextColor());
    m_selectedSourcesLabel->setTextColor(palette->secondaryTextColor());
    m_selectedPackagesLabel->setTextColor(palette->secondaryTextColor());
    // Cells take their colours when they are filled, so the rows must be asked for again.
    m_sourcesTable->reloadData();
    m_packagesTable->reloadData();
}

// --- Tables ----------------------------------------------------------------------------------

ZPRestoreSelection* TessalineSetupRestorationViewController::selectionOf(const ui::TableView& table)
{
    // Both tables share this data source and are told apart by address. Callers have to handle the
    // null given for another table.
    if (&table == m_sourcesTable.get())
        return &m_sources;
    if (&table == m_packagesTable.get())
        return &m_packages;
    return nullptr;
}

// An empty list reports one row, which carries the placeholder text, so a row number is no proof
// that an entry exists.
long TessalineSetupRestorationViewController::numberOfRowsInSection(ui::TableView& table, long)
{
    const auto* selection = selectionOf(table);
    return selection ? long(std::max<std::size_t>(1, selection->size())) : 0;
}

std::shared_ptr<ui::TableViewCell> TessalineSetupRestorationViewController::cellForRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    auto cell = table.dequeueReusableCellWithIdentifier("genericCell");
    const auto* selection = selectionOf(table);
    if (!cell || !selection || indexPath.row < 0)
        return cell;
    // The placeholder row has no entry behind it, so the list must not be indexed for it, neither
    // for the text nor for the tick.
    const bool placeholder = selection->empty();
    if (placeholder)
        cell->textLabel()->setText(ZPLocalizedString(selection == &m_sources ? "0 source to restore" : "0 packages to restore"));
    else if (std::size_t(indexPath.row) < selection->size())
        cell->textLabel()->setText((*selection)[std::size_t(indexPath.row)].first);
    cell->textLabel()->setFont(ui::Font::systemFontOfSize(17));
    if (auto palette = this->palette()) {
        cell->setBackgroundColor(palette->cellBackgroundColor());
        // Same colour as the normal background, so a selected row doesn't change its look; the
        // checkmark and text colour show the state.
        cell->selectedBackgroundColor = palette->cellBackgroundColor();
        cell->setTintColor(palette->tintColor());
    }
    const bool selected = !placeholder && std::size_t(indexPath.row) < selection->size() && (*selection)[std::size_t(indexPath.row)].second;
    setCell(*cell, selected);
    return cell;
}

// Shared by filling and ticking, so a tick updates the row in place without a reload. The
// accessory is set in both cases because a reused cell may still carry a checkmark.
void TessalineSetupRestorationViewController::setCell(ui::TableViewCell& cell, bool selected)
{
    auto palette = this->palette();
    if (palette)
        cell.textLabel()->setTextColor(selected ? palette->tintColor() : palette->secondaryTextColor());
    cell.setAccessoryType(selected ? ui::TableViewCellAccessory::Checkmark : ui::TableViewCellAccessory::None);
}

void TessalineSetupRestorationViewController::didSelectRowAtIndexPath(ui::TableView& table, ui::IndexPath indexPath)
{
    // A row ticked from the keyboard stays the keyboard's row: it keeps its focus ring and the
    // next Space or Return unticks it. A tap leaves no row selected.
    if (!(table.isFocused() && table.showsKeyboardRow()))
        table.deselectRowAtIndexPath(indexPath, true);
    // Selecting the placeholder ends here, as does a row beyond the end of the list.
    auto* selection = selectionOf(table);
    if (!selection || selection->empty() || indexPath.row < 0 || std::size_t(indexPath.row) >= selection->size())
        return;
    // Taken by reference so that the change lands in the list itself, which the counts and the
    // restore read.
    auto& entry = (*selection)[std::size_t(indexPath.row)];
    entry.second = !entry.second;
    // There may be no cell for the row at this moment; cellForRowAtIndexPath then draws the new
    // state from the list later.
    if (auto cell = table.cellForRowAtIndexPath(indexPath))
        setCell(*cell, entry.second);
    if (selection == &m_sources)
        m_selectedSourcesLabel->setText(selectedText(countOfSelectedSources()));
    else
        m_selectedPackagesLabel->setText(selectedText(countOfSelectedPackages()));
}

// --- Restoring -------------------------------------------------------------------------------

void TessalineSetupRestorationViewController::showAlert(const std::string& title, const std::string& message)
{
    // The title is translated here, while the message is shown as given, so callers pass an
    // untranslated title and a finished message.
    auto alert = ui::AlertController::make(ZPLocalizedString(title), message);
    alert->addAction({ ZPLocalizedString("Close"), ui::AlertActionStyle::Cancel, nullptr });
    // The navigator comes first because this controller may already have been popped, as it is
    // when the packages part reports skipped sources.
    if (auto navigator = ZPNavigator::shared(); navigator && navigator->frontScreen())
        navigator->presentAlert(alert);
    else
        presentViewController(alert, true);
}

// Checks and asks, but changes nothing itself; the work starts in launchSetupRestoration after the
// answer.
void TessalineSetupRestorationViewController::restoreTessalineSetup()
{
    if (m_restoring)
        return;
    if (countOfSelectedSources() == 0 && countOfSelectedPackages() == 0) {
        auto alert = ui::AlertController::make(ZPLocalizedString(kAlertTitle),
            ZPLocalizedString("You do not have any sources, or packages selected for restoration. Please select some items in the list before attempting to restore"));
        alert->addAction({ ZPLocalizedString("OK"), ui::AlertActionStyle::Cancel, nullptr });
        presentViewController(alert, true);
        return;
    }
    auto alert = ui::AlertController::make(ZPLocalizedString(kAlertTitle),
        ZPLocalizedString("Do you really want to restore the backup as selected? Please note that if you don't restore all your sources, packages may be not found and so couldn't be restored."));
    // The alert and the authentication can outlast the screen. If it is gone by then, the answer
    // has no effect.
    std::weak_ptr<TessalineSetupRestorationViewController> weak
        = std::static_pointer_cast<TessalineSetupRestorationViewController>(shared_from_this());
    alert->addAction({ ZPLocalizedString("Restore now"), ui::AlertActionStyle::Default, [weak](const ui::AlertAction&) {
                          // Read when the button is pressed, so the setting in force at that
                          // moment decides.
                          if (!TessalinePersistentPreferences::sharedInstance().boolForKey("AuthenticationForPackagesManagementTasks")) {
                              if (auto self = weak.lock())
                                  self->launchSetupRestoration();
                              return;
                          }
                          OwnerAuthentication::evaluatePolicy(ZPLocalizedString("Please authenticate yourself to restore your Tessaline setup"),
                              [weak](OwnerAuthenticationResult result) {
                                  // The result may arrive on another thread, while the restore and
                                  // the alert touch views, so both wait for the main thread.
                                  performOnMainThread([weak, result] {
                                      auto self = weak.lock();
                                      if (!self)
                                          return;
                                      if (result == OwnerAuthenticationResult::Succeeded)
                                          self->launchSetupRestoration();
                                      else
                                          self->showAlert("Tessaline Authentication", result == OwnerAuthenticationResult::CannotEvaluate
                                                  ? OwnerAuthentication::refusalMessage()
                                                  : ZPLocalizedString("Failed to authenticate yourself. Try again."));
                                  });
                              });
                      } });
    alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, nullptr });
    alert->setPreferredAction(0);
    presentViewController(alert, true);
}

// Checks the flag again because it is still clear while the confirmation or authentication is
// open, and a second confirmation could arrive by then.
void TessalineSetupRestorationViewController::launchSetupRestoration()
{
    if (m_restoring)
        return;
    m_restoring = true;
    m_progress->setHidden(false);
    if (auto item = navigationItem().rightBarButtonItem())
        item->enabled = false;
    // Asks the bar to update after the button is disabled, so that the change becomes visible.
    if (auto navigation = navigationController())
        navigation->updateNavigationBar();
    if (countOfSelectedSources() > 0)
        launchSetupRestorationSourcesPart();
    else
        launchSetupRestorationPackagesPart();
}

void TessalineSetupRestorationViewController::launchSetupRestorationSourcesPart()
{
    std::vector<std::string> toAdd;
    // Entries refused in an earlier run must not turn up in this run's report.
    m_skipped.clear();
    for (const auto& given : selectedSources()) {
        const auto location = restorableLocation(given);
        if (!location) {
            ZPLog("Not restoring the source location %s", printable(given).c_str());
            m_skipped.push_back(given);
            continue;
        }
        // A source the store already has (under either scheme) keeps its files and its record.
        if (ZPRSources::sourceExists(*location) || std::find(toAdd.begin(), toAdd.end(), *location) != toAdd.end())
            continue;
        toAdd.push_back(*location);
    }
    // All the chosen sources were refused or already known; the packages still have to be
    // restored.
    if (toAdd.empty()) {
        launchSetupRestorationPackagesPart();
        return;
    }
    // Serves the warning and its list of locations; toAdd itself stays complete for "Continue".
    std::vector<std::string> plain;
    std::copy_if(toAdd.begin(), toAdd.end(), std::back_inserter(plain), [](const std::string& location) { return location.rfind("http://", 0) == 0; });
    if (plain.empty()) {
        addSources(toAdd);
        return;
    }
    // The warning the sources manager gives before plain http, asked once for the whole backup;
    // "Cancel" restores the rest.
    std::string message = ZPRSources::httpWarningMessage();
    for (const auto& location : plain)
        message += "\n" + location;
    auto alert = ui::AlertController::make(ZPLocalizedString("Warning"), message);
    std::weak_ptr<TessalineSetupRestorationViewController> weak
        = std::static_pointer_cast<TessalineSetupRestorationViewController>(shared_from_this());
    // Both buttons go on to addSources, since stopping here would leave the progress bar showing
    // and m_restoring set. With only http sources the filtered list is empty, and addSources moves
    // straight to the packages. The list is captured by value because the handler runs after this
    // method has returned.
    alert->addAction({ ZPLocalizedString("Cancel"), ui::AlertActionStyle::Cancel, [weak, toAdd](const ui::AlertAction&) {
                          std::vector<std::string> secure;
                          std::copy_if(toAdd.begin(), toAdd.end(), std::back_inserter(secure),
                              [](const std::string& location) { return location.rfind("https://", 0) == 0; });
                          if (auto self = weak.lock())
                              self->addSources(secure);
                      } });
    alert->addAction({ ZPLocalizedString("Continue"), ui::AlertActionStyle::Default, [weak, toAdd](const ui::AlertAction&) {
                          if (auto self = weak.lock())
                              self->addSources(toAdd);
                      } });
    presentViewController(alert, true);
}

void TessalineSetupRestorationViewController::addSources(const std::vector<std::string>& toAdd)
{
    if (toAdd.empty()) {
        launchSetupRestorationPackagesPart();
        return;
    }
    std::weak_ptr<TessalineSetupRestorationViewController> weak
        = std::static_pointer_cast<TessalineSetupRestorationViewController>(shared_from_this());
    // Purging and importing run off the main thread so the screen stays responsive; the work holds
    // its own copy of the list. A failed purge is logged and the import still goes ahead.
    performOnDefaultThread([weak, toAdd] {
        // Leftovers of an earlier copy of a source being added must not outlive its new record.
        for (const auto& location : toAdd)
            if (auto error = ZPAPTManager::purgeSourceFromSandbox(location))
                ZPLog("Cannot purge %s before restoring it: %s", location.c_str(), error->localizedDescription.c_str());
        ZPRSources::sharedSources().importSourcesWithLocations(
            toAdd,
            [weak](std::vector<std::string> inserted) {
                // The wait flag and the observer belong to the main thread, where sourcesRefreshed
                // also uses them.
                performOnMainThread([weak, inserted] {
                    auto self = weak.lock();
                    if (!self)
                        return;
                    // Followed only from here on: a refresh that ended before these were queued
                    // is not theirs.
                    self->m_waitingForRefreshes = true;
                    // Registered before the refresh is asked for, so a completion posted during
                    // that call is noticed. If it has already finished the wait, the direct call
                    // below finds the flag cleared and returns.
                    self->m_refreshDoneObserver = ObserverToken(NotificationCenter::defaultCenter().addObserver(
                        ZPPipelineSourceRefreshComplete, self.get(), weakCall(weak, &TessalineSetupRestorationViewController::sourcesRefreshed)));
                    ZPRSources::sharedSources().refreshSources(inserted);
                    // Nothing was queued (nothing new, or refreshing is not possible yet): go on now.
                    if (ZPPipelineManager::sharedManager().sourceRefreshCount() == 0)
                        self->sourcesRefreshed();
                });
            },
            true);
    });
}

// Called for completion notices and once directly, so it has to bear extra calls. With three
// refreshes queued, calls that find 2 or 1 left return, and the one that finds 0 goes on.
void TessalineSetupRestorationViewController::sourcesRefreshed()
{
    if (!m_waitingForRefreshes || ZPPipelineManager::sharedManager().sourceRefreshCount() != 0)
        return;
    // Cleared before moving on, so that a later call can't queue the packages a second time.
    m_waitingForRefreshes = false;
    m_refreshDoneObserver.reset();
    launchSetupRestorationPackagesPart();
}

// The last step of each run, reached with or without sources. It comes after the refreshes because
// packages may be found only through the sources just added.
void TessalineSetupRestorationViewController::launchSetupRestorationPackagesPart()
{
    for (const auto& identifier : selectedPackages())
        ZPRPackages::sharedPackages().setPackage(identifier, true, std::nullopt, ZPQueueOperationNone);
    m_restoring = false;
    m_progress->setHidden(true);
    // The screen is left before the report is shown, so the alert goes to whichever screen is then
    // in front and isn't lost with this one.
    if (auto navigation = navigationController())
        navigation->popViewControllerAnimated(true);
    if (!m_skipped.empty()) {
        std::string list;
        for (const auto& skipped : m_skipped)
            list += "\n" + printable(skipped);
        // Passes the bare title because showAlert translates it; the list of entries is joined on
        // after the message has been translated.
        showAlert(kAlertTitle, ZPLocalizedString("These sources were not restored because their addresses are not usable http or https addresses:") + list);
    }
}

} // namespace tessaline
