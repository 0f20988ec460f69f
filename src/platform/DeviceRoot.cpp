#include "platform/DeviceRoot.h"

#include "platform/Strings.h"

#include "platform/DevicePackages.h"
#include "platform/FileSystem.h"
#include "platform/Log.h"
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

std::optional<std::string>& configuredState()
{
    static std::optional<std::string> state;
    return state;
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
    { DeviceRoot::kApplicationSupport, "Application Support" },
    { DeviceRoot::kLogs, "Logs" },
    { DeviceRoot::kPreferences, "Preferences" },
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

void DeviceRoot::setRoot(std::string hostFolder)
{
    std::lock_guard lock(rootMutex());
    configuredRoot() = normalised(std::move(hostFolder));
    configuredState().reset();
}

void DeviceRoot::setStateFolder(std::string hostFolder)
{
    std::lock_guard lock(rootMutex());
    if (hostFolder.empty())
        configuredState().reset();
    else
        configuredState() = normalised(std::move(hostFolder));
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

std::string DeviceRoot::stateFolder()
{
    const std::string currentRoot = root();
    std::lock_guard lock(rootMutex());
    if (!configuredState()) {
        const std::string fromEnvironment = stateFromEnvironment();
        configuredState() = normalised(fromEnvironment.empty() ? defaultStateFolder(currentRoot) : fromEnvironment);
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

bool DeviceRoot::isStatePath(std::string_view devicePath)
{
    return statePathOf(devicePath).has_value();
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
// Copies a file or folder of the root into the state folder: regular files and folders only, never
// through a link (a package may have put one anywhere in the root), at most `tail` bytes of each
// file's end (the log's old lines matter least), `depth` folders deep.
bool copyOutOfRoot(int fromFolder, const char* name, int toFolder, size_t tail, int depth)
{
    struct stat info;
    if (::fstatat(fromFolder, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    if (S_ISDIR(info.st_mode)) {
        if (depth <= 0)
            return false;
        const int from = ::openat(fromFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (from < 0)
            return false;
        if (::mkdirat(toFolder, name, 0700) != 0 && errno != EEXIST) {
            ::close(from);
            return false;
        }
        const int to = ::openat(toFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        DIR* entries = to >= 0 ? ::fdopendir(from) : nullptr;
        if (!entries) {
            ::close(from);
            if (to >= 0)
                ::close(to);
            return false;
        }
        bool copied = true;
        while (dirent* entry = ::readdir(entries)) {
            if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                copied = copyOutOfRoot(::dirfd(entries), entry->d_name, to, tail, depth - 1) && copied;
        }
        ::closedir(entries);
        ::close(to);
        return copied;
    }
    if (!S_ISREG(info.st_mode))
        return true; // a link, FIFO or device is nothing the application wrote
    const int from = ::openat(fromFolder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0)
        return false;
    if (::fstat(from, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(from);
        return true;
    }
    const int to = ::openat(toFolder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (to < 0) {
        ::close(from);
        return errno == EEXIST; // the state folder's own copy wins
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    off_t offset = size > tail ? static_cast<off_t>(size - tail) : 0;
    bool copied = true;
    char buffer[1 << 16];
    for (ssize_t count; (count = ::pread(from, buffer, sizeof buffer, offset)) != 0;) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            copied = false;
            break;
        }
        offset += count;
        for (ssize_t written = 0; written < count;) {
            const ssize_t now = ::write(to, buffer + written, static_cast<size_t>(count - written));
            if (now < 0 && errno == EINTR)
                continue;
            if (now <= 0) {
                copied = false;
                break;
            }
            written += now;
        }
        if (!copied)
            break;
    }
    copied = ::fsync(to) == 0 && copied;
    ::close(to);
    ::close(from);
    if (!copied)
        ::unlinkat(toFolder, name, 0);
    return copied;
}

// What an older version kept of the application's state inside the root, and where it goes.
struct OldState {
    const char* devicePath;
    const char* stateName;
    size_t tail;
};
constexpr std::size_t kWhole = ~std::size_t(0);
constexpr OldState kOldState[] = {
    { DeviceRoot::kApplicationSupport, "Application Support", kWhole },
    { DeviceRoot::kLogs, "Logs", 1 << 20 },
    { "/var/mobile/Library/Preferences/me.quorvan.tessaline.plist", "Preferences/me.quorvan.tessaline.plist", kWhole },
    { DeviceRoot::kDeviceProfile, devicepaths::kStateDeviceProfile, kWhole },
};
constexpr const char* kMovedMarker = ".moved-from-device-root";

std::optional<ZPError> moveOldStateOutOfRoot(const std::string& state)
{
    const std::string root = DeviceRoot::root();
    if (root.empty())
        return std::nullopt;
    RootDirectory directory(root);
    if (!directory.valid())
        return std::nullopt;
    const int stateFd = ::open(state.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (stateFd < 0)
        return ZPError::make(1, "Cannot open the state folder " + state + ": " + std::strerror(errno));
    struct stat marker;
    if (::fstatat(stateFd, kMovedMarker, &marker, AT_SYMLINK_NOFOLLOW) == 0) {
        ::close(stateFd);
        return std::nullopt;
    }
    std::optional<ZPError> failure;
    for (const auto& old : kOldState) {
        std::string name;
        const int parent = directory.openParent(old.devicePath, name, RootDirectory::Links::Refuse);
        if (parent < 0)
            continue;
        struct stat info;
        const bool present = ::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        // Into a folder of the state named like the old one, made when the name has folders in it.
        std::string target = old.stateName;
        int into = ::dup(stateFd);
        for (size_t slash; into >= 0 && (slash = target.find('/')) != std::string::npos;) {
            const std::string folder = target.substr(0, slash);
            ::mkdirat(into, folder.c_str(), 0700);
            const int next = ::openat(into, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            ::close(into);
            into = next;
            target.erase(0, slash + 1);
        }
        bool copied = into >= 0;
        if (copied && present) {
            // The copy takes the old name in a temporary folder first, then its own.
            if (S_ISDIR(info.st_mode)) {
                // apt's tree stays in the root.
                const int from = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                DIR* entries = from >= 0 ? ::fdopendir(from) : nullptr;
                ::mkdirat(into, target.c_str(), 0700);
                const int to = ::openat(into, target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                copied = entries && to >= 0;
                while (copied) {
                    dirent* entry = ::readdir(entries);
                    if (!entry)
                        break;
                    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0
                        || (old.devicePath == DeviceRoot::kApplicationSupport && std::strcmp(entry->d_name, "APT") == 0))
                        continue;
                    copied = copyOutOfRoot(::dirfd(entries), entry->d_name, to, old.tail, 64);
                }
                if (entries)
                    ::closedir(entries);
                else if (from >= 0)
                    ::close(from);
                if (to >= 0)
                    ::close(to);
            } else {
                copied = copyOutOfRoot(parent, name.c_str(), into, old.tail, 1);
            }
        }
        if (into >= 0)
            ::close(into);
        ::close(parent);
        if (!copied) {
            failure = ZPError::make(1, std::string("Cannot move ") + old.devicePath + " out of the device root into " + state);
            continue;
        }
        if (!present)
            continue;
        // The root keeps no copy a package could later be mistaken for.
        if (old.devicePath == DeviceRoot::kApplicationSupport) {
            std::vector<std::string> names;
            directory.list(old.devicePath, names);
            for (const auto& entry : names) {
                if (entry != "APT")
                    directory.removeAll(std::string(old.devicePath) + "/" + entry);
            }
        } else {
            directory.removeAll(old.devicePath);
        }
        ZPLog("Moved %s of the device root into the state folder %s", old.devicePath, state.c_str());
    }
    if (!failure) {
        const int fd = ::openat(stateFd, kMovedMarker, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    ::close(stateFd);
    return failure;
}
} // namespace

std::optional<ZPError> DeviceRoot::prepareStateFolder()
{
    const std::string state = stateFolder();
    const std::string currentRoot = root();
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
    return moveOldStateOutOfRoot(state);
}

std::optional<ZPError> DeviceRoot::seed()
{
    if (auto error = prepareStateFolder())
        return error;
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
