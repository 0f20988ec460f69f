// The private APT tree (its folders, configuration, source list and list files) and the install
// queue's entries as apt reads them.

#include "engine/apt/ZPAPTManager.h"

#include "database/model/ZPRPackage.h"
#include "engine/apt/ZPCommandLine.h"
#include "engine/sources/ZPSourceLocation.h"
#include "framework/data/StringEncoding.h"
#include "platform/DeviceProfile.h"
#include "platform/DeviceRoot.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/Value.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

namespace tessaline {

namespace {
// The search resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: an empty one matches at every position and the
// loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Strips from both ends whatever characters are in the set, in any order, and leaves those in the
// middle alone. Text made only of such characters comes back empty.
std::string trimmed(std::string text, std::string_view characters)
{
    const size_t start = text.find_first_not_of(characters);
    if (start == std::string::npos)
        return {};
    const size_t end = text.find_last_not_of(characters);
    return text.substr(start, end - start + 1);
}


// The source list's text: "" when it is missing, nothing when it exists but cannot be read (or
// is not UTF-8), so that a rewrite can never drop the lines it failed to read.
std::optional<std::string> readSourceList(std::optional<ZPError>& error)
{
    const std::string path = ZPAPTManager::sourcesListPath();
    if (!FileSystem::exists(path))
        return std::string();
    auto text = FileSystem::readFile(path);
    if (!text || !StringEncoding::isValidUTF8(*text)) {
        // The error is filled in on this path alone, so callers test the returned text first and
        // hand the error on only when there is none.
        error = ZPError::make(1, "Cannot read the source list " + path);
        ZPLog("%s", error->localizedDescription.c_str());
        return std::nullopt;
    }
    return text;
}

bool isUsableLocation(const std::string& location)
{
    // The location becomes a line of the source list: an http(s) URL with a host, and no
    // blanks, control characters, line breaks or quotes.
    return isAcceptableSourceLocation(location);
}

// One queue held in three forms, guarded together by the mutex: the string as apt reads it, its
// separate entries, and the bare identifiers. The first two always change together; the
// identifiers stay behind when the queue is emptied.
struct QueueState {
    std::mutex mutex;
    std::string queue;
    std::vector<std::string> entries;
    std::vector<std::string> queueArray;
};

// Allocated once and never deleted, so the queue can still be used while other statics are being
// destroyed at exit. The language makes the first initialisation happen once even when several
// threads arrive together.
QueueState& queueState()
{
    static QueueState* state = new QueueState;
    return *state;
}
} // namespace

// apt's tree lies in the root, where apt writes; its configuration and source list are the
// application's own, in the state folder, and the runner shows them to apt read-only.
std::string ZPAPTManager::aptPath() { return DeviceRoot::path(DeviceRoot::kAPTTree); }
std::string ZPAPTManager::listsPath() { return aptPath() + "/lists"; }
std::string ZPAPTManager::archivesPath() { return aptPath() + "/archives"; }
std::string ZPAPTManager::sourcesListPath() { return DeviceRoot::statePath(devicepaths::kStateSourcesList); }
std::string ZPAPTManager::configurationPath() { return DeviceRoot::statePath(devicepaths::kStateAPTConfiguration); }

// Quoted as one shell word, for pasting into a command string: a state folder with a blank in its
// path would otherwise split into two arguments.
std::string ZPAPTManager::configurationArgument()
{
    return ZPCommandLine::shellQuoted(configurationPath());
}

// Builds the text afresh from the current device root and profile, so a change of either takes
// effect only once createAPTSandboxIfNeeded has written the file again.
std::string ZPAPTManager::configurationText()
{
    const std::string apt = aptPath();
    std::string text;
    text += "Dir::Etc::SourceList \"" + sourcesListPath() + "\";\n";
    text += "Dir::Etc::SourceParts \"\";\n";
    text += "Dir::State::lists \"" + apt + "/lists\";\n";
    // The two cache files must keep the names that discardPackageCache removes; a rename in one
    // place alone would leave a stale cache in use.
    text += "Dir::Cache::srcpkgcache \"" + apt + "/srcpkgcache.bin\";\n";
    text += "Dir::Cache::pkgcache \"" + apt + "/pkgcache.bin\";\n";
    text += "Dir::Cache::archives \"" + apt + "/archives\";\n";
    // The apt program applies its own Binary::apt settings over the general ones, so these three
    // switches are set in that scope as well as in the plain form that apt-get reads.
    text += "Binary::apt::APT::Cmd::Show-Update-Stats \"0\";\n";
    text += "Binary::apt::APT::Get::Show-Upgraded \"0\";\n";
    text += "Binary::apt::APT::Get::Show-Versions \"0\";\n";
    text += "APT::Cmd::Show-Update-Stats \"0\";\n";
    text += "APT::Get::Show-Upgraded \"0\";\n";
    text += "APT::Get::Show-Versions \"0\";\n";
    // Archives stay in the archives folder after an installation, until cleanUpArchivesIfNeeded or
    // purgeSandbox removes them.
    text += "APT::Keep-Downloaded-Packages \"1\";\n";
    // With no one at a terminal to answer, apt must not stop and ask whether a changed label or
    // suite in a Release file is acceptable.
    text += "APT::Get::Update::InteractiveReleaseInfoChanges \"0\";\n";
    text += "DPkg::Progress-Fancy \"0\";\n";
    // As root, apt does not switch to its unprivileged download user, which would need access of
    // its own to these folders.
    text += "APT::Sandbox::User \"root\";\n";
    const std::string root = DeviceRoot::root();
    // Without a device root these lines are left out, and apt keeps its usual directories, status
    // file and architecture.
    if (!root.empty()) {
        // apt works on the device root's own packages, never the host's, and takes no pins from
        // the root (a package's file in preferences.d could hide any package): the runner's own
        // configuration, read before this one, keeps the root's apt.conf and apt.conf.d out too.
        text += "Dir \"" + root + "/\";\n";
        text += "Dir::Etc::Preferences \"/dev/null\";\n";
        text += "Dir::Etc::PreferencesParts \"/dev/null\";\n";
        text += "Dir::State::status \"" + DeviceRoot::path(DeviceRoot::kDpkgStatus) + "\";\n";
        const std::string architecture = DeviceProfile::current().architecture;
        text += "APT::Architecture \"" + architecture + "\";\n";
        // Naming the one architecture here as well keeps apt from asking dpkg for foreign ones.
        text += "APT::Architectures { \"" + architecture + "\"; };\n";
    }
    return text;
}

// Can be called again at any time: missing folders are made, while the configuration is rewritten
// on each call so that it follows the current root and profile. Failures to write it or to copy
// the runner are logged and do not reach the caller.
void ZPAPTManager::createAPTSandboxIfNeeded()
{
    for (const std::string& folder : { aptPath(), listsPath(), archivesPath(), archivesPath() + "/partial", listsPath() + "/partial" }) {
        if (!FileSystem::isDirectory(folder))
            FileSystem::createDirectories(folder);
    }
    // The configuration lies in the state folder, outside the tree made above, so its parent
    // folder needs its own step before the write.
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(configurationPath()));
    if (auto error = FileSystem::writeAtomically(configurationPath(), configurationText()))
        ZPLog("Cannot write the APT configuration: %s", error->localizedDescription.c_str());
    if (auto error = installRunner())
        ZPLog("%s", error->localizedDescription.c_str());
}

// Empties the folder by removing it whole and making it again. Its "partial" subfolder goes too
// and is not made again here; createAPTSandboxIfNeeded does that.
void ZPAPTManager::cleanUpArchivesIfNeeded()
{
    if (FileSystem::removeAll(archivesPath()))
        FileSystem::createDirectory(archivesPath());
}

// Drops lists, archives and caches at once, then rebuilds the empty tree. The source list and the
// fetch records lie in the state folder and survive; a surviving record does no harm, because a
// date is reported only while its list file exists.
void ZPAPTManager::purgeSandbox()
{
    FileSystem::removeAll(aptPath());
    createAPTSandboxIfNeeded();
}

// Gives the exact line of the source list, with its line break. The methods that add, find and
// remove a source all compare against this text, and the list file names are derived from it, so a
// change here orphans existing lines and files.
std::string ZPAPTManager::debSourceForSource(const std::string& location)
{
    // These repositories have a distribution and a component. The comparison is exact, so a
    // location that differs even by its final slash is treated as a flat repository below.
    for (const char* fixed : { kBigBossRepository, kModMyiRepository, kKelbrinRepository, kMorvelRepository }) {
        if (location == fixed)
            return "deb " + location + " stable main\n";
    }
    // Both spellings give the same https line, so they share one entry in the source list and the
    // same list files.
    if (location == kBootstrapRepositoryHTTP || location == kBootstrapRepositoryHTTPS) {
        char distribution[32];
        // Two decimals are forced, which makes the distribution "ios/1443.00".
        std::snprintf(distribution, sizeof distribution, "ios/%.2f", 1443.0);
        return std::string("deb ") + kBootstrapRepositoryHTTPS + " " + distribution + " main\n";
    }
    return "deb " + location + " ./\n";
}

namespace {
// Turns the source line into the file name under the lists folder, with slashes and blanks as
// underscores. A flat source at host/ gives "host_._Release" and "host_._Packages". One with
// "stable main" gives "host_dists_stable_Release" and
// "host_dists_stable_main_binary-iphoneos-arm_Packages".
std::string indexFileName(const std::string& location, bool release)
{
    std::string rest = ZPAPTManager::debSourceForSource(location);
    rest = replaceAll(rest, "deb https://", "");
    rest = replaceAll(rest, "deb http://", "");
    // Decided before the " ./" ending is stripped below, since the suffix still depends on it at
    // the end.
    const bool flat = rest.find(" ./") != std::string::npos;
    if (!flat) {
        const size_t firstBlank = rest.find(' ');
        const std::string first = rest.substr(0, firstBlank);
        if (release) {
            // A Release file belongs to the whole distribution, so the name stops at the second
            // blank and leaves the component out: "host/ stable main" becomes "host/dists_stable".
            const size_t secondBlank = rest.find(' ', firstBlank + 1);
            rest = first + "dists_" + rest.substr(firstBlank + 1, secondBlank == std::string::npos ? std::string::npos : secondBlank - firstBlank - 1);
        } else {
            rest = first + "dists" + rest.substr(firstBlank);
        }
    }
    rest = replaceAll(rest, " ./\n", "");
    rest = replaceAll(rest, "/", "_");
    rest = replaceAll(rest, " ", "_");
    rest = trimmed(trimmed(rest, "\r\n"), " ");
    const char* suffix = release ? (flat ? "._Release" : "_Release") : (flat ? "._Packages" : "_binary-iphoneos-arm_Packages");
    return ZPAPTManager::listsPath() + "/" + rest + suffix;
}
// The state folder's record of a list file's last fetch, named like the list file.
std::string fetchRecordPath(const std::string& location, int fileType)
{
    // File type 0 is the Release file, and every other value the Packages file. Only the part
    // after the last slash is kept, so the record has the list file's name in another folder.
    const std::string list = indexFileName(location, fileType == 0);
    return DeviceRoot::statePath(std::string(devicepaths::kStateFetchDates) + "/" + list.substr(list.rfind('/') + 1));
}
} // namespace

std::string ZPAPTManager::releasePathForSource(const std::string& location)
{
    return indexFileName(location, true);
}

std::string ZPAPTManager::packagesPathForSource(const std::string& location)
{
    return indexFileName(location, false);
}

std::string ZPAPTManager::filePathForSource(const std::string& location, int fileType)
{
    return fileType == 0 ? releasePathForSource(location) : packagesPathForSource(location);
}

namespace {
// UTF-8 text is written as it stands; any other encoding is converted first. When the text has
// characters the encoding lacks, the error returns before the file on disk is touched.
std::optional<ZPError> writeIndex(const std::string& path, const std::string& text, TextEncoding encoding)
{
    if (encoding == TextEncoding::UTF8)
        return FileSystem::writeAtomically(path, text);
    auto bytes = StringEncoding::encode(text, encoding);
    if (!bytes)
        return ZPError::make(1, "The text cannot be written in the encoding " + std::to_string(static_cast<unsigned long>(encoding)));
    return FileSystem::writeAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}
} // namespace

// The fetch is recorded only after the file was written, so a failed write never looks like a
// fresh one.
bool ZPAPTManager::writeReleaseContents(const std::string& text, TextEncoding encoding, const std::string& location)
{
    auto error = writeIndex(releasePathForSource(location), text, encoding);
    if (error)
        ZPLog("ERROR SANDBOX COPY RELEASE, %s", error->localizedDescription.c_str());
    else
        recordFetchForSource(location, 0);
    // The source is listed even when the Release file could not be written. The result speaks for
    // that file alone: a refused location or an unreadable source list does not turn it false.
    writeSourceToListIfNeeded(location);
    return !error;
}

// Works like the Release writer but leaves the source list alone, so storing packages does not by
// itself make apt use the source.
bool ZPAPTManager::writePackagesContents(const std::string& text, TextEncoding encoding, const std::string& location)
{
    auto error = writeIndex(packagesPathForSource(location), text, encoding);
    if (error)
        ZPLog("ERROR SANDBOX COPY PACKAGES, %s", error->localizedDescription.c_str());
    else
        recordFetchForSource(location, 1);
    return !error;
}

bool ZPAPTManager::writeReleaseContents(const std::string& text, const std::string& location)
{
    return writeReleaseContents(text, TextEncoding::UTF8, location);
}

bool ZPAPTManager::writePackagesContents(const std::string& text, const std::string& location)
{
    return writePackagesContents(text, TextEncoding::UTF8, location);
}

// Takes the bytes as they were received, with no encoding step. A value from writeInPlace is an
// error, so that branch returns false and records no fetch.
bool ZPAPTManager::writePackagesData(const std::vector<std::uint8_t>& data, const std::string& location)
{
    if (FileSystem::writeInPlace(packagesPathForSource(location), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())))
        return false;
    recordFetchForSource(location, 1);
    return true;
}

// No value means the source is listed, whether it was added now or was there before. The location
// is checked first because it becomes a line of a file that apt parses.
std::optional<ZPError> ZPAPTManager::writeSourceToListIfNeeded(const std::string& location)
{
    if (!isUsableLocation(location))
        return ZPError::make(1, "Refused source location " + location);
    std::optional<ZPError> error;
    auto text = readSourceList(error);
    if (!text)
        return error;
    const std::string line = debSourceForSource(location);
    // The searched text includes its line break, so a longer entry that merely begins with the
    // same words does not count as this one.
    if (text->find(line) != std::string::npos)
        return std::nullopt;
    // A last line without a line break would otherwise run together with the new entry and spoil
    // both.
    if (!text->empty() && text->back() != '\n')
        *text += '\n';
    *text += line;
    return FileSystem::writeAtomically(sourcesListPath(), *text);
}

std::optional<ZPError> ZPAPTManager::purgeSourceFromSandbox(const std::string& location)
{
    return purgeSourcesFromSandbox({ location });
}

// Reads the source list once, takes every location out of it in memory and writes it at most once.
// The list files and records are removed even when the source list cannot be read; that error is
// returned after the loop.
std::optional<ZPError> ZPAPTManager::purgeSourcesFromSandbox(const std::vector<std::string>& locations)
{
    std::optional<ZPError> error;
    auto text = readSourceList(error);
    bool changed = false;
    for (const auto& location : locations) {
        FileSystem::removeAll(releasePathForSource(location));
        FileSystem::removeAll(packagesPathForSource(location));
        // The records go with the files, so a source added again later does not start with the
        // date of an old fetch.
        FileSystem::removeAll(fetchRecordPath(location, 0));
        FileSystem::removeAll(fetchRecordPath(location, 1));
        if (!text)
            continue;
        const std::string line = debSourceForSource(location);
        if (text->find(line) != std::string::npos) {
            *text = replaceAll(*text, line, "");
            changed = true;
        }
    }
    // Once for the whole batch, after the files are gone: apt's cache was built from lists that no
    // longer exist.
    if (!locations.empty())
        discardPackageCache();
    if (!text)
        return error;
    // When none of the locations was listed, the file is left untouched.
    if (!changed)
        return std::nullopt;
    return FileSystem::writeAtomically(sourcesListPath(), *text);
}

// Called after a list file has been replaced, which is why the package cache goes first: it
// describes the old list. The time is stored as whole seconds in decimal, the form
// safeLastModifiedDateStringForSource parses. A failure to store it is only logged.
void ZPAPTManager::recordFetchForSource(const std::string& location, int fileType)
{
    discardPackageCache();
    const std::string record = fetchRecordPath(location, fileType);
    FileSystem::createDirectories(FileSystem::deletingLastPathComponent(record));
    char text[32];
    std::snprintf(text, sizeof text, "%lld\n", static_cast<long long>(Date::now().secondsSince1970));
    if (auto error = FileSystem::writeAtomically(record, text))
        ZPLog("Cannot record the fetch of %s: %s", location.c_str(), error->localizedDescription.c_str());
}

// Costs only time, as apt builds both files again when it next needs them. The leading slash in
// each name joins it to the folder, and the log skips it.
void ZPAPTManager::discardPackageCache()
{
    for (const char* name : { "/pkgcache.bin", "/srcpkgcache.bin" }) {
        if (!FileSystem::removeAll(aptPath() + name))
            ZPLog("Cannot remove apt's cache %s", name + 1);
    }
}

std::string ZPAPTManager::safeLastModifiedDateStringForSource(const std::string& location, int fileType)
{
    // The distant past (1 January of year 1) when the file is missing or no fetch of it is
    // recorded; never a date after now.
    double seconds = -62135596800.0;
    // Both are needed, the list file and its record: a record that outlived its file must not make
    // the source look fetched.
    if (FileSystem::exists(filePathForSource(location, fileType))) {
        if (auto text = FileSystem::readFile(fetchRecordPath(location, fileType))) {
            char* end = nullptr;
            const long long recorded = std::strtoll(text->c_str(), &end, 10);
            // An unmoved end pointer means the record holds no number. Zero and negative times are
            // refused as well, and a time ahead of the clock, as after the clock was set back, is
            // lowered to now.
            if (end != text->c_str() && recorded > 0)
                seconds = std::min(static_cast<double>(recorded), Date::now().secondsSince1970);
        }
    }
    // The distant past needs a 64-bit time_t; a 32-bit one reaches back only to 1901.
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm parts {};
    ::gmtime_r(&time, &parts);
    // HTTP dates are English whatever the user's language (RFC 7231, IMF-fixdate).
    static const char* days[] = { "Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat" };
    static const char* months[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    char text[64];
    // The year counts from 1900, so the distant past has -1899 and prints as "Mon, 01 Jan 0001
    // 00:00:00 GMT".
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[parts.tm_wday], parts.tm_mday, months[parts.tm_mon],
        parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

// Names an archive by what it says of itself: dpkg-deb reads the fields from a temporary copy,
// then the original moves into the archives folder under the name built from them. Returns the new
// path, after which the original is gone. Each failure is logged and also stored in the error,
// which may be null.
std::optional<std::string> ZPAPTManager::copyDebToSandboxFromPath(const std::string& path, ZPError* error)
{
    auto fail = [&](std::string description) -> std::optional<std::string> {
        ZPLog("%s", description.c_str());
        if (error)
            *error = ZPError::make(1, std::move(description));
        return std::nullopt;
    };
    ZPLog("DOWNLOAD COPY PATH (%s)", path.c_str());
    // Copied a block at a time, never held whole: an archive may be as large as the disk allows.
    const std::string temporary = archivesPath() + "/_tmp.deb";
    // A copy left by an interrupted call must not stand in the way of this one.
    FileSystem::removeAll(temporary);
    if (!FileSystem::copyFile(path, temporary))
        return fail("Cannot copy the archive " + path);

    // Asking for more than one field makes dpkg-deb print "Name: value" lines, which the loop
    // below relies on; a single field would come without its name.
    auto result = runAsRoot("dpkg-deb -f " + ZPCommandLine::shellQuoted(temporary) + " Package Version Architecture");
    // Removed before the result is looked at, so no return below leaves the copy behind.
    FileSystem::removeAll(temporary);
    // Tested before the status, because a busy result means dpkg-deb never ran and there is no
    // output of its own to explain anything.
    if (result.busy)
        return fail("Cannot name the archive " + path + ": " + kBusyText);
    if (result.status != 0) {
        // The runner's own refusal (no sandbox) says what to fix: it is the reason to show.
        std::string reason = "dpkg-deb failed";
        // Looks for the first line that begins with "E: ", at the very start of the output or
        // after a line break. The same letters in the middle of a line do not count.
        if (size_t at = result.output.rfind("E: ", 0) == 0 ? 0 : result.output.find("\nE: "); at != std::string::npos) {
            // Skips the mark: three characters at the start of the output, four when the match
            // includes the line break. In "x\nE: no" the match is at 1 and the reason starts at 5.
            const size_t start = result.output[at] == '\n' ? at + 4 : at + 3;
            // If no line break follows, the count becomes very large and substr takes the rest of
            // the output.
            reason = result.output.substr(start, result.output.find('\n', start) - start);
        }
        return fail("Cannot name the archive " + path + ": " + reason);
    }

    std::map<std::string, std::string> fields;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos)
            end = result.output.size();
        std::string line = result.output.substr(start, end - start);
        // Splits at the first colon followed by a blank, so "Version: 1:2.0" keeps its epoch and
        // gives "1:2.0". Lines without such a colon are passed over.
        if (auto colon = line.find(": "); colon != std::string::npos)
            fields[line.substr(0, colon)] = trimmed(line.substr(colon + 2), " \t\r");
        start = end + 1;
    }
    // A field that was not printed reads as empty here. The values come from inside the archive
    // and are about to become part of a path, hence the checks that follow.
    const std::string package = fields["Package"], version = fields["Version"], architecture = fields["Architecture"];
    if (!ZPCommandLine::isValidPackageIdentifier(package) || !ZPCommandLine::isValidPackageVersion(version)
        || !ZPCommandLine::isValidArchitecture(architecture))
        return fail("Cannot name the archive " + path + ": its fields are missing or not valid");

    // apt's own archive names write the epoch's ":" as "%3a".
    const std::string name = package + "_" + replaceAll(version, ":", "%3a") + "_" + architecture + ".deb";
    // Package "foo", version "1:2.0" and architecture "iphoneos-arm" give
    // "foo_1%3a2.0_iphoneos-arm.deb".
    const std::string destination = archivesPath() + "/" + name;
    // A rename fails, for one, between two file systems. The fallback clears the destination and
    // copies, and deletes the original only once the copy has succeeded, so a failed copy does not
    // lose the download.
    if (!FileSystem::moveItem(path, destination)) {
        FileSystem::removeAll(destination);
        if (!FileSystem::copyFile(path, destination))
            return fail("Cannot move the archive " + path + " to " + destination);
        FileSystem::removeAll(path);
    }
    ZPLog("NEW DOWNLOAD COPY PATH (%s)", name.c_str());
    return destination;
}

namespace {
// Why an entry can never reach apt; nothing when it can.
std::optional<std::string> unprocessableReason(const ZPQueueEntry& entry)
{
    if (!ZPCommandLine::isValidPackageIdentifier(entry.identifier))
        return "\"" + entry.identifier + "\" is not a valid Debian package name.";
    // A missing or empty version is no obstacle, since such an entry is written without one.
    if (entry.queuedVersion && !entry.queuedVersion->empty() && !ZPCommandLine::isValidPackageVersion(*entry.queuedVersion))
        return "\"" + *entry.queuedVersion + "\" is not a valid Debian version.";
    return std::nullopt;
}

// Reduces database packages to the fields the queue needs, so both kinds of caller share the same
// rules. Unknown installed and updated flags count as false.
std::vector<ZPQueueEntry> entriesOfPackages(const std::vector<ZPRPackage>& packages)
{
    std::vector<ZPQueueEntry> entries;
    entries.reserve(packages.size());
    for (const auto& package : packages) {
        entries.push_back({ package.identifier, package.queuedVersion,
            package.queueOperation ? std::optional<long long>(*package.queueOperation) : std::nullopt,
            package.isInstalled.value_or(false), package.isUpdated.value_or(false) });
    }
    return entries;
}
} // namespace

// Holds only the entries that queueEntriesForEntries would leave out, each with its reason. An
// identifier that occurs twice keeps the reason found last.
std::map<std::string, std::string> ZPAPTManager::unprocessableQueueEntries(const std::vector<ZPQueueEntry>& entries)
{
    std::map<std::string, std::string> reasons;
    for (const auto& entry : entries)
        if (auto reason = unprocessableReason(entry))
            reasons[entry.identifier] = *reason;
    return reasons;
}

std::map<std::string, std::string> ZPAPTManager::unprocessableQueueEntries(const std::vector<ZPRPackage>& packages)
{
    return unprocessableQueueEntries(entriesOfPackages(packages));
}

// Writes each entry as an apt argument, in the given order: "foo", "foo=1.2" for a chosen version,
// or "foo-" for a removal. Unusable entries are skipped without a word here;
// unprocessableQueueEntries tells why.
std::vector<std::string> ZPAPTManager::queueEntriesForEntries(const std::vector<ZPQueueEntry>& entries)
{
    std::vector<std::string> items;
    for (const auto& entry : entries) {
        if (unprocessableReason(entry))
            continue;
        std::string item = entry.identifier;
        if (entry.queuedVersion && !entry.queuedVersion->empty())
            item += "=" + *entry.queuedVersion;
        // Operation 2 removes outright. Otherwise removal is inferred for an installed package
        // with no update and no queued version at all; an empty version string counts as present
        // and does not lead to a removal.
        if ((entry.queueOperation && *entry.queueOperation == 2)
            || (!entry.queuedVersion && entry.isInstalled && !entry.hasUpdateAvailable))
            item += "-";
        items.push_back(std::move(item));
    }
    return items;
}

std::vector<std::string> ZPAPTManager::queueEntriesForATRPackageArray(const std::vector<ZPRPackage>& packages)
{
    return queueEntriesForEntries(entriesOfPackages(packages));
}

std::string ZPAPTManager::queueStringForEntries(const std::vector<ZPQueueEntry>& entries)
{
    std::string queue;
    for (const auto& item : queueEntriesForEntries(entries))
        queue += queue.empty() ? item : " " + item;
    return queue;
}

std::string ZPAPTManager::queueStringForATRPackageArray(const std::vector<ZPRPackage>& packages)
{
    return queueStringForEntries(entriesOfPackages(packages));
}

// Undoes the apt notation: "foo-" and "foo=1.2" both give "foo". The equals sign is looked for
// only when the entry does not end in a mark.
std::string ZPAPTManager::identifierOfQueueEntry(std::string entry)
{
    if (!entry.empty() && (entry.back() == '-' || entry.back() == '+'))
        entry.pop_back();
    else if (auto equals = entry.find('='); equals != std::string::npos)
        entry.erase(equals);
    return entry;
}

// Everything is prepared in local variables first, so the lock covers only the handover and
// readers see either the old queue or the new one. Invalid entries are logged and left out of all
// three forms.
void ZPAPTManager::setQueueEntries(const std::vector<std::string>& entries)
{
    std::vector<std::string> kept;
    std::string queue;
    std::vector<std::string> identifiers;
    for (const auto& entry : entries) {
        if (!ZPCommandLine::isValidQueueEntry(entry)) {
            ZPLog("A queue entry that is no package was left out: %s", entry.c_str());
            continue;
        }
        kept.push_back(entry);
        queue += queue.empty() ? entry : " " + entry;
        identifiers.push_back(identifierOfQueueEntry(entry));
    }
    auto& state = queueState();
    std::lock_guard lock(state.mutex);
    state.queue = std::move(queue);
    // From here on the kept list has been moved from, so the test below must read the stored
    // entries.
    state.entries = std::move(kept);
    // As with a queue string, an empty queue leaves the identifiers of the last one.
    if (!state.entries.empty())
        state.queueArray = std::move(identifiers);
}

std::vector<std::string> ZPAPTManager::queueEntries()
{
    std::lock_guard lock(queueState().mutex);
    return queueState().entries;
}

void ZPAPTManager::setQueue(const std::string& queue)
{
    // A string from elsewhere: its entries are what its blanks separate.
    auto& state = queueState();
    std::lock_guard lock(state.mutex);
    // Kept exactly as given and without validation, unlike setQueueEntries, so queue() returns the
    // same string.
    state.queue = queue;
    state.entries.clear();
    // The string and entries are now empty, while the identifiers of the previous queue remain.
    if (queue.empty())
        return;
    std::vector<std::string> identifiers;
    size_t start = 0;
    while (true) {
        // Each single blank separates, so "foo bar=1.0 baz-" gives three entries with the
        // identifiers foo, bar and baz, and two blanks in a row give an empty entry between them.
        size_t blank = queue.find(' ', start);
        std::string entry = queue.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
        state.entries.push_back(entry);
        identifiers.push_back(identifierOfQueueEntry(entry));
        if (blank == std::string::npos)
            break;
        start = blank + 1;
    }
    state.queueArray = std::move(identifiers);
}

std::string ZPAPTManager::queue()
{
    std::lock_guard lock(queueState().mutex);
    return queueState().queue;
}

// Returns a copy made under the lock. It can still name the packages of the last queue after the
// queue was emptied, so it does not show whether anything is queued; queueEntries does.
std::vector<std::string> ZPAPTManager::queueArray()
{
    std::lock_guard lock(queueState().mutex);
    return queueState().queueArray;
}

} // namespace tessaline
