#pragma once
// The package engine's one door to apt and dpkg: the single runner slot (one command at a time in
// the whole process, run as root through the privileged runner), the private APT tree that apt
// reads instead of the system's own sources, the install queue string, the apt and dpkg
// operations and the dependency dry run. Everything is static: there are no instances.

#include "database/model/KnownRepositories.h"
#include "engine/apt/ZPRunReport.h"
#include "engine/apt/ZPStreamingTask.h"
#include "framework/data/StringEncoding.h"
#include "platform/ZPError.h"

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace tessaline {

class ZPRPackage;

// What apt's dry run says the install queue string would do. No list holds an identifier twice.
struct APTDependsTree {
    std::vector<std::string> downloads;
    std::vector<std::string> depends;
    std::vector<std::string> removes;
    std::vector<std::string> upgrades;
    std::vector<std::string> installs;
    std::vector<std::string> incompatible;
    // False when apt could not be asked (the runner was busy, the queue was refused): the lists
    // then hold only what the queue string itself says.
    bool resolved = true;
    // Why apt cannot process a package, in apt's words, for the packages it named (kHeldReason
    // for a package the user holds, which apt would have to change).
    std::map<std::string, std::string> reasons;
    // apt's error lines, without their "E: ", apart from its complaint that it cannot plan the
    // unpacking of archives it does not have.
    std::vector<std::string> errors;
};

inline constexpr std::string_view kHeldReason = "Held packages would be changed";

// The outcome of an operation that runs one command.
enum class ZPAPTOutcome {
    Succeeded, // the command exited with status 0
    Failed,    // it exited with another status
    Busy,      // another command held the runner slot; nothing ran
    Refused,   // a value failed its check and never reached the shell; nothing ran
};

// One package of an install queue: what the queue string needs to know of it.
struct ZPQueueEntry {
    std::string identifier;
    std::optional<std::string> queuedVersion;
    std::optional<long long> queueOperation; // 2: uninstall
    bool isInstalled = false;
    bool hasUpdateAvailable = false;
};

class ZPAPTManager {
public:
    using UpdateBlock = ZPStreamingTask::DidReceiveDataBlock;
    using CompletionBlock = std::function<void()>;

    static constexpr const char* kBusyText = "APT is busy, you can only run one APT operation at a time."
                                             "                                "
                                             "Please wait for the process to finish before starting a new one";
    // What status() reads while a command runs, and the status of a busy slot's final block call.
    static constexpr int kStatusRunning = 999;

    // --- The runner slot -------------------------------------------------------------------

    struct RunResult {
        bool busy = false;
        // The output (its last ZPStreamingTask::kKeptOutputBytes); the busy text when busy.
        std::string output;
        int status = 0;
        // What apt, dpkg and the runner reported of the command's errors.
        ZPRunReport report;
    };
    // The descriptor on which the runner, and apt and dpkg inside it, report their status.
    static constexpr int kStatusDescriptor = 3;

    // Runs one inner command line through the application's runner (see runnerArguments) when
    // the slot is free. When it is taken the command never runs, and the update block, when
    // given, gets one final call (busy text, busy text, YES, kStatusRunning) so a caller waiting
    // for the end is released.
    static RunResult runAsRoot(const std::string& innerCommand, UpdateBlock updateBlock = nullptr, CompletionBlock completion = nullptr);
    // The output (ending in "\n"), or the busy text when the slot is taken.
    static std::string resultsForCommandAsRoot(const std::string& innerCommand, UpdateBlock updateBlock, CompletionBlock completion);
    // The whole output, or nothing when the slot was taken.
    static std::optional<std::string> resultsForCommandAsRoot(const std::string& innerCommand);
    static void runCommandAsRoot(const std::string& innerCommand, UpdateBlock updateBlock, CompletionBlock completion);
    static std::string output();
    // Nothing until the running command's apt or dpkg reported that dpkg started; then the package
    // they last named ("" before one is named). From then on a line of the output may be a
    // maintainer script's.
    static std::optional<std::string> packagingPackage();
    static int status(); // kStatusRunning while a command runs
    static bool running();

    // The application's own runner, from its install location: $TESSALINE_KESTROV, else a
    // "kestrov" beside the running program or in its prefix's libexec folder, else where the
    // build put it; never a file inside the device root. "" when there is none.
    static std::string runnerPath();
    // The copy the device keeps inside its root; never run.
    static std::string deviceRunnerPath();
    // The runner's argument vector for one inner command line, the runner's path first. The
    // inner command line is one argument: the runner's own shell runs it. `statusDescriptor`: the
    // descriptor the runner reports on and keeps open for apt and dpkg; -1 for none.
    static std::vector<std::string> runnerArguments(const std::string& innerCommand, int statusDescriptor = kStatusDescriptor);
    // The runner's whole environment: a fixed search path and LC_ALL=C, and the runner's own
    // settings (TESSALINE_RUNNER_*, TESSALINE_BWRAP) when they are set; nothing else of the
    // application's environment.
    static std::vector<std::string> runnerEnvironment();
    // The runner's arguments as one shell-quoted line, for the log: never run.
    static std::string displayCommandForInnerCommand(const std::string& innerCommand);
    // Keeps the device's copy of the runner in the root up to date.
    static std::optional<ZPError> installRunner();

    // --- The private APT tree --------------------------------------------------------------

    static std::string aptPath();          // AS/APT
    static std::string listsPath();        // AS/APT/lists
    static std::string archivesPath();     // AS/APT/archives
    static std::string sourcesListPath();  // AS/APT/sources.list
    static std::string configurationPath(); // AS/APT/tessaline.config
    // The configuration path as it goes into a command line: quoted for the shell.
    static std::string configurationArgument();
    // The configuration file: sixteen lines, and on a device root other than "/" the lines that
    // point apt at the root's dpkg status file and architecture.
    static std::string configurationText();

    static void createAPTSandboxIfNeeded();
    static void cleanUpArchivesIfNeeded();
    static void purgeSandbox();

    static std::string debSourceForSource(const std::string& location);
    static std::string releasePathForSource(const std::string& location);
    static std::string packagesPathForSource(const std::string& location);
    static std::string filePathForSource(const std::string& location, int fileType);

    // Index texts, written atomically in the given encoding (UTF-8 when none is given).
    static bool writeReleaseContents(const std::string& text, TextEncoding encoding, const std::string& location);
    static bool writePackagesContents(const std::string& text, TextEncoding encoding, const std::string& location);
    static bool writeReleaseContents(const std::string& text, const std::string& location);
    static bool writePackagesContents(const std::string& text, const std::string& location);
    static bool writePackagesData(const std::vector<std::uint8_t>& data, const std::string& location);
    // Adds the source's line to the source list once. A list that exists but cannot be read is
    // left alone and reported.
    static std::optional<ZPError> writeSourceToListIfNeeded(const std::string& location);
    static std::optional<ZPError> purgeSourceFromSandbox(const std::string& location);
    static std::optional<ZPError> purgeSourcesFromSandbox(const std::vector<std::string>& locations);
    // "Sat, 12 Dec 2026 09:56:47 GMT": the index file's modification time as an HTTP date
    // (English, whatever the locale), the distant past when the file is missing.
    static std::string safeLastModifiedDateStringForSource(const std::string& location, int fileType);
    // Records in the state folder that the source's Release (0) or Packages (1) file was fetched
    // now: the next refresh's If-Modified-Since comes from this record, never from the list
    // file's own date, which anything run in the root can set.
    // An index changed: apt's cache of the lists is dropped as well (see discardPackageCache).
    static void recordFetchForSource(const std::string& location, int fileType);
    // Removes apt's binary caches of the lists. apt takes its cache for current while each
    // index keeps its size and its modification time in whole seconds, so an index rewritten
    // within the second at the same size (a version 1.0 becoming 2.0) would otherwise be read
    // from the stale cache: apt would not see the new version, and an upgrade would fail or
    // keep the old one. apt builds them again on its next run.
    static void discardPackageCache();
    // Moves a downloaded archive into the archive folder under apt's name for it
    // (package_version_architecture.deb, ":" as "%3a"); the new path, or an error.
    static std::optional<std::string> copyDebToSandboxFromPath(const std::string& path, ZPError* error = nullptr);

    // --- The install queue string ----------------------------------------------------------

    // Entries whose identifier or version fails the Debian grammar are left out: they could
    // never reach apt, and must not keep the others from it.
    static std::string queueStringForEntries(const std::vector<ZPQueueEntry>& entries);
    // The entries left out of the queue string, each with the reason shown to the user.
    static std::map<std::string, std::string> unprocessableQueueEntries(const std::vector<ZPQueueEntry>& entries);
    static std::map<std::string, std::string> unprocessableQueueEntries(const std::vector<ZPRPackage>& packages);
    static std::string queueStringForATRPackageArray(const std::vector<ZPRPackage>& packages);
    // The queue as a list of entries ("a", "b=1.0", "c-"), the same rules as the string; the
    // string is only ever these joined with blanks, and edits work on the list.
    static std::vector<std::string> queueEntriesForEntries(const std::vector<ZPQueueEntry>& entries);
    static std::vector<std::string> queueEntriesForATRPackageArray(const std::vector<ZPRPackage>& packages);
    // Stores a queue given as entries (an entry that fails the grammar is dropped); the string
    // and the identifiers follow from them.
    static void setQueueEntries(const std::vector<std::string>& entries);
    static std::vector<std::string> queueEntries();
    // The identifier an entry names ("b=1.0" and "c-" name b and c).
    static std::string identifierOfQueueEntry(std::string entry);
    static void setQueue(const std::string& queue);
    static std::string queue();
    static std::vector<std::string> queueArray();

    // --- Operations ------------------------------------------------------------------------

    // The inner command lines; nothing when a value fails its check. Those that run dpkg have
    // apt and dpkg report their status on kStatusDescriptor.
    static std::optional<std::string> installCommand(const std::string& queue, const std::string& systemVersion);
    // The queue as its list of entries: nothing when any entry fails its check or there is none.
    static std::optional<std::string> installCommand(const std::vector<std::string>& entries, const std::string& systemVersion);
    static std::optional<std::string> removeCommand(const std::string& queue);
    static std::optional<std::string> upgradeCommand(const std::string& queue);
    static std::optional<std::string> holdCommand(const std::string& identifier, bool hold);
    static std::optional<std::string> installDPKGCommand(const std::string& path);
    static std::optional<std::string> packageInfoCommand(const std::string& path);
    static std::string generateCachesCommand();
    static std::string fixPartiallyInstalledPackagesCommand();
    // dpkg alone finishing what it left half done: configures every unpacked or half-configured
    // package and runs pending triggers, reporting on kStatusDescriptor.
    static std::string configurePendingPackagesCommand();
    static std::optional<std::string> dryRunCommand(const std::string& queue);
    static std::optional<std::string> dependsCommand(const std::string& identifier);
    static std::optional<std::string> availableVersionsCommand(const std::string& identifier);
    static std::optional<std::string> policyCommand(const std::string& identifier);
    // YES from iOS 11.0 on: apt-get of those systems knows "--allow-downgrades".
    static bool systemVersionAllowsDowngrades(const std::string& systemVersion);

    // `report`, when given, receives what apt, dpkg and the runner reported of the run's errors.
    static ZPAPTOutcome install(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static ZPAPTOutcome install(const std::vector<std::string>& entries, UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static ZPAPTOutcome remove(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static ZPAPTOutcome upgrade(const std::string& queue, UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static ZPAPTOutcome hold(const std::string& identifier, UpdateBlock updateBlock);
    static ZPAPTOutcome unhold(const std::string& identifier, UpdateBlock updateBlock);
    static ZPAPTOutcome installDPKG(const std::string& path, UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static ZPAPTOutcome packageInfo(const std::string& path, UpdateBlock updateBlock);
    static std::optional<std::string> generateCaches();
    static void fixPartiallyInstalledPackages();
    // The device's packages dpkg left in a state only one of its runs leaves ("half-configured",
    // "unpacked", "half-installed", "triggers-awaited", "triggers-pending"), as (name, state),
    // read from the device's status file: a run that was stopped (the application quit or was
    // killed) leaves them so.
    static std::vector<std::pair<std::string, std::string>> unfinishedPackages();
    // True when dpkg's journal of a run it never finished holds anything (dpkg then refuses
    // every command but "--configure -a").
    static bool dpkgWasInterrupted();
    // Runs configurePendingPackagesCommand (the repair the user asks for on a package dpkg left
    // half done).
    static ZPAPTOutcome configurePendingPackages(UpdateBlock updateBlock, ZPRunReport* report = nullptr);
    static std::vector<std::string> installedFilesForIdentifer(const std::string& identifier);
    static std::vector<std::string> depends(const std::string& identifier);
    // The versions "apt list -a" names for the identifier.
    static std::set<std::string> availableVersionsForIdentifier(const std::string& identifier,
        std::function<void(const std::set<std::string>&)> block = nullptr);
    // The identifiers dpkg does not report as "install ok installed" (an invalid one never is).
    static std::vector<std::string> unmetDependenciesFromArrayOfDependencies(const std::vector<std::string>& identifiers);
    // On a background queue, dry-runs each identifier of queueArray and hands the block (on that
    // queue, once the work is done) those whose downloads hold the given identifier.
    static void packagesInQueueThatDependOnPackage(const std::string& identifier, std::function<void(std::vector<std::string>)> block);

    // --- Dependency resolution by dry run --------------------------------------------------

    static APTDependsTree unmetDependenciesForPackages(const std::string& queue, std::function<void(const APTDependsTree&)> block = nullptr);
    // The tree of a queue string and apt's dry-run output.
    static APTDependsTree dependsTreeFromOutput(const std::string& queue, const std::string& output);
    // Rebuilds the identifier-to-name map from the tree's downloads and removes; `nameForIdentifier`
    // looks a package's name up (nothing: the identifier is its own name).
    static void setPackageNamesForKeysUsingTree(const APTDependsTree& tree,
        const std::function<std::optional<std::string>(const std::string&)>& nameForIdentifier);
    // The same, with each name looked up in the database ("identifier ==[c] %@", the first match).
    static void setPackageNamesForKeysUsingTree(const APTDependsTree& tree);
    static std::map<std::string, std::string> packageNamesForKeys();

private:
    static ZPAPTOutcome runOperation(const std::optional<std::string>& innerCommand, const UpdateBlock& updateBlock, ZPRunReport* report = nullptr);
};

} // namespace tessaline
