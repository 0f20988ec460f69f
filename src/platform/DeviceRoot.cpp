#include "platform/DeviceRoot.h"

#include "platform/Strings.h"

#include "platform/DevicePackages.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
#include "platform/OldStateImport.h"
#include "platform/PropertyList.h"
#include "platform/RootDirectory.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace tessaline {

namespace {
std::mutex& rootMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& configuredRoot()
{
    static std::optional<std::string> root;
    return root;
}

// The open root folder and the path it was opened for.
struct OpenedRoot {
    std::shared_ptr<const RootDirectory> directory;
    std::string path;
};

OpenedRoot& openedRoot()
{
    static OpenedRoot opened;
    return opened;
}

std::optional<std::string>& configuredState()
{
    static std::optional<std::string> state;
    return state;
}

// Whether the state folder was named (--state, TESSALINE_STATE) rather than found for the root.
bool& stateIsExplicit()
{
    static bool named = false;
    return named;
}

std::string stateFromEnvironment()
{
    const char* state = std::getenv("TESSALINE_STATE");
    return state && *state ? state : "";
}

std::string userStateFolder()
{
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state";
    return FileSystem::userDataFolder() + "/state";
}

std::string normalised(std::string folder);

// A root is known by its folder's identity, not by the text of its path: reached through a link,
// as "DIR/./device" or after a rename within its file system, it is the same folder. The birth
// time tells a new folder apart from a removed one whose inode it reuses.
struct RootIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string birth;
    std::string key() const { return std::to_string(device) + "-" + std::to_string(inode); }
    std::string text() const { return "root " + key() + " born " + birth; }
};

std::optional<RootIdentity> identityOf(const std::string& folder)
{
    struct statx info {};
    if (::statx(AT_FDCWD, folder.c_str(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 || !S_ISDIR(info.stx_mode))
        return std::nullopt;
    RootIdentity identity;
    identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
    identity.inode = info.stx_ino;
    identity.birth = (info.stx_mask & STATX_BTIME)
        ? std::to_string(info.stx_btime.tv_sec) + "." + std::to_string(info.stx_btime.tv_nsec)
        : "unknown";
    return identity;
}

// The user's index of the roots that ran this version: one small file per root identity, naming
// its state folder. It lives beside the state folders, never in a root.
std::string rootIndexFolder() { return userStateFolder() + "/tessaline/roots"; }

// The state folder the index names for the root; nothing when the root never ran this version.
std::optional<std::string> indexedStateFolder(const RootIdentity& identity)
{
    const auto text = FileSystem::readFile(rootIndexFolder() + "/" + identity.key(), 8192);
    if (!text)
        return std::nullopt;
    const size_t newline = text->find('\n');
    if (newline == std::string::npos || text->substr(0, newline) != identity.text())
        return std::nullopt;
    std::string state = text->substr(newline + 1);
    while (!state.empty() && state.back() == '\n')
        state.pop_back();
    if (state.empty() || state.front() != '/' || state.find('\n') != std::string::npos)
        return std::nullopt;
    return state;
}

void recordInIndex(const RootIdentity& identity, const std::string& state)
{
    if (indexedStateFolder(identity) == state)
        return;
    FileSystem::createDirectories(rootIndexFolder(), 0700);
    if (auto error = FileSystem::writeAtomically(rootIndexFolder() + "/" + identity.key(), identity.text() + "\n" + state + "\n", 0600))
        ZPLog("Warning : cannot record the device root's state folder: %s", error->localizedDescription.c_str());
}

bool isOwnFolder(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

std::optional<std::string> recordedRoot(const std::string& state)
{
    auto text = FileSystem::readFile(state + "/.device-root", 4096);
    if (text) {
        while (!text->empty() && text->back() == '\n')
            text->pop_back();
    }
    return text;
}

// A state folder that an earlier version made for this root under another spelling of its path,
// before the index existed: its apt configuration names the root it was made for, and its name
// must be the one that path gives.
std::optional<std::string> earlierStateFolder(const RootIdentity& identity)
{
    const std::string folder = userStateFolder() + "/tessaline";
    std::vector<std::string> names;
    for (const auto& name : FileSystem::contentsOfDirectory(folder)) {
        if (names.size() < 4096 && (name == "device" || (name.size() == 23 && name.compare(0, 7, "device-") == 0)))
            names.push_back(name);
    }
    for (const auto& name : names) {
        const std::string state = folder + "/" + name;
        if (!isOwnFolder(state) || recordedRoot(state))
            continue;
        const auto configuration = FileSystem::readFile(state + "/" + devicepaths::kStateAPTConfiguration, 64 * 1024);
        if (!configuration)
            continue;
        // The line `Dir "<root>/";`.
        const size_t start = configuration->find("\nDir \"");
        const size_t end = start == std::string::npos ? start : configuration->find("/\";\n", start + 6);
        if (end == std::string::npos)
            continue;
        const std::string root = normalised(configuration->substr(start + 6, end - start - 6));
        if (root.empty() || root.find('\n') != std::string::npos)
            continue;
        const bool named = name == "device" ? root == normalised(DeviceRoot::defaultRoot()) : name == "device-" + shortDigestOfOwnText(root);
        const auto found = named ? identityOf(root) : std::nullopt;
        if (found && found->text() == identity.text())
            return state;
    }
    return std::nullopt;
}

// The rest of a device path below `prefix`: nothing when it is not `prefix` or below it.
std::optional<std::string_view> below(std::string_view devicePath, std::string_view prefix)
{
    if (devicePath.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string_view rest = devicePath.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/')
        return std::nullopt;
    return rest;
}

// Where each device path of the application's state lies in the state folder.
struct StateMapping {
    const char* devicePath;
    const char* stateName;
};
constexpr StateMapping kStateMappings[] = {
    { DeviceRoot::kApplicationSupport, devicepaths::kStateApplicationSupport },
    { DeviceRoot::kLogs, devicepaths::kStateLogs },
    { DeviceRoot::kPreferences, devicepaths::kStatePreferences },
    { DeviceRoot::kDeviceProfile, devicepaths::kStateDeviceProfile },
};

std::optional<std::string> statePathOf(std::string_view devicePath)
{
    if (below(devicePath, DeviceRoot::kAPTTree))
        return std::nullopt;
    for (const auto& mapping : kStateMappings) {
        if (auto rest = below(devicePath, mapping.devicePath))
            return DeviceRoot::stateFolder() + "/" + mapping.stateName + std::string(*rest);
    }
    return std::nullopt;
}

std::string normalised(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder == "/")
        return "";
    return folder;
}

std::string fromEnvironmentOrDefault()
{
    if (const char* root = std::getenv("TESSALINE_ROOT"); root && *root)
        return root;
    return DeviceRoot::defaultRoot();
}
} // namespace

std::string DeviceRoot::defaultRoot()
{
    return FileSystem::userDataFolder() + "/tessaline/device";
}

std::string DeviceRoot::root()
{
    std::lock_guard lock(rootMutex());
    if (!configuredRoot())
        configuredRoot() = normalised(fromEnvironmentOrDefault());
    return *configuredRoot();
}

std::shared_ptr<const RootDirectory> DeviceRoot::directory()
{
    std::lock_guard lock(rootMutex());
    if (!configuredRoot())
        configuredRoot() = normalised(fromEnvironmentOrDefault());
    OpenedRoot& opened = openedRoot();
    const std::string path = configuredRoot()->empty() ? std::string("/") : *configuredRoot();
    struct stat held, named;
    const bool usable = opened.directory && opened.path == *configuredRoot() && opened.directory->valid()
        && ::fstat(opened.directory->descriptor(), &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev
        && held.st_ino == named.st_ino;
    if (!usable) {
        opened.directory = std::make_shared<const RootDirectory>(path);
        opened.path = *configuredRoot();
    }
    return opened.directory;
}

void DeviceRoot::setRoot(std::string hostFolder)
{
    std::lock_guard lock(rootMutex());
    openedRoot() = {};
    configuredRoot() = normalised(std::move(hostFolder));
    configuredState().reset();
    stateIsExplicit() = false;
}

void DeviceRoot::setStateFolder(std::string hostFolder)
{
    std::lock_guard lock(rootMutex());
    if (hostFolder.empty())
        configuredState().reset();
    else
        configuredState() = normalised(std::move(hostFolder));
    stateIsExplicit() = configuredState().has_value();
}

void DeviceRoot::configure(int argc, const char* const* argv)
{
    std::optional<std::string> root;
    std::optional<std::string> state;
    for (int i = 1; i < argc; ++i) {
        for (auto [name, value] : { std::pair { "--root", &root }, std::pair { "--state", &state } }) {
            const size_t length = std::strlen(name);
            if (std::strcmp(argv[i], name) == 0 && i + 1 < argc && !*value)
                *value = argv[i + 1];
            else if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=' && !*value)
                *value = argv[i] + length + 1;
        }
    }
    setRoot(root.value_or(fromEnvironmentOrDefault()));
    if (state)
        setStateFolder(*state);
}

std::string DeviceRoot::defaultStateFolder(const std::string& root)
{
    const std::string folder = userStateFolder() + "/tessaline/";
    if (root == normalised(defaultRoot()))
        return folder + "device";
    if (root.empty())
        return folder + "host";
    // A short, stable name for the root's path.
    return folder + "device-" + shortDigestOfOwnText(root);
}

namespace {
// The state folder of a root when none is named: the one the index gives for the root's
// identity; else the one named for this path, unless it belongs to another root; else one an
// earlier version made for the same root under another path.
std::string stateFolderOfRoot(const std::string& root)
{
    const std::string byPath = DeviceRoot::defaultStateFolder(root);
    const auto identity = root.empty() ? std::nullopt : identityOf(root);
    if (!identity)
        return byPath;
    if (const auto indexed = indexedStateFolder(*identity); indexed && isOwnFolder(*indexed))
        return *indexed;
    if (const auto recorded = recordedRoot(byPath); recorded && *recorded != identity->text())
        return FileSystem::deletingLastPathComponent(byPath) + "/device-" + shortDigestOfOwnText(root + "\n" + identity->text());
    if (!FileSystem::exists(byPath)) {
        if (auto earlier = earlierStateFolder(*identity))
            return *earlier;
    }
    return byPath;
}
} // namespace

std::string DeviceRoot::stateFolder()
{
    const std::string currentRoot = root();
    {
        std::lock_guard lock(rootMutex());
        if (configuredState())
            return *configuredState();
    }
    const std::string fromEnvironment = stateFromEnvironment();
    const std::string found = normalised(fromEnvironment.empty() ? stateFolderOfRoot(currentRoot) : fromEnvironment);
    std::lock_guard lock(rootMutex());
    if (!configuredState()) {
        configuredState() = found;
        stateIsExplicit() = !fromEnvironment.empty();
    }
    return *configuredState();
}

std::string DeviceRoot::statePath(std::string_view relative)
{
    std::string result = stateFolder();
    if (relative.empty() || relative.front() != '/')
        result += '/';
    result += relative;
    return result;
}

std::string DeviceRoot::supportPath(std::string_view name)
{
    std::string result = statePath(devicepaths::kStateApplicationSupport);
    if (!name.empty())
        result += "/" + std::string(name);
    return result;
}

std::string DeviceRoot::logsPath() { return statePath(devicepaths::kStateLogs); }

std::string DeviceRoot::preferencesPath(std::string_view name)
{
    return statePath(devicepaths::kStatePreferences) + "/" + std::string(name);
}

std::string DeviceRoot::deviceProfilePath() { return statePath(devicepaths::kStateDeviceProfile); }

FileSystem::Location DeviceRoot::location(std::string_view devicePath)
{
    std::string inner(devicePath);
    if (inner.empty() || inner.front() != '/')
        inner.insert(inner.begin(), '/');
    return FileSystem::Location(directory(), std::move(inner));
}

std::string DeviceRoot::path(std::string_view devicePath)
{
    if (auto state = statePathOf(devicePath))
        return *state;
    std::string result = root();
    if (devicePath.empty() || devicePath.front() != '/')
        result += '/';
    result += devicePath;
    return result;
}

std::optional<ZPError> DeviceRoot::closeToOtherUsers()
{
    if (root().empty())
        return std::nullopt;
    RootDirectory directory(root());
    struct stat info;
    if (!directory.valid() || ::fstat(directory.descriptor(), &info) != 0)
        return ZPError::make(1, "Cannot open the device root " + root() + ": " + std::strerror(errno));
    // A root script's "chown 65534:65534 /" would let that user write the root's top folder and
    // rename what lies in it: the folder is the user's own again.
    if (info.st_uid != ::geteuid()) {
        ZPLog("Warning : the device root %s was owned by %u:%u; it is the user's own again", root().c_str(),
            static_cast<unsigned>(info.st_uid), static_cast<unsigned>(info.st_gid));
        if (::fchown(directory.descriptor(), ::geteuid(), ::getegid()) != 0)
            return ZPError::make(1, "Cannot give the device root " + root() + " back to its user: " + std::strerror(errno));
    }
    if ((info.st_mode & 07777) == 0700)
        return std::nullopt;
    ZPLog("Warning : the device root %s had mode %04o; it is closed to other users again (0700)", root().c_str(),
        static_cast<unsigned>(info.st_mode & 07777));
    if (::fchmod(directory.descriptor(), 0700) != 0)
        return ZPError::make(1, "Cannot close the device root " + root() + " to other users: " + std::strerror(errno));
    return std::nullopt;
}

namespace {
constexpr const char* kMovedMarker = ".moved-from-device-root";
// The identity of the root a state folder belongs to, kept in the state folder itself.
constexpr const char* kRootRecord = ".device-root";

std::vector<std::string>& lastImportReport()
{
    static std::vector<std::string> lines;
    return lines;
}
} // namespace

std::vector<std::string> DeviceRoot::oldStateReport()
{
    std::lock_guard lock(rootMutex());
    return lastImportReport();
}

std::optional<ZPError> DeviceRoot::prepareStateFolder()
{
    const std::string currentRoot = root();
    // The root's identity needs the root: a new one is made here (closed to others), not at
    // seeding, so its state folder is known from its first start.
    if (!currentRoot.empty() && !FileSystem::exists(currentRoot)) {
        FileSystem::createDirectories(FileSystem::deletingLastPathComponent(currentRoot));
        ::mkdir(currentRoot.c_str(), 0700);
    }
    {
        std::lock_guard lock(rootMutex());
        if (!stateIsExplicit())
            configuredState().reset();
    }
    const std::string state = stateFolder();
    if (state.empty() || state.front() != '/')
        return ZPError::make(1, "The state folder must be an absolute path: " + state);
    const auto inside = [](const std::string& path, const std::string& folder) {
        return !folder.empty() && (path == folder || path.compare(0, folder.size() + 1, folder + "/") == 0);
    };
    std::error_code error;
    const std::string canonicalRoot = currentRoot.empty() ? "" : std::filesystem::weakly_canonical(currentRoot, error).string();
    const std::string canonicalState = std::filesystem::weakly_canonical(state, error).string();
    if (currentRoot.empty() ? false : (inside(state, currentRoot) || inside(canonicalState, canonicalRoot)))
        return ZPError::make(1, "The state folder " + state + " lies inside the device root " + currentRoot
                + ", where packages write; choose one outside it (--state DIR)");
    if (!FileSystem::createDirectories(FileSystem::deletingLastPathComponent(state)))
        return ZPError::make(1, "Cannot create the folder " + FileSystem::deletingLastPathComponent(state));
    if (::mkdir(state.c_str(), 0700) != 0 && errno != EEXIST)
        return ZPError::make(1, "Cannot create the state folder " + state + ": " + std::strerror(errno));
    struct stat info;
    if (::lstat(state.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return ZPError::make(1, "The state folder " + state + " is not a folder");
    if (info.st_uid != ::geteuid())
        return ZPError::make(1, "The state folder " + state + " belongs to another user");
    if ((info.st_mode & 07777) != 0700)
        ::chmod(state.c_str(), 0700);

    // A root that ran this version (under any spelling of its path) is never imported from
    // again: whatever lies at the old places now, a package put there. The record of it is the
    // user's, never the root's.
    std::vector<std::string> lines;
    const auto identity = currentRoot.empty() ? std::nullopt : identityOf(currentRoot);
    const bool ranBefore = FileSystem::exists(state + "/" + kMovedMarker) || (identity && indexedStateFolder(*identity));
    if (!ranBefore && !currentRoot.empty()) {
        const auto report = OldStateImport::run(RootDirectory(currentRoot), state);
        for (const auto& path : report.imported)
            lines.push_back("Moved " + path + " of the device root into the state folder " + state);
        for (const auto& value : report.dropped)
            lines.push_back("Not taken from the device root: " + value);
        for (const auto& path : report.leftBehind)
            lines.push_back("Left behind in the device root " + currentRoot + ": " + path);
    }
    FileSystem::writeAtomically(state + "/" + kMovedMarker, "", 0600);
    if (identity) {
        if (!FileSystem::exists(state + "/" + kRootRecord))
            FileSystem::writeAtomically(state + "/" + kRootRecord, identity->text() + "\n", 0600);
        recordInIndex(*identity, state);
    }
    if (!ranBefore) {
        for (const auto& line : lines)
            ZPLog("%s", line.c_str());
        std::lock_guard lock(rootMutex());
        lastImportReport() = std::move(lines);
    }
    return std::nullopt;
}

namespace {
// The folder holding a device path's last component, reached without following any link on the
// way (a package may have turned "/etc" or "/usr/libexec" into one), and that component's name.
// -1 when there is none.
int folderOfWithoutLinks(const RootDirectory& root, const char* devicePath, std::string& name)
{
    return root.valid() ? root.openParent(devicePath, name, RootDirectory::Links::Refuse) : -1;
}

// Older runners kept apt's configuration and the dpkg wrapper in the root; today's runner shows
// them to the sandbox only. What is left at those names is taken away: the configuration when it
// is a regular file, the wrappers' folder with the regular files in it, and a link at either name
// as a link, never what it points at. A folder at the configuration's name, or anything else in
// the wrappers' folder, a package put there: it stays.
void removeFormerRunnerFiles(const std::string& rootPath)
{
    const RootDirectory root(rootPath);
    const auto removable = [](int folder, const char* name) {
        struct stat info;
        return ::fstatat(folder, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
    };
    std::string name;
    if (const int folder = folderOfWithoutLinks(root, "/etc/apt/kestrov.conf", name); folder >= 0) {
        if (removable(folder, name.c_str()))
            ::unlinkat(folder, name.c_str(), 0);
        ::close(folder);
    }
    const int folder = folderOfWithoutLinks(root, devicepaths::kRunnerWrappers, name);
    if (folder < 0)
        return;
    if (struct stat info; ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        ::unlinkat(folder, name.c_str(), 0);
    } else if (const int wrappers = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); wrappers >= 0) {
        std::vector<std::string> entries;
        if (const int listed = ::dup(wrappers); listed >= 0) {
            if (DIR* directory = ::fdopendir(listed)) {
                while (const dirent* entry = ::readdir(directory)) {
                    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                        entries.emplace_back(entry->d_name);
                }
                ::closedir(directory);
            } else {
                ::close(listed);
            }
        }
        for (const auto& entry : entries) {
            if (removable(wrappers, entry.c_str()))
                ::unlinkat(wrappers, entry.c_str(), 0);
        }
        ::close(wrappers);
        // Only an emptied folder goes.
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
    ::close(folder);
}
} // namespace

std::optional<ZPError> DeviceRoot::seed()
{
    if (auto error = prepareStateFolder())
        return error;
    removeFormerRunnerFiles(root());
    const char* folders[] = {
        kApplicationSupport, kLogs, kPreferences, kDpkgAdmin, "/var/lib/dpkg/info", "/var/lib/dpkg/updates",
        "/var/lib/dpkg/triggers", "/usr/libexec/tessaline", kTemporary, "/Library",
    };
    for (const char* folder : folders) {
        if (!FileSystem::createDirectories(path(folder)))
            return ZPError::make(1, "Cannot create the folder " + path(folder));
    }
    if (auto error = closeToOtherUsers())
        return error;
    for (const char* file : { "/var/lib/dpkg/status", "/var/lib/dpkg/available" }) {
        if (!FileSystem::exists(path(file))) {
            if (auto error = FileSystem::writeAtomically(path(file), ""))
                return error;
        }
    }
    // "/Library/dpkg" is where the phone's dpkg keeps its database; a relative link keeps the
    // root movable.
    if (!FileSystem::exists(path(kDpkgLibrary))) {
        if (!RootDirectory(root()).symlink("../var/lib/dpkg", kDpkgLibrary))
            return ZPError::make(1, "Cannot link " + path(kDpkgLibrary) + ": " + std::strerror(errno));
    }
    if (!FileSystem::exists(path(kDeviceProfile))) {
        Dictionary profile {
            { "ProductName", "iPhone" },
            { "ProductVersion", "14.4" },
            { "ProductType", "iPhone10,3" },
        };
        if (auto error = PropertyList::writeFile(path(kDeviceProfile), Value(profile)))
            return error;
    }
    return DevicePackages::synchronize();
}

} // namespace tessaline
