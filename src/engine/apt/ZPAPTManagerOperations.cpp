#include "engine/apt/ZPAPTManager.h"

#include "debian/ZPStatusFile.h"
#include "engine/apt/ZPCommandLine.h"
#include "framework/ZPPlatform.h"
#include "platform/DeviceRoot.h"
#include "platform/RootDirectory.h"
#include "platform/Dispatch.h"
#include "platform/DpkgFileListLimits.h"
#include "platform/DpkgStatusLimits.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Strings.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

namespace tessaline {

namespace {
constexpr const char* kInstallFlags = " --reinstall --fix-missing --fix-broken --quiet --assume-yes --allow-unauthenticated --allow-downgrades --ignore-hold";
constexpr const char* kInstallFlagsWithoutDowngrades = " --reinstall --fix-missing --fix-broken --quiet --assume-yes --allow-unauthenticated --ignore-hold";
constexpr const char* kRefusedText = "E: Refused: a package identifier, version or path is not valid for a command line.";

// The second of a line's words (apt's listings put the name or version there), runs of spaces
// counting as one; none when the line has fewer.
std::optional<std::string> secondWord(const std::string& line)
{
    std::size_t words = 0;
    for (auto& word : componentsSeparatedBy(line, ' '))
        if (!word.empty() && ++words == 2)
            return std::move(word);
    return std::nullopt;
}

// apt reports its progress and dpkg's errors on the runner's status descriptor.
std::string statusOption()
{
    return " -o APT::Status-Fd=" + std::to_string(ZPAPTManager::kStatusDescriptor);
}

// dpkg reports each package's state and errors there.
std::string dpkgStatusOption()
{
    return " --status-fd " + std::to_string(ZPAPTManager::kStatusDescriptor);
}

std::optional<std::string> aptGetCommand(const char* verb, const std::string& queue, const char* flags)
{
    if (!ZPCommandLine::isValidQueueString(queue))
        return std::nullopt;
    return std::string("apt-get ") + verb + " " + queue + " --config-file " + ZPAPTManager::configurationArgument() + statusOption() + flags;
}

// Each entry is checked on its own and becomes one word of the command line.
std::optional<std::string> aptGetCommand(const char* verb, const std::vector<std::string>& entries, const char* flags)
{
    if (entries.empty())
        return std::nullopt;
    std::string words;
    for (const auto& entry : entries) {
        if (!ZPCommandLine::isValidQueueEntry(entry))
            return std::nullopt;
        words += words.empty() ? entry : " " + entry;
    }
    return std::string("apt-get ") + verb + " " + words + " --config-file " + ZPAPTManager::configurationArgument() + statusOption() + flags;
}
} // namespace

bool ZPAPTManager::systemVersionAllowsDowngrades(const std::string& systemVersion)
{
    // Numeric comparison with "11.0", part by part: 10.3.3 is smaller, 11.0 and 12.4 are not.
    auto current = componentsSeparatedBy(systemVersion, '.');
    std::vector<std::string> reference { "11", "0" };
    const size_t count = std::max(current.size(), reference.size());
    for (size_t i = 0; i < count; ++i) {
        const long a = i < current.size() ? std::strtol(current[i].c_str(), nullptr, 10) : 0;
        const long b = i < reference.size() ? std::strtol(reference[i].c_str(), nullptr, 10) : 0;
        if (a != b)
            return a > b;
    }
    return true;
}

std::optional<std::string> ZPAPTManager::installCommand(const std::string& queue, const std::string& systemVersion)
{
    return aptGetCommand("install", queue, systemVersionAllowsDowngrades(systemVersion) ? kInstallFlags : kInstallFlagsWithoutDowngrades);
}

std::optional<std::string> ZPAPTManager::installCommand(const std::vector<std::string>& entries, const std::string& systemVersion)
{
    return aptGetCommand("install", entries, systemVersionAllowsDowngrades(systemVersion) ? kInstallFlags : kInstallFlagsWithoutDowngrades);
}

std::optional<std::string> ZPAPTManager::removeCommand(const std::string& queue)
{
    return aptGetCommand("remove", queue, kInstallFlags);
}

std::optional<std::string> ZPAPTManager::upgradeCommand(const std::string& queue)
{
    return aptGetCommand("upgrade", queue, kInstallFlags);
}

std::optional<std::string> ZPAPTManager::holdCommand(const std::string& identifier, bool hold)
{
    if (!ZPCommandLine::isValidPackageIdentifier(identifier))
        return std::nullopt;
    return std::string("apt-mark ") + (hold ? "hold" : "unhold") + " " + identifier + " --config-file " + configurationArgument();
}

std::optional<std::string> ZPAPTManager::installDPKGCommand(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    return "dpkg" + dpkgStatusOption() + " -i " + ZPCommandLine::shellQuoted(path);
}

std::optional<std::string> ZPAPTManager::packageInfoCommand(const std::string& path)
{
    if (path.empty())
        return std::nullopt;
    return "dpkg -I " + ZPCommandLine::shellQuoted(path) + " control";
}

std::string ZPAPTManager::generateCachesCommand()
{
    return "apt-cache gencaches --config-file " + configurationArgument();
}

std::string ZPAPTManager::fixPartiallyInstalledPackagesCommand()
{
    return "dpkg" + dpkgStatusOption() + " --configure -a && apt-get install -f --config-file " + configurationArgument() + statusOption()
        + " && dpkg" + dpkgStatusOption() + " --configure -a";
}

std::string ZPAPTManager::configurePendingPackagesCommand()
{
    return "dpkg" + dpkgStatusOption() + " --configure -a";
}

std::optional<std::string> ZPAPTManager::dryRunCommand(const std::string& queue)
{
    if (!ZPCommandLine::isValidQueueString(queue))
        return std::nullopt;
    // apt asks its question only when it would do more than the queue names; a queue of named
    // packages alone goes straight on to the unpacking. Without the archives that ends in
    // "ordering was unable to handle the media swap", and with archives kept from an earlier
    // run it would install them for real. A simulation never gets that far on the device root.
    return "apt-get install " + queue + " --config-file " + configurationArgument()
        + " --reinstall --fix-missing --fix-broken --show-upgraded --quiet --no-download --assume-no --simulate";
}

std::optional<std::string> ZPAPTManager::dependsCommand(const std::string& identifier)
{
    if (!ZPCommandLine::isValidPackageIdentifier(identifier))
        return std::nullopt;
    return "apt-cache --no-generate depends " + identifier + " --config-file " + configurationArgument();
}

std::optional<std::string> ZPAPTManager::availableVersionsCommand(const std::string& identifier)
{
    if (!ZPCommandLine::isValidPackageIdentifier(identifier))
        return std::nullopt;
    return "apt list -a " + identifier + " --config-file " + configurationArgument();
}

std::optional<std::string> ZPAPTManager::policyCommand(const std::string& identifier)
{
    if (!ZPCommandLine::isValidPackageIdentifier(identifier))
        return std::nullopt;
    return "apt-cache policy " + identifier + " --config-file " + configurationArgument();
}

ZPAPTOutcome ZPAPTManager::runOperation(const std::optional<std::string>& innerCommand, const UpdateBlock& updateBlock, ZPRunReport* report)
{
    if (!innerCommand) {
        ZPLog("%s", kRefusedText);
        if (report)
            report->addOutputLine(kRefusedText);
        // The caller waits for the final call; it gets one that says nothing ran.
        if (updateBlock)
            updateBlock(kRefusedText, kRefusedText, true, 1);
        return ZPAPTOutcome::Refused;
    }
    auto result = runAsRoot(*innerCommand, updateBlock);
    if (result.busy)
        return ZPAPTOutcome::Busy;
    if (report)
        *report = std::move(result.report);
    return result.status == 0 ? ZPAPTOutcome::Succeeded : ZPAPTOutcome::Failed;
}

ZPAPTOutcome ZPAPTManager::install(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report)
{
    return runOperation(installCommand(queue, ZPPlatform::firmwareVersion()), updateBlock, report);
}

ZPAPTOutcome ZPAPTManager::install(const std::vector<std::string>& entries, UpdateBlock updateBlock, ZPRunReport* report)
{
    return runOperation(installCommand(entries, ZPPlatform::firmwareVersion()), updateBlock, report);
}

ZPAPTOutcome ZPAPTManager::remove(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report)
{
    return runOperation(removeCommand(queue), updateBlock, report);
}

ZPAPTOutcome ZPAPTManager::upgrade(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report)
{
    return runOperation(upgradeCommand(queue), updateBlock, report);
}

ZPAPTOutcome ZPAPTManager::hold(const std::string& identifier, UpdateBlock updateBlock)
{
    return runOperation(holdCommand(identifier, true), updateBlock);
}

ZPAPTOutcome ZPAPTManager::unhold(const std::string& identifier, UpdateBlock updateBlock)
{
    return runOperation(holdCommand(identifier, false), updateBlock);
}

namespace {
// The runner's sandbox shows dpkg the device root and a read-only host without its /tmp: an
// archive elsewhere is handed over as a copy, under its own name, in a folder of the root's
// /var/tmp that goes away afterwards. A path that names no file goes on as it is, for dpkg to
// name in its error.
template <typename Operation>
ZPAPTOutcome withArchiveInsideRoot(const std::string& path, Operation operation)
{
    const std::string root = DeviceRoot::root();
    std::error_code error;
    if (root.empty() || path.rfind(root + "/", 0) == 0 || !std::filesystem::is_regular_file(path, error))
        return operation(path);
    const std::string temporary = DeviceRoot::path(DeviceRoot::kTemporary);
    FileSystem::createDirectories(temporary);
    const auto folder = FileSystem::createTemporaryFolder(temporary, "tessaline-archive-");
    if (!folder)
        return operation(path);
    const std::string copy = *folder + "/" + std::filesystem::path(path).filename().string();
    const bool copied = FileSystem::copyFile(path, copy);
    const ZPAPTOutcome outcome = operation(copied ? copy : path);
    FileSystem::removeAll(*folder);
    return outcome;
}
} // namespace

ZPAPTOutcome ZPAPTManager::installDPKG(const std::string& path, UpdateBlock updateBlock, ZPRunReport* report)
{
    return withArchiveInsideRoot(path, [&](const std::string& inside) { return runOperation(installDPKGCommand(inside), updateBlock, report); });
}

ZPAPTOutcome ZPAPTManager::packageInfo(const std::string& path, UpdateBlock updateBlock)
{
    return withArchiveInsideRoot(path, [&](const std::string& inside) { return runOperation(packageInfoCommand(inside), updateBlock); });
}

std::optional<std::string> ZPAPTManager::generateCaches()
{
    return resultsForCommandAsRoot(generateCachesCommand());
}

void ZPAPTManager::fixPartiallyInstalledPackages()
{
    runCommandAsRoot(fixPartiallyInstalledPackagesCommand(), nullptr,
        [] { ZPLog("Fix unconfigured packages\n\t%s", output().c_str()); });
}

namespace {
// The state word of each package of a status stanza list ("Status: install ok half-configured"),
// later stanzas of a package replacing earlier ones, read within the bounds given. Only valid
// names go on.
void readStates(const FileSystem::Location& path, const ZPStatusFile::Bounds& bounds, std::map<std::string, std::string>& states)
{
    std::string violation;
    ZPStatusFile::enumerate(path, [&](Dictionary&& stanza) {
        const auto package = stanza.find("Package");
        const auto status = stanza.find("Status");
        if (package == stanza.end() || status == stanza.end())
            return;
        const std::string name = package->second.stringValue();
        const std::string words = status->second.stringValue();
        if (ZPCommandLine::isValidPackageIdentifier(name))
            states[name] = words.substr(words.find_last_of(' ') + 1);
    }, bounds, &violation);
    if (!violation.empty())
        ZPLog("dpkg's record %s is read only in part: %s", path.path().c_str(), violation.c_str());
}

bool isJournalEntry(const std::string& name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}
} // namespace

std::vector<std::pair<std::string, std::string>> ZPAPTManager::unfinishedPackages()
{
    // The status file and dpkg's journal are the root's, which a package may have written:
    // bounded as the status synchronisation bounds them, and only valid names go on. The journal
    // holds what dpkg changed since it last wrote the status file, in the order of its numbers.
    constexpr ZPStatusFile::Bounds kStatusBounds { DpkgStatusLimits::kMaximumBytes, DpkgStatusLimits::kMaximumPackages };
    constexpr ZPStatusFile::Bounds kJournalEntryBounds { 1024 * 1024, 1024 };
    constexpr size_t kMostJournalEntries = 4096;
    std::map<std::string, std::string> states;
    readStates(DeviceRoot::location(DeviceRoot::kDpkgStatus), kStatusBounds, states);
    const auto journal = DeviceRoot::location(std::string(DeviceRoot::kDpkgAdmin) + "/updates");
    std::vector<std::string> entries, names;
    const auto root = DeviceRoot::directory();
    if (root->valid())
        root->list(std::string(DeviceRoot::kDpkgAdmin) + "/updates", names);
    for (const auto& name : names) {
        if (isJournalEntry(name) && entries.size() < kMostJournalEntries)
            entries.push_back(name);
    }
    std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    for (const auto& name : entries)
        readStates(journal.appending(name), kJournalEntryBounds, states);
    std::vector<std::pair<std::string, std::string>> unfinished;
    for (const auto& [package, state] : states) {
        if (state == "half-configured" || state == "unpacked" || state == "half-installed" || state == "triggers-awaited"
            || state == "triggers-pending")
            unfinished.emplace_back(package, state);
    }
    return unfinished;
}

bool ZPAPTManager::dpkgWasInterrupted()
{
    // dpkg's journal: files named by number, removed once dpkg has folded them into the status.
    std::vector<std::string> names;
    const auto root = DeviceRoot::directory();
    if (!root->valid() || !root->list(std::string(DeviceRoot::kDpkgAdmin) + "/updates", names))
        return false;
    return std::any_of(names.begin(), names.end(), isJournalEntry);
}

ZPAPTOutcome ZPAPTManager::configurePendingPackages(UpdateBlock updateBlock, ZPRunReport* report)
{
    return runOperation(configurePendingPackagesCommand(), updateBlock, report);
}

std::vector<std::string> ZPAPTManager::installedFilesForIdentifer(const std::string& identifier)
{
    // The identifier names a file: one that could leave the dpkg folder is never read.
    if (!ZPCommandLine::isValidPackageIdentifier(identifier))
        return {};
    // Bounded as the status synchronisation reads it: a regular file of its own, within the
    // limits of a list, a block at a time.
    const auto path = DeviceRoot::location(std::string(DeviceRoot::kDpkgInfo) + "/" + identifier + ".list");
    std::string refusal;
    auto lines = DpkgFileListLimits::readList(path, &refusal);
    if (!lines) {
        if (!refusal.empty())
            ZPLog("The file list of the package %s is not read: %s", identifier.c_str(), refusal.c_str());
        return {};
    }
    return std::move(*lines);
}

std::vector<std::string> ZPAPTManager::depends(const std::string& identifier)
{
    auto command = dependsCommand(identifier);
    if (!command)
        return {};
    auto text = resultsForCommandAsRoot(*command);
    std::vector<std::string> result;
    if (!text)
        return result;
    for (const auto& line : componentsSeparatedBy(*text, '\n')) {
        if (line.find("Depends: ") == std::string::npos)
            continue;
        if (auto name = secondWord(line))
            result.push_back(std::move(*name));
    }
    return result;
}

std::set<std::string> ZPAPTManager::availableVersionsForIdentifier(const std::string& identifier,
    std::function<void(const std::set<std::string>&)> block)
{
    std::set<std::string> versions;
    if (auto command = availableVersionsCommand(identifier)) {
        if (auto text = resultsForCommandAsRoot(*command)) {
            for (const auto& line : componentsSeparatedBy(*text, '\n')) {
                // "name/suite version architecture [state]"; apt's own notes never start so.
                if (line.rfind(identifier + "/", 0) != 0)
                    continue;
                if (auto version = secondWord(line))
                    versions.insert(std::move(*version));
            }
        }
    }
    if (block)
        block(versions);
    return versions;
}

std::vector<std::string> ZPAPTManager::unmetDependenciesFromArrayOfDependencies(const std::vector<std::string>& identifiers)
{
    std::vector<std::string> unmet;
    for (const auto& identifier : identifiers) {
        if (!ZPCommandLine::isValidPackageIdentifier(identifier)) {
            unmet.push_back(identifier);
            continue;
        }
        auto text = resultsForCommandAsRoot("dpkg-query -W -f='${Status}' " + identifier);
        std::string status = text.value_or("");
        while (!status.empty() && (status.back() == '\n' || status.back() == ' '))
            status.pop_back();
        if (status != "install ok installed")
            unmet.push_back(identifier);
    }
    return unmet;
}

void ZPAPTManager::packagesInQueueThatDependOnPackage(const std::string& identifier, std::function<void(std::vector<std::string>)> block)
{
    performOnBackgroundThread([identifier, block = std::move(block)] {
        std::vector<std::string> dependents;
        for (const auto& entry : queueArray()) {
            auto tree = unmetDependenciesForPackages(entry);
            if (std::find(tree.downloads.begin(), tree.downloads.end(), identifier) != tree.downloads.end())
                dependents.push_back(entry);
        }
        if (block)
            block(std::move(dependents));
    });
}

} // namespace tessaline
