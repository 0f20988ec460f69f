/*
 * Shows what a Debian archive contains and passes a private copy of it to the install queue.
 * viewDidLoad copies the archive and reads its control data on a background thread, then
 * showControl parses the text on the main thread, rebuilds the screen description and decides
 * whether Install is enabled. The copy has one owner at a time: the background work, then the
 * screen, then the install task if install is run. While the screen owns it, dismiss or the
 * destructor removes it.
 */
#include "manage/ImportedPackageViewController.h"
#include "kit/ZPNavigator.h"

#include "database/parsing/ZPParsingUtility.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/local/ZPLocalArchive.h"
#include "engine/local/ZPPackageDPKGInstallTask.h"
#include "engine/pipeline/ZPPipelineManager.h"
#include "platform/Dispatch.h"
#include "platform/FileSystem.h"
#include "platform/LocalizedBundle.h"

#include <utility>

namespace tessaline {

namespace {

Value headerRow(const std::string& text) { return Value(Dictionary { { "header", Value(text) } }); }

Value contentRow(const std::string& title, const std::string& subtitle)
{
    return Value(Dictionary { { "title", Value(title) }, { "subtitle", Value(subtitle) }, { "cellStyle", Value("subtitle") } });
}

// Gives an empty string both for a missing key and for a value that is not a string, so callers
// need only one test.
std::string textOf(const Dictionary& info, const std::string& key)
{
    auto found = info.find(key);
    return found != info.end() && found->second.string() ? *found->second.string() : std::string();
}

} // namespace

// Starts with one section holding a single "Loading Package Info" row, which stays until
// showControl replaces the description.
ImportedPackageViewController::ImportedPackageViewController(std::string path)
    : RootViewController(Dictionary { { "sections",
          Value(Array { Value(Dictionary { { "rows", Value(Array { Value(Dictionary { { "title", Value("Loading Package Info") } }) }) } }) }) } })
    , m_packagePath(std::move(path))
{
}

// Covers a screen that goes away without install or dismiss. Both of those leave m_privateCopy
// empty, so a copy is neither removed twice nor taken from the install task.
ImportedPackageViewController::~ImportedPackageViewController()
{
    if (!m_privateCopy.empty())
        ZPLocalArchive::removePrivateCopy(m_privateCopy);
}

// Builds the sections in display order: warning, fields, raw text. A package "foo" named "Foo"
// with raw text gets two sections and the title "Foo"; the application's own identifier adds the
// warning in front.
Dictionary ImportedPackageViewController::screenDataForControl(const Dictionary& packageInfo, const std::string& error)
{
    Array sections;
    const std::string identifier = textOf(packageInfo, "Package");
    if (identifier == kOwnIdentifier) {
        Value warning = contentRow("", ZPLocalizedString(kOwnPackageWarning));
        warning.dictionary()->erase("title");
        (*warning.dictionary())["subtitleColor"] = Value("#FF453A");
        sections.push_back(Value(Dictionary { { "rows", Value(Array { headerRow("Warnings"), warning }) } }));
    }
    Array fields { headerRow("Package Info") };
    // An error becomes the first row under the header, and fields that could be read still follow
    // it.
    if (!error.empty())
        fields.push_back(contentRow(error, ""));
    for (const auto& [name, value] : packageInfo) {
        // The raw text has its own section below, and values that are not strings have no text to
        // show.
        if (name == "rawPackage" || !value.string())
            continue;
        fields.push_back(contentRow(name, *value.string()));
    }
    sections.push_back(Value(Dictionary { { "rows", Value(std::move(fields)) } }));
    const std::string raw = textOf(packageInfo, "rawPackage");
    if (!raw.empty())
        sections.push_back(Value(Dictionary { { "rows", Value(Array { headerRow("Raw Info"), contentRow("Control", raw) }) } }));

    Dictionary data { { "sections", Value(std::move(sections)) } };
    std::string title = textOf(packageInfo, "Name");
    // The title falls back from Name to the identifier; with neither, the title key is left out.
    if (title.empty())
        title = identifier;
    if (!title.empty())
        data["title"] = Value(title);
    return data;
}

void ImportedPackageViewController::viewDidLoad()
{
    RootViewController::viewDidLoad();
    std::weak_ptr<ui::ViewController> weak = weak_from_this();
    // Wraps a method as a button action. The screen holds its bar items, so an action holding the
    // screen strongly would form a cycle and the destructor would not run.
    auto run = [weak](void (ImportedPackageViewController::*operation)()) {
        return [weak, operation] {
            if (auto self = std::static_pointer_cast<ImportedPackageViewController>(weak.lock()))
                ((*self).*operation)();
        };
    };
    m_installItem = ui::BarButtonItem::withTitle(ZPLocalizedString("Install"), run(&ImportedPackageViewController::install));
    // Nothing to install until the control data says what the archive is.
    m_installItem->enabled = false;
    m_cancelItem = ui::BarButtonItem::withTitle(ZPLocalizedString("Cancel"), run(&ImportedPackageViewController::dismiss));
    m_cancelItem->closesScreen = true;
    navigationItem().setRightBarButtonItem(m_installItem);
    navigationItem().setLeftBarButtonItem(m_cancelItem);

    // dpkg-deb may take its time over a large or odd archive: the screen shows "Loading" meanwhile.
    const std::string path = m_packagePath;
    performOnDefaultThread([weak, path] {
        // The control data is read from the copy, the same file that install hands to the task, so
        // the fields on screen describe what will be installed.
        const auto copy = ZPLocalArchive::makePrivateCopy(path);
        ZPLocalArchive::Control control;
        if (copy)
            control = ZPLocalArchive::controlOfArchiveAtPath(*copy);
        else
            control.error = ZPLocalArchive::isArchivePath(path) ? "The archive cannot be copied into the device" : "The file is not a Debian archive";
        // An empty string stands for "no copy". If the screen has gone by now nobody else knows of
        // the copy, so this block removes it.
        performOnMainThread([weak, control = std::move(control), copy = copy.value_or("")] {
            if (auto self = std::static_pointer_cast<ImportedPackageViewController>(weak.lock()))
                self->showControl(control.text, control.error, copy);
            else if (!copy.empty())
                ZPLocalArchive::removePrivateCopy(copy);
        });
    });
}

void ImportedPackageViewController::showControl(const std::string& text, const std::string& error, const std::string& copy)
{
    m_privateCopy = copy;
    auto stanzas = ZPParsingUtility::arrayFromPackagesFromString(text);
    // Only the first stanza counts; text without one leaves the fields empty and leads to the
    // message below.
    m_packageInfo = stanzas.empty() ? Dictionary {} : stanzas.front();
    std::string problem = error;
    if (problem.empty() && m_packageInfo.empty())
        problem = "The archive holds no control data";
    const std::string identifier = textOf(m_packageInfo, "Package");
    // The identifier names the install task and reaches dpkg's output handling: only one of the
    // Debian grammar is installable, and never Tessaline itself from a loose file.
    const bool installable = problem.empty() && identifier != kOwnIdentifier && ZPCommandLine::isValidPackageIdentifier(identifier);
    // The application's own package gets no problem text, because screenDataForControl shows the
    // warning for it. Otherwise a missing identifier and a malformed one, such as "my package"
    // with a space, get different messages.
    if (problem.empty() && !installable && identifier != kOwnIdentifier)
        problem = identifier.empty() ? "The archive names no package" : "The archive's package name is not valid";
    m_loaded = true;
    setData(screenDataForControl(m_packageInfo, problem));
    if (m_installItem) {
        m_installItem->enabled = installable;
        if (auto navigation = navigationController())
            navigation->updateNavigationBar();
    }
}

void ImportedPackageViewController::install()
{
    // A second call stops here, since the first one disables the item and empties m_privateCopy.
    if (!m_installItem || !m_installItem->enabled || m_privateCopy.empty())
        return;
    // The copy is the task's from here: it removes it when dpkg is done.
    const std::string path = std::exchange(m_privateCopy, std::string());
    m_installItem->enabled = false;
    const std::string identifier = textOf(m_packageInfo, "Package");
    auto presenter = presentingViewController();
    // Captures the path and identifier by value and not the screen, which may already be destroyed
    // when the dismissal completes.
    auto queue = [path, identifier] {
        auto start = [path, identifier] {
            ZPPipelineManager::sharedManager().queueTask(std::make_shared<ZPPackageDPKGInstallTask>(path, identifier));
        };
        // The install starts once the tasks' output shows, or at once when there is no window.
        auto navigator = ZPNavigator::shared();
        // When presentTaskOutput returns false the task is queued directly, so the install does
        // not depend on the output being shown.
        if (!navigator || !navigator->presentTaskOutput(start))
            start();
    };
    // With a presenter, queueing waits for the dismissal to finish, so the task output is not
    // presented while this screen is still closing.
    if (presenter)
        presenter->dismissViewControllerAnimated(true, queue);
    else
        queue();
}

// Before the background work delivers a copy there is nothing to remove here; a copy that arrives
// later is removed by the main-thread block or the destructor.
void ImportedPackageViewController::dismiss()
{
    // Only the private copy goes; the file the user opened is theirs.
    if (!m_privateCopy.empty())
        ZPLocalArchive::removePrivateCopy(std::exchange(m_privateCopy, std::string()));
    if (auto presenter = presentingViewController())
        presenter->dismissViewControllerAnimated(true);
}

void ImportedPackageViewController::paletteWillChangeToStyle(std::uint64_t style)
{
    // Style 0 puts white cells on a pale grey background. Other styles must drop these overrides,
    // or the pale colours would stay after a change from style 0.
    if (style == 0) {
        setOverrideColor(ui::Color::rgb(0.94, 0.94, 0.96), "backgroundColor");
        setOverrideColor(ui::Color::whiteColor(), "cellBackgroundColor");
    } else {
        resetOverridesColors();
    }
}

void ImportedPackageViewController::paletteDidChange(const std::shared_ptr<ZPPalette>& palette)
{
    RootViewController::paletteDidChange(palette);
    if (auto table = tableView())
        table->reloadData();
}

} // namespace tessaline
